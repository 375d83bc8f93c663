// benchutil.h - what the benchmarks share: the programs to run (the built ones, or others named
// on the command line or in the environment, so that older builds can be measured with the same
// scenarios), a child run timed to its exit with its I/O from /proc/PID/io, the count of its
// fsync calls from a separate traced run, its instructions under callgrind, and board files saved
// and put back between runs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// --quorbin=PATH / --veldra=PATH on the command line (after Benchmark's own flags are taken out),
// else BENCH_QUORBIN / BENCH_VELDRA in the environment, else the programs of this build.
struct BenchPrograms {
    std::string quorbin = QUORBIN_BIN;
    std::string veldra = VELDRA_BIN;
};

inline BenchPrograms &bench_programs() {
    static BenchPrograms p;
    return p;
}

inline void bench_take_programs(int argc, char **argv) {
    BenchPrograms &p = bench_programs();
    if (const char *q = std::getenv("BENCH_QUORBIN")) p.quorbin = q;
    if (const char *v = std::getenv("BENCH_VELDRA")) p.veldra = v;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--quorbin=", 0) == 0) p.quorbin = a.substr(10);
        if (a.rfind("--veldra=", 0) == 0) p.veldra = a.substr(9);
    }
}

// What passed through the child's read and write calls (rchar, syscr, wchar, syscw).
struct ChildIo {
    double read_bytes = 0, read_calls = 0, write_bytes = 0, write_calls = 0;
};

struct ChildRun {
    double ms = 0;
    int status = -1; // the exit code, or -1 when the child did not exit
    ChildIo io;
};

// Runs a program to its end, standard output and error thrown away, in `cwd` when given. The time
// runs from the fork to the exit; the child's /proc/PID/io is read while it waits to be reaped.
inline ChildRun run_child(const std::vector<std::string> &args, const std::string &cwd = "") {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
            _exit(126);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    siginfo_t info{};
    waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT);
    auto end = std::chrono::steady_clock::now();
    ChildRun r;
    r.ms = std::chrono::duration<double, std::milli>(end - start).count();
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    double value;
    while (io >> key >> value) {
        if (key == "rchar:") r.io.read_bytes = value;
        if (key == "syscr:") r.io.read_calls = value;
        if (key == "wchar:") r.io.write_bytes = value;
        if (key == "syscw:") r.io.write_calls = value;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline ChildRun run_ok(const std::vector<std::string> &args, const std::string &cwd = "") {
    ChildRun r = run_child(args, cwd);
    if (r.status != 0)
        throw std::runtime_error(args[0] + " ended with " + std::to_string(r.status));
    return r;
}

inline bool have_program(const std::string &name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Calls a traced run made, by the name of the file each went to (the file name alone; "" for a
// call on no file the run opened): fsync and fdatasync as "fsync", pwrite64 and write as "write".
// Untimed: strace slows every call down. Empty without strace.
inline std::map<std::string, std::map<std::string, int>>
traced_calls(const std::vector<std::string> &args, const std::string &cwd, const std::string &log) {
    std::map<std::string, std::map<std::string, int>> calls;
    if (!have_program("strace")) return calls;
    std::vector<std::string> traced = {"strace",
                                       "-f",
                                       "-qq",
                                       "-o",
                                       log,
                                       "-e",
                                       "trace=openat,close,fsync,fdatasync,write,pwrite64"};
    traced.insert(traced.end(), args.begin(), args.end());
    run_child(traced, cwd);
    std::ifstream in(log);
    std::map<long, std::string> names;
    const std::regex line(R"re(^(?:\d+ +)?(\w+)\((\d+|AT_FDCWD)(?:, "([^"]*)")?.*= (-?\d+))re");
    std::smatch m;
    for (std::string s; std::getline(in, s);) {
        if (!std::regex_search(s, m, line)) continue;
        std::string call = m[1];
        long result = std::stol(m[4]);
        if (call == "openat") {
            if (result >= 0) names[result] = std::filesystem::path(m[3].str()).filename().string();
            continue;
        }
        long fd = m[2] == "AT_FDCWD" ? -1 : std::stol(m[2]);
        std::string name = names.count(fd) ? names[fd] : "";
        if (call == "close") names.erase(fd);
        if (call == "fsync" || call == "fdatasync") ++calls["fsync"][name];
        if (call == "write" || call == "pwrite64") ++calls["write"][name];
    }
    return calls;
}

inline int total(const std::map<std::string, int> &by_file) {
    int n = 0;
    for (const auto &[name, count] : by_file)
        n += count;
    return n;
}

// Instructions of one run under callgrind; -1 without valgrind.
inline double instructions(const std::vector<std::string> &args, const std::string &cwd) {
    if (!have_program("valgrind")) return -1;
    std::string log = std::filesystem::temp_directory_path() /
                      ("bench-callgrind-" + std::to_string(getpid()) + ".log");
    std::vector<std::string> traced = {"valgrind", "--tool=callgrind",
                                       "--callgrind-out-file=/dev/null", "--log-file=" + log};
    traced.insert(traced.end(), args.begin(), args.end());
    run_child(traced, cwd);
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(log.c_str());
    std::smatch m;
    if (!std::regex_search(all, m, std::regex(R"(Collected : (\d+))"))) return -1;
    return std::stod(m[1]);
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A board directory whose files are saved once and put back before every run.
struct SavedBoard {
    std::string dir;
    std::vector<std::string> saved; // file names put back by restore()
    SavedBoard() = default;
    SavedBoard(const SavedBoard &) = delete;
    SavedBoard &operator=(const SavedBoard &) = delete;
    ~SavedBoard() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string &name) const { return dir + "/" + name; }
    void make_dir(const char *prefix) {
        std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
        if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
    }
    void save(const std::vector<std::string> &names) {
        saved = names;
        for (const std::string &n : names)
            std::filesystem::copy_file(file(n), file("SAVED." + n),
                                       std::filesystem::copy_options::overwrite_existing);
    }
    void restore() const {
        for (const std::string &n : saved)
            std::filesystem::copy_file(file("SAVED." + n), file(n),
                                       std::filesystem::copy_options::overwrite_existing);
    }
    double size_of(const std::string &name) const {
        return double(std::filesystem::file_size(file("SAVED." + name)));
    }
};

#define BENCH_MAIN_WITH_PROGRAMS()                                                                 \
    int main(int argc, char **argv) {                                                              \
        benchmark::Initialize(&argc, argv);                                                        \
        bench_take_programs(argc, argv);                                                           \
        benchmark::RunSpecifiedBenchmarks();                                                       \
        benchmark::Shutdown();                                                                     \
        return 0;                                                                                  \
    }
