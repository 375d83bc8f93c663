// import.cpp - -I: descriptions read back from a report file, each put on the user record that the
// line names when the record's name matches. The lines are carried out one by one on a copy of
// USER.EXT held in memory, exactly as the store carries them out on the file, and the pack that
// follows takes every text from that copy: USER.EXT itself is only replaced, by the pack's switch.
// Should the pack not run, the lines' changes are written to USER.EXT and USER.BBS instead, in
// rounds that survive a power cut (mt_write_changes, import_changes.cpp).

#include "quorbin/quorbin.h"
#include "quorbin/import_changes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "descstore/textutil.h"
#include "recfile/recfile.h"

namespace {

// The import's own state: the copy of USER.EXT with a store bound to it, the scan table the
// lines fill in, and the changes made so far.
struct Import {
    Stream *copy = nullptr;
    ExtStore store{};
    ScanEntry *table = nullptr;
    int16_t count = 0;
    MtOwners owners; // kept in step with the offsets the lines give
    Changes changes;
    Import() = default;
    Import(const Import &) = delete;
    Import &operator=(const Import &) = delete;
    ~Import() {
        if (!copy) return;
        ext_done(&store);
        stream_close(copy);
    }
};

// `length` bytes of the copy from `offset` as they stand now, kept for writing them to USER.EXT.
void keep_change(Import &im, uint64_t offset, uint16_t length, bool release) {
    const uint8_t *p = nullptr;
    if (!stream_seek(im.copy, int64_t(offset), STREAM_FROM_START) ||
        stream_peek(im.copy, length, &p) < length)
        return; // the store wrote these bytes, so the copy holds them
    Changes &c = im.changes;
    c.ext.push_back({offset, uint32_t(c.bytes.size()), length, release, c.lines, 0});
    c.bytes.insert(c.bytes.end(), p, p + length);
}

// A record shorter than the field's end (180 or 220 bytes) holds no desc_offset: its reads give 0
// and an offset set in it never reaches the file. Such a record names no block, whatever a line
// stored for it, so the pack keeps none and the user's next line stores its text as new again.
bool records_hold_offsets() {
    return size_t(rf_record_size(SLOT_USERS)) >= rf_desc_at(SLOT_USERS) + 4;
}

void keep_record(Import &im, int16_t n, uint32_t offset) {
    if (!records_hold_offsets()) return;
    im.changes.records.push_back({n, im.table[n].text_offset, offset, im.changes.lines, 0});
    ScanEntry &e = im.table[n];
    e.text_offset = offset;
    e.block_key = e.owner_key; // a block the store wrote carries the record's key
    e.kept = false;
    mt_owners_note(&im.owners, n, offset, e.owner_key);
}

// ext_release in the copy, its change kept. Both callers hand over a live block of the user's.
void release_in_copy(Import &im, uint32_t offset) {
    if (ext_release(&im.store, offset)) keep_change(im, uint64_t(offset) + 2, 2, true);
}

// The user's record is in the user record buffer, its number is n, `own` whose its block is. Only
// a live block of the user's own is released, and not one a clone names too; a stale offset
// loses the reference and nothing else. A block kept under another key was shown as no text of
// the user's, so a blank line leaves it named, for the pack to keep.
int remove_description(Import &im, int16_t n, const MtOwner &owner) {
    uint32_t old = im.table[n].text_offset;
    if (!old || owner.kept) return 1;
    ExtBlock head;
    bool own = !owner.cloned && ext_is_owned_block(&im.store, old, owner.read_key, &head) &&
               head.state == BLOCK_LIVE;
    if (ext_io_failed(&im.store)) return 0;
    keep_record(im, n, 0);
    if (own) release_in_copy(im, old);
    ++im.changes.lines;
    return 1;
}

// 1 when the user's block already holds exactly this text as a live block of the user's own:
// rewriting it would change no byte that the pack carries over. -1 on an I/O error.
int holds_already(Import &im, uint32_t offset, uint16_t key, const char *text) {
    uint16_t length = 0; // a block too short for the text cannot hold it
    if (ext_block_length(&im.store, offset, &length) && length <= std::strlen(text)) return 0;
    ExtBlock head;
    char *now = ext_read(&im.store, offset, key, &head);
    if (!now && ext_io_failed(&im.store)) mt_note("read", EXT_FILE_NAME);
    if (!now) return ext_io_failed(&im.store) ? -1 : 0;
    int same = head.state == BLOCK_LIVE && std::strcmp(now, text) == 0;
    std::free(now);
    return same;
}

// A block a clone names too is left to the clone, and a block kept under another key to its
// key: the text is stored as new.
int store_description(Import &im, int16_t n, const char *text, const MtOwner &owner) {
    if (!records_hold_offsets()) return 1; // a block no record can name would only be dropped
    uint32_t old = im.table[n].text_offset;
    if (old) {
        int same = holds_already(im, old, owner.read_key, text);
        if (same) return same > 0;
    }
    uint32_t release = 0;
    ExtBlock head;
    uint32_t at = old && !owner.cloned && !owner.kept
                      ? ext_rewrite_owned(&im.store, old, owner.read_key, text, &release, &head)
                      : ext_store_new(&im.store, text, &head);
    if (!at) {
        mt_note_record("store the description of", n, EXT_FILE_NAME,
                       ext_io_failed(&im.store) ? nullptr : "the description store refused it");
        return 0;
    }
    uint16_t written = uint16_t(4 + std::min<size_t>(head.length, TEXT_BUFFER_SIZE));
    keep_change(im, at, written, false);
    if (at != old) keep_record(im, n, at);
    im.table[n].block_key = im.table[n].owner_key; // the store wrote the record's key
    im.table[n].kept = false;
    if (release) release_in_copy(im, release);
    ++im.changes.lines;
    return 1;
}

// What became of one line of the report.
enum LineOutcome { LINE_SKIPPED, LINE_MISMATCHED, LINE_CHANGED, LINE_UNCHANGED, LINE_FAILED };

struct LineResult {
    LineOutcome outcome;
    bool stop; // an I/O error on USER.BBS: no further line is tried
};

// 1 when the report form not chosen reads the line as a line of the board (a record that is
// there, under the name the line gives it): a hint that -A was given for a fixed-form report, or
// left out for an ASCII delimited one. A line that form only mistakes for a record (a
// spreadsheet's unquoted fields read as columns) would be a mismatch there, and is no hint.
int in_other_form(const char *line, int16_t count) {
    MtImportLine other;
    int parsed = mt_settings.ascii_format ? mt_parse_fixed_line(line, &other)
                                          : mt_parse_ascii_line(line, &other);
    if (!parsed || other.record_number < 1 || other.record_number > unsigned(count)) return 0;
    if (!rf_read(SLOT_USERS, int16_t(other.record_number - 1u), mt_user_record)) return 0;
    char name[USER_NAME_SIZE];
    rf_get_name(SLOT_USERS, mt_user_record, name);
    return mt_names_match(other.name, name);
}

// `length` counts the line's characters, its line feed and any NUL among them included.
LineResult import_line(Import &im, char *line, size_t length, MtImportTally &t) {
    LineResult r = {LINE_SKIPPED, false};
    if (line[0] == ';' || line[0] == '|' || length < 7) return r;
    ++t.usable;
    if (std::memchr(line, '\0', length)) { // its text would end at the NUL: never a removal
        mt_tell_line_with_nul(mt_settings.report_path, t.read);
        return r;
    }
    txt_strip_eol(line);
    MtImportLine in;
    int parsed =
        mt_settings.ascii_format ? mt_parse_ascii_line(line, &in) : mt_parse_fixed_line(line, &in);
    int16_t n = int16_t(uint16_t(in.record_number - 1u));
    if (!parsed || !rf_read(SLOT_USERS, n, mt_user_record)) {
        if (parsed && rf_last_io_error(SLOT_USERS)) {
            mt_note_record("read", n, "USER.BBS");
            return {LINE_FAILED, true};
        }
        t.in_other_form += unsigned(in_other_form(line, im.count));
        return r;
    }
    // The record as the board holds it now; its description is the one the earlier lines left it.
    ScanEntry &e = im.table[n];
    if (!e.read) e.desc_offset = e.text_offset = rf_get_desc_offset(SLOT_USERS, mt_user_record);
    e.owner_key = rf_get_lastread_slot(SLOT_USERS, mt_user_record);
    e.read = true;
    mt_owners_note(&im.owners, n, e.text_offset, e.owner_key);
    MtOwner owner;
    if (!mt_owner_of(&im.owners, &im.store, n, e.text_offset, e.owner_key, &owner)) {
        mt_note("read", EXT_FILE_NAME);
        return {LINE_FAILED, false};
    }
    bool rekeyed = e.rekeyed; // a text -K gave the user stays counted after a rewrite in place
    mt_take_owner(&e, owner);
    e.rekeyed = e.rekeyed || rekeyed;
    char name[USER_NAME_SIZE];
    rf_get_name(SLOT_USERS, mt_user_record, name);
    if (!mt_names_match(in.name, name)) {
        mt_show_import_line("Mismatch ", in.record_number, in.name, in.description);
        return {LINE_MISMATCHED, false};
    }
    mt_show_import_line("Importing", in.record_number, in.name, in.description);
    // A spreadsheet that saved the report wrote each quote of a text twice; the text is stored as
    // the line holds it, as the report form says, and the sysop is told.
    if (mt_settings.ascii_format && std::strstr(in.description, "\"\""))
        mt_tell_doubled_quotes(mt_settings.report_path, t.read);
    uint32_t changing = im.changes.lines;
    int ok = txt_is_blank(in.description) ? remove_description(im, n, owner)
                                          : store_description(im, n, in.description, owner);
    if (!ok) return {LINE_FAILED, false};
    return {im.changes.lines != changing ? LINE_CHANGED : LINE_UNCHANGED, false};
}

void count_line(MtImportTally &t, LineOutcome outcome) {
    unsigned *counts[] = {&t.skipped, &t.mismatched, &t.changed, &t.unchanged, &t.failed};
    ++*counts[outcome];
}

// Every line of the report carried out on the copy, the report read as it comes (a pipe's
// bytes as its writer gives them). 0 when one failed.
int read_report(Import &im, HostInput *report) {
    int ok = 1;
    MtImportTally t;
    MtReportLines lines;
    char line[MT_LINE_SIZE];
    std::vector<char> bytes(MT_STREAM_BUFFER); // what the report gives, a piece at a time
    size_t length = 0;
    for (;;) {
        MtLineResult got = mt_lines_next(&lines, line, &length);
        if (got == MT_LINE_END) break;
        if (got == MT_LINE_NEEDS_MORE) {
            size_t n = host_input_read(report, bytes.data(), bytes.size());
            if (n)
                mt_lines_add(&lines, bytes.data(), n);
            else
                mt_lines_finish(&lines);
            continue;
        }
        ++t.read;
        LineResult r = import_line(im, line, length, t);
        count_line(t, r.outcome);
        if (r.outcome == LINE_FAILED) ok = 0;
        if (r.stop) break;
    }
    if (host_input_error(report)) {
        mt_note_path("read the report file", mt_settings.report_path);
        ok = 0;
    }
    if (t.mismatched + t.changed + t.unchanged + t.failed) std::printf("\n");
    mt_tell_import(mt_settings.report_path, mt_settings.ascii_format, t);
    return ok;
}

// A torn tail of USER.EXT, met in the copy before any line is carried out: cut off the copy (and
// later the file, should the import write its changes itself) when no record names it, else
// kept, the lines then storing nothing past it. Either is told on standard error. False when the
// tail could not be told or cut: nothing is carried out and the run ends as a processing problem.
bool settle_copy_tail(Import &im) {
    static const int16_t slots[] = {SLOT_USERS};
    ExtTail t;
    host_clear_last_error();
    ExtTailResult result = ext_settle_tail(&im.store, slots, 1, &t);
    if (result == EXT_TAIL_CUT) {
        im.changes.cut_to = t.start;
        front_tell("quorbin: USER.EXT ends in a block cut short at offset %u (by a full disk or "
                   "a stopped run); no record names it, so it is left out\n",
                   unsigned(t.start));
    } else if (result == EXT_TAIL_KEPT) {
        front_tell("quorbin: USER.EXT ends in a block cut short at offset %u, and record %d of "
                   "USER.BBS names offset %u: the import adds nothing past it\n",
                   unsigned(t.start), int(t.record), unsigned(t.named));
    } else if (result == EXT_TAIL_FAILED) {
        if (t.failed == EXT_TAIL_READ_RECORD && t.record >= 0)
            mt_note_record("read", t.record, "USER.BBS");
        else if (t.failed == EXT_TAIL_READ_RECORD)
            mt_note("allocate memory for", "USER.BBS", "Cannot allocate memory");
        else
            mt_note(t.failed == EXT_TAIL_CUT_EXT ? "cut the torn end off" : "read", EXT_FILE_NAME);
        return false;
    }
    return true;
}

size_t table_size(const Import &im) {
    return size_t(im.count < 0 ? 0 : im.count) + 1;
}

// The scan and the pack from the copy. A pack that could not run and left the board as it was
// leaves the lines' changes in the files instead.
int scan_and_pack(Import &im) {
    int packed = 0;
    MtPack pack;
    pack.table = im.table;
    pack.count = im.count;
    pack.source = &im.store;
    pack.keep_ext = !im.changes.empty();
    try {
        packed = mt_scan(im.table, im.count, &im.store, &im.owners) && mt_pack(&pack);
    } catch (const std::bad_alloc &) {
        if (!im.changes.empty() && mt_board_as_before(&pack))
            mt_write_changes(im.changes, table_size(im));
        throw;
    }
    if (packed) mt_tell_rekeyed(im.table, im.count);
    if (packed || im.changes.empty() || !mt_board_as_before(&pack)) return packed;
    host_clear_last_error();
    if (!mt_write_changes(im.changes, table_size(im))) mt_note("write", EXT_FILE_NAME);
    return 0;
}

} // namespace

int mt_import_scan_pack() {
    // One of the board's own files is no report: passed over as a report that cannot be opened.
    char why[160];
    if (mt_report_is_board_file(why, sizeof why)) {
        mt_tell_report_unopened(mt_settings.report_path, why);
        return mt_scan_export_pack();
    }
    host_clear_last_error();
    HostInputCloser report_file(host_open_input(mt_settings.report_path));
    HostInput *report = report_file.in;
    if (!report) { // passed over, as nightly events that import only when a report is left rely on
        mt_tell_report_unopened(mt_settings.report_path);
        return mt_scan_export_pack();
    }
    char shown[MT_PATH_SIZE];
    std::printf("Reading input file \"%s\"\n\n",
                mt_shown_path(mt_settings.report_path, shown, sizeof shown));

    Import im;
    im.count = rf_record_count(SLOT_USERS);
    std::vector<ScanEntry> table(size_t(im.count < 0 ? 0 : im.count) + 1);
    im.table = table.data();
    host_clear_last_error();
    im.copy = stream_memory_copy(mt_ext_stream);
    if (!im.copy) { // nothing can be carried out; the pack still runs on the file as it is
        mt_note("read", EXT_FILE_NAME);
        host_close_input(report_file.release());
        mt_scan_export_pack();
        return 0;
    }
    ext_init(&im.store, im.copy, mt_user_record);
    if (!settle_copy_tail(im)) return 0;
    im.changes.by_block = ext_walk_chain_covers(&im.store, 0);
    int64_t start_end = 0;
    stream_length(im.copy, &start_end);
    im.changes.start_end = uint64_t(start_end);
    if (!mt_owners_read(&im.owners, im.count)) return 0;
    int ok = read_report(im, report);
    host_close_input(report_file.release());
    return scan_and_pack(im) && ok;
}
