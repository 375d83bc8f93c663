// open.cpp - the open of USER.EXT both tools make: under the lock, a wait that is told once
// after a second, and the choice of reason and exit code when the open fails.

#include "front/front.h"

#include <cstdio>
#include <cstdlib>

namespace {

// How a run opens USER.EXT: for update (creating it, for VELDRA) or, for a run that writes
// nothing, for reading only.
struct Guarded {
    const char *user_dir;
    int16_t users_slot;
    int create;
    bool read_only;
    int *created;
};

Stream *open_once(const Guarded &g, int wait_ms, ExtOpenResult *why, ExtFailure *failure) {
    if (g.read_only) return ext_open_guarded_read(g.user_dir, wait_ms, why, failure);
    return ext_open_guarded(g.user_dir, g.users_slot, g.create, wait_ms, why, failure, g.created);
}

Stream *open_waiting(FrontReason *r, const Guarded &g, const FrontOpenCodes &codes, int *code) {
    ExtOpenResult why;
    ExtFailure failure;
    Stream *f = open_once(g, EXT_LOCK_NOTICE_MS, &why, &failure);
    if (!f && why == EXT_OPEN_BUSY) {
        front_tell("%s: waiting for USER.EXT in %s: another run holds its lock\n", r->tool,
                   front_reason_dir(r));
        f = open_once(g, EXT_LOCK_WAIT_MS - EXT_LOCK_NOTICE_MS, &why, &failure);
    }
    if (f) return f;
    switch (why) {
    case EXT_OPEN_BUSY:
        front_reason_note(r, "lock", EXT_FILE_NAME,
                          "another run held it for 30 seconds; try again later");
        *code = codes.busy;
        break;
    case EXT_OPEN_RECOVERY_FAILED:
        front_reason_failure(r, failure, "finishing an interrupted pack, which needs attention");
        *code = codes.recovery_failed;
        break;
    case EXT_OPEN_NO_MEMORY:
        front_reason_failure(r, failure);
        *code = codes.no_memory;
        break;
    default:
        front_reason_failure(r, failure);
        *code = codes.other;
        break;
    }
    return nullptr;
}

} // namespace

Stream *front_open_waiting(FrontReason *r, const char *user_dir, int16_t users_slot, int create,
                           const FrontOpenCodes &codes, int *code, int *created) {
    return open_waiting(r, {user_dir, users_slot, create, false, created}, codes, code);
}

Stream *front_open_waiting_read(FrontReason *r, const char *user_dir, const FrontOpenCodes &codes,
                                int *code) {
    return open_waiting(r, {user_dir, 0, 0, true, nullptr}, codes, code);
}

void front_finish(FrontReason *r, int code, const char *message) {
    if (code != 0) {
        if (!r->line[0]) front_reason_text(r, message);
        front_tell("%s\n", r->line);
    }
    std::printf("Done! (%u - %s)\n", unsigned(code), message);
    std::exit(code);
}
