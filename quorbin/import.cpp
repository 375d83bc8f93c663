// import.cpp - -I: descriptions read back from a report file, each put on the user record that the
// line names when the record's name matches. The lines are carried out one by one on a copy of
// USER.EXT held in memory, exactly as the store carries them out on the file, and the pack that
// follows takes every text from that copy: USER.EXT itself is only replaced, by the pack's switch.
// Should the pack not run, the lines' changes are written to USER.EXT and USER.BBS instead, in
// rounds that survive a power cut (see write_changes).

#include "quorbin/quorbin.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "descstore/textutil.h"
#include "recfile/recfile.h"

namespace {

char g_report_buffer[MT_STREAM_BUFFER];

// Bytes the lines wrote into the copy of USER.EXT: `length` bytes at `offset`, kept in
// Changes::bytes from `at`. A release (the word of a block given up, 2 bytes past its offset) is
// written after the records of its round; every other change (a block's header and text) before
// them.
struct ExtChange {
    uint64_t offset;
    uint32_t at;
    uint16_t length;
    bool release;
    uint32_t line; // the changing line that made it, counted from 0
    uint32_t round;
};

struct RecordChange {
    int16_t record;
    uint32_t from;   // the desc_offset it replaces, as the earlier lines left the record
    uint32_t offset; // the record's new desc_offset
    uint32_t line;
    uint32_t round;
};

// The lines' changes in the order the lines made them; only a pack that cannot run gives them
// their rounds (assign_rounds).
struct Changes {
    std::vector<ExtChange> ext;
    std::vector<uint8_t> bytes;
    std::vector<RecordChange> records;
    uint32_t lines = 0;     // lines that changed something
    bool by_block = true;   // the copy's chain covered it when the lines began
    uint64_t start_end = 0; // the copy's length when the lines began: blocks from here are appends
    uint32_t cut_to = 0;    // the copy's torn tail was cut off here: USER.EXT is cut the same
    uint32_t rounds = 0;    // the highest round + 1

    bool empty() const { return ext.empty() && records.empty(); }
};

uint64_t block_of(const ExtChange &x) {
    return x.release ? x.offset - 2 : x.offset;
}

// The rounds, line by line. On the disk a block may take a user's text only once no record names
// it any more: a change of a block that an earlier line released comes a round after that
// release, whose records are on the disk by then. A change of a block an earlier line changed
// comes in that line's round or later, and so does a record's change after its earlier ones, so
// the files end as the lines, carried out one by one, leave them. That holds block by block while
// the copy's chain covers it, as the store's writes keep it (each lies inside one block or appends
// one at the end); on a copy whose chain did not cover it, each changing line takes a round of
// its own. Appends keep their lines' order across rounds too, so the file grows block by block
// and a round that fails leaves no gap before a block written in an earlier one.
void assign_rounds(Changes &c, size_t record_count) {
    std::unordered_map<uint64_t, uint32_t> blocks; // its last change's round * 2, +1: a release
    std::vector<uint32_t> record_round(record_count, 0);
    uint32_t append_round = 0; // the round of the last append
    size_t e = 0, r = 0;
    for (uint32_t line = 0; line < c.lines; ++line) {
        size_t e_end = e, r_end = r;
        while (e_end < c.ext.size() && c.ext[e_end].line == line)
            ++e_end;
        while (r_end < c.records.size() && c.records[r_end].line == line)
            ++r_end;
        uint32_t round = line;
        bool appends = false;
        if (c.by_block) {
            round = 0;
            for (size_t i = r; i < r_end; ++i)
                round = std::max(round, record_round[size_t(c.records[i].record)]);
            for (size_t i = e; i < e_end; ++i) {
                auto it = blocks.find(block_of(c.ext[i]));
                if (it != blocks.end())
                    round = std::max(round, it->second / 2 + (it->second % 2 && !c.ext[i].release));
                appends = appends || (!c.ext[i].release && c.ext[i].offset >= c.start_end);
            }
            if (appends) round = std::max(round, append_round);
        }
        if (appends) append_round = round;
        for (; e < e_end; ++e) {
            c.ext[e].round = round;
            blocks[block_of(c.ext[e])] = round * 2 + (c.ext[e].release ? 1 : 0);
        }
        for (; r < r_end; ++r) {
            c.records[r].round = round;
            record_round[size_t(c.records[r].record)] = round;
        }
        c.rounds = std::max(c.rounds, round + 1);
    }
}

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
    if (!stream_seek(im.copy, int64_t(offset), STREAM_SEEK_SET) ||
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
void release_block(Import &im, uint32_t offset) {
    if (ext_release(&im.store, offset)) keep_change(im, uint64_t(offset) + 2, 2, true);
}

// The user's record is in the user record buffer, its number is n, `own` whose its block is. Only
// a live block of the user's own is released, and not one a clone names too; a stale offset
// loses the reference and nothing else. A block kept under another key was shown as no text of
// the user's, so a blank line leaves it named, for the pack to keep.
int remove_description(Import &im, int16_t n, const MtOwner &owner) {
    uint32_t old = im.table[n].text_offset;
    if (!old || owner.kept) return 1;
    bool own = !owner.cloned && ext_is_owned_block(&im.store, old, owner.read_key) &&
               im.store.block_state == BLOCK_LIVE;
    if (im.store.io_error) return 0;
    keep_record(im, n, 0);
    if (own) release_block(im, old);
    ++im.changes.lines;
    return 1;
}

// 1 when the user's block already holds exactly this text as a live block of the user's own:
// rewriting it would change no byte that the pack carries over. -1 on an I/O error.
int holds_already(Import &im, uint32_t offset, uint16_t key, const char *text) {
    uint16_t length = 0; // a block too short for the text cannot hold it
    if (ext_block_length(&im.store, offset, &length) && length <= std::strlen(text)) return 0;
    char *now = ext_read(&im.store, offset, key);
    if (!now && im.store.io_error) mt_note("read", EXT_FILE_NAME);
    if (!now) return im.store.io_error ? -1 : 0;
    int same = im.store.block_state == BLOCK_LIVE && std::strcmp(now, text) == 0;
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
    uint32_t at = old && !owner.cloned && !owner.kept
                      ? ext_rewrite_owned(&im.store, old, owner.read_key, text, &release)
                      : ext_store_new(&im.store, text);
    if (!at) {
        mt_note_record("store the description of", n, EXT_FILE_NAME,
                       im.store.io_error ? nullptr : "the description store refused it");
        return 0;
    }
    uint16_t written = uint16_t(4 + std::min<size_t>(im.store.block_length, TEXT_BUFFER_SIZE));
    keep_change(im, at, written, false);
    if (at != old) keep_record(im, n, at);
    im.table[n].block_key = im.table[n].owner_key; // the store wrote the record's key
    im.table[n].kept = false;
    if (release) release_block(im, release);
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
    size_t length = 0;
    for (;;) {
        MtLineResult got = mt_lines_next(&lines, line, &length);
        if (got == MT_LINE_END) break;
        if (got == MT_LINE_NEEDS_MORE) {
            size_t n = host_input_read(report, g_report_buffer, sizeof g_report_buffer);
            if (n)
                mt_lines_add(&lines, g_report_buffer, n);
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

// Indices of `items` by round, each round in the order the lines made them.
template <typename T> std::vector<size_t> by_round(const std::vector<T> &items) {
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return items[a].round < items[b].round; });
    return order;
}

int write_ext_change(const Changes &c, const ExtChange &x) {
    return stream_seek(mt_ext_stream, int64_t(x.offset), STREAM_SEEK_SET) &&
           stream_write(mt_ext_stream, c.bytes.data() + x.at, x.length) == x.length;
}

// The round's records, as the file holds them when each is set, get the new offsets only while
// they hold the ones the lines replaced, in one batch: an offset the board wrote since stays, as
// the switch's rule keeps it, and no other byte of a record is written.
int write_records(const Changes &c, const std::vector<size_t> &records, size_t *r, uint32_t round) {
    std::vector<RfOffsetSwap> items;
    for (; *r < records.size() && c.records[records[*r]].round == round; ++*r) {
        const RecordChange &x = c.records[records[*r]];
        if (x.offset != x.from) items.push_back({x.record, x.from, x.offset, RF_SWAP_KEPT});
    }
    size_t done = rf_swap_offsets(SLOT_USERS, items.data(), items.size());
    if (done == items.size()) return 1;
    mt_note_record("rewrite", items[done].record, "USER.BBS");
    return 0;
}

// The lines' changes written to USER.EXT and USER.BBS when the pack could not run, round by
// round: the round's blocks, then USER.EXT flushed to disk; its records (each re-read just before
// it is written), then USER.BBS flushed to disk; then its releases. A block never takes a text
// while a record on the disk still names it, and a record never names a block that is not on the
// disk. The first failure stops the writing: what was written is consistent.
// A round's blocks that did not all reach the disk go again: the file is cut back to its length
// before them (no record names them yet), so that its chain covers it whatever a full disk took.
int cut_back(int64_t length) {
    stream_clear_error(mt_ext_stream);
    if (stream_truncate(mt_ext_stream, length)) stream_sync(mt_ext_stream);
    return 0;
}

int write_changes(Changes &c, size_t record_count) {
    assign_rounds(c, record_count);
    std::vector<size_t> ext = by_round(c.ext), records = by_round(c.records);
    if (c.cut_to && !(stream_truncate(mt_ext_stream, c.cut_to) && stream_sync(mt_ext_stream)))
        return 0;
    size_t e = 0, r = 0;
    for (uint32_t round = 0; round < c.rounds; ++round) {
        bool any = false;
        int64_t before = 0;
        if (!stream_length(mt_ext_stream, &before)) return 0;
        for (size_t i = e; i < ext.size() && c.ext[ext[i]].round == round; ++i) {
            const ExtChange &x = c.ext[ext[i]];
            if (x.release) continue;
            any = true;
            if (!write_ext_change(c, x)) return cut_back(before);
        }
        if (any && !stream_sync(mt_ext_stream)) return cut_back(before);
        any = r < records.size() && c.records[records[r]].round == round;
        if (!write_records(c, records, &r, round)) return 0;
        if (any && !rf_sync(SLOT_USERS)) {
            mt_note("flush to disk", "USER.BBS");
            return 0;
        }
        for (; e < ext.size() && c.ext[ext[e]].round == round; ++e)
            if (c.ext[ext[e]].release && !write_ext_change(c, c.ext[ext[e]])) return 0;
        if (!stream_flush(mt_ext_stream)) return 0;
    }
    return 1;
}

// A torn tail of USER.EXT, met in the copy before any line is carried out: cut off the copy (and
// later the file, should the import write its changes itself) when no record names it, else
// kept, the lines then storing nothing past it. Either is told on standard error. False when the
// tail could not be told or cut: nothing is carried out and the run ends as a processing problem.
bool settle_tail(Import &im) {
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
            write_changes(im.changes, table_size(im));
        throw;
    }
    if (packed) mt_tell_rekeyed(im.table, im.count);
    if (packed || im.changes.empty() || !mt_board_as_before(&pack)) return packed;
    host_clear_last_error();
    if (!write_changes(im.changes, table_size(im))) mt_note("write", EXT_FILE_NAME);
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
    if (!settle_tail(im)) return 0;
    im.changes.by_block = ext_is_chain_block(&im.store, 0);
    int64_t start_end = 0;
    stream_length(im.copy, &start_end);
    im.changes.start_end = uint64_t(start_end);
    if (!mt_owners_read(&im.owners, im.count)) return 0;
    int ok = read_report(im, report);
    host_close_input(report_file.release());
    return scan_and_pack(im) && ok;
}
