// quorbin.cpp - the run of Quorbin from set-up to exit code: USER.EXT and USER.BBS opened and
// measured, the user record buffer, the optional import, then the scan, export and pack.
// The run state lives here and is released on every path before the exit code is returned.

#include "quorbin/quorbin.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "descstore/journal.h"
#include "descstore/textutil.h"
#include "recfile/recfile.h"

MaintSettings mt_settings;
Stream *mt_ext_stream = nullptr;
uint8_t *mt_user_record = nullptr;
ExtStore mt_store;

namespace {

const char *g_stage = "while opening"; // what the run is doing, for a note of a failed allocation

// What the run holds goes back; 0 when a close failed, noted. Only a file this run wrote can
// fail its close (a write-back at the close, or the system's close refused), and then the run
// must not end as if every byte had reached the file.
int close_held_files() {
    host_clear_last_error();
    int ok = mt_close_ext();
    if (!ok) mt_note("close", EXT_FILE_NAME);
    host_clear_last_error();
    if (!rf_close(SLOT_USERS)) {
        mt_note("close", "USER.BBS");
        ok = 0;
    }
    rf_free_record(mt_user_record);
    mt_user_record = nullptr;
    return ok;
}

// USER.EXT under its lock, then USER.BBS and the record buffer; MT_OK, or the exit code with
// what was opened released. Read-only (-C -E), nothing is finished or written.
int open_board(bool read_only) {
    int paths = mt_board_paths();
    if (paths != MT_OK) return paths;
    // A report that is one of the board's own files is refused before either is opened.
    if (mt_settings.do_export && !mt_report_not_board_file("create the report file"))
        return MT_PROCESSING;
    // Held until the run's last write, the lock keeps every other run of either tool out of
    // USER.EXT; an interrupted pack found on the way is finished first.
    int code = MT_NO_USER_EXT;
    mt_ext_stream = mt_open_ext(&code, read_only);
    if (!mt_ext_stream) return code;

    if (!mt_open_users(read_only ? RF_READ_ONLY : RF_READ_WRITE)) {
        close_held_files();
        return MT_NO_USER_BBS;
    }
    if (!rf_alloc_record(SLOT_USERS, &mt_user_record)) {
        mt_note("allocate a record buffer for", "USER.BBS", "Cannot allocate memory");
        close_held_files();
        return MT_NO_MEMORY;
    }
    mt_bind_ext(mt_ext_stream);
    return MT_OK;
}

// -C with -E: the report of a board that may not be written (a backup, a read-only mount), with
// the check's read-only opens and wait; no pack, no leftover finished or removed.
int export_read_only() {
    int code = open_board(true);
    if (code != MT_OK) return code;
    // Records half switched by an interrupted pack name blocks of two files; read against the old
    // one they could show one user's text on another's line.
    int journal = host_exists(ext_board_path(mt_settings.user_dir, EXT_JOURNAL_NAME).c_str());
    if (journal != 0) {
        mt_note("export from", "USER.BBS",
                journal > 0 ? "an interrupted pack left its journal USER.EJ$ there; a run "
                              "without -C finishes that pack first"
                            : "whether an interrupted pack left its journal USER.EJ$ there "
                              "cannot be told");
        close_held_files();
        return MT_PROCESSING;
    }
    g_stage = "while exporting";
    int16_t count = rf_record_count(SLOT_USERS);
    std::vector<ScanEntry> table(size_t(count < 0 ? 0 : count) + 1);
    int ok = count >= 0 && mt_scan(table.data(), count);
    ok = close_held_files() && ok;
    return ok ? MT_OK : MT_PROCESSING;
}

int work() {
    int code = open_board(false);
    if (code != MT_OK) return code;
    // Every run packs, and a pack never replaces a link: nothing is carried out.
    if (!mt_refuse_link()) {
        close_held_files();
        return MT_PROCESSING;
    }

    g_stage = mt_settings.do_import ? "while importing into" : "while scanning and packing";
    int ok = mt_settings.do_import ? mt_import_scan_pack() : mt_scan_export_pack();
    ok = close_held_files() && ok;
    return ok ? MT_OK : MT_PROCESSING;
}

} // namespace

int mt_board_paths() {
    MaintSettings &s = mt_settings;
    if (!rf_setup(SLOT_USERS, s.user_dir, "USER.BBS")) {
        mt_note("allocate memory for", "USER.BBS", "Cannot allocate memory");
        return MT_NO_MEMORY;
    }
    mt_join(s.ext_path, sizeof s.ext_path, s.user_dir, "USER.EXT");
    // Two spellings of a file in a directory that tells case apart: which is the board's cannot
    // be told, and a pack or a recovery must not write to the wrong one.
    static const char *const files[] = {EXT_FILE_NAME, "USER.BBS"};
    static const int codes[] = {MT_NO_USER_EXT, MT_NO_USER_BBS};
    int twin = mt_one_spelling(files, 2);
    if (twin >= 0) return codes[twin];
    return MT_OK;
}

int mt_open_users(int16_t mode) {
    host_clear_last_error();
    if (!rf_open(SLOT_USERS, mode, 1)) {
        mt_note("open", "USER.BBS");
        return 0;
    }
    if (rf_measure(SLOT_USERS)) return 1;
    // A layout the file's own records contradict is never written on: the reason names them.
    mt_note("measure", "USER.BBS",
            rf_last_io_error(SLOT_USERS) ? nullptr : rf_measure_reason(SLOT_USERS));
    return 0;
}

int mt_close_ext() {
    if (!mt_ext_stream) return 1;
    ext_done(&mt_store);
    int ok = stream_close(mt_ext_stream);
    mt_ext_stream = nullptr;
    return ok;
}

void mt_bind_ext(Stream *f) {
    mt_ext_stream = f;
    ext_init(&mt_store, f, mt_user_record);
    stream_own_buffer(f, mt_settings.do_import ? MT_EXT_BUFFER : MT_EXT_READ_BUFFER);
}

namespace {

// An allocation that fails anywhere ends the run with 4. What the run wrote so far is given to
// the files as on any other failure; a pack cleans up after itself on the way out.
int run_caught() {
    g_stage = "while opening";
    try {
        if (mt_settings.do_check && mt_settings.do_export) return export_read_only();
        if (mt_settings.do_check) return mt_check();
        return work();
    } catch (const std::bad_alloc &) {
        char what[64];
        std::snprintf(what, sizeof what, "allocate memory %s", g_stage);
        mt_note(what, EXT_FILE_NAME, "Cannot allocate memory");
        close_held_files();
        return MT_NO_MEMORY;
    }
}

} // namespace

int mt_run(int argc, char **argv) {
    mt_gnu_options(argc, argv);
    mt_reason_start();
    mt_banner();
    mt_parse_switches(argc, argv);
    mt_shown_dir();
    int code = run_caught();
    mt_progress_close();
    return code;
}

const char *mt_shown_path(const char *path, char *out, size_t out_size) {
    mt_join(out, out_size, path, "");
    return txt_title_case(out);
}

void mt_join(char *out, size_t out_size, const char *dir, const char *name) {
    size_t n = 0;
    for (const char *p : {dir, name})
        for (; *p && n + 1 < out_size; ++p)
            out[n++] = *p;
    out[n] = '\0';
}
