// os.h - the seam's calls on open file handles, for the stream part above host/ (stream/) and
// nothing else: each is one transfer of the backend's, counted (host_io_stats) and open to the
// fault seam, and a refusal leaves its reason for host_last_error. No buffering happens here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"

using HbFile = intptr_t; // a file descriptor or a HANDLE
constexpr HbFile HB_NO_FILE = -1;

enum HbCreate {
    HB_EXISTING,  // the file must be there
    HB_OPEN_ANY,  // created when missing, kept as it is otherwise ("a")
    HB_TRUNCATE,  // created when missing, cut to length 0 otherwise ("w")
    HB_CREATE_NEW // fails on any entry of the name, a link (even dangling) included
};

struct HbOpen {
    bool read = false, write = false;
    bool append = false; // every write goes to the end of the file (hb_append)
    HbCreate create = HB_EXISTING;
    bool deny_write = false; // others may read (and delete) the file while it is open, not write
    // Made new (HB_CREATE_NEW) with access for its owner alone, whatever the umask allows, so no
    // one else opens it before it is given the mode it is meant to have. POSIX only.
    bool owner_only = false;
};

// Reasons the seam gives itself, in the system's own codes.
enum HbReason { HB_IO_ERROR, HB_NO_SPACE, HB_NO_MEMORY, HB_BUSY };
void host_note_reason(HbReason reason);
// The fault seam's check for a call of that kind that is no system call (a seek): counted, and
// true when the armed fault fires on it. Until a test first arms, resets or pauses the seam it
// is one test of a flag, so a tool's run pays nothing measurable for it.
extern bool g_host_seam_watched;
bool host_fault_fires_watched(HostOp op);
inline bool host_fault_fires(HostOp op) {
    return g_host_seam_watched && host_fault_fires_watched(op);
}

constexpr int64_t HOST_AT_END = -1; // a write's offset: wherever the file ends when it lands

// `path` is a DOS path, resolved here. HB_NO_FILE on failure, nothing left open.
HbFile host_os_open(const char *path, const HbOpen &how);
int host_os_close(HbFile f); // 1/0; the handle is closed either way
// Bytes moved (0: the end of the file), or -1 with the reason noted.
int64_t host_os_read(HbFile f, void *buf, size_t n, int64_t at);
// Bytes the file took, or -1 with the reason noted (a write that takes nothing is a full disk).
int64_t host_os_write(HbFile f, const void *buf, size_t n, int64_t at);
int host_os_length(HbFile f, int64_t *length);
int host_os_truncate(HbFile f, int64_t length);
int host_os_sync(HbFile f);
int host_os_lock(HbFile f, int wait_ms); // waits up to wait_ms; 1 granted, 0 time-out or error
int host_os_try_lock(HbFile f);          // 1 granted, 0 held elsewhere, -1 refused (noted)
void host_os_unlock(HbFile f);
int host_os_same_file(HbFile f, const char *path); // 1 same, 0 another, none or cannot tell
int host_os_file_id(HbFile f, HostFileId *id);
int host_os_keep_owner(HbFile from, HbFile to, int *owner_kept);

// ---- Four bytes set where they still hold what the caller expects (swap.cpp) ----
// The items in their order, in as few system calls as the system allows (a shared map of the
// file on POSIX; elsewhere, or where the file cannot be mapped, a large read per stretch and a
// write of the 4 bytes of each field that holds its expected value). The fault seam takes the
// whole batch as one write of 4 bytes per item (a cut keeps the whole items it covers), and the
// reads of the way without a map as themselves. Returns how many items got their result; fewer
// than `count` when the system refused item [return] (its reason noted, nothing of it written).
size_t host_os_swap32(HbFile f, HostSwap32 *items, size_t count);
