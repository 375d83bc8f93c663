// sweep.h - the machinery of the fault sweep: a board whose files are put back between runs, the
// built programs run under strace with the board's files as the only ones traced, and the
// injection points to try out of those a clean run makes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/testutil.h"
#include "tools/boardgen.h"

struct SweepBoard {
    TempDir tmp;
    TempDir inputs;  // import files and logs, never among the traced files
    std::string dir; // the board's canonical path, as the kernel (and strace's -P) names it
    std::map<std::string, Bytes> saved;

    explicit SweepBoard(const BoardRecipe &recipe);
    std::string file(const std::string &name) const { return dir + "/" + name; }
    std::string input(const std::string &name) const { return inputs.file(name); }
    std::map<std::string, Bytes> files() const; // every file of the board, by name
    void save();                                // remembers every file of the board as it is now
    void restore(); // puts the remembered files back and removes every other one
    // The files whose calls are counted and faulted: the record files, USER.EXT, its copy, the
    // journal, and the directory (whose flushes matter to the switch).
    std::vector<std::string> traced_paths() const;
};

// Runs `command` (the program and its arguments, in the board directory) under strace, tracing
// the board's files only, with `strace_args` (an -e trace= or -e inject= option) and the trace
// written to `log`.
RunResult run_traced(const SweepBoard &b, const std::vector<std::string> &strace_args,
                     const std::vector<std::string> &command, const std::string &log);

// How often each call appears in a trace that strace wrote.
std::map<std::string, int> count_calls(const std::string &log);

// The points 1..count to try: every one when `limit` is 0 or not below count, else the first
// third of `limit`, the last three and an even stride between them, `limit` in all.
std::vector<int> sample_points(int count, int limit);
