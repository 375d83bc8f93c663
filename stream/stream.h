// stream.h - the buffered stream every file of the tools is read and written through: up to two
// windows of the file in memory, DOS text mode, streams over memory alone. It sits above the OS
// seam (host/host.h) and reaches the system only through the seam's handle calls.
//
// How fresh a read is. A read, a getc or a peek hands back bytes as the file held them when the
// window holding them was loaded, which may be long before: a seek drops no window, so what
// another process wrote since is not seen through a window loaded already. stream_read_fresh reads
// from the file itself at the moment of the call, never from a window: a caller that writes back
// bytes it read (a user record, which the board changes at any time) reads them so, just before
// the write. A write puts back only the bytes written (unless the stream is exclusive), never a
// window's other bytes, so a write alone undoes nothing another process wrote.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"

// A buffered stream over one OS file handle. Opened in binary mode it is byte-exact; in text
// mode a line feed is written as CR LF, CR LF reads as one line feed, and a 0x1A byte ends the
// file when nothing but 0x1A bytes follow it (a DOS editor's end mark); elsewhere it is a
// character. The layout is private to stream/; the rest of the system holds only the pointer.
struct Stream;

enum StreamSeek { STREAM_FROM_START = 0, STREAM_FROM_HERE = 1, STREAM_FROM_END = 2 };

// Opens `path` (DOS form: backslashes become slashes, components are matched without regard
// to ASCII case) with the stdio-like `mode` ("rb", "r+b", "rb+", "w+b", "wb", "w", "r", "a",
// "rt", "w+" ...). No lock of any kind is taken. A directory is refused, and so is a FIFO, a pipe
// or a socket, at once: a stream reads and writes at offsets, which they lack (a character
// device, a terminal, is not refused). Returns null when the mode is not r/w/a-led or the open
// fails; no handle is left open then.
Stream *open_shared(const char *path, const char *mode);

// Creates `path` new and opens it with a "w"-led mode: fails when any directory entry of that name
// is there, a symbolic link (even a dangling one) included, so nothing is ever written through a
// link or into a file someone else made. With `owner_only`, on POSIX the file is made readable and
// writable by its owner alone (0600, whatever the umask), for a copy that is given another file's
// mode (stream_keep_owner) before anyone else may open it. Null on failure.
Stream *stream_create_new(const char *path, const char *mode, int owner_only = 0);

// Like open_shared, but others may not write the file while it is open here: on POSIX a shared
// flock (LOCK_SH | LOCK_NB) is held, the convention the board's own Unix port honours, and the
// open fails when that lock is refused; on Windows the share mode leaves out write sharing, so
// the open fails while another handle may write, and later opens for writing fail.
Stream *open_shared_deny_write(const char *path, const char *mode);

// A read-write binary stream over memory alone: empty at first, it grows as it is written and
// makes no system call (nothing is counted, no fault fires, a flush or sync has nothing to do).
// Work that must not reach a file until it is complete is done on a copy held in one. Growth
// that finds no memory throws std::bad_alloc.
Stream *stream_open_memory();
// A memory stream holding the whole of `from` as the file stands, read in as few calls as the OS
// allows and positioned at 0; `from`'s pending output goes to the OS first and its position stays.
// Null when `from` cannot be flushed, measured or read (its error mark is set for a refused read);
// throws std::bad_alloc when there is no memory for the copy.
Stream *stream_memory_copy(Stream *from);

// Flushes pending output and closes the handle: 1 when both succeeded and no error was marked on
// the stream before (a refused read or write it has not been cleared of), else 0. The handle is
// closed either way. Null is ignored.
int stream_close(Stream *f);

// Transfers up to n bytes; the result is the number moved. A short result is the end of the file
// or an error: stream_error tells them apart.
size_t stream_read(Stream *f, void *buf, size_t n);
size_t stream_write(Stream *f, const void *buf, size_t n);
// Up to n bytes at the position as the file holds them at the moment of the call (see the top):
// a window holding any of them writes its pending bytes back and lets them go, and the bytes come
// from the system into `buf`, the stream's own writes included. Binary streams only.
size_t stream_read_fresh(Stream *f, void *buf, size_t n);
int stream_getc(Stream *f); // next byte 0..255, or -1 at the end of the file or on error
// The bytes at the position, without moving it, for walking a file's structure where the stream
// holds it: *data points at them and the result is how many follow in memory, at least `need`
// (at most a window's size) unless the file ends sooner or a read fails (stream_error tells).
// Binary streams only; the pointer is good until the next call on the stream.
size_t stream_peek(Stream *f, size_t need, const uint8_t **data);
// Reads a line like fgets: at most size-1 bytes, stopping after a line feed. Null at the end.
char *stream_gets(char *buf, int size, Stream *f);
int stream_puts(Stream *f, const char *s);         // 1 when all of s was accepted
int stream_printf(Stream *f, const char *fmt, ...) // 1 when all was accepted
    __attribute__((format(printf, 2, 3)));

int stream_seek(Stream *f, int64_t offset, StreamSeek whence); // 1/0; clears the end-of-file mark
int64_t stream_tell(Stream *f);                                // -1 on failure
void stream_rewind(Stream *f);                                 // to offset 0, error mark cleared
int stream_error(const Stream *f);                             // non-zero after an I/O error
int stream_eof(const Stream *f);
void stream_clear_error(Stream *f);

// Pending output to the OS; 1/0. 0 also when a write-back the stream made on its own since the
// last flush (to free a window for a read) was refused.
int stream_flush(Stream *f);
int stream_sync(Stream *f); // flush, then fsync the file; 1/0
// Cuts the file to `length` bytes (what a failed append left goes): pending output past the new
// end is dropped, the rest written first (a refusal is marked for the next flush to report, and
// the file is cut all the same), and no window keeps a byte past the new end. 1 when cut.
int stream_truncate(Stream *f, int64_t length);
// Buffering: buf null gives the standard 512-byte buffer the stream owns; otherwise the stream
// uses the caller's buffer of `size` bytes until switched again. Pending output is flushed first;
// a switch to a smaller part of the buffer in use keeps the bytes its first window holds there.
// A buffer of 4 KB or more gets a second window of the same size (the stream's own), so work that
// alternates between two places of the file (its end and a block in the middle) keeps both in
// memory.
void stream_set_buffer(Stream *f, char *buf, size_t size);
// The same with a buffer of `size` bytes the stream makes and owns, released when it is closed,
// so that a run's buffers live as long as its streams and no longer. Throws std::bad_alloc when
// there is no room for it; the stream then keeps the standard buffer.
void stream_own_buffer(Stream *f, size_t size);
int stream_length(Stream *f, int64_t *length); // length of the file under the handle; 1/0
// Declares that no other process writes the file while it is open here (the caller holds its
// exclusive lock): changes scattered over a window are then written back as one span, the
// unchanged bytes between them included. Off by default: only the bytes written are written.
void stream_set_exclusive(Stream *f, int exclusive);

// The lock between runs, exclusive and advisory: flock LOCK_EX on POSIX, on Windows a byte-range
// lock on one byte at 2^40, past anything the file holds, so no read or write of the data is
// blocked. Waits up to wait_ms milliseconds. 1 when granted, 0 on time-out or error. Released by
// stream_unlock or by closing the file.
int stream_lock(Stream *f, int wait_ms);
// One try for the same lock, without waiting: 1 granted, 0 held through another handle, -1 the
// system refused it (its reason noted for host_last_error).
int stream_try_lock(Stream *f);
void stream_unlock(Stream *f);
// 1 when `path` still names the very file open in f (same device and inode); 0 otherwise, also
// when the system cannot tell (its reason noted for host_last_error).
int stream_same_file(Stream *f, const char *path);
// The identity of the file open in f (host.h); 1/0.
int stream_file_id(Stream *f, HostFileId *id);
// Gives `to` the permission bits of `from`, on Linux its POSIX ACL where the file system keeps
// one (on Windows its DACL), and its owner and group where this process may set them
// (*owner_kept tells which). 1 when the permissions (and the ACL) were set; a refused owner is no
// failure.
int stream_keep_owner(Stream *from, Stream *to, int *owner_kept);

// Sets 4-byte fields of the file only where they still hold what the caller expects, in few
// system calls (host_os_swap32 in host/os.h says how, for each system); no other byte is
// written. Pending output goes to the file first and every window lets its bytes go, so later
// reads see the fields as set. Read-write binary streams only (a memory stream's own bytes are
// compared and set). Returns how many items got their result; fewer than `count` on a refusal,
// which marks the stream's error (its reason noted for host_last_error).
size_t stream_swap32(Stream *f, HostSwap32 *items, size_t count);

// RAII owner of a Stream for exit paths that must always close.
struct StreamCloser {
    Stream *f = nullptr;
    explicit StreamCloser(Stream *file) : f(file) {}
    StreamCloser(const StreamCloser &) = delete;
    StreamCloser &operator=(const StreamCloser &) = delete;
    ~StreamCloser() { stream_close(f); }
    Stream *release() {
        Stream *r = f;
        f = nullptr;
        return r;
    }
};
