// host.h - the one seam between the tools and the operating system.
// Every open, read, write, flush, sync, lock, delete and rename of the system passes through
// here, so paths keep their DOS form everywhere else and a test can fail the Nth system call.
#pragma once

#include <cstddef>
#include <cstdint>

// A buffered stream over one OS file handle. Opened in binary mode it is byte-exact; in text
// mode a line feed is written as CR LF, CR LF reads as one line feed, and a 0x1A byte ends the
// file when nothing but 0x1A bytes follow it (a DOS editor's end mark); elsewhere it is a
// character. The layout is private to host/; the rest of the system holds only the pointer.
struct HostFile;

enum HostSeek { HOST_SEEK_SET = 0, HOST_SEEK_CUR = 1, HOST_SEEK_END = 2 };

// Opens `path` (DOS form: backslashes become slashes, components are matched without regard
// to ASCII case) with the stdio-like `mode` ("rb", "r+b", "rb+", "w+b", "wb", "w", "r", "a",
// "rt", "w+" ...). No lock of any kind is taken. A directory is refused, and so is a FIFO, a pipe
// or a socket, at once: a stream reads and writes at offsets, which they lack (a character
// device, a terminal, is not refused). Returns null when the mode is not r/w/a-led or the open
// fails; no handle is left open then.
HostFile *open_shared(const char *path, const char *mode);

// Creates `path` new and opens it with a "w"-led mode: fails when any directory entry of that name
// is there, a symbolic link (even a dangling one) included, so nothing is ever written through a
// link or into a file someone else made. With `owner_only`, on POSIX the file is made readable and
// writable by its owner alone (0600, whatever the umask), for a copy that is given another file's
// mode (host_keep_owner) before anyone else may open it. Null on failure.
HostFile *host_create_new(const char *path, const char *mode, int owner_only = 0);

// Like open_shared, but others may not write the file while it is open here: on POSIX a shared
// flock (LOCK_SH | LOCK_NB) is held, the convention the board's own Unix port honours, and the
// open fails when that lock is refused; on Windows the share mode leaves out write sharing, so
// the open fails while another handle may write, and later opens for writing fail.
HostFile *open_shared_deny_write(const char *path, const char *mode);

// A read-write binary stream over memory alone: empty at first, it grows as it is written and
// makes no system call (nothing is counted, no fault fires, a flush or sync has nothing to do).
// Work that must not reach a file until it is complete is done on a copy held in one. Growth
// that finds no memory throws std::bad_alloc.
HostFile *host_open_memory();
// A memory stream holding the whole of `from` as the file stands, read in as few calls as the OS
// allows and positioned at 0; `from`'s pending output goes to the OS first and its position stays.
// Null when `from` cannot be flushed, measured or read (its error mark is set for a refused read);
// throws std::bad_alloc when there is no memory for the copy.
HostFile *host_memory_copy(HostFile *from);

// Flushes pending output and closes the handle: 1 when both succeeded and no error was marked on
// the stream before (a refused read or write it has not been cleared of), else 0. The handle is
// closed either way. Null is ignored.
int host_close(HostFile *f);

// Transfers up to n bytes; the result is the number moved. A short result is the end of the file
// or an error: host_error tells them apart.
size_t host_read(HostFile *f, void *buf, size_t n);
size_t host_write(HostFile *f, const void *buf, size_t n);
int host_getc(HostFile *f); // next byte 0..255, or -1 at the end of the file or on error
// The bytes at the position, without moving it, for walking a file's structure where the stream
// holds it: *data points at them and the result is how many follow in memory, at least `need`
// (at most a window's size) unless the file ends sooner or a read fails (host_error tells).
// Binary streams only; the pointer is good until the next call on the stream.
size_t host_peek(HostFile *f, size_t need, const uint8_t **data);
// Reads a line like fgets: at most size-1 bytes, stopping after a line feed. Null at the end.
char *host_gets(char *buf, int size, HostFile *f);
int host_puts(HostFile *f, const char *s);         // 1 when all of s was accepted
int host_printf(HostFile *f, const char *fmt, ...) // 1 when all was accepted
    __attribute__((format(printf, 2, 3)));

int host_seek(HostFile *f, int64_t offset, HostSeek whence); // 1/0; clears the end-of-file mark
int64_t host_tell(HostFile *f);                              // -1 on failure
void host_rewind(HostFile *f);                               // to offset 0, error mark cleared
int host_error(const HostFile *f);                           // non-zero after an I/O error
int host_eof(const HostFile *f);
void host_clear_error(HostFile *f);

// Pending output to the OS; 1/0. 0 also when a write-back the stream made on its own since the
// last flush (to free a window for a read) was refused.
int host_flush(HostFile *f);
int host_sync(HostFile *f); // flush, then fsync the file; 1/0
// Buffering: buf null gives the standard 512-byte buffer the stream owns; otherwise the stream
// uses the caller's buffer of `size` bytes until switched again. Pending output is flushed first;
// a switch to a smaller part of the buffer in use keeps the bytes its first window holds there.
// A buffer of 4 KB or more gets a second window of the same size (the stream's own), so work that
// alternates between two places of the file (its end and a block in the middle) keeps both in
// memory.
void host_set_buffer(HostFile *f, char *buf, size_t size);
int host_length(HostFile *f, int64_t *length); // length of the file under the handle; 1/0
// Declares that no other process writes the file while it is open here (the caller holds its
// exclusive lock): changes scattered over a window are then written back as one span, the
// unchanged bytes between them included. Off by default: only the bytes written are written.
void host_set_exclusive(HostFile *f, int exclusive);

// The lock between runs, exclusive and advisory: flock LOCK_EX on POSIX, on Windows a byte-range
// lock on one byte at 2^40, past anything the file holds, so no read or write of the data is
// blocked. Waits up to wait_ms milliseconds. 1 when granted, 0 on time-out or error. Released by
// host_unlock or by closing the file.
int host_lock(HostFile *f, int wait_ms);
// One try for the same lock, without waiting: 1 granted, 0 held through another handle, -1 the
// system refused it (its reason noted for host_last_error).
int host_try_lock(HostFile *f);
void host_unlock(HostFile *f);
// 1 when `path` still names the very file open in f (same device and inode); 0 otherwise, also
// when the system cannot tell (its reason noted for host_last_error).
int host_same_file(HostFile *f, const char *path);
// What tells the file open in f from every other file while it exists (device and inode; on
// Windows the volume and the file index), for a run that must find the same file again after it
// closed its handle. 1/0.
struct HostFileId {
    uint64_t volume = 0, index = 0;
};
int host_file_id(HostFile *f, HostFileId *id);
inline bool operator==(const HostFileId &a, const HostFileId &b) {
    return a.volume == b.volume && a.index == b.index;
}

// 1 when a directory entry of that name is there (a file, a directory, a link, dangling or not),
// 0 when there is none, -1 when the system cannot tell (a permission or I/O error).
int host_exists(const char *path);
// 1 when the entry of that name is a symbolic link (on Windows also a junction; other reparse
// points, such as a cloud file's placeholder, are no link), 0 when it is none or there is no entry,
// -1 when the system cannot tell.
int host_is_link(const char *path);
// Gives `to` the permission bits of `from`, on Linux its POSIX ACL where the file system keeps
// one (on Windows its DACL), and its owner and group where this process may set them
// (*owner_kept tells which). 1 when the permissions (and the ACL) were set; a refused owner is no
// failure.
int host_keep_owner(HostFile *from, HostFile *to, int *owner_kept);
int host_remove(const char *path);                 // 1/0
int host_rename(const char *from, const char *to); // atomic replace of `to`; 1/0
int host_sync_dir(const char *path_in_dir);        // fsync the directory holding the path
// The OS spelling of a DOS path after backslash translation and case-insensitive lookup; a
// missing last component keeps its given spelling. Returns the length, or 0 when it won't fit.
size_t host_resolve(const char *path, char *out, size_t out_size);
// The characters of a path the tools keep from their command line: a longer one is beyond what the
// system takes (Linux refuses 4,096 and more; Windows far fewer without its long-path prefix), so
// keeping this many makes the system refuse it just as it would refuse the whole.
constexpr size_t HOST_PATH_KEEP = 4096;

// Path of the running program file; 1/0.
int host_program_path(char *out, size_t out_size);
// 1 where a tool's default report file lies beside the program (Windows, as under DOS); 0 where
// it lies in the board directory (POSIX: a program in /usr/bin must not write there).
int host_report_beside_program();
// Sets the console streams to the system's text form of a line end (CR LF on Windows); a
// program's main calls it before it writes anything.
void host_console_text();

struct HostTime {
    int year;    // full year, e.g. 1991
    int month;   // 1..12
    int day;     // 1..31
    int hour;    // 0..23
    int minute;  // 0..59
    int second;  // 0..59 (60 for a leap second)
    int weekday; // 0 = Sunday .. 6 = Saturday
};
void host_local_time(HostTime *t); // the current local date and time
void host_sleep_ms(int ms);
int64_t host_monotonic_ms(); // a clock for time-outs, unaffected by changes of the date

// Fault seam for tests: the Nth call from now (1 = the next) of the given kind fails as an I/O
// error (EIO; for HOST_OP_OPEN the open is refused). 0 disarms. Counts are per kind.
enum HostOp {
    HOST_OP_OPEN,
    HOST_OP_READ,
    HOST_OP_WRITE,
    HOST_OP_SEEK,
    HOST_OP_SYNC,
    HOST_OP_RENAME,
    HOST_OP_REMOVE,
    HOST_OP_CLOSE, // the handle is closed all the same; the close reports the failure
    HOST_OP_COUNT
};
void host_fault_arm(HostOp op, int nth);
void host_fault_reset();
int host_fault_calls(HostOp op); // calls of that kind seen since the last reset

// The system's reason for the last call it refused (or the injected fault), as strerror words,
// for the tools' reason line on standard error. "Unknown error" when none was noted.
const char *host_last_error();
void host_clear_last_error();

// What passed through the OS read and write calls since the start (or the last reset), for the
// benchmarks.
struct HostIoStats {
    uint64_t read_calls, read_bytes;
    uint64_t write_calls, write_bytes;
    uint64_t sync_calls; // files and directories
};
void host_io_stats(HostIoStats *stats);
void host_io_stats_reset();

// RAII owner of a HostFile for exit paths that must always close.
struct HostFileCloser {
    HostFile *f = nullptr;
    explicit HostFileCloser(HostFile *file) : f(file) {}
    HostFileCloser(const HostFileCloser &) = delete;
    HostFileCloser &operator=(const HostFileCloser &) = delete;
    ~HostFileCloser() { host_close(f); }
    HostFile *release() {
        HostFile *r = f;
        f = nullptr;
        return r;
    }
};
