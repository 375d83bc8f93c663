// import.cpp - -I: descriptions read back from a report file, each put on the user record that the
// line names when the record's name matches. A moved text is stored first, the record then names
// it, and the old block is released last, each step reaching the file before the next one.

#include "quorbin/quorbin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "descstore/textutil.h"
#include "recfile/recfile.h"

namespace {

char g_report_buffer[MT_STREAM_BUFFER];

HostFile *users_stream() {
    return rf_slots[SLOT_USERS].stream;
}

// The user's record is in the user record buffer, its number is n.
int remove_description(int16_t n) {
    uint32_t old = rf_get_desc_offset(mt_user_record);
    if (!old) return 1;
    ext_release(&mt_store, old);
    rf_set_desc_offset(mt_user_record, 0);
    return rf_write(SLOT_USERS, n, mt_user_record);
}

// 1 when the user's block already holds exactly this text as a live block of the user's own:
// rewriting it would change no byte that the pack carries over. -1 on an I/O error.
int holds_already(uint32_t offset, const char *text) {
    char *now = ext_read(&mt_store, offset, rf_get_lastread_slot(mt_user_record));
    if (!now) return mt_store.io_error ? -1 : 0;
    int same = mt_store.block_state == BLOCK_LIVE && std::strcmp(now, text) == 0;
    std::free(now);
    return same;
}

int store_description(int16_t n, const char *text) {
    uint32_t old = rf_get_desc_offset(mt_user_record);
    if (old) {
        int same = holds_already(old, text);
        if (same) return same > 0;
    }
    uint32_t release = 0;
    uint32_t at =
        old ? ext_rewrite(&mt_store, old, text, &release) : ext_store_new(&mt_store, text);
    if (!at) return 0;
    if (at == old) return 1; // rewritten in place: the record already names the block
    if (!host_flush(mt_ext_stream)) return 0;
    rf_set_desc_offset(mt_user_record, at);
    if (!rf_write(SLOT_USERS, n, mt_user_record)) return 0;
    if (release) {
        if (!host_flush(users_stream())) return 0;
        ext_release(&mt_store, release);
    }
    return 1;
}

struct LineResult {
    bool handled; // the user record could be read
    bool failed;  // something went wrong that ends the run with 5
    bool stop;    // an I/O error on USER.BBS: no further line is tried
};

LineResult import_line(char *line) {
    LineResult r = {false, false, false};
    if (line[0] == ';' || line[0] == '|' || std::strlen(line) < 7) return r;
    txt_strip_eol(line);
    MtImportLine in;
    int parsed =
        mt_settings.ascii_format ? mt_parse_ascii_line(line, &in) : mt_parse_fixed_line(line, &in);
    if (!parsed) return r;
    int16_t n = int16_t(uint16_t(in.record_number - 1u));
    if (!rf_read(SLOT_USERS, n, mt_user_record)) {
        r.failed = r.stop = rf_slots[SLOT_USERS].io_error != 0;
        return r;
    }
    r.handled = true;
    char name[USER_NAME_SIZE];
    rf_get_name(mt_user_record, name);
    if (!mt_names_match(in.name, name)) {
        mt_show_import_line("Mismatch ", in.record_number, in.name, in.description);
        return r;
    }
    mt_show_import_line("Importing", in.record_number, in.name, in.description);
    int ok =
        txt_is_blank(in.description) ? remove_description(n) : store_description(n, in.description);
    r.failed = !ok;
    return r;
}

} // namespace

int mt_import() {
    HostFile *report = open_shared(mt_settings.report_path, "r");
    if (!report) return 1;
    host_set_buffer(report, g_report_buffer, sizeof g_report_buffer);
    char shown[MT_PATH_SIZE];
    std::printf("Reading input file \"%s\"\n\n",
                mt_shown_path(mt_settings.report_path, shown, sizeof shown));

    int64_t old_end = 0;
    int ok = host_length(mt_ext_stream, &old_end);
    unsigned handled = 0;
    char line[MT_LINE_SIZE];
    while (host_gets(line, sizeof line, report)) {
        LineResult r = import_line(line);
        if (r.handled) ++handled;
        if (r.failed) ok = 0;
        if (r.stop) break;
    }
    if (host_error(report)) ok = 0;
    if (handled) std::printf("\n");
    host_close(report);
    // What the lines changed reaches the files before the pack reads them: blocks first.
    if (!host_flush(mt_ext_stream) || !host_flush(users_stream())) ok = 0;
    if (ok && old_end > 0 && old_end <= int64_t(UINT32_MAX)) mt_appended_from = uint32_t(old_end);
    return ok;
}
