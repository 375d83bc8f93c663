// lock.cpp - how either tool opens USER.EXT: under the exclusive lock every run takes on the
// file itself, tried without waiting and tried again a little later while another run holds it,
// a waiting run never holding the file open; once the lock is granted, with whatever an
// interrupted pack left finished first (recovery.cpp), or, for a run that only reads, untouched.

#include "descstore/descstore.h"

#include <new>
#include <string>

#include "descstore/journal_private.h"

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
    Stream *f = nullptr;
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
            bool empty_own = created && locked && stream_same_file(f, path.c_str()) &&
                             stream_length(f, &length) && length == 0;
            if (empty_own) host_remove(path.c_str());
        } catch (const std::bad_alloc &) {
        }
        stream_close(f);
        f = nullptr;
        locked = false;
    }
    Stream *release() {
        Stream *r = f;
        f = nullptr;
        return r;
    }
};

// A run that must wait closes USER.EXT first (see open_guarded); false once its time is up.
bool wait_closed(Opening &o, int64_t deadline, int *pause_ms) {
    o.close();
    return pause_before_retry(deadline, pause_ms);
}

Stream *fail(ExtOpenResult *why, ExtOpenResult result) {
    *why = result;
    return nullptr;
}

Stream *busy(ExtOpenResult *why, ExtFailure *failure) {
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
    o.f = stream_create_new(o.path.c_str(), "w+b");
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
//     interrupted pack left; a live switch found there, or a journal seen and then gone (a
//     switch that just finished), is waited for like a held lock.
Stream *open_guarded(const char *user_dir, int16_t users_slot, int create, int wait_ms,
                     ExtOpenResult *why, ExtFailure *failure, int *created) {
    int64_t deadline = host_monotonic_ms() + wait_ms;
    int pause_ms = 10;
    int replaced = 0;
    bool refused = false;
    while (replaced < MOST_REPLACED) {
        if (refused && ext_switch_live(user_dir)) {
            if (!pause_before_retry(deadline, &pause_ms)) return busy(why, failure);
            continue;
        }
        Opening o(ext_board_path(user_dir, EXT_FILE_NAME));
        if (!open_or_create(o, create, why, failure)) return nullptr;
        if (!o.f) {
            ++replaced;
            continue;
        }
        host_clear_last_error();
        int got = stream_try_lock(o.f);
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
        if (!stream_same_file(o.f,
                              o.path.c_str())) { // a pack put a new file in its place meanwhile
            ++replaced;
            continue;
        }
        ExtRecovery found = ext_recover_locked(user_dir, users_slot, &o.f, failure);
        if (found == EXT_RECOVERY_FAILED) return fail(why, EXT_OPEN_RECOVERY_FAILED);
        if (found == EXT_SWITCH_LIVE) {
            refused = true;
            if (!wait_closed(o, deadline, &pause_ms)) return busy(why, failure);
            continue;
        }
        // Recovery renamed a copy over the file (closing it first), or the file was replaced.
        if (!o.f || !stream_same_file(o.f, o.path.c_str())) {
            ++replaced;
            continue;
        }
        int64_t length = 0;
        host_clear_last_error();
        bool sign = create && stream_length(o.f, &length) && length == 0;
        if (sign && (stream_write(o.f, EXT_SIGNATURE, 2) != 2 || !stream_flush(o.f))) {
            ext_note_failure(failure, "write the signature into", EXT_FILE_NAME);
            return fail(why, EXT_OPEN_FAILED);
        }
        if (created) *created = sign; // this run made the file what it is: "M!" alone
        stream_set_exclusive(o.f, 1); // no other run writes the file while this one holds the lock
        *why = EXT_OPEN_OK;
        return o.release();
    }
    ext_note_failure(failure, "open", EXT_FILE_NAME, "it was replaced again and again");
    return fail(why, EXT_OPEN_BUSY);
}

// The same lock and the same wait for a live switch, for a run that only reads (Quorbin's
// check), on a handle that cannot write; no recovery, since finishing a pack would write.
Stream *open_read(const char *user_dir, int wait_ms, ExtOpenResult *why, ExtFailure *failure) {
    const std::string path = ext_board_path(user_dir, EXT_FILE_NAME);
    const int64_t deadline = host_monotonic_ms() + wait_ms;
    int pause_ms = 10;
    for (int replaced = 0; replaced < MOST_REPLACED;) {
        host_clear_last_error();
        Stream *f = open_shared(path.c_str(), "rb");
        if (!f) {
            ext_note_failure(failure, "open", EXT_FILE_NAME);
            return fail(why, host_exists(path.c_str()) == 0 ? EXT_OPEN_MISSING : EXT_OPEN_FAILED);
        }
        host_clear_last_error();
        int got = stream_try_lock(f);
        if (got < 0) {
            ext_note_failure(failure, "lock", EXT_FILE_NAME);
            stream_close(f);
            return fail(why, EXT_OPEN_FAILED);
        }
        if (got == 1 && !stream_same_file(f, path.c_str())) { // a pack put a new file in its place
            stream_close(f);
            ++replaced;
            continue;
        }
        if (got == 1 && !ext_switch_live(user_dir)) {
            *why = EXT_OPEN_OK;
            return f;
        }
        stream_close(f); // a waiting run holds no handle, so a pack's rename never meets one
        if (!pause_before_retry(deadline, &pause_ms)) return busy(why, failure);
    }
    ext_note_failure(failure, "open", EXT_FILE_NAME, "it was replaced again and again");
    return fail(why, EXT_OPEN_BUSY);
}

// An allocation that fails on the way is a shortage of memory, told as such.
template <typename Open>
Stream *without_memory_fault(Open open, ExtOpenResult *why, ExtFailure *failure) {
    try {
        return open();
    } catch (const std::bad_alloc &) {
        host_clear_last_error();
        ext_note_failure(failure, "allocate memory to open", EXT_FILE_NAME,
                         "Cannot allocate memory");
        return fail(why, EXT_OPEN_NO_MEMORY);
    }
}

} // namespace

Stream *ext_open_guarded_read(const char *user_dir, int wait_ms, ExtOpenResult *why,
                              ExtFailure *failure) {
    return without_memory_fault([&] { return open_read(user_dir, wait_ms, why, failure); }, why,
                                failure);
}

Stream *ext_open_guarded(const char *user_dir, int16_t users_slot, int create, int wait_ms,
                         ExtOpenResult *why, ExtFailure *failure, int *created) {
    if (created) *created = 0;
    return without_memory_fault(
        [&] { return open_guarded(user_dir, users_slot, create, wait_ms, why, failure, created); },
        why, failure);
}
