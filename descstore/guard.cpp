// guard.cpp - keeps USER.EXT whole while several runs and crashes come and go: the exclusive
// lock every run takes on the file, and the journal that makes a pack's switch (user records
// rewritten, USER.E$T renamed over USER.EXT) finish or never begin, whatever stops it.
//
// Order of a switch, each step durable before the next: USER.E$T complete and synced; journal
// written and synced; records rewritten and USER.BBS synced; the old USER.EXT closed, USER.E$T
// renamed over it and the directory synced; journal removed. Recovery reads what is left and
// rolls forward in the same order.
//
// What holds of the leftovers:
//  1. USER.E$T and USER.EJ$ are only ever created new, after a leftover of the name is removed;
//     removing one removes the directory entry (a link itself, never its target).
//  2. A journal is torn only when it was read whole and fails its own checks (length, magic,
//     count, checksum). One that cannot be opened or read, or whose presence cannot be told,
//     stops the run before any change: an unread journal may be hot, and is never discarded.
//  3. A leftover of a switch that never began (USER.E$T alone, a torn journal) is stale; one that
//     cannot be removed stops no run that does not need the name.
//  4. USER.E$T is locked by its pack from its creation to the end of the run. Recovery tries
//     that lock before it judges anything beside a USER.E$T: refused, it has met a live pack
//     (one that has closed the old USER.EXT for its rename, or is putting records back), and
//     the run waits as for a held USER.EXT.

#include "descstore/descstore.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "recfile/recfile.h"

namespace {

constexpr char JOURNAL_MAGIC[4] = {'E', 'J', 'N', '1'};
constexpr size_t ENTRY_BYTES = 10;
constexpr uint32_t MAX_ENTRIES = 32767;
constexpr char USERS_NAME[] = "USER.BBS";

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

enum JournalState { JOURNAL_WHOLE, JOURNAL_TORN, JOURNAL_UNREADABLE };

// The journal's checks on its bytes, read whole.
bool journal_checks(const std::vector<uint8_t> &b) {
    if (b.size() < 12 || std::memcmp(b.data(), JOURNAL_MAGIC, 4) != 0) return false;
    uint32_t count = get32(&b[4]);
    return count <= MAX_ENTRIES && b.size() == 12 + size_t(count) * ENTRY_BYTES &&
           fnv1a(b.data(), b.size() - 4) == get32(&b[b.size() - 4]);
}

// A length no journal can have fails the length check as it stands; every other journal is
// read whole before it is judged.
JournalState read_journal(const std::string &path, std::vector<ExtJournalEntry> *entries,
                          ExtFailure *failure) {
    host_clear_last_error();
    HostFile *f = open_shared(path.c_str(), "rb");
    HostFileCloser closer(f);
    int64_t length = 0;
    if (!f || !host_length(f, &length)) {
        ext_note_failure(failure, "read", EXT_JOURNAL_NAME);
        return JOURNAL_UNREADABLE;
    }
    if (length < 12 || uint64_t(length) > 12 + uint64_t(MAX_ENTRIES) * ENTRY_BYTES)
        return JOURNAL_TORN;
    std::vector<uint8_t> b(static_cast<size_t>(length));
    if (host_read(f, b.data(), b.size()) != b.size()) {
        ext_note_failure(failure, "read", EXT_JOURNAL_NAME, "the file ended before its length");
        return JOURNAL_UNREADABLE;
    }
    if (!journal_checks(b)) return JOURNAL_TORN;
    uint32_t count = get32(&b[4]);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = &b[8 + i * ENTRY_BYTES];
        entries->push_back({int16_t(e[0] | e[1] << 8), get32(e + 2), get32(e + 6)});
    }
    return JOURNAL_WHOLE;
}

// 1 there, 0 not, -1 cannot tell (noted).
int presence(const std::string &path, const char *name, ExtFailure *failure) {
    host_clear_last_error();
    int there = host_exists(path.c_str());
    if (there < 0) ext_note_failure(failure, "tell whether there is", name);
    return there;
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

// The stale leftovers of a switch that never began; what cannot be removed stays.
void remove_stale(const char *user_dir, bool journal_too) {
    std::string temp = in_dir(user_dir, EXT_TEMP_NAME);
    if (host_exists(temp.c_str()) != 0 && remove_if_there(temp, EXT_TEMP_NAME, nullptr) &&
        !journal_too)
        host_sync_dir(temp.c_str());
    if (journal_too) ext_journal_remove(user_dir);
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

int ext_journal_write(const char *user_dir, const ExtJournalEntry *entries, size_t count,
                      ExtFailure *failure) {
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
    std::string path = in_dir(user_dir, EXT_JOURNAL_NAME);
    if (!remove_if_there(path, EXT_JOURNAL_NAME, failure)) return 0;
    host_clear_last_error();
    if (host_sync_dir(path.c_str())) return 1;
    ext_note_failure(failure, "flush the directory after removing", EXT_JOURNAL_NAME);
    return 0;
}

int ext_remove_leftover(const char *user_dir, const char *name, ExtFailure *failure) {
    return remove_if_there(in_dir(user_dir, name), name, failure);
}

namespace {

// One record of a switch, by the switch's one rule: it is rewritten only while it holds the offset
// the step starts from. A record past the end of a file cut short since has nothing to rewrite.
// *wrote tells whether this call wrote it (or tried to).
bool apply_entry(int16_t slot, uint8_t *record, const ExtJournalEntry &e, int forward,
                 bool *wrote) {
    uint32_t from = forward ? e.old_offset : e.new_offset;
    uint32_t to = forward ? e.new_offset : e.old_offset;
    *wrote = false;
    if (!rf_read(slot, e.record, record))
        return !rf_last_io_error(slot) && (e.record < 0 || e.record >= rf_record_count(slot));
    if (from == to || rf_get_desc_offset(slot, record) != from) return true;
    rf_set_desc_offset(slot, record, to);
    *wrote = true;
    return rf_write(slot, e.record, record);
}

// ext_journal_apply, also handing back in *changed (when given) the entries it rewrote.
int apply_entries(int16_t slot, uint8_t *record, const ExtJournalEntry *entries, size_t count,
                  int forward, size_t *failed, std::vector<ExtJournalEntry> *changed) {
    if (!forward) {
        // A roll back follows a failure: a write-back the stream refused on the way is known
        // already, so its mark goes, and only the roll back's own writes count.
        rf_flush(slot);
        host_clear_error(rf_stream(slot));
    }
    size_t first_failed = count;
    for (size_t i = 0; i < count; ++i) {
        bool wrote = false;
        bool done = apply_entry(slot, record, entries[i], forward, &wrote);
        if (wrote && changed) changed->push_back(entries[i]);
        if (done) continue;
        if (first_failed == count) first_failed = i;
        if (forward) break; // the switch is put back, or left for the next run
    }
    bool ok = first_failed == count;
    // What a roll back put back reaches the disk even after a record it could not.
    if ((ok || !forward) && !rf_sync(slot)) ok = false;
    if (failed) *failed = first_failed;
    return ok;
}

} // namespace

int ext_journal_apply(int16_t slot, uint8_t *record, const ExtJournalEntry *entries, size_t count,
                      int forward, size_t *failed) {
    return apply_entries(slot, record, entries, count, forward, failed, nullptr);
}

namespace {

enum Recovery { RECOVERED, RECOVERY_FAILED, SWITCH_LIVE };

// A roll forward's records (or, `forward` 0, their roll back), in the caller's slot for
// USER.BBS: opened for it when the slot is closed, and closed again. The entries it rewrote are
// added to *changed when given.
bool roll_records(int16_t slot, const std::vector<ExtJournalEntry> &entries, int forward,
                  std::vector<ExtJournalEntry> *changed = nullptr) {
    bool was_open = rf_stream(slot) != nullptr;
    if (!was_open && (!rf_open(slot, RF_READ_WRITE, 1) || !rf_measure(slot))) {
        rf_close(slot);
        return false;
    }
    uint8_t *record = nullptr;
    bool ok =
        rf_alloc_record(slot, &record) &&
        apply_entries(slot, record, entries.data(), entries.size(), forward, nullptr, changed);
    rf_free_record(record);
    if (!was_open && !rf_close(slot)) ok = false;
    return ok;
}

// A roll forward that cannot finish before its rename puts back the records it rewrote, so that
// the run ends with no change of its own; the journal and the copy stay for the next run.
Recovery roll_back(int16_t slot, const std::vector<ExtJournalEntry> &changed) {
    if (!changed.empty()) roll_records(slot, changed, 0);
    return RECOVERY_FAILED;
}

// USER.E$T's lock, tried once: a pack holds it from the moment it creates the copy to the end of
// its run, so a run refused it knows a switch is live. 1: this run holds it now (*copy open);
// 0: another run does; -1: the copy cannot be opened or locked (a directory of that name, say).
int lock_copy(const std::string &temp, HostFile **copy, ExtFailure *failure) {
    host_clear_last_error();
    HostFile *f = open_shared(temp.c_str(), "rb");
    int got = f ? host_try_lock(f) : -1;
    if (got < 0) ext_note_failure(failure, "lock", EXT_TEMP_NAME);
    if (got == 1)
        *copy = f;
    else
        host_close(f);
    return got;
}

// A journal beside a USER.E$T that another run holds locked: a pack is between closing the old
// USER.EXT and the end of its run. Asked before a waiting run opens USER.EXT again.
bool switch_live(const char *user_dir) {
    std::string temp = in_dir(user_dir, EXT_TEMP_NAME);
    if (host_exists(in_dir(user_dir, EXT_JOURNAL_NAME).c_str()) != 1 ||
        host_exists(temp.c_str()) == 0)
        return false;
    HostFile *copy = nullptr;
    int got = lock_copy(temp, &copy, nullptr);
    host_close(copy);
    return got == 0;
}

// A whole journal: with USER.E$T beside it the switch had begun and the copy is complete, so it
// is rolled forward in the pack's own order: records, then the caller's USER.EXT closed (the
// copy's lock keeps every other run out, and no handle of this run is on the file the rename
// replaces), then the rename. Without USER.E$T the rename was done.
Recovery roll_forward(const char *user_dir, int16_t users_slot,
                      const std::vector<ExtJournalEntry> &entries, HostFile *copy,
                      const ExtFailure &copy_failure, HostFile **ext, ExtFailure *failure) {
    std::string temp = in_dir(user_dir, EXT_TEMP_NAME);
    std::string ext_path = in_dir(user_dir, EXT_FILE_NAME);
    int there = presence(temp, EXT_TEMP_NAME, failure);
    if (there < 0) return RECOVERY_FAILED;
    if (there) {
        if (!copy) {
            if (failure) *failure = copy_failure;
            return RECOVERY_FAILED;
        }
        host_clear_last_error();
        std::vector<ExtJournalEntry> changed;
        if (!roll_records(users_slot, entries, 1, &changed)) {
            ext_note_failure(failure, "roll the interrupted pack forward in", USERS_NAME);
            return roll_back(users_slot, changed);
        }
        if (ext) {
            host_close(*ext);
            *ext = nullptr;
        }
        host_clear_last_error();
        if (!host_rename(temp.c_str(), ext_path.c_str())) {
            ext_note_failure(failure, "rename USER.E$T over", EXT_FILE_NAME);
            return roll_back(users_slot, changed);
        }
        if (!host_sync_dir(ext_path.c_str())) {
            ext_note_failure(failure, "flush the directory after renaming", EXT_TEMP_NAME);
            return RECOVERY_FAILED;
        }
    }
    ext_journal_remove(user_dir); // a done journal that stays is harmless, and removed later
    return RECOVERED;
}

// What recovery finds, judged under the USER.EXT lock. A USER.E$T that is there is first tried
// for its lock: a live pack's is never judged, and a copy this run locks stays locked through a
// roll-forward. `ext` is the caller's USER.EXT stream (or null), closed before a rename.
Recovery recover(const char *user_dir, int16_t users_slot, HostFile **ext, ExtFailure *failure) {
    std::string journal = in_dir(user_dir, EXT_JOURNAL_NAME);
    std::string temp = in_dir(user_dir, EXT_TEMP_NAME);
    int there = presence(journal, EXT_JOURNAL_NAME, failure);
    if (there < 0) return RECOVERY_FAILED;
    HostFile *copy = nullptr;
    ExtFailure copy_failure;
    if (host_exists(temp.c_str()) != 0 && lock_copy(temp, &copy, &copy_failure) == 0)
        return SWITCH_LIVE;
    HostFileCloser closer(copy);
    if (there == 0) { // a pack stopped before its switch: the copy is stale
        host_close(closer.release());
        remove_stale(user_dir, false);
        return RECOVERED;
    }
    std::vector<ExtJournalEntry> entries;
    switch (read_journal(journal, &entries, failure)) {
    case JOURNAL_UNREADABLE:
        return RECOVERY_FAILED;
    case JOURNAL_TORN: // torn while being written: no record was touched
        host_close(closer.release());
        remove_stale(user_dir, true);
        return RECOVERED;
    case JOURNAL_WHOLE:
        break;
    }
    return roll_forward(user_dir, users_slot, entries, copy, copy_failure, ext, failure);
}

} // namespace

int ext_recover(const char *user_dir, int16_t users_slot, ExtFailure *failure) {
    switch (recover(user_dir, users_slot, nullptr, failure)) {
    case RECOVERED:
        return 1;
    case SWITCH_LIVE:
        host_clear_last_error();
        ext_note_failure(failure, "lock", EXT_TEMP_NAME, "a pack that is switching holds it");
        return 0;
    case RECOVERY_FAILED:
        break;
    }
    return 0;
}

namespace {

constexpr int MOST_REPLACED = 64; // a file replaced under a run more often than this is busy

int remaining_ms(int64_t deadline) {
    int64_t left = deadline - host_monotonic_ms();
    return left > 0 ? int(left) : 0;
}

// A run refused the lock waits a little longer each time, from 10 up to 50 ms, and never past
// its deadline; false once the deadline has come.
bool pause_before_retry(int64_t deadline, int *pause_ms) {
    int left = remaining_ms(deadline);
    if (left <= 0) return false;
    host_sleep_ms(*pause_ms < left ? *pause_ms : left);
    if (*pause_ms < 50) *pause_ms += 10;
    return true;
}

// The USER.EXT stream while it is being opened. Given up, it is closed; a file this run created
// goes again while the run still holds its lock and it is still empty, so no failed run leaves
// an empty USER.EXT behind (one without the lock leaves it to the run that holds it).
struct Opening {
    std::string path;
    HostFile *f = nullptr;
    bool created = false;
    bool locked = false;
    explicit Opening(std::string p) : path(std::move(p)) {}
    Opening(const Opening &) = delete;
    Opening &operator=(const Opening &) = delete;
    ~Opening() { close(); }
    void close() {
        if (!f) return;
        try {
            int64_t length = -1;
            bool empty_own = created && locked && host_same_file(f, path.c_str()) &&
                             host_length(f, &length) && length == 0;
            if (empty_own) host_remove(path.c_str());
        } catch (const std::bad_alloc &) {
        }
        host_close(f);
        f = nullptr;
        locked = false;
    }
    HostFile *release() {
        HostFile *r = f;
        f = nullptr;
        return r;
    }
};

// A run that must wait closes USER.EXT first (see open_guarded); false once its time is up.
bool wait_closed(Opening &o, int64_t deadline, int *pause_ms) {
    o.close();
    return pause_before_retry(deadline, pause_ms);
}

HostFile *fail(ExtOpenResult *why, ExtOpenResult result) {
    *why = result;
    return nullptr;
}

HostFile *busy(ExtOpenResult *why, ExtFailure *failure) {
    host_clear_last_error();
    ext_note_failure(failure, "lock", EXT_FILE_NAME, "another run holds its lock");
    return fail(why, EXT_OPEN_BUSY);
}

// A file that is there (or may be) but cannot be opened is FAILED; a missing one is MISSING
// unless the run creates it. o.f is the open stream afterwards, or null to try again.
bool open_or_create(Opening &o, int create, ExtOpenResult *why, ExtFailure *failure) {
    host_clear_last_error();
    o.f = open_shared(o.path.c_str(), "r+b");
    if (o.f) return true;
    ext_note_failure(failure, "open", EXT_FILE_NAME);
    int there = host_exists(o.path.c_str());
    if (there != 0 || !create) {
        *why = there == 0 ? EXT_OPEN_MISSING : EXT_OPEN_FAILED;
        return false;
    }
    host_clear_last_error();
    o.f = host_create_new(o.path.c_str(), "w+b");
    if (o.f) {
        o.created = true;
        return true;
    }
    ext_note_failure(failure, "create", EXT_FILE_NAME);
    if (host_exists(o.path.c_str()) != 0) return true; // another run made it meanwhile: again
    *why = EXT_OPEN_FAILED;
    return false;
}

// The order of a run that meets another:
//  1. It tries the lock without waiting. Refused, it closes USER.EXT, sleeps briefly and tries
//     again until its deadline: a waiting run holds no handle on the file, so a pack's rename
//     never meets one (Windows replaces no file that a handle holds open).
//  2. Once refused, it first asks whether a pack's switch is live (a journal beside a locked
//     USER.E$T) and leaves USER.EXT alone while it is.
//  3. Granted, it checks that the path still names the file it locked, and finishes what an
//     interrupted pack left; a live switch found there is waited for like a held lock.
HostFile *open_guarded(const char *user_dir, int16_t users_slot, int create, int wait_ms,
                       ExtOpenResult *why, ExtFailure *failure, int *created) {
    int64_t deadline = host_monotonic_ms() + wait_ms;
    int pause_ms = 10;
    int replaced = 0;
    bool refused = false;
    while (replaced < MOST_REPLACED) {
        if (refused && switch_live(user_dir)) {
            if (!pause_before_retry(deadline, &pause_ms)) return busy(why, failure);
            continue;
        }
        Opening o(in_dir(user_dir, EXT_FILE_NAME));
        if (!open_or_create(o, create, why, failure)) return nullptr;
        if (!o.f) {
            ++replaced;
            continue;
        }
        host_clear_last_error();
        int got = host_try_lock(o.f);
        if (got < 0) { // the system cannot give the lock: no other run holds it
            ext_note_failure(failure, "lock", EXT_FILE_NAME);
            return fail(why, EXT_OPEN_FAILED);
        }
        if (got == 0) {
            refused = true;
            if (!wait_closed(o, deadline, &pause_ms)) return busy(why, failure);
            continue;
        }
        o.locked = true;
        if (!host_same_file(o.f, o.path.c_str())) { // a pack put a new file in its place meanwhile
            ++replaced;
            continue;
        }
        Recovery found = recover(user_dir, users_slot, &o.f, failure);
        if (found == RECOVERY_FAILED) return fail(why, EXT_OPEN_RECOVERY_FAILED);
        if (found == SWITCH_LIVE) {
            refused = true;
            if (!wait_closed(o, deadline, &pause_ms)) return busy(why, failure);
            continue;
        }
        // Recovery renamed a copy over the file (closing it first), or the file was replaced.
        if (!o.f || !host_same_file(o.f, o.path.c_str())) {
            ++replaced;
            continue;
        }
        int64_t length = 0;
        host_clear_last_error();
        bool sign = create && host_length(o.f, &length) && length == 0;
        if (sign && (host_write(o.f, EXT_SIGNATURE, 2) != 2 || !host_flush(o.f))) {
            ext_note_failure(failure, "write the signature into", EXT_FILE_NAME);
            return fail(why, EXT_OPEN_FAILED);
        }
        if (created) *created = sign; // this run made the file what it is: "M!" alone
        host_set_exclusive(o.f, 1);   // no other run writes the file while this one holds the lock
        *why = EXT_OPEN_OK;
        return o.release();
    }
    ext_note_failure(failure, "open", EXT_FILE_NAME, "it was replaced again and again");
    return fail(why, EXT_OPEN_BUSY);
}

} // namespace

int ext_switch_live(const char *user_dir) {
    return switch_live(user_dir) ? 1 : 0;
}

HostFile *ext_open_guarded(const char *user_dir, int16_t users_slot, int create, int wait_ms,
                           ExtOpenResult *why, ExtFailure *failure, int *created) {
    if (created) *created = 0;
    try {
        return open_guarded(user_dir, users_slot, create, wait_ms, why, failure, created);
    } catch (const std::bad_alloc &) {
        host_clear_last_error();
        ext_note_failure(failure, "allocate memory to open", EXT_FILE_NAME,
                         "Cannot allocate memory");
        return fail(why, EXT_OPEN_NO_MEMORY);
    }
}
