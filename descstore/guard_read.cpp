// guard_read.cpp - USER.EXT opened for a run that only reads it (Quorbin's check): the same lock
// and the same wait for a live switch as every run, on a handle that cannot write, and no
// recovery, since finishing an interrupted pack would write.

#include "descstore/descstore.h"

#include <new>
#include <string>

namespace {

constexpr int MOST_REPLACED = 64; // as for ext_open_guarded: a file replaced this often is busy

HostFile *failed(ExtOpenResult *why, ExtOpenResult result) {
    *why = result;
    return nullptr;
}

// A run refused waits a little longer each time, never past its deadline; false once it came.
bool pause_before_retry(int64_t deadline, int *pause_ms) {
    int64_t left = deadline - host_monotonic_ms();
    if (left <= 0) return false;
    host_sleep_ms(*pause_ms < left ? *pause_ms : int(left));
    if (*pause_ms < 50) *pause_ms += 10;
    return true;
}

HostFile *open_read(const char *user_dir, int wait_ms, ExtOpenResult *why, ExtFailure *failure) {
    const std::string path = std::string(user_dir) + EXT_FILE_NAME;
    const int64_t deadline = host_monotonic_ms() + wait_ms;
    int pause_ms = 10;
    for (int replaced = 0; replaced < MOST_REPLACED;) {
        host_clear_last_error();
        HostFile *f = open_shared(path.c_str(), "rb");
        if (!f) {
            ext_note_failure(failure, "open", EXT_FILE_NAME);
            return failed(why, host_exists(path.c_str()) == 0 ? EXT_OPEN_MISSING : EXT_OPEN_FAILED);
        }
        host_clear_last_error();
        int got = host_try_lock(f);
        if (got < 0) {
            ext_note_failure(failure, "lock", EXT_FILE_NAME);
            host_close(f);
            return failed(why, EXT_OPEN_FAILED);
        }
        if (got == 1 && !host_same_file(f, path.c_str())) { // a pack put a new file in its place
            host_close(f);
            ++replaced;
            continue;
        }
        if (got == 1 && !ext_switch_live(user_dir)) {
            *why = EXT_OPEN_OK;
            return f;
        }
        host_close(f); // a waiting run holds no handle, so a pack's rename never meets one
        if (!pause_before_retry(deadline, &pause_ms)) {
            host_clear_last_error();
            ext_note_failure(failure, "lock", EXT_FILE_NAME, "another run holds its lock");
            return failed(why, EXT_OPEN_BUSY);
        }
    }
    ext_note_failure(failure, "open", EXT_FILE_NAME, "it was replaced again and again");
    return failed(why, EXT_OPEN_BUSY);
}

} // namespace

HostFile *ext_open_guarded_read(const char *user_dir, int wait_ms, ExtOpenResult *why,
                                ExtFailure *failure) {
    try {
        return open_read(user_dir, wait_ms, why, failure);
    } catch (const std::bad_alloc &) {
        host_clear_last_error();
        ext_note_failure(failure, "allocate memory to open", EXT_FILE_NAME,
                         "Cannot allocate memory");
        return failed(why, EXT_OPEN_NO_MEMORY);
    }
}
