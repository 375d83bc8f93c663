// journal.cpp - the journal USER.EJ$ that a pack writes before its switch: its format (magic,
// count, entries, checksum), its durable writing and removal, a read-only look at what an
// interrupted switch left, and the one rule that applies its entries to USER.BBS.
//
// Format, little-endian: "EJN1", the entry count (32 bits), then per entry the record number
// (16 bits), the old and the new desc_offset (32 bits each), then an FNV-1a checksum (32 bits)
// over everything before it. A journal is torn only when it was read whole and fails these
// checks; one that cannot be opened or read is never taken as torn: it may be hot.

#include "descstore/journal.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "descstore/journal_private.h"
#include "recfile/le.h"
#include "recfile/recfile.h"

namespace {

constexpr char JOURNAL_MAGIC[4] = {'E', 'J', 'N', '1'};
constexpr size_t ENTRY_BYTES = 10;
constexpr uint32_t MAX_ENTRIES = 32767;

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

// The journal's checks on its bytes, read whole.
bool journal_checks(const std::vector<uint8_t> &b) {
    if (b.size() < 12 || std::memcmp(b.data(), JOURNAL_MAGIC, 4) != 0) return false;
    uint32_t count = rf_get_le32(&b[4]);
    return count <= MAX_ENTRIES && b.size() == 12 + size_t(count) * ENTRY_BYTES &&
           fnv1a(b.data(), b.size() - 4) == rf_get_le32(&b[b.size() - 4]);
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
    const char *reason = host_last_error();
    if (std::strcmp(reason, "Unknown error") == 0 && fallback) reason = fallback;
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

JournalRead ext_read_journal(const std::string &path, std::vector<ExtJournalEntry> *entries,
                             ExtFailure *failure) {
    host_clear_last_error();
    HostFile *f = open_shared(path.c_str(), "rb");
    HostFileCloser closer(f);
    int64_t length = 0;
    if (!f || !host_length(f, &length)) {
        // Seen a moment ago and gone now: a pack finished its switch meanwhile.
        if (!f && host_exists(path.c_str()) == 0) return JOURNAL_GONE;
        ext_note_failure(failure, "read", EXT_JOURNAL_NAME);
        return JOURNAL_UNREADABLE;
    }
    // A length no journal can have fails the length check as it stands.
    if (length < 12 || uint64_t(length) > 12 + uint64_t(MAX_ENTRIES) * ENTRY_BYTES)
        return JOURNAL_TORN;
    std::vector<uint8_t> b(static_cast<size_t>(length));
    if (host_read(f, b.data(), b.size()) != b.size()) {
        ext_note_failure(failure, "read", EXT_JOURNAL_NAME, "the file ended before its length");
        return JOURNAL_UNREADABLE;
    }
    if (!journal_checks(b)) return JOURNAL_TORN;
    uint32_t count = rf_get_le32(&b[4]);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = &b[8 + i * ENTRY_BYTES];
        entries->push_back({int16_t(rf_get_le16(e)), rf_get_le32(e + 2), rf_get_le32(e + 6)});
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
    std::vector<ExtJournalEntry> entries;
    switch (ext_read_journal(journal, &entries, failure)) {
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
    out->entries = entries.size();
    return 1;
}

int ext_journal_write(const char *user_dir, const ExtJournalEntry *entries, size_t count,
                      ExtFailure *failure) {
    std::vector<uint8_t> b(JOURNAL_MAGIC, JOURNAL_MAGIC + 4);
    put32(b, uint32_t(count));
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
    HostFile *f = host_create_new(path.c_str(), "wb");
    if (!f) {
        ext_note_failure(failure, "create", EXT_JOURNAL_NAME);
        return 0;
    }
    bool ok = host_write(f, b.data(), b.size()) == b.size() && host_sync(f);
    ok = host_close(f) && ok;
    ok = ok && host_sync_dir(path.c_str());
    if (!ok) ext_note_failure(failure, "write", EXT_JOURNAL_NAME);
    return ok;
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
        host_clear_error(rf_stream(slot));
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
