// testutil.h - what the tests share: temporary board directories, whole-file reads and writes,
// running a built program to capture its standard output and exit status, and the few things a
// test needs of the system beyond the host seam (testutil_posix.cpp or testutil_win.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recfile/recfile.h"

using Bytes = std::vector<uint8_t>;

// Where the record layouts put their fields, for the tests that make or read record files byte by
// byte.
inline constexpr const RfLayout &DOS_LAYOUT = RF_LAYOUTS[RF_LAYOUT_DOS];
inline constexpr const RfLayout &UNIX_LAYOUT = RF_LAYOUTS[RF_LAYOUT_UNIX];

// A fresh directory under the system's temporary directory, removed with its contents at scope end.
struct TempDir {
    std::string path; // no trailing slash
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

Bytes read_bytes(const std::string &path); // empty when missing
bool file_exists(const std::string &path);
void write_bytes(const std::string &path, const Bytes &data);
void write_text(const std::string &path, const std::string &data);
std::string as_string(const Bytes &b);
uint16_t get16(const Bytes &b, size_t at);
uint32_t get32(const Bytes &b, size_t at);
void put16(Bytes &b, size_t at, uint16_t v);
void put32(Bytes &b, size_t at, uint32_t v);
// Grows a record file of `size`-byte records to `count` records, each added one a copy of the
// file's last whole record (a board keeps its size code in every record).
void grow_records(const std::string &path, size_t size, size_t count);

// Makes user `record` of `dir`'s USER.BBS (records of `record_size` bytes; 0: as the size code
// at byte 161 of the first record says) the one online on a
// task: record 0 of the current-user file `lastuser` gets that user's name
// and lastread_ptr, which tell the board's users apart; its other bytes, the record size among
// them, stay. VELDRA attaches only to the user online on the task.
void put_online(const std::string &dir, const std::string &lastuser, int record_size, int record);

struct RunResult {
    int status = -1; // exit status, or -1 when the program did not exit normally
    int signal = 0;  // the signal that ended it, if any
    // Everything written to standard output and error, read as text: a CR LF (the line end of
    // the Windows build) is one line feed, so the same expected text serves every system.
    std::string out;
    std::string err;
    std::string raw_out, raw_err; // the same, byte for byte as written
};
// Runs `program` with `args` in working directory `cwd` (empty: the current one), standard input
// from /dev/null. `prefix` is put in front of the command (for example {"faketime", "..."}).
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &cwd = "", const std::vector<std::string> &prefix = {});
std::string crlf_as_lf(const std::string &text);
// Runs `program` as run_program does, but with standard output and standard error both going to
// the file `log`, as `>log 2>&1` sends them: the file holds the lines in the order they reached
// the system. The exit status, or -1 when the program did not exit normally.
int run_program_to_file(const std::string &program, const std::vector<std::string> &args,
                        const std::string &cwd, const std::string &log);

// Programs started held at a gate and let go together, so that their runs meet.
struct ProcessGroup {
    ProcessGroup();
    ~ProcessGroup(); // lets them go and waits for them
    ProcessGroup(const ProcessGroup &) = delete;
    ProcessGroup &operator=(const ProcessGroup &) = delete;
    // Starts `argv` (program first; standard input, output and error go to the null device),
    // held until the gate opens.
    void start(const std::vector<std::string> &argv);
    void release(); // opens the gate
    // Exit statuses in the order the programs were started; -1 for one that did not exit.
    std::vector<int> wait_all();

    std::vector<intptr_t> processes; // the system's ids or handles
    std::vector<intptr_t> threads;   // Windows: each process's first thread, held suspended
    intptr_t gate[2] = {-1, -1};     // POSIX: the pipe every child waits on
};

// Paths of the built programs (set by the build). faulted_quorbin runs Quorbin's code with one
// call of the host's fault seam failing (tests/support/faulted_quorbin_main.cpp).
std::string veldra_bin();
std::string quorbin_bin();
std::string mkboard_bin();
std::string faulted_quorbin_bin();
std::string faulted_veldra_bin(); // VELDRA's code with the fault seam armed
std::string this_program_path();  // the running test program

// ---- the system under the tests ---------------------------------------------------------------
// A helper the system has no form of returns false and puts the reason in *why, so that the test
// that needs it is skipped with that reason shown (GTEST_SKIP), never silently dropped.

extern const bool SYSTEM_MATCHES_NAMES_IGNORING_CASE;   // Windows: the file system itself does
std::string native_path(const std::string &path);       // both slashes as the system's separator
std::string program_file_name(const std::string &stem); // "test_host" or "test_host.exe"

// The system's words for the reasons the tests provoke, as host_last_error gives them: a
// directory opened or removed as a file, a missing file, a missing directory on the way to one.
enum SystemReason {
    REASON_DIRECTORY_OPENED,
    REASON_NOT_FOUND,
    REASON_PATH_NOT_FOUND,
    REASON_IO_ERROR
};

constexpr int KILL_SIGNAL = 9; // SIGKILL, the same number on every POSIX system
std::string system_reason(SystemReason reason);

bool make_symlink(const std::string &target, const std::string &link, std::string *why);
// A named pipe (FIFO) at `path`, with no one at either end.
bool make_fifo(const std::string &path, std::string *why);
// Permission bits of the POSIX kind.
bool set_mode(const std::string &path, unsigned mode, std::string *why);
unsigned get_mode(const std::string &path);
// Keeps everyone out of a directory (shut) or lets them in again.
bool shut_directory(const std::string &dir, bool shut, std::string *why);
// A lock of the board's Unix port (flock) taken by another opener of the file: a handle, or -1
// when it was refused. flock_available says whether the system has such locks at all.
bool flock_available(std::string *why);
int flock_other(const std::string &path, bool exclusive);
void flock_release(int handle);
// The board writing a file, as a deny-write open must give way to: its exclusive flock on POSIX,
// a handle open for writing on Windows. A handle, or -1.
intptr_t hold_as_board_writer(const std::string &path);
void release_board_writer(intptr_t handle);

// Owners of the POSIX kind: whether this process may give a file away (root), and doing so.
bool may_give_files_away(std::string *why);
bool give_file_to(const std::string &path, unsigned uid, unsigned gid, std::string *why);
bool owner_of(const std::string &path, unsigned *uid, unsigned *gid);

// Why a test that needs the tool `name` (strace, faketime, setpriv, sh) cannot run here, or ""
// when it can. On Windows the reason says what the tool is for and what stands in for it.
std::string tool_missing(const std::string &name);
#define SKIP_WITHOUT_TOOL(name)                                                                    \
    do {                                                                                           \
        std::string why_missing = tool_missing(name);                                              \
        if (!why_missing.empty()) GTEST_SKIP() << why_missing;                                     \
    } while (0)
