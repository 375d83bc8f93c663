// quorbin.cpp - the run of Quorbin from set-up to exit code: USER.EXT and USER.BBS opened and
// measured, the user record buffer, the optional import, then the scan, export and pack.
// The run state lives here and is released on every path before the exit code is returned.

#include "quorbin/quorbin.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "descstore/textutil.h"
#include "recfile/recfile.h"

MaintSettings mt_settings;
HostFile *mt_ext_stream = nullptr;
uint8_t *mt_user_record = nullptr;
ExtStore mt_store;
uint32_t mt_appended_from = 0;

namespace {

// USER.EXT's buffer (in place of the store's own): a block reached out of order costs one load
// of a whole window, and the import and the pack reach many that way, so a window holds a few
// hundred blocks rather than thousands. The stream adds a second window of the same size, so the
// import's appends at the end and its rewrites in the middle do not reload each other.
char g_ext_buffer[16384];

void close_ext() {
    if (!mt_ext_stream) return;
    ext_done(&mt_store);
    host_close(mt_ext_stream);
    mt_ext_stream = nullptr;
}

int work() {
    MaintSettings &s = mt_settings;
    if (!rf_setup(SLOT_USERS, s.user_dir, "USER.BBS")) return MT_NO_MEMORY;

    mt_join(s.ext_path, sizeof s.ext_path, s.user_dir, "USER.EXT");
    // Held until the run's last write, the lock keeps every other run of either tool out of
    // USER.EXT; an interrupted pack found on the way is finished first.
    ExtOpenResult why;
    mt_ext_stream = ext_open_guarded(s.user_dir, 0, EXT_LOCK_WAIT_MS, &why);
    if (!mt_ext_stream) return MT_NO_USER_EXT;

    if (!rf_open(SLOT_USERS, RF_READ_WRITE, 1) || !rf_measure(SLOT_USERS)) {
        close_ext();
        rf_close(SLOT_USERS);
        return MT_NO_USER_BBS;
    }
    if (!rf_alloc_record(SLOT_USERS, &mt_user_record)) {
        close_ext();
        rf_close(SLOT_USERS);
        return MT_NO_MEMORY;
    }
    ext_init(&mt_store, mt_ext_stream, mt_user_record);
    host_set_buffer(mt_ext_stream, g_ext_buffer, sizeof g_ext_buffer);
    mt_appended_from = 0;

    int ok = 1;
    if (s.do_import && !mt_import()) ok = 0;
    if (!mt_scan_export_pack()) ok = 0;

    close_ext();
    rf_close(SLOT_USERS);
    rf_free_record(mt_user_record);
    mt_user_record = nullptr;
    return ok ? MT_OK : MT_PROCESSING;
}

} // namespace

int mt_run(int argc, char **argv) {
    mt_banner();
    mt_parse_switches(argc, argv);
    return work();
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
