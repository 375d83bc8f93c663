// testutil.h - what the tests share: temporary board directories, whole-file reads and writes,
// running a built program to capture its standard output and exit status, and the few things a
// test needs of the system beyond the host seam (testutil_posix.cpp or testutil_win.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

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

struct RunResult {
    int status = -1; // exit status, or -1 when the program did not exit normally
    int signal = 0;  // the signal that ended it, if any
    std::string out; // everything written to standard output
    std::string err; // everything written to standard error
};
// Runs `program` with `args` in working directory `cwd` (empty: the current one), standard input
// from /dev/null. `prefix` is put in front of the command (for example {"faketime", "..."}).
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &cwd = "", const std::vector<std::string> &prefix = {});

// Paths of the built programs (set by the build).
std::string veldra_bin();
std::string quorbin_bin();
std::string mkboard_bin();

// ---- the system under the tests ---------------------------------------------------------------
// A helper the system has no form of returns false and puts the reason in *why, so that the test
// that needs it is skipped with that reason shown (GTEST_SKIP), never silently dropped.

extern const bool SYSTEM_MATCHES_NAMES_IGNORING_CASE;   // Windows: the file system itself does
std::string native_path(const std::string &path);       // both slashes as the system's separator
std::string program_file_name(const std::string &stem); // "test_host" or "test_host.exe"

// The system's words for the reasons the host tests provoke, as host_last_error gives them.
enum SystemReason { REASON_DIRECTORY_OPENED, REASON_NOT_FOUND, REASON_IO_ERROR };
std::string system_reason(SystemReason reason);

bool make_symlink(const std::string &target, const std::string &link, std::string *why);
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
