// fault_support.h - what the Quorbin fault tests share: Quorbin's code run as a program with one
// call of the host failing, a generated board and its two files kept and put back between runs,
// each user's readable text, and the import report the import sweeps carry out.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "stream/stream.h"
#include "quorbin/quorbin.h"
#include "tools/boardgen.h"
#include "tests/quorbin/qsupport.h"

namespace {

struct Outcome {
    int status = -1;
    bool fired = false;
    std::string out;
};

// Runs quorbin's code (the faulted_quorbin program) with the nth call of `op` failing, and the
// `also_nth` call of `also` too when it is given.
inline Outcome run_faulted(const TempDir &board, std::vector<std::string> args, HostOp op, int nth,
                           HostOp also = HOST_OP_COUNT, int also_nth = 0) {
    std::string ops = std::to_string(int(op)), nths = std::to_string(nth);
    if (also != HOST_OP_COUNT) {
        ops += "," + std::to_string(int(also));
        nths += "," + std::to_string(also_nth);
    }
    args.insert(args.begin(), {ops, nths, "-U" + board.path});
    RunResult r = run_program(faulted_quorbin_bin(), args);
    Outcome o;
    if (r.status >= 0) {
        o.status = r.status % 100;
        o.fired = r.status >= 100;
    }
    o.out = r.out;
    return o;
}

inline void make_board(const TempDir &dir, int users, uint32_t seed) {
    BoardRecipe recipe;
    recipe.users = users;
    recipe.desc_percent = 85;
    recipe.released_percent = 30;
    recipe.seed = seed;
    std::string error;
    ASSERT_TRUE(bg_make_board(dir.path.c_str(), recipe, &error)) << error;
}

struct Snapshot {
    Bytes users, ext;
};

inline Snapshot snap(const TempDir &dir) {
    return {read_bytes(dir.file("USER.BBS")), read_bytes(dir.file("USER.EXT"))};
}

inline void restore(const TempDir &dir, const Snapshot &s) {
    write_bytes(dir.file("USER.BBS"), s.users);
    write_bytes(dir.file("USER.EXT"), s.ext);
    std::remove(dir.file("USER.E$T").c_str());
}

// Each user's readable text ("" for none).
inline std::vector<std::string> texts(const Snapshot &s) {
    std::vector<std::string> out;
    for (size_t n = 0; n < s.users.size() / REC; ++n) {
        std::string t;
        uint32_t offset = get32(s.users, n * REC + DOS_LAYOUT.desc_at);
        if (!offset || !model_read(s.ext, offset, get16(s.users, n * REC + 108), &t)) t.clear();
        out.push_back(t);
    }
    return out;
}

inline const char *op_name(HostOp op) {
    static const char *const names[] = {
        "open",   "read",     "write", "seek",    "sync",  "rename", "remove",   "close",
        "length", "truncate", "lock",  "file id", "owner", "exists", "list dir", "make dir"};
    static_assert(sizeof names / sizeof names[0] == HOST_OP_COUNT, "a name for every kind");
    return names[op];
}

// A report for every other user of the board in `dir` (every fourth of those blanked), written
// to IN.TXT; the texts every user is to have after it.
inline std::vector<std::string> write_import_report(const TempDir &dir, const Snapshot &before) {
    std::vector<std::string> new_texts = texts(before);
    std::string report;
    for (size_t n = 0; n < new_texts.size(); ++n) {
        if (n % 2) continue;
        new_texts[n] = n % 8 == 0 ? "" : "Imported text " + std::string(n % 120, 'i');
        char num[24];
        std::snprintf(num, sizeof num, "%05zu", n + 1);
        report += std::string(num) + " " + pad(name_of(before.users, n), 35) + " " + new_texts[n] +
                  "\r\n";
    }
    write_text(dir.file("IN.TXT"), report);
    return new_texts;
}

// The leak checker of a sanitizer build cannot run under a tracer; the traced run goes without it.
inline RunResult traced(const std::vector<std::string> &args, const std::string &cwd) {
    std::vector<std::string> all = {"ASAN_OPTIONS=detect_leaks=0", "strace"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("env", all, cwd);
}

} // namespace
