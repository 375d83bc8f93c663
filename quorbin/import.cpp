// import.cpp - -I: descriptions read back from a report file, each put on the user record that the
// line names when the record's name matches. A moved text is stored first, the record then names
// it, and the old block is released last, each step reaching the file before the next one.
// Lines are carried out in batches: the batch's blocks reach USER.EXT in one flush, then its
// records are written (each re-read first) and flushed, then its old blocks are released.

#include "quorbin/quorbin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "descstore/textutil.h"
#include "recfile/recfile.h"

namespace {

char g_report_buffer[MT_STREAM_BUFFER];

constexpr size_t BATCH_LINES = 512;

// A record that is to name a new block (or none) once the batch's blocks are in USER.EXT.
struct Pending {
    int16_t record;
    uint32_t block;          // the new block
    uint32_t release;        // the old block, released after the record names the new one; 0: none
    uint16_t release_length; // its length: a store needing no more than this might have taken it
};

std::vector<Pending> g_pending;
std::vector<bool> g_is_pending; // by record number: a later line for it waits for the batch

bool releases_pending(uint32_t block) {
    if (!block) return false;
    for (const Pending &p : g_pending)
        if (p.release == block) return true;
    return false;
}

// Carries out the batch. A record that could not be written keeps its old block; after a failed
// flush of USER.BBS no old block is released, since no record is known to name its new one.
int commit_batch() {
    if (g_pending.empty()) return 1;
    int ok = host_flush(mt_ext_stream);
    if (!ok) mt_note("write", EXT_FILE_NAME);
    for (Pending &p : g_pending) {
        g_is_pending[size_t(p.record)] = false;
        if (ok && rf_read(SLOT_USERS, p.record, mt_user_record)) {
            rf_set_desc_offset(mt_user_record, p.block);
            if (rf_write(SLOT_USERS, p.record, mt_user_record)) continue;
        }
        if (ok) mt_note_record("rewrite", p.record, "USER.BBS");
        ok = 0;
        p.release = 0;
    }
    if (!rf_flush(SLOT_USERS)) {
        mt_note("write", "USER.BBS");
        ok = 0;
    }
    for (const Pending &p : g_pending)
        if (ok && p.release) ext_release(&mt_store, p.release);
    if (!ok) ext_forget(&mt_store); // blocks the file may not hold must not be chosen again
    g_pending.clear();
    return ok;
}

int add_to_batch(int16_t n, uint32_t block, uint32_t release) {
    uint16_t length = 0;
    if (release && !ext_block_length(&mt_store, release, &length)) length = UINT16_MAX;
    g_pending.push_back({n, block, release, length});
    g_is_pending[size_t(n)] = true;
    return g_pending.size() < BATCH_LINES || commit_batch();
}

// The user's record is in the user record buffer, its number is n. The record stops naming the
// block before the block is released, so no record is ever left naming a released block. Only a
// live block of the user's own is released: a stale offset loses the reference and nothing else.
int remove_description(int16_t n) {
    uint32_t old = rf_get_desc_offset(mt_user_record);
    if (!old) return 1;
    bool own = ext_is_users_block(&mt_store, old) && mt_store.block_state == BLOCK_LIVE;
    if (mt_store.io_error) return 0;
    return add_to_batch(n, 0, own ? old : 0);
}

// 1 when the user's block already holds exactly this text as a live block of the user's own:
// rewriting it would change no byte that the pack carries over. -1 on an I/O error.
int holds_already(uint32_t offset, const char *text) {
    char *now = ext_read(&mt_store, offset, rf_get_lastread_slot(mt_user_record));
    if (!now && mt_store.io_error) mt_note("read", EXT_FILE_NAME);
    if (!now) return mt_store.io_error ? -1 : 0;
    int same = mt_store.block_state == BLOCK_LIVE && std::strcmp(now, text) == 0;
    std::free(now);
    return same;
}

// Had the batch been carried out line by line, the blocks it is to release would be free now,
// and a store looking for a free block at least `needed` long could take one of them. The batch
// is carried out first in that case, so every store chooses exactly as it would have. Only a
// text that ext_rewrite puts into the user's own block looks for no free block.
// The batch reads its records into the user record buffer, so the user's own is read again.
int make_room_for(int16_t n, uint32_t old, const char *text) {
    uint16_t needed = uint16_t(std::strlen(text) + 1);
    if (old && ext_is_users_block(&mt_store, old) && needed <= mt_store.block_length) return 1;
    if (mt_store.io_error) return 0;
    for (const Pending &p : g_pending)
        if (p.release && p.release_length >= needed)
            return commit_batch() && rf_read(SLOT_USERS, n, mt_user_record);
    return 1;
}

int store_description(int16_t n, const char *text) {
    uint32_t old = rf_get_desc_offset(mt_user_record);
    if (old) {
        int same = holds_already(old, text);
        if (same) return same > 0;
    }
    if (!make_room_for(n, old, text)) return 0;
    uint32_t release = 0;
    uint32_t at =
        old ? ext_rewrite(&mt_store, old, text, &release) : ext_store_new(&mt_store, text);
    if (!at) {
        mt_note_record("store the description of", n, EXT_FILE_NAME,
                       mt_store.io_error ? nullptr : "the description store refused it");
        return 0;
    }
    if (at == old) return 1; // rewritten in place: the record already names the block
    return add_to_batch(n, at, release);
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
    // A second line for a record of the batch sees the record as the batch leaves it.
    if (n >= 0 && size_t(n) < g_is_pending.size() && g_is_pending[size_t(n)] && !commit_batch())
        r.failed = true;
    if (!rf_read(SLOT_USERS, n, mt_user_record)) {
        r.failed = r.stop = rf_last_io_error(SLOT_USERS) != 0;
        if (r.failed) mt_note_record("read", n, "USER.BBS");
        return r;
    }
    // A block that the batch is to release (two records may name one block) is released first,
    // as it would have been had the earlier line been carried out at once; so is the whole batch
    // before a line whose offset is not a block of a chain that covers the file, and that line
    // is carried out alone: nothing is written there, but what is read there to compare the
    // text may overlap the words the batch is to release.
    uint32_t old = rf_get_desc_offset(mt_user_record);
    bool alone = !ext_is_chain_block(&mt_store, old);
    if ((alone || releases_pending(old)) &&
        (!commit_batch() || !rf_read(SLOT_USERS, n, mt_user_record))) {
        r.failed = true;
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
    if (!ok || (alone && !commit_batch())) r.failed = true;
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
    if (!ok) mt_note("measure", EXT_FILE_NAME);
    g_pending.clear();
    g_is_pending.assign(size_t(rf_record_count(SLOT_USERS)), false);
    mt_store.defer_flush = 1;
    unsigned handled = 0;
    char line[MT_LINE_SIZE];
    while (host_gets(line, sizeof line, report)) {
        LineResult r = import_line(line);
        if (r.handled) ++handled;
        if (r.failed) ok = 0;
        if (r.stop) break;
    }
    if (host_error(report)) {
        mt_note_path("read the report file", mt_settings.report_path);
        ok = 0;
    }
    if (handled) std::printf("\n");
    host_close(report);
    // What the lines changed reaches the files before the pack reads them: blocks first.
    if (!commit_batch()) ok = 0;
    mt_store.defer_flush = 0;
    if (!host_flush(mt_ext_stream)) {
        mt_note("write", EXT_FILE_NAME);
        ok = 0;
    } else if (!rf_flush(SLOT_USERS)) {
        mt_note("write", "USER.BBS");
        ok = 0;
    }
    if (ok && old_end > 0 && old_end <= int64_t(UINT32_MAX)) mt_appended_from = uint32_t(old_end);
    return ok;
}
