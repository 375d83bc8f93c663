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

HostFile *open_once(const Guarded &g, int wait_ms, ExtOpenResult *why, ExtFailure *failure) {
    if (g.read_only) return ext_open_guarded_read(g.user_dir, wait_ms, why, failure);
    return ext_open_guarded(g.user_dir, g.users_slot, g.create, wait_ms, why, failure, g.created);
}

HostFile *open_waiting(ExtReason *r, const Guarded &g, const ExtOpenCodes &codes, int *code) {
    ExtOpenResult why;
    ExtFailure failure;
    HostFile *f = open_once(g, EXT_LOCK_NOTICE_MS, &why, &failure);
    if (!f && why == EXT_OPEN_BUSY) {
        ext_tell("%s: waiting for USER.EXT in %s: another run holds its lock\n", r->tool,
                 ext_reason_dir(r));
        f = open_once(g, EXT_LOCK_WAIT_MS - EXT_LOCK_NOTICE_MS, &why, &failure);
    }
    if (f) return f;
    switch (why) {
    case EXT_OPEN_BUSY:
        ext_reason_note(r, "lock", EXT_FILE_NAME,
                        "another run held it for 30 seconds; try again later");
        *code = codes.busy;
        break;
    case EXT_OPEN_RECOVERY_FAILED:
        ext_reason_failure(r, failure, "finishing an interrupted pack, which needs attention");
        *code = codes.recovery_failed;
        break;
    case EXT_OPEN_NO_MEMORY:
        ext_reason_failure(r, failure);
        *code = codes.no_memory;
        break;
    default:
        ext_reason_failure(r, failure);
        *code = codes.other;
        break;
    }
    return nullptr;
}

} // namespace

HostFile *ext_open_waiting(ExtReason *r, const char *user_dir, int16_t users_slot, int create,
                           const ExtOpenCodes &codes, int *code, int *created) {
    return open_waiting(r, {user_dir, users_slot, create, false, created}, codes, code);
}

HostFile *ext_open_waiting_read(ExtReason *r, const char *user_dir, const ExtOpenCodes &codes,
                                int *code) {
    return open_waiting(r, {user_dir, 0, 0, true, nullptr}, codes, code);
}

void ext_finish(ExtReason *r, int code, const char *message) {
    if (code != 0) {
        if (!r->line[0]) ext_reason_text(r, message);
        ext_tell("%s\n", r->line);
    }
    std::printf("Done! (%u - %s)\n", unsigned(code), message);
    std::exit(code);
}
