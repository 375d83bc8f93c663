// journal.cpp - the journal USER.EJ$ that a pack writes before its switch: its format (magic,
// count, the files it names, entries, checksum), its durable writing and removal, the judgement
// whether a journal is this board's, and the one rule that applies its entries to USER.BBS.
//
// Format, little-endian: "EJN2", the entry count (32 bits), the length of the USER.EXT the switch
// replaces, the length of USER.E$T and the FNV-1a sum of its bytes (64 bits each), then per entry
// the record number (16 bits), the old and the new desc_offset (32 bits each), then an FNV-1a
// checksum (32 bits) over everything before it. The previous format, "EJN1", lacks the three
// file fields; it is read, so that it is never taken as torn and removed, but never rolled
// forward: nothing in it ties it to this board. A journal is torn only when it was read whole and
// fails these checks; one that cannot be opened or read is never taken as torn: it may be hot.

#include "descstore/journal.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "descstore/journal_private.h"
#include "recfile/le.h"
#include "recfile/recfile.h"

namespace {

constexpr char JOURNAL_MAGIC[4] = {'E', 'J', 'N', '2'};
constexpr char OLD_MAGIC[4] = {'E', 'J', 'N', '1'};
constexpr size_t ENTRY_BYTES = 10;
constexpr size_t HEAD_BYTES = 32, OLD_HEAD_BYTES = 8; // magic, count (and the files)
constexpr uint32_t MAX_ENTRIES = 32767;
constexpr size_t MAX_BYTES = HEAD_BYTES + MAX_ENTRIES * ENTRY_BYTES + 4;

uint32_t fnv1a(const uint8_t *p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

void put32(std::vector<uint8_t> &b, uint32_t v) {
    uint8_t le[4];
    rf_put_le32(le, v);
    b.insert(b.end(), le, le + 4);
}

void put64(std::vector<uint8_t> &b, uint64_t v) {
    put32(b, uint32_t(v));
    put32(b, uint32_t(v >> 32));
}

uint64_t get64(const uint8_t *p) {
    return rf_get_le32(p) | uint64_t(rf_get_le32(p + 4)) << 32;
}

// The journal's checks on its bytes, read whole: the length of its head (0: no format's magic).
size_t journal_checks(const std::vector<uint8_t> &b) {
    if (b.size() < 12) return 0;
    size_t head = std::memcmp(b.data(), JOURNAL_MAGIC, 4) == 0 ? HEAD_BYTES
                  : std::memcmp(b.data(), OLD_MAGIC, 4) == 0   ? OLD_HEAD_BYTES
                                                               : 0;
    uint32_t count = rf_get_le32(&b[4]);
    bool whole = head && count <= MAX_ENTRIES &&
                 b.size() == head + size_t(count) * ENTRY_BYTES + 4 &&
                 fnv1a(b.data(), b.size() - 4) == rf_get_le32(&b[b.size() - 4]);
    return whole ? head : 0;
}

// A name whose presence cannot be told is taken as there: removing it is tried, and fails.
bool remove_if_there(const std::string &path, const char *name, ExtFailure *failure) {
    if (host_exists(path.c_str()) == 0) return true;
    host_clear_last_error();
    host_remove(path.c_str()); // one that another run removed meanwhile is gone all the same
    if (host_exists(path.c_str()) == 0) return true;
    ext_note_failure(failure, "remove", name);
    return false;
}

} // namespace

void ext_note_failure(ExtFailure *f, const char *action, const char *file, const char *fallback) {
    if (!f) return;
    f->action = action;
    f->file = file;
    const char *reason = !host_error_noted() && fallback ? fallback : host_last_error();
    std::snprintf(f->reason, sizeof f->reason, "%s", reason);
}

std::string ext_board_path(const char *user_dir, const char *name) {
    std::string users = std::string(user_dir) + "USER.BBS";
    std::vector<char> resolved(users.size() + 1);
    std::string path = std::string(user_dir) + name;
    if (!host_resolve(users.c_str(), resolved.data(), resolved.size())) return path;
    const char *last = resolved.data();
    for (const char *p = resolved.data(); *p; ++p)
        if (*p == '/' || *p == '\\') last = p + 1;
    if (std::strcmp(last, "user.bbs") != 0) return path;
    for (size_t i = std::strlen(user_dir); i < path.size(); ++i)
        if (path[i] >= 'A' && path[i] <= 'Z') path[i] = char(path[i] - 'A' + 'a');
    return path;
}

JournalRead ext_read_journal(const std::string &path, ExtJournal *journal, ExtFailure *failure) {
    host_clear_last_error();
    Stream *f = open_shared(path.c_str(), "rb");
    StreamCloser closer(f);
    int64_t length = 0;
    if (!f || !stream_length(f, &length)) {
        // Seen a moment ago and gone now: a pack finished its switch meanwhile.
        if (!f && host_exists(path.c_str()) == 0) return JOURNAL_GONE;
        ext_note_failure(failure, "read", EXT_JOURNAL_NAME);
        return JOURNAL_UNREADABLE;
    }
    // A length no journal can have fails the length check as it stands.
    if (length < 12 || uint64_t(length) > MAX_BYTES) return JOURNAL_TORN;
    std::vector<uint8_t> b(static_cast<size_t>(length));
    if (stream_read(f, b.data(), b.size()) != b.size()) {
        ext_note_failure(failure, "read", EXT_JOURNAL_NAME, "the file ended before its length");
        return JOURNAL_UNREADABLE;
    }
    size_t head = journal_checks(b);
    if (!head) return JOURNAL_TORN;
    journal->version = head == HEAD_BYTES ? 2 : 1;
    if (head == HEAD_BYTES) journal->files = {get64(&b[8]), get64(&b[16]), get64(&b[24])};
    uint32_t count = rf_get_le32(&b[4]);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = &b[head + i * ENTRY_BYTES];
        journal->entries.push_back(
            {int16_t(rf_get_le16(e)), rf_get_le32(e + 2), rf_get_le32(e + 6)});
    }
    return JOURNAL_WHOLE;
}

int ext_find_leftovers(const char *user_dir, ExtLeftovers *out, ExtFailure *failure) {
    *out = ExtLeftovers{};
    std::string journal = ext_board_path(user_dir, EXT_JOURNAL_NAME);
    host_clear_last_error();
    out->copy = host_exists(ext_board_path(user_dir, EXT_TEMP_NAME).c_str());
    int there = host_exists(journal.c_str());
    if (there == 0) return 1;
    out->journal = EXT_JOURNAL_UNREADABLE;
    if (there < 0) {
        ext_note_failure(failure, "tell whether there is", EXT_JOURNAL_NAME);
        return 0;
    }
    ExtJournal read;
    switch (ext_read_journal(journal, &read, failure)) {
    case JOURNAL_GONE:
        out->journal = EXT_JOURNAL_NONE;
        return 1;
    case JOURNAL_UNREADABLE:
        return 0;
    case JOURNAL_TORN:
        out->journal = EXT_JOURNAL_TORN;
        return 1;
    case JOURNAL_WHOLE:
        break;
    }
    out->journal = EXT_JOURNAL_WHOLE;
    out->entries = read.entries.size();
    return 1;
}

namespace {

// The length and sum of the file under `f`, read whole from its start in large reads.
bool sum_file(Stream *f, uint64_t *length, uint64_t *sum) {
    std::vector<uint8_t> buf(size_t(64) << 10);
    ExtSum s;
    ext_sum_start(&s);
    *length = 0;
    *sum = ext_sum_value(&s);
    if (!stream_seek(f, 0, STREAM_FROM_START)) return false;
    for (;;) {
        size_t got = stream_read_fresh(f, buf.data(), buf.size());
        ext_sum_add(&s, buf.data(), got);
        *length += got;
        *sum = ext_sum_value(&s);
        if (got < buf.size()) return !stream_error(f);
    }
}

void say(ExtJournalMatch *m, ExtJournalFit fit, const char *format, long long a = 0,
         long long b = 0, long long c = 0, long long d = 0) {
    m->fit = fit;
    std::snprintf(m->why, sizeof m->why, format, a, b, c, d);
}

// The files the journal names against those that are there. 1 when told.
int files_fit(const ExtJournal &j, Stream *ext, Stream *copy, ExtJournalMatch *m,
              ExtFailure *failure) {
    int64_t ext_length = 0;
    host_clear_last_error();
    if (!stream_length(ext, &ext_length)) {
        ext_note_failure(failure, "measure", EXT_FILE_NAME);
        return 0;
    }
    if (uint64_t(ext_length) != j.files.ext_length) {
        say(m, EXT_JOURNAL_OTHER_FILE, "USER.EXT is %lld bytes, not the %lld it names", ext_length,
            (long long)j.files.ext_length);
        return 1;
    }
    uint64_t length = 0, sum = 0;
    host_clear_last_error();
    if (!sum_file(copy, &length, &sum)) {
        ext_note_failure(failure, "read", EXT_TEMP_NAME);
        return 0;
    }
    if (length != j.files.copy_length)
        say(m, EXT_JOURNAL_OTHER_FILE, "USER.E$T is %lld bytes, not the %lld it names",
            (long long)length, (long long)j.files.copy_length);
    else if (sum != j.files.copy_sum)
        say(m, EXT_JOURNAL_OTHER_FILE, "USER.E$T holds other bytes than it names");
    return 1;
}

} // namespace

int ext_journal_fits(const ExtJournal &j, Stream *ext, Stream *copy, int16_t users_slot,
                     uint8_t *record, ExtJournalMatch *m, ExtFailure *failure) {
    *m = ExtJournalMatch{};
    if (j.version < 2) {
        say(m, EXT_JOURNAL_UNTIED, "it is of an older version, which names no USER.E$T");
        return 1;
    }
    if (!files_fit(j, ext, copy, m, failure)) return 0;
    if (m->fit != EXT_JOURNAL_FITS) return 1;
    // Read through the slot's windows: a gate before the switch, whose own rule reads each record
    // fresh again just before it writes it.
    int16_t count = rf_record_count(users_slot);
    for (const ExtJournalEntry &e : j.entries) {
        host_clear_last_error();
        bool there = e.record >= 0 && e.record < count;
        if (there && !rf_read(users_slot, e.record, record)) {
            ext_note_failure(failure, "read the records of the interrupted pack in", "USER.BBS");
            return 0;
        }
        uint32_t holds = there ? rf_get_desc_offset(users_slot, record) : 0;
        if (there && (holds == e.old_offset || holds == e.new_offset)) continue;
        if (there)
            say(m, EXT_JOURNAL_OTHER_RECORD, "record %lld of USER.BBS holds %lld, not %lld or %lld",
                e.record, holds, e.old_offset, e.new_offset);
        else
            say(m, EXT_JOURNAL_OTHER_RECORD, "it lists record %lld; USER.BBS has %lld records",
                e.record, count);
        return 1;
    }
    return 1;
}

int ext_judge_switch(const char *user_dir, int16_t users_slot, Stream *ext, ExtPendingSwitch *out,
                     ExtFailure *failure) {
    *out = ExtPendingSwitch{};
    std::string journal = ext_board_path(user_dir, EXT_JOURNAL_NAME);
    std::string temp = ext_board_path(user_dir, EXT_TEMP_NAME);
    host_clear_last_error();
    if (host_exists(journal.c_str()) != 1 || host_exists(temp.c_str()) != 1) return 1;
    ExtJournal j;
    JournalRead read = ext_read_journal(journal, &j, failure);
    if (read == JOURNAL_UNREADABLE) return 0;
    if (read != JOURNAL_WHOLE) return 1;
    host_clear_last_error();
    Stream *copy = open_shared(temp.c_str(), "rb");
    StreamCloser closer(copy);
    uint8_t *record = nullptr;
    if (!copy) ext_note_failure(failure, "read", EXT_TEMP_NAME);
    if (!copy || !rf_alloc_record(users_slot, &record)) return 0;
    int told = ext_journal_fits(j, ext, copy, users_slot, record, &out->match, failure);
    rf_free_record(record);
    out->pending = told;
    out->entries = std::move(j.entries);
    return told;
}

int ext_journal_write(const char *user_dir, const ExtJournalFiles &files,
                      const ExtJournalEntry *entries, size_t count, ExtFailure *failure) {
    std::vector<uint8_t> b(JOURNAL_MAGIC, JOURNAL_MAGIC + 4);
    put32(b, uint32_t(count));
    put64(b, files.ext_length);
    put64(b, files.copy_length);
    put64(b, files.copy_sum);
    size_t at = b.size(); // a whole board's entries are encoded in place, not added byte by byte
    b.resize(at + count * ENTRY_BYTES);
    for (size_t i = 0; i < count; ++i, at += ENTRY_BYTES) {
        rf_put_le16(&b[at], uint16_t(entries[i].record));
        rf_put_le32(&b[at + 2], entries[i].old_offset);
        rf_put_le32(&b[at + 6], entries[i].new_offset);
    }
    put32(b, fnv1a(b.data(), b.size()));
    std::string path = ext_board_path(user_dir, EXT_JOURNAL_NAME);
    if (!remove_if_there(path, EXT_JOURNAL_NAME, failure)) return 0;
    host_clear_last_error();
    Stream *f = stream_create_new(path.c_str(), "wb");
    if (!f) {
        ext_note_failure(failure, "create", EXT_JOURNAL_NAME);
        return 0;
    }
    bool ok = stream_write(f, b.data(), b.size()) == b.size() && stream_sync(f);
    ok = stream_close(f) && ok;
    ok = ok && host_sync_dir(path.c_str());
    if (!ok) ext_note_failure(failure, "write", EXT_JOURNAL_NAME);
    return ok;
}

int ext_journal_write(const char *user_dir, const ExtJournalEntry *entries, size_t count,
                      ExtFailure *failure) {
    ExtJournalFiles files;
    int64_t ext_length = 0;
    host_clear_last_error();
    // A file that is not there is named as empty: a journal without its copy is never rolled
    // forward, and one beside a copy that came later does not name it.
    std::string ext_path = ext_board_path(user_dir, EXT_FILE_NAME);
    std::string copy_path = ext_board_path(user_dir, EXT_TEMP_NAME);
    Stream *ext = open_shared(ext_path.c_str(), "rb");
    bool measured = ext ? stream_length(ext, &ext_length) : host_exists(ext_path.c_str()) == 0;
    stream_close(ext);
    Stream *copy = open_shared(copy_path.c_str(), "rb");
    if (copy)
        measured = measured && sum_file(copy, &files.copy_length, &files.copy_sum);
    else
        measured = measured && host_exists(copy_path.c_str()) == 0;
    stream_close(copy);
    if (!measured) {
        ext_note_failure(failure, "measure the files named in", EXT_JOURNAL_NAME);
        return 0;
    }
    files.ext_length = uint64_t(ext_length);
    return ext_journal_write(user_dir, files, entries, count, failure);
}

int ext_journal_remove(const char *user_dir, ExtFailure *failure) {
    std::string path = ext_board_path(user_dir, EXT_JOURNAL_NAME);
    if (!remove_if_there(path, EXT_JOURNAL_NAME, failure)) return 0;
    host_clear_last_error();
    if (host_sync_dir(path.c_str())) return 1;
    ext_note_failure(failure, "flush the directory after removing", EXT_JOURNAL_NAME);
    return 0;
}

int ext_remove_leftover(const char *user_dir, const char *name, ExtFailure *failure) {
    return remove_if_there(ext_board_path(user_dir, name), name, failure);
}

namespace {

// The switch's one rule: a record gets the step's offset only while it holds the offset the step
// starts from, compared in the file at the moment it is set (rf_swap_offsets), and only those
// four bytes are written, so every other byte stays as the board left it. A record past the end
// of a file cut short since has nothing to rewrite. `index` tells the entry of each item; an
// entry whose two offsets agree has nothing to write.
void swaps_of(const ExtJournalEntry *entries, size_t count, int forward,
              std::vector<RfOffsetSwap> *items, std::vector<size_t> *index) {
    items->reserve(count);
    index->reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const ExtJournalEntry &e = entries[i];
        uint32_t from = forward ? e.old_offset : e.new_offset;
        uint32_t to = forward ? e.new_offset : e.old_offset;
        if (from == to) continue;
        items->push_back({e.record, from, to, RF_SWAP_KEPT});
        index->push_back(i);
    }
}

} // namespace

int ext_apply_entries(int16_t slot, uint8_t *, const ExtJournalEntry *entries, size_t count,
                      int forward, size_t *failed, std::vector<ExtJournalEntry> *changed) {
    if (!forward) {
        // A roll back follows a failure: a write-back the stream refused on the way is known
        // already, so its mark goes, and only the roll back's own writes count.
        rf_flush(slot);
        stream_clear_error(rf_stream(slot));
    }
    std::vector<RfOffsetSwap> items;
    std::vector<size_t> index;
    swaps_of(entries, count, forward, &items, &index);
    size_t first_failed = count;
    for (size_t k = 0; k < items.size();) {
        size_t done = rf_swap_offsets(slot, items.data() + k, items.size() - k);
        for (size_t j = k; j < k + done; ++j)
            if (items[j].result == RF_SWAP_SET && changed) changed->push_back(entries[index[j]]);
        k += done;
        if (k == items.size()) break;
        // A refused record is listed as tried, so a put-back looks at it too.
        if (changed) changed->push_back(entries[index[k]]);
        if (first_failed == count) first_failed = index[k];
        if (forward) break; // the switch is put back, or left for the next run
        ++k;
    }
    bool ok = first_failed == count;
    // What a roll back put back reaches the disk even after a record it could not.
    if ((ok || !forward) && !rf_sync(slot)) ok = false;
    if (failed) *failed = first_failed;
    return ok;
}

int ext_journal_apply(int16_t slot, uint8_t *record, const ExtJournalEntry *entries, size_t count,
                      int forward, size_t *failed) {
    return ext_apply_entries(slot, record, entries, count, forward, failed, nullptr);
}
