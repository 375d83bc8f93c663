// sweep.cpp - the fault sweep's board, its runs under strace and the choice of points.
// The board lives under its canonical path so that the paths the programs open are the very
// strings that strace's -P compares with.

#include "tests/faults/sweep.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace fs = std::filesystem;

SweepBoard::SweepBoard(const BoardRecipe &recipe) {
    dir = fs::canonical(tmp.path).string();
    std::string error;
    if (!bg_make_board(dir.c_str(), recipe, &error)) throw std::runtime_error(error);
}

std::map<std::string, Bytes> SweepBoard::files() const {
    std::map<std::string, Bytes> all;
    for (const auto &e : fs::directory_iterator(dir))
        all[e.path().filename().string()] = read_bytes(e.path().string());
    return all;
}

void SweepBoard::save() {
    saved = files();
}

void SweepBoard::restore() {
    for (const auto &e : fs::directory_iterator(dir))
        if (!saved.count(e.path().filename().string())) fs::remove(e.path());
    for (const auto &[name, bytes] : saved)
        write_bytes(file(name), bytes);
}

std::vector<std::string> SweepBoard::traced_paths() const {
    std::vector<std::string> paths = {dir};
    for (const char *name :
         {"USER.BBS", "USER.EXT", "USER.E$T", "USER.EJ$", "LASTUSER.BBS", "LASTUS01.BBS"})
        paths.push_back(file(name));
    return paths;
}

RunResult run_traced(const SweepBoard &b, const std::vector<std::string> &strace_args,
                     const std::vector<std::string> &command, const std::string &log) {
    // A sanitized build's leak checker cannot work under a tracer.
    std::vector<std::string> prefix = {
        "env", "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0", "strace", "-qq", "-o", log};
    for (const std::string &p : b.traced_paths()) {
        prefix.push_back("-P");
        prefix.push_back(p);
    }
    prefix.insert(prefix.end(), strace_args.begin(), strace_args.end());
    std::vector<std::string> args(command.begin() + 1, command.end());
    return run_program(command[0], args, b.dir, prefix);
}

std::map<std::string, int> count_calls(const std::string &log) {
    std::map<std::string, int> counts;
    std::ifstream in(log);
    std::string line;
    const std::regex call(R"(^(?:\d+ +)?(\w+)\()");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, call)) ++counts[m[1]];
    return counts;
}

std::vector<int> sample_points(int count, int limit) {
    std::vector<int> points;
    if (limit <= 0 || count <= limit) {
        for (int k = 1; k <= count; ++k)
            points.push_back(k);
        return points;
    }
    // The first calls are where each step of an operation begins (opening, the first flush of
    // each file); the later ones mostly repeat a step for more records.
    const int head = limit / 3, tail = 3;
    for (int k = 1; k <= head; ++k)
        points.push_back(k);
    int inner = limit - head - tail;
    for (int i = 1; i <= inner; ++i) {
        int k = head + int((int64_t(count - head - tail) * i) / (inner + 1));
        if (k > points.back()) points.push_back(k);
    }
    for (int k = count - tail + 1; k <= count; ++k)
        if (k > points.back()) points.push_back(k);
    return points;
}
