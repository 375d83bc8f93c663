// testutil.h - what the tests share: temporary board directories, whole-file reads and writes,
// and running a built program to capture its standard output and exit status.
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
    int status = -1;    // exit status, or -1 when the program did not exit normally
    int signal = 0;     // the signal that ended it, if any
    std::string out;    // everything written to standard output
    std::string err;    // everything written to standard error
};
// Runs `program` with `args` in working directory `cwd` (empty: the current one), standard input
// from /dev/null. `prefix` is put in front of the command (for example {"faketime", "..."}).
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &cwd = "", const std::vector<std::string> &prefix = {});

// Paths of the built programs (set by the build).
std::string veldra_bin();
std::string quorbin_bin();
std::string mkboard_bin();
