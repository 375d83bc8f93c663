// bench_quorbin.cpp - how long the quorbin program takes on a full board (32,767 users, 240- and
// 460-byte records, a description for 80% of them) against copying USER.BBS and USER.EXT with
// cp and flushing the copies with sync: scan + pack, scan + export + pack, and an import of a
// report that changes half the descriptions + pack. Peak memory of a run is the counter peak_KB.
//
//   build-d/bench/bench_quorbin --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tools/boardgen.h"

namespace {

void copy(const std::string &from, const std::string &to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

struct Run {
    double seconds;
};

// Runs a program to its end with standard output thrown away.
Run run(const std::vector<std::string> &args, const std::string &cwd = "") {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout)) _exit(126);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
    return {std::chrono::duration<double>(end - start).count()};
}

// A generated board with its files saved beside it, so every iteration starts from the same
// files.
struct Board {
    std::string dir;
    bool edited = false;
    ~Board() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::string file(const char *name) const { return dir + "/" + name; }
};

Board &board(int record_size) {
    static Board boards[2];
    Board &b = boards[record_size == 240 ? 0 : 1];
    if (!b.dir.empty()) return b;
    char tmpl[] = "/tmp/bench-quorbin-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    b.dir = tmpl;
    BoardRecipe recipe;
    recipe.users = 32767;
    recipe.record_size = record_size;
    recipe.desc_percent = 80;
    recipe.seed = uint32_t(record_size);
    std::string error;
    if (!bg_make_board(b.dir.c_str(), recipe, &error)) throw std::runtime_error(error);
    copy(b.file("USER.BBS"), b.file("SAVED.BBS"));
    copy(b.file("USER.EXT"), b.file("SAVED.EXT"));
    return b;
}

void restore(const Board &b) {
    copy(b.file("SAVED.BBS"), b.file("USER.BBS"));
    copy(b.file("SAVED.EXT"), b.file("USER.EXT"));
}

// The exported report with every other user's line changed: a third of the changes longer than
// the old text (it moves), one in ten blank (the block is released), the rest short (rewritten
// in place). Every other block changing is the hardest case for the write-back: no two changed
// blocks or records lie side by side.
void make_edited_report(Board &b) {
    if (b.edited) return;
    restore(b);
    run({QUORBIN_BIN, "-U" + b.dir, "-E", "-F" + b.file("R.TXT")});
    std::ifstream in(b.file("R.TXT"), std::ios::binary);
    std::ofstream out(b.file("EDIT.TXT"), std::ios::binary | std::ios::trunc);
    std::string line;
    for (int n = -2; std::getline(in, line); ++n) {
        if (n >= 0 && n % 2 == 0) {
            line = line.substr(0, 41);
            if (n % 6 == 0)
                line += " " + std::string(size_t(120 + n % 40), 'L');
            else if (n % 10 != 4)
                line += " Short " + std::to_string(n);
            line += "\r";
        }
        out << line << "\n";
    }
    b.edited = true;
}

// Peak memory of one run of the program, from GNU time (a small process, so the figure is the
// program's own; a fork of this process would start from this process's size). -1 without it.
double peak_kb(const Board &b, std::vector<std::string> args, const std::string &cwd) {
    if (access("/usr/bin/time", X_OK) != 0) return -1;
    restore(b);
    std::string out = b.file("TIME.OUT");
    args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", out});
    run(args, cwd);
    std::ifstream in(out);
    double kb = -1;
    in >> kb;
    return kb;
}

void timed(benchmark::State &state, const Board &b, const std::vector<std::string> &args,
           const std::string &cwd = "") {
    for (auto _ : state) {
        state.PauseTiming();
        restore(b);
        state.ResumeTiming();
        state.SetIterationTime(run(args, cwd).seconds);
    }
    state.counters["peak_KB"] = peak_kb(b, args, cwd);
}

void BM_CopyAndSync(benchmark::State &state) {
    Board &b = board(int(state.range(0)));
    timed(state, b,
          {"sh", "-c", "cp USER.BBS COPY.BBS && cp USER.EXT COPY.EXT && sync COPY.BBS COPY.EXT"},
          b.dir);
}

void BM_ScanPack(benchmark::State &state) {
    Board &b = board(int(state.range(0)));
    timed(state, b, {QUORBIN_BIN, "-U" + b.dir});
}

void BM_ScanExportPack(benchmark::State &state) {
    Board &b = board(int(state.range(0)));
    timed(state, b, {QUORBIN_BIN, "-U" + b.dir, "-E", "-F" + b.file("R.TXT")});
}

void BM_ImportHalfPack(benchmark::State &state) {
    Board &b = board(int(state.range(0)));
    make_edited_report(b);
    timed(state, b, {QUORBIN_BIN, "-U" + b.dir, "-I", "-F" + b.file("EDIT.TXT")});
}

#define QUORBIN_BENCH(fn)                                                                          \
    BENCHMARK(fn)->Arg(240)->Arg(460)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)

QUORBIN_BENCH(BM_CopyAndSync);
QUORBIN_BENCH(BM_ScanPack);
QUORBIN_BENCH(BM_ScanExportPack);
QUORBIN_BENCH(BM_ImportHalfPack);

} // namespace

BENCHMARK_MAIN();
