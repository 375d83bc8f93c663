// guard.cpp - keeps USER.EXT whole while several runs and crashes come and go: the exclusive
// lock every run takes on the file, and the journal that makes a pack's switch (user records
// rewritten, USER.E$T renamed over USER.EXT) finish or never begin, whatever stops it.
//
// Order of a switch, each step durable before the next: USER.E$T complete and synced; journal
// written and synced; records rewritten and USER.BBS synced; USER.E$T renamed over USER.EXT and
// the directory synced; journal removed. Recovery reads what is left and rolls forward.

#include "descstore/descstore.h"

#include <cstring>
#include <string>
#include <vector>

#include "recfile/recfile.h"

namespace {

constexpr char JOURNAL_MAGIC[4] = {'E', 'J', 'N', '1'};
constexpr size_t ENTRY_BYTES = 10;

std::string in_dir(const char *user_dir, const char *name) {
    return std::string(user_dir) + name;
}

uint32_t fnv1a(const uint8_t *p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

void put32(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A journal is valid only whole: magic, count, entries, and a checksum over all of them.
bool read_journal(const std::string &path, std::vector<ExtJournalEntry> *entries) {
    HostFile *f = open_shared(path.c_str(), "rb");
    HostFileCloser closer(f);
    int64_t length = 0;
    if (!f || !host_length(f, &length) || length < 12) return false;
    std::vector<uint8_t> b(static_cast<size_t>(length));
    if (host_read(f, b.data(), b.size()) != b.size()) return false;
    uint32_t count = get32(&b[4]);
    if (std::memcmp(b.data(), JOURNAL_MAGIC, 4) != 0 || uint64_t(count) > 32767 ||
        b.size() != 12 + size_t(count) * ENTRY_BYTES ||
        fnv1a(b.data(), b.size() - 4) != get32(&b[b.size() - 4]))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = &b[8 + i * ENTRY_BYTES];
        entries->push_back({int16_t(e[0] | e[1] << 8), get32(e + 2), get32(e + 6)});
    }
    return true;
}

bool remove_if_there(const std::string &path) {
    return !host_exists(path.c_str()) || host_remove(path.c_str());
}

} // namespace

int ext_journal_write(const char *user_dir, const ExtJournalEntry *entries, size_t count) {
    std::vector<uint8_t> b(JOURNAL_MAGIC, JOURNAL_MAGIC + 4);
    put32(b, uint32_t(count));
    for (size_t i = 0; i < count; ++i) {
        b.push_back(uint8_t(entries[i].record));
        b.push_back(uint8_t(uint16_t(entries[i].record) >> 8));
        put32(b, entries[i].old_offset);
        put32(b, entries[i].new_offset);
    }
    put32(b, fnv1a(b.data(), b.size()));
    std::string path = in_dir(user_dir, EXT_JOURNAL_NAME);
    HostFile *f = open_shared(path.c_str(), "wb");
    if (!f) return 0;
    bool ok = host_write(f, b.data(), b.size()) == b.size() && host_sync(f);
    ok = host_close(f) && ok;
    return ok && host_sync_dir(path.c_str());
}

int ext_journal_remove(const char *user_dir) {
    std::string path = in_dir(user_dir, EXT_JOURNAL_NAME);
    return remove_if_there(path) && host_sync_dir(path.c_str());
}

int ext_journal_apply(const ExtJournalEntry *entries, size_t count, int forward) {
    bool was_open = rf_stream(SLOT_USERS) != nullptr;
    if (!was_open && (!rf_open(SLOT_USERS, RF_READ_WRITE, 1) || !rf_measure(SLOT_USERS))) {
        rf_close(SLOT_USERS);
        return 0;
    }
    uint8_t *record = nullptr;
    bool ok = rf_alloc_record(SLOT_USERS, &record);
    for (size_t i = 0; ok && i < count; ++i) {
        const ExtJournalEntry &e = entries[i];
        uint32_t from = forward ? e.old_offset : e.new_offset;
        uint32_t to = forward ? e.new_offset : e.old_offset;
        if (!rf_read(SLOT_USERS, e.record, record)) {
            ok = !rf_last_io_error(SLOT_USERS) &&
                 (e.record < 0 || e.record >= rf_record_count(SLOT_USERS));
            continue;
        }
        if (from == to || rf_get_desc_offset(record) != from) continue;
        rf_set_desc_offset(record, to);
        ok = rf_write(SLOT_USERS, e.record, record);
    }
    ok = ok && rf_sync(SLOT_USERS);
    rf_free_record(record);
    if (!was_open) rf_close(SLOT_USERS);
    return ok;
}

int ext_recover(const char *user_dir) {
    std::string journal = in_dir(user_dir, EXT_JOURNAL_NAME);
    std::string temp = in_dir(user_dir, EXT_TEMP_NAME);
    std::string ext = in_dir(user_dir, EXT_FILE_NAME);
    if (!host_exists(journal.c_str())) // a pack stopped before its switch: the copy is stale
        return remove_if_there(temp) && host_sync_dir(temp.c_str());
    std::vector<ExtJournalEntry> entries;
    if (!read_journal(journal, &entries)) // torn while being written: no record was touched
        return remove_if_there(temp) && ext_journal_remove(user_dir);
    if (host_exists(temp.c_str())) { // the switch had begun and USER.E$T is complete
        if (!ext_journal_apply(entries.data(), entries.size(), 1)) return 0;
        if (!host_rename(temp.c_str(), ext.c_str()) || !host_sync_dir(ext.c_str())) return 0;
    }
    return ext_journal_remove(user_dir);
}

namespace {

bool leftovers(const char *user_dir) {
    return host_exists(in_dir(user_dir, EXT_JOURNAL_NAME).c_str()) ||
           host_exists(in_dir(user_dir, EXT_TEMP_NAME).c_str());
}

int remaining_ms(int64_t deadline) {
    int64_t left = deadline - host_monotonic_ms();
    return left > 0 ? int(left) : 0;
}

} // namespace

HostFile *ext_open_guarded(const char *user_dir, int create, int wait_ms, ExtOpenResult *why) {
    std::string path = in_dir(user_dir, EXT_FILE_NAME);
    int64_t deadline = host_monotonic_ms() + wait_ms;
    for (int attempt = 0; attempt < 64; ++attempt) {
        HostFile *f = open_shared(path.c_str(), "r+b");
        if (!f) {
            bool there = host_exists(path.c_str());
            if (there || !create) {
                *why = there ? EXT_OPEN_FAILED : EXT_OPEN_MISSING;
                return nullptr;
            }
            if (!host_create_exclusive(path.c_str()) && !host_exists(path.c_str())) {
                *why = EXT_OPEN_FAILED;
                return nullptr;
            }
            continue;
        }
        if (!host_lock(f, remaining_ms(deadline))) {
            host_close(f);
            *why = EXT_OPEN_BUSY;
            return nullptr;
        }
        if (!host_same_file(f, path.c_str())) { // a pack put a new file in its place meanwhile
            host_close(f);
            continue;
        }
        if (leftovers(user_dir)) {
            bool ok = ext_recover(user_dir);
            host_close(f);
            if (!ok) {
                *why = EXT_OPEN_RECOVERY_FAILED;
                return nullptr;
            }
            continue; // the file may have been replaced: open it afresh
        }
        int64_t length = 0;
        if (create && host_length(f, &length) && length == 0 &&
            (host_write(f, EXT_SIGNATURE, 2) != 2 || !host_flush(f))) {
            host_close(f);
            *why = EXT_OPEN_FAILED;
            return nullptr;
        }
        host_set_exclusive(f, 1); // no other run writes the file while this one holds the lock
        *why = EXT_OPEN_OK;
        return f;
    }
    *why = EXT_OPEN_BUSY;
    return nullptr;
}
