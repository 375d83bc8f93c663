// backend.h - the per-system half of the OS seam, private to host/. One small file per system
// (backend_posix.cpp, backend_win.cpp; CMake picks one) holds these hb_ calls; the portable files
// of host/ build DOS paths, the fault seam and the counters on them (paths.cpp, fault.cpp,
// os.cpp), and the stream part above (stream/) reaches them only through host/os.h.
//
// A failing hb_ call leaves the system's reason in place for hb_error() (errno, GetLastError),
// so the core can note it for host_last_error; a backend's own clean-up never overwrites it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/os.h"

int hb_error();                                       // the reason of the call that just failed
int hb_reason_code(HbReason reason);                  // the system's code for a core reason
void hb_error_text(int code, char *out, size_t size); // the system's words for a code

// Paths: the system's separator, and how long the root of a native path is ("/", "C:\",
// "\\server\share\"): the lookup without regard to case starts after it.
extern const char HB_SEPARATOR;
extern const bool HB_REPORT_BESIDE_PROGRAM; // host_report_beside_program
void hb_console_text();
size_t hb_root_length(const std::string &path);

// A directory is refused, and so is what has no offsets to read at (a FIFO, a socket) without
// waiting for a peer. HB_NO_FILE on failure, nothing left open.
//
// One transfer each, but not always one OS call: an interrupted call is repeated, and on Windows
// a read, write, open, remove or rename refused for a reason that passes (a sharing or lock
// violation, as a virus scanner causes) is tried again for about 1.4 seconds before it counts.
HbFile hb_open(const char *path, const HbOpen &how);
int hb_close(HbFile f); // releases this handle's lock between runs first, where the system asks it
// A sysop-named input, read once from its start to its end: opened for reading like hb_open, but
// a FIFO, a pipe or a character device is taken too (a FIFO waits for its writer, as any reader
// of one does). A directory is refused. Read with hb_read_next, closed with hb_close.
HbFile hb_open_input(const char *path);
// The next bytes of such an input, as many as are there (a pipe gives what its writer wrote so
// far): 0 at its end, -1 on an error.
int64_t hb_read_next(HbFile f, void *buf, size_t n);
// Bytes moved, 0 at the end of the file (a read) or when nothing was taken (a write), -1 on an
// error.
int64_t hb_read_at(HbFile f, void *buf, size_t n, int64_t at);
int64_t hb_write_at(HbFile f, const void *buf, size_t n, int64_t at);
int64_t hb_append(HbFile f, const void *buf, size_t n); // at the end of the file, whatever it is
int hb_length(HbFile f, int64_t *length);
int hb_truncate(HbFile f, int64_t length); // the file cut (or grown with zeros) to `length`
int hb_sync(HbFile f);
int hb_try_lock(HbFile f); // the lock between runs: 1 granted, 0 held elsewhere, -1 error
void hb_unlock(HbFile f);
int hb_file_id(HbFile f, HostFileId *id);
// The file a path names, links followed: 1 with *id, 0 when nothing is there, -1 cannot tell.
int hb_path_id(const char *path, HostFileId *id);
// The owner and group where this process may set them, the permission bits, and on Linux a
// POSIX ACL (system.posix_acl_access) where the file system keeps one.
int hb_keep_owner(HbFile from, HbFile to, int *owner_kept);

int hb_exists(const char *path);  // 1 there, 0 not, -1 cannot tell; a link is not followed
int hb_is_link(const char *path); // 1 a symbolic link (Windows: a reparse point), 0 not, -1 unknown
int hb_remove(const char *path);
int hb_rename(const char *from, const char *to);
int hb_sync_dir(const char *dir);
int hb_list_dir(const char *dir, std::vector<std::string> *names); // 0 when it cannot be read whole
int hb_make_dir(const char *path); // 1 made, or there already as a directory
int hb_absolute_path(const char *path, std::string *out);

int hb_program_path(char *out, size_t out_size);
void hb_local_time(HostTime *t);
int64_t hb_monotonic_ms();
void hb_sleep_ms(int ms);

// The batch of host_os_swap32 through a shared map of the file, each field compared and set by
// one atomic instruction (map_posix.cpp, map_win.cpp). Returns how many items it finished; when
// fewer than `count`, *no_map tells that the system gives no map here (none that is coherent
// with other processes' reads and writes of the file, or no room for one), so the caller goes
// on with the rest by reads and 4-byte writes; otherwise the system refused (errno set).
size_t hb_map_swap32(HbFile f, HostSwap32 *items, size_t count, bool *no_map);
