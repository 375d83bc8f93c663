// sweep_test.cpp - the built programs with a fault injected at every file-system call of an
// operation: each openat, pwrite64, mmap (a shared map sets the records' offsets), fsync, rename,
// unlink, ftruncate, flock, fchown, fchmod, newfstatat and getdents64 on the board's files refused
// with EIO (each pwrite64 with ENOSPC as well), or the process killed as it makes that call. A
// refused
// call leaves every user with the text from before or the one meant for them, and every
// desc_offset naming a live block of its user; one clean run that follows (a pack, or VELDRA for
// another user) must leave the same, and no copy or journal behind.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <tuple>

#include "tests/faults/board_check.h"
#include "tests/faults/sweep.h"
#include "quorbin/quorbin.h"

namespace {

// IMPORT_240 and IMPORT_460: an edited export of a whole board whose USER.EXT is larger than two
// of Quorbin's stream windows, with released blocks inside it, imported back. IMPORT_STUCK: the
// same as IMPORT_240 while a directory named USER.E$T keeps the pack from running, so the import
// writes its changes to the files itself, round by round; every run of it ends with 5.
enum Op {
    ATTACH_APPEND,
    ATTACH_REWRITE,
    ATTACH_MOVE,
    PACK,
    IMPORT,
    IMPORT_240,
    IMPORT_460,
    IMPORT_STUCK
};
const char *const OP_NAMES[] = {"attach append", "attach rewrite", "attach move",
                                "pack",          "import",         "import 240",
                                "import 460",    "import, no pack"};
const char *const OP_TAGS[] = {"append", "rewrite",   "move",      "pack",
                               "import", "import240", "import460", "importstuck"};
// Every call the host's backend makes on the board's files: opens, writes, a shared map that
// sets the records' offsets (mmap), flushes, renames and removes, and the cut (ftruncate), the
// lock (flock), the owner and mode copy (fchown, fchmod), a length or a look for a name
// (newfstatat, which fstat and lstat are) and a listing for a name's case (getdents64).
const char *const CALLS[] = {"openat", "pwrite64", "mmap",       "fsync",
                             "rename", "unlink",   "ftruncate",  "flock",
                             "fchown", "fchmod",   "newfstatat", "getdents64"};

enum Fault { EIO_FAULT, ENOSPC_FAULT, KILL };
const char *const FAULT_NAMES[] = {"EIO", "ENOSPC", "kill"};
const char *const FAULT_TAGS[] = {"eio", "enospc", "kill"};

bool is_whole_import(Op op) {
    return op == IMPORT_240 || op == IMPORT_460 || op == IMPORT_STUCK;
}

// The run of an operation from the saved board: for IMPORT_STUCK with the directory that stops
// the pack planted first and taken away after, so that what follows sees the board alone.
RunResult run_op(SweepBoard &b, Op op, const std::vector<std::string> &strace_args,
                 const std::vector<std::string> &command, const std::string &log) {
    b.restore();
    if (op == IMPORT_STUCK) std::filesystem::create_directory(b.file("USER.E$T"));
    RunResult r = run_traced(b, strace_args, command, log);
    if (op == IMPORT_STUCK) std::filesystem::remove(b.file("USER.E$T"));
    return r;
}

const std::string SPARE_TEXT = "Stored from line 1 once the fault was over";

// What an operation does to a board, and what it must leave.
struct Plan {
    std::vector<std::string> command;
    std::vector<Desc> before; // every user's description before the operation
    std::vector<Desc> after;  // and after it completed
    int user = -1;            // VELDRA's user
    int spare = -1;           // a user the operation leaves alone, for the recovering VELDRA
    int limit = 0;            // points tried per call and fault kind; 0: every one
};

// A text of exactly `length` characters that begins with `head` and ends in a letter.
std::string text_of(const std::string &head, size_t length) {
    std::string t = head;
    for (size_t i = 0; t.size() < length; ++i)
        t += i % 7 == 6 ? ' ' : char('a' + i % 26);
    t.resize(length);
    t.back() = 'z';
    return t;
}

std::string name_in(const Bytes &users, size_t n) {
    std::string name;
    for (size_t i = 0; i < 35; ++i) {
        char c = char(users[n * record_size_of_file(users) + DOS_LAYOUT.name_at + i]);
        if (!c) break;
        name += c;
    }
    return name;
}

BoardRecipe recipe_for(Op op) {
    bool full = full_sweep();
    BoardRecipe r;
    if (is_whole_import(op)) {
        // 85 % described; one in six of them rewritten longer since, one in twenty removed.
        r.users = 300;
        r.record_size = op == IMPORT_460 ? 460 : 240;
        r.tasks = 2;
        r.seed = op == IMPORT_460 ? 19 : 9;
        r.desc_percent = 85;
        r.moved_percent = 17;
        r.released_percent = 5;
        r.min_text = 60; // USER.EXT grows past two of Quorbin's windows
        return r;
    }
    r.tasks = 2;
    r.seed = 40 + uint32_t(op);
    r.desc_percent = 70;
    r.released_percent = op == ATTACH_APPEND ? 0 : 25; // an append must find no released block
    r.users = full ? 400 : 30;
    // The full sweep's pack reads USER.BBS across more than two of its 512 KB windows.
    if (op == PACK) r.users = full ? 5000 : 80;
    if (op == IMPORT) r.users = full ? 600 : 60;
    return r;
}

// The first user, the spare one excepted, whose text length satisfies `fits` (-1: none).
template <typename Fits> int pick_user(const std::vector<Desc> &d, int spare, Fits fits) {
    for (int n = 0; n < int(d.size()); ++n)
        if (n != spare && fits(d[size_t(n)])) return n;
    return -1;
}

std::string trimmed(std::string t) {
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    return t;
}

// The report of an edited export: a line for every user. A quarter of the described users get a
// new text of 40 to 164 characters and 3 % a blank line, half of the others get a text, and 1 %
// of the lines name the wrong user. A line left as exported carries the text cut to 164
// characters, which every import keeps whole.
std::string whole_report(const Bytes &users, std::vector<Desc> *after, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string report = ";Quorbin v1.00 - Maximus-CBCS Utility  edited\r\n";
    size_t count = after->size();
    for (size_t n = 0; n < count; ++n) {
        Desc &d = (*after)[n];
        unsigned roll = rng() % 100;
        std::string head = "New text of " + std::to_string(n) + " ";
        Desc next = d ? Desc(trimmed(d->substr(0, 164))) : Desc();
        if (d && roll < 25)
            next = text_of(head, 40 + rng() % 125);
        else if (d && roll < 28)
            next = Desc();
        else if (!d && roll < 50)
            next = text_of(head, 40 + rng() % 125);
        std::string name = name_in(users, n);
        bool wrong = rng() % 100 == 0;
        if (wrong) {
            std::string other = name_in(users, (n + 1) % count);
            if (!mt_names_match(other.c_str(), name.c_str()))
                name = other;
            else
                wrong = false;
        }
        if (!wrong) d = next;
        char line[256];
        std::snprintf(line, sizeof line, "%05zu %-35s %s\r\n", n + 1, name.c_str(),
                      next ? next->c_str() : "");
        report += line;
    }
    return report;
}

Plan plan_for(Op op, SweepBoard &b) {
    Plan p;
    Bytes users = read_bytes(b.file("USER.BBS"));
    p.before = descriptions_in(b.dir);
    p.after = p.before;
    p.spare = int(p.before.size()) - 1;
    p.limit = op >= PACK && !full_sweep() ? 40 : 0;
    write_text(b.input("spare.txt"), SPARE_TEXT);
    if (is_whole_import(op)) {
        write_text(b.input("report.txt"), whole_report(users, &p.after, uint32_t(op)));
        p.command = {quorbin_bin(), "-U" + b.dir, "-I", "-F" + b.input("report.txt")};
        return p;
    }
    if (op == PACK) {
        p.command = {quorbin_bin(), "-U" + b.dir};
        return p;
    }
    if (op == IMPORT) {
        std::string report;
        for (size_t n = 0; n + 1 < p.before.size(); n += 3) {
            int variant = int(n / 3) % 4;
            std::string head = "Imported for " + std::to_string(n) + " ";
            Desc next = variant == 0   ? Desc()
                        : variant == 1 ? text_of(head, 100 + n % 60)
                        : variant == 2 ? text_of(head, 20)
                                       : text_of(head, 40 + n % 40);
            p.after[n] = next;
            char line[256];
            std::snprintf(line, sizeof line, "%05zu %-35s %s\r\n", n + 1, name_in(users, n).c_str(),
                          next ? next->c_str() : "");
            report += line;
        }
        write_text(b.input("report.txt"), report);
        p.command = {quorbin_bin(), "-U" + b.dir, "-I", "-F" + b.input("report.txt")};
        return p;
    }
    std::string text;
    if (op == ATTACH_APPEND) {
        p.user = pick_user(p.before, p.spare, [](const Desc &d) { return !d; });
        text = text_of("Appended ", 120);
    } else if (op == ATTACH_REWRITE) {
        p.user = pick_user(p.before, p.spare, [](const Desc &d) { return d && d->size() >= 60; });
        text = text_of("Rewritten ", 30);
    } else {
        p.user = pick_user(p.before, p.spare, [](const Desc &d) { return d && d->size() < 60; });
        text = text_of("Moved ", 150);
    }
    if (p.user < 0) throw std::runtime_error("no user fits the operation");
    p.after[size_t(p.user)] = text;
    write_text(b.input("desc.txt"), text);
    p.command = {veldra_bin(), "-U" + b.dir, "-R" + std::to_string(p.user),
                 "-F" + b.input("desc.txt")};
    return p;
}

// The users whose descriptions differ between `now` and `want`, for a message.
std::string mismatches(const std::vector<Desc> &now, const std::vector<Desc> &want) {
    if (now.size() != want.size()) return "the user file has another length";
    std::string out;
    for (size_t n = 0; n < now.size(); ++n)
        if (now[n] != want[n])
            out += "user " + std::to_string(n) + ": " + shown(now[n]) + ", wanted " +
                   shown(want[n]) + "\n";
    return out;
}

// The clean run did what the operation is named for.
void expect_shape(Op op, const Plan &p, const SweepBoard &b) {
    Bytes users0 = b.saved.at("USER.BBS"), ext0 = b.saved.at("USER.EXT");
    Bytes users = read_bytes(b.file("USER.BBS")), ext = read_bytes(b.file("USER.EXT"));
    if (op == PACK) {
        EXPECT_LT(ext.size(), ext0.size()) << "the pack has released blocks to drop";
        return;
    }
    if (op == IMPORT || is_whole_import(op)) return;
    uint32_t was = desc_offset_of(users0, size_t(p.user));
    uint32_t now = desc_offset_of(users, size_t(p.user));
    if (op == ATTACH_APPEND) {
        EXPECT_EQ(now, ext0.size()) << "the text is appended";
    }
    if (op == ATTACH_REWRITE) {
        EXPECT_EQ(now, was) << "the text is rewritten in place";
    }
    if (op == ATTACH_MOVE) {
        EXPECT_NE(now, was) << "the text moves";
        EXPECT_EQ(get16(ext, was + 2) >> 12, 8) << "the old block is released";
    }
}

struct Point {
    const char *call;
    int when;
    Fault fault;
};

std::string inject(const Point &pt) {
    const char *what = pt.fault == KILL           ? ":signal=SIGKILL"
                       : pt.fault == ENOSPC_FAULT ? ":error=ENOSPC"
                                                  : ":error=EIO";
    return std::string("inject=") + pt.call + what + ":when=" + std::to_string(pt.when);
}

// Each user has the text from before or the one the operation meant (only that one when the run
// ended with 0); the spare user, after VELDRA stored for it, its own.
void check_texts(const std::string &dir, const Plan &p, int status, bool spare_stored,
                 const std::string &when, std::vector<std::string> *problems) {
    std::vector<Desc> now = descriptions_in(dir);
    if (now.size() != p.before.size()) {
        problems->push_back(when + "USER.BBS changed its length");
        return;
    }
    for (size_t n = 0; n < now.size(); ++n) {
        bool spare = int(n) == p.spare && spare_stored;
        bool ok = spare ? now[n] == Desc(SPARE_TEXT)
                        : now[n] == p.after[n] || (status != 0 && now[n] == p.before[n]);
        if (!ok)
            problems->push_back(when + "user " + std::to_string(n) + " has " + shown(now[n]) +
                                "; before " + shown(p.before[n]) + ", meant " + shown(p.after[n]));
    }
}

// One faulted run from the saved board and the clean run after it; whatever went wrong.
std::vector<std::string> try_point(SweepBoard &b, const Plan &p, Op op,
                                   const std::map<std::string, Bytes> &done, const Point &pt,
                                   bool pack_after) {
    std::vector<std::string> problems;
    std::string log = b.input("fault.log");
    RunResult r = run_op(b, op, {"-e", inject(pt)}, p.command, log);
    bool kill = pt.fault == KILL;
    bool fired = kill ? r.signal == KILL_SIGNAL
                      : as_string(read_bytes(log)).find("(INJECTED)") != std::string::npos;
    if (!fired) problems.push_back("the fault did not fire");
    if (r.status == 0 && b.files() != done)
        problems.push_back("ended with 0 but the board is not what a clean run leaves");
    // A refused write of an import is a processing problem, whichever file it was meant for.
    bool write = std::string(pt.call) == "pwrite64" || std::string(pt.call) == "mmap";
    if (!kill && is_whole_import(op) && write && r.status != 5)
        problems.push_back("a refused write ended the import with " + std::to_string(r.status));
    if (!kill) { // the run saw the refusal itself: its board holds already
        for (const std::string &s : board_problems(b.dir))
            if (s.find(" is left") == std::string::npos) problems.push_back("after the run: " + s);
        check_texts(b.dir, p, r.status, false, "after the run: ", &problems);
    }

    RunResult again = pack_after ? run_program(quorbin_bin(), {"-U" + b.dir}, b.dir)
                                 : run_program(veldra_bin(),
                                               {"-U" + b.dir, "-R" + std::to_string(p.spare), "-N1",
                                                "-F" + b.input("spare.txt")},
                                               b.dir);
    if (again.status != 0)
        problems.push_back("the recovering run ended with " + std::to_string(again.status));
    for (const std::string &s : board_problems(b.dir))
        problems.push_back(s);
    check_texts(b.dir, p, r.status, !pack_after, "", &problems);
    return problems;
}

std::string joined(const std::vector<std::string> &lines, size_t most) {
    std::string out;
    for (size_t i = 0; i < lines.size() && i < most; ++i)
        out += "  " + lines[i] + "\n";
    if (lines.size() > most) out += "  ...\n";
    return out;
}

class FaultSweep : public testing::TestWithParam<std::tuple<Op, Fault>> {};

// No fault loses a description: every call on the board's files refused or killed in turn.
TEST_P(FaultSweep, EveryPoint) {
    SKIP_WITHOUT_TOOL("strace");
    const Op op = std::get<0>(GetParam());
    const Fault fault = std::get<1>(GetParam());
    SweepBoard b(recipe_for(op));
    Plan p = plan_for(op, b);
    // VELDRA attaches to the user online on its task: the operation's on task 0, the spare one's
    // on task 1.
    put_online(b.dir, "LASTUSER.BBS", recipe_for(op).record_size, p.user);
    put_online(b.dir, "LASTUS01.BBS", recipe_for(op).record_size, p.spare);
    b.save();
    if (is_whole_import(op)) {
        ASSERT_GT(b.saved.at("USER.EXT").size(), 2 * MT_EXT_BUFFER)
            << "USER.EXT must not fit two of Quorbin's windows";
    }

    std::string log = b.input("clean.log");
    RunResult clean =
        run_op(b, op,
               {"-e", "trace=openat,pwrite64,mmap,fsync,rename,unlink,ftruncate,flock,fchown,"
                      "fchmod,newfstatat,getdents64"},
               p.command, log);
    ASSERT_EQ(clean.status, op == IMPORT_STUCK ? 5 : 0) << clean.out << clean.err;
    ASSERT_EQ(mismatches(descriptions_in(b.dir), p.after), "");
    ASSERT_EQ(joined(board_problems(b.dir), 10), "");
    expect_shape(op, p, b);
    const std::map<std::string, Bytes> done = b.files();
    std::map<std::string, int> counts = count_calls(log);

    int reported = 0;
    for (const char *call : CALLS) {
        if (fault == ENOSPC_FAULT && std::string(call) != "pwrite64") continue;
        std::vector<int> points = sample_points(counts[call], p.limit);
        int passed = 0;
        for (int k : points) {
            // Each point is recovered by a pack after one kind of fault, by VELDRA after the other.
            bool pack_after = (k + int(fault == KILL)) % 2 == 0;
            std::vector<std::string> problems =
                try_point(b, p, op, done, {call, k, fault}, pack_after);
            if (problems.empty()) {
                ++passed;
                continue;
            }
            if (reported++ < 8)
                ADD_FAILURE() << OP_NAMES[op] << ", " << FAULT_NAMES[fault] << " at " << call << " "
                              << k << " of " << counts[call] << ", then "
                              << (pack_after ? "a pack" : "VELDRA") << ":\n"
                              << joined(problems, 12);
        }
        std::printf("[ sweep ] %s, %s at %s: %zu of %d points, %d passed\n", OP_NAMES[op],
                    FAULT_NAMES[fault], call, points.size(), counts[call], passed);
        EXPECT_EQ(passed, int(points.size())) << call;
    }
    std::fflush(stdout);
}

std::string point_name(const testing::TestParamInfo<std::tuple<Op, Fault>> &info) {
    return std::string(OP_TAGS[std::get<0>(info.param)]) + "_" +
           FAULT_TAGS[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Sweep, FaultSweep,
                         testing::Combine(testing::Values(ATTACH_APPEND, ATTACH_REWRITE,
                                                          ATTACH_MOVE, PACK, IMPORT, IMPORT_240,
                                                          IMPORT_460, IMPORT_STUCK),
                                          testing::Values(EIO_FAULT, ENOSPC_FAULT, KILL)),
                         point_name);

} // namespace
