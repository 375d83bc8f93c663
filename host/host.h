// host.h - the OS seam: the one place the tools' layers meet the operating system. DOS paths
// (backslashes, names matched without regard to case), the calls on whole files (exists, remove,
// rename, directory flush), the clock, and for tests the fault seam and the I/O counters.
// The buffered stream over an open file is the part above this one (stream/stream.h); it reaches
// the system only through the handle calls of host/os.h.
//
// Host rules, what the seam keeps on every system:
//  1. A DOS path's backslashes become the system's separators, and a name is looked up without
//     regard to case: reading and creating take the spelling of an existing match, and a name
//     whose directory cannot be listed keeps its spelling as given.
//  2. An open for a stream refuses a directory, a FIFO (at once, never waiting on it) and, to
//     read, a missing file; a character device opens. Create-new refuses any entry of the name,
//     a link even a dangling one.
//  3. A deny-write open holds the shared lock while it is open, a deny-none open takes none, and
//     the lock between runs never blocks a reader or writer of the data.
//  4. A question the system cannot answer (exists, link, same file) is told apart from "no":
//     it answers -1 or 0 with the system's reason noted for the tool's reason line.
//  5. The fault seam counts every call host/ makes on a file or a directory, once, by its kind,
//     and fails the Nth call of an armed kind as the system would refuse it.
//  6. A rename replaces its target at once, or changes nothing; a sharing violation is retried
//     for a short, bounded time only.
//  7. A file made in the place of another takes the old one's permissions (its DACL on Windows),
//     and its owner where the system lets it, telling which.
//  8. A sysop-named input is read once, in order, to its end: a pipe, FIFO or device as a file.
//  9. Paths are made absolute as the system makes them, "." and ".." taken out; missing
//     directories are made.
// 10. Standard output and error end their lines as the system's text does (CR LF on Windows).
// 11. The program's path is the running file's, and the clock for time-outs never runs back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- A sysop-named input: the report the import reads ----
// Read once, in order, from its start to its end, never at offsets and never written, so it may
// be a pipe, a FIFO or a character device as well as a file (cat rep | quorbin -I -F/dev/stdin).
// The board's own files are opened as streams (stream/stream.h), which go on refusing what has
// no offsets.
struct HostInput;
// Opens `path` (DOS form, resolved as the streams resolve it) for reading; a directory is
// refused, a FIFO waits for its writer. Null on failure, the reason noted for host_last_error.
// Counted as HOST_OP_OPEN by the fault seam.
HostInput *host_open_input(const char *path);
// Up to n bytes as the input holds them (no text translation), as many as are there: fewer than
// n is no end, 0 is its end or an error (host_input_error tells). Counted as HOST_OP_READ.
size_t host_input_read(HostInput *in, void *buf, size_t n);
int host_input_error(const HostInput *in);
void host_close_input(HostInput *in); // null is ignored

// What tells an open file from every other file while it exists (device and inode; on Windows
// the volume and the file index), for a run that must find the same file again after it closed
// its handle.
struct HostFileId {
    uint64_t volume = 0, index = 0;
};
inline bool operator==(const HostFileId &a, const HostFileId &b) {
    return a.volume == b.volume && a.index == b.index;
}

// The identity of the file a path (DOS form) names, links followed, so that a hard link, a
// symbolic link and a name spelled in another case all give the file's own: 1 with *id, 0 when
// nothing is there (a dangling link included), -1 when the system cannot tell (noted).
int host_path_id(const char *path, HostFileId *id);
// The names in a directory (DOS form; empty: the current one), "." and ".." left out; 1, or 0
// noted.
int host_dir_names(const char *dir, std::vector<std::string> *names);

// ---- Four bytes of a file set where they still hold what the caller expects ----
// One field of a file: its 4 bytes at `at` get `value` only while they hold `expected`, compared
// and set as one step where the system allows it; no other byte of the file is written.
constexpr int8_t HOST_SWAP_SET = 1;      // it held `expected` and now holds `value`
constexpr int8_t HOST_SWAP_KEPT = 0;     // it held something else, left as it was
constexpr int8_t HOST_SWAP_PAST_END = 2; // the file ends before the field's last byte
struct HostSwap32 {
    int64_t at;
    uint8_t expected[4], value[4];
    int8_t result; // filled by the call
};
// 1 where the batch goes through a shared map of the file (POSIX), 0 where it reads the file a
// stretch at a time and writes each field alone (Windows).
int host_swap_maps();

// 1 when a directory entry of that name is there (a file, a directory, a link, dangling or not),
// 0 when there is none, -1 when the system cannot tell (a permission or I/O error).
int host_exists(const char *path);
// 1 when the entry of that name is a symbolic link (on Windows also a junction; other reparse
// points, such as a cloud file's placeholder, are no link), 0 when it is none or there is no entry,
// -1 when the system cannot tell.
int host_is_link(const char *path);
int host_remove(const char *path);                 // 1/0
int host_rename(const char *from, const char *to); // atomic replace of `to`; 1/0
int host_sync_dir(const char *path_in_dir);        // fsync the directory holding the path
// The OS spelling of a DOS path after backslash translation and case-insensitive lookup; a
// missing last component keeps its given spelling. Returns the length, or 0 when it won't fit.
size_t host_resolve(const char *path, char *out, size_t out_size);
// The first of `names` that directory `dir` (DOS form; empty: the current one) holds in more than
// one spelling, which only a file system that tells case apart can: its index, with the first
// two spellings in name order in `first` and `second` (`size` each). -1 when none is, or when
// the directory cannot be listed. One listing for all the names.
int host_spellings(const char *dir, const char *const *names, int count, char *first, char *second,
                   size_t size);
// The characters of a path the tools keep from their command line: a longer one is beyond what the
// system takes (Linux refuses 4,096 and more; Windows far fewer without its long-path prefix), so
// keeping this many makes the system refuse it just as it would refuse the whole.
constexpr size_t HOST_PATH_KEEP = 4096;

// Makes the directory (a DOS path) and each missing one above it; 1 when it is a directory after.
int host_make_dirs(const char *path);
// The path in the system's form made absolute as the system makes it (from the current
// directory), "." and ".." taken out and no separator at its end but the root's. Returns the
// length, or 0 when the system cannot tell it or it won't fit.
size_t host_absolute_path(const char *path, char *out, size_t out_size);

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
// error (EIO; for HOST_OP_OPEN the open is refused). 0 disarms. Counts are per kind. Every call
// of host/ that goes to the system on a file or a directory is of one kind and asks
// host_fault_fires (host/os.h) first, so a new call becomes failable by a kind of its own here.
enum HostOp {
    HOST_OP_OPEN,
    HOST_OP_READ,
    HOST_OP_WRITE,
    HOST_OP_SEEK,
    HOST_OP_SYNC,
    HOST_OP_RENAME,
    HOST_OP_REMOVE,
    HOST_OP_CLOSE,      // the handle is closed all the same; the close reports the failure
    HOST_OP_LENGTH,     // an open file's length
    HOST_OP_TRUNCATE,   // an open file cut (or grown) to a length
    HOST_OP_LOCK,       // the lock between runs, each time it is asked for (a wait is one ask)
    HOST_OP_FILE_ID,    // what tells a file from others: host_os_file_id, host_os_same_file
    HOST_OP_KEEP_OWNER, // the owner, group, mode and ACL copied to a new file
    HOST_OP_EXISTS,     // host_exists, host_is_link: the answer is "cannot tell"
    HOST_OP_LIST_DIR,   // a directory read for a name's case: the name keeps its spelling
    HOST_OP_MAKE_DIR,   // host_make_dirs
    HOST_OP_COUNT
};
void host_fault_arm(HostOp op, int nth);
void host_fault_reset();         // disarms everything: faults, a full disk, a pause
int host_fault_calls(HostOp op); // calls of that kind seen since the last reset (or first arm)
// A full disk as a real one behaves: the Nth write call from now puts the first `keep` bytes of
// its data in the file (HOST_KEEP_HALF: half of them, rounded down; never more than it was given)
// and reports that many, 0 being a write refused for want of space; every write after it fails
// with ENOSPC until host_fault_reset. Streams over memory are not touched.
constexpr size_t HOST_KEEP_HALF = SIZE_MAX;
void host_fault_arm_partial(int nth, size_t keep);
// A test's pause between two steps of a run: `pause(arg)` is called once, just before the Nth
// call of kind `op` from now goes to the system (a board writing its files meanwhile, say).
using HostPause = void (*)(void *arg);
void host_fault_pause(HostOp op, int nth, HostPause pause, void *arg);

// The system's reason for the last call it refused (or the injected fault), as strerror words,
// for the tools' reason line on standard error. "Unknown error" when none was noted.
const char *host_last_error();
int host_error_noted(); // 1 when a reason was noted since the last clear: the words are the
                        // system's
void host_clear_last_error();

// What passed through the OS read and write calls since the start (or the last reset), for the
// tests that hold a stream to the calls it may cost (tests/stream/stream_model_test.cpp).
struct HostIoStats {
    uint64_t read_calls, read_bytes;
    uint64_t write_calls, write_bytes;
    uint64_t sync_calls; // files and directories
};
void host_io_stats(HostIoStats *stats);
void host_io_stats_reset();

// RAII owner of a HostInput.
struct HostInputCloser {
    HostInput *in = nullptr;
    explicit HostInputCloser(HostInput *input) : in(input) {}
    HostInputCloser(const HostInputCloser &) = delete;
    HostInputCloser &operator=(const HostInputCloser &) = delete;
    ~HostInputCloser() { host_close_input(in); }
    HostInput *release() {
        HostInput *r = in;
        in = nullptr;
        return r;
    }
};
