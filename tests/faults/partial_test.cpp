// partial_test.cpp - a full disk as a real one behaves: one write of an operation puts only its
// first k bytes in the file (k = 0, 1, 3, 4, 5 or half) and every later write fails with ENOSPC.
// Invariants checked: after the failed run USER.EXT's chain from offset 2 covers the file exactly
// and every user has the text from before or the one meant; once space is free, the runs a sysop
// makes (VELDRA appending for one user and moving another's text, a pack, an export) all end 0
// and leave the same, with the two new texts; and they do so too after a run whose cut-back of
// the full disk's bytes was refused as well (Store invariant 9). The fault seam's cut runs inside
// the programs (faulted_veldra, faulted_quorbin), so the sweep runs alike on every system; where
// the test runs as root it meets a real full tmpfs as well.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "tests/faults/board_check.h"
#include "tests/faults/sweep.h"

namespace {

namespace fs = std::filesystem;

enum Op { APPEND, REWRITE, MOVE, PACK, IMPORT, IMPORT_460, IMPORT_NO_PACK };
const char *const OP_NAMES[] = {"attach append", "attach rewrite", "attach move",    "pack",
                                "import",        "import 460",     "import, no pack"};
const char *const OP_TAGS[] = {"append", "rewrite",   "move",        "pack",
                               "import", "import460", "importnopack"};
const char *const KEEPS[] = {"0", "1", "3", "4", "5", "half"};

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
    for (size_t i = 0; i < 35 && users[n * record_size_of_file(users) + i]; ++i)
        name += char(users[n * record_size_of_file(users) + i]);
    return name;
}

struct Plan {
    std::vector<std::string> args; // the faulted program's arguments after its options
    bool veldra = false;
    std::vector<Desc> before, after;
    int user = -1;                 // VELDRA's user, for a VELDRA operation
    int appended = -1, moved = -1; // the users of the follow-up runs
};

BoardRecipe recipe_for(Op op) {
    BoardRecipe r;
    r.users = full_sweep() ? 300 : 40;
    r.record_size = op == IMPORT_460 ? 460 : 240;
    r.seed = 70 + uint32_t(op);
    r.tasks = 2;
    r.desc_percent = 70;
    r.released_percent = op == APPEND ? 0 : 25;
    r.min_text = 20;
    return r;
}

template <typename Fits> int pick(const Plan &p, int not_this, Fits fits) {
    for (int n = 0; n < int(p.before.size()); ++n)
        if (n != not_this && p.before[size_t(n)] == p.after[size_t(n)] && fits(p.before[size_t(n)]))
            return n;
    return -1;
}

Plan plan_for(Op op, SweepBoard &b) {
    Plan p;
    Bytes users = read_bytes(b.file("USER.BBS"));
    p.before = p.after = descriptions_in(b.dir);
    std::string dir = "-U" + native_path(b.dir);
    if (op <= MOVE) {
        p.veldra = true;
        auto none = [](const Desc &d) { return !d; };
        auto longer = [](const Desc &d) { return d && d->size() >= 60; };
        auto shorter = [](const Desc &d) { return d && d->size() < 60; };
        int user = op == APPEND    ? pick(p, -1, none)
                   : op == REWRITE ? pick(p, -1, longer)
                                   : pick(p, -1, shorter);
        if (user < 0) throw std::runtime_error("no user fits the operation");
        std::string text = text_of(op == MOVE ? "Moved " : "Stored ", op == REWRITE ? 30 : 150);
        p.after[size_t(user)] = text;
        write_text(b.input("desc.txt"), text);
        p.args = {dir, "-R" + std::to_string(user), "-F" + native_path(b.input("desc.txt"))};
        p.user = user;
    } else if (op == PACK) {
        p.args = {dir};
    } else {
        std::string report;
        for (size_t n = 0; n + 4 < p.before.size(); n += 2) {
            Desc next =
                n % 6 == 0 ? Desc() : Desc(text_of("Imported " + std::to_string(n), 40 + n % 100));
            p.after[n] = next;
            char line[256];
            std::snprintf(line, sizeof line, "%05zu %-35s %s\r\n", n + 1, name_in(users, n).c_str(),
                          next ? next->c_str() : "");
            report += line;
        }
        write_text(b.input("report.txt"), report);
        p.args = {dir, "-I", "-F" + native_path(b.input("report.txt"))};
    }
    p.appended = pick(p, -1, [](const Desc &d) { return !d; });
    p.moved = pick(p, p.appended, [](const Desc &d) { return d && d->size() < 60; });
    return p;
}

// The fault seam's own word on a full disk's cut-back: a run whose cut-back is refused as well.
const std::string REFUSE_CUT_BACK = "--fail=" + std::to_string(int(HOST_OP_TRUNCATE)) + ",1";

RunResult run_faulted(SweepBoard &b, Op op, const Plan &p, const std::string &cut,
                      bool refuse_cut_back = false) {
    b.restore();
    if (p.veldra) put_online(b.dir, "LASTUSER.BBS", 0, p.user); // VELDRA's user is online
    if (op == IMPORT_NO_PACK) fs::create_directory(b.file("USER.E$T"));
    std::vector<std::string> args;
    if (!cut.empty()) args.push_back("--cut=" + cut);
    if (refuse_cut_back) args.push_back(REFUSE_CUT_BACK);
    if (!p.veldra) args.insert(args.end(), {"0", "0"});
    args.insert(args.end(), p.args.begin(), p.args.end());
    RunResult r = run_program(p.veldra ? faulted_veldra_bin() : faulted_quorbin_bin(), args, b.dir);
    if (op == IMPORT_NO_PACK) fs::remove(b.file("USER.E$T"));
    return r;
}

int writes_of(const RunResult &r) {
    std::smatch m;
    static const std::regex count("faulted: (\\d+) writes");
    return std::regex_search(r.err, m, count) ? std::stoi(m[1]) : -1;
}

int truncates_of(const RunResult &r) {
    std::smatch m;
    static const std::regex count("faulted: \\d+ writes, (\\d+) truncates");
    return std::regex_search(r.err, m, count) ? std::stoi(m[1]) : -1;
}

const std::string APPENDED = text_of("Appended once space was free ", 120);
const std::string MOVED = text_of("Moved once space was free ", 140);

// What a reader gets from a block rewritten in place by a write cut short: the new text's first
// bytes over the old one's (the stored bytes are the text, its NUL, then zeros).
bool is_mix(const Desc &now, const Desc &before, const Desc &after) {
    if (!now || !before || !after) return false;
    std::string b = *before, a = *after;
    b.resize(166, '\0');
    a.resize(166, '\0');
    for (size_t j = 0; j <= 166; ++j) {
        std::string m = a.substr(0, j) + b.substr(j);
        m.resize(m.find('\0') == std::string::npos ? m.size() : m.find('\0'));
        while (!m.empty() && m.back() == ' ')
            m.pop_back();
        if (m == *now) return true;
    }
    return false;
}

// Each user has the text from before or the one meant (only that one after a run that ended 0),
// or, for a user whose text the run rewrote in place and that ended short, a mix of the two; or
// the follow-ups' own.
void check_texts(const std::string &dir, const Plan &p, int status, bool followed,
                 const std::string &when, std::vector<std::string> *problems) {
    std::vector<Desc> now = descriptions_in(dir);
    if (now.size() != p.before.size()) return problems->push_back(when + "USER.BBS changed length");
    for (size_t n = 0; n < now.size(); ++n) {
        bool ok =
            now[n] == p.after[n] ||
            (status != 0 && (now[n] == p.before[n] || is_mix(now[n], p.before[n], p.after[n])));
        if (followed && int(n) == p.appended) ok = now[n] == Desc(APPENDED);
        if (followed && int(n) == p.moved) ok = now[n] == Desc(MOVED);
        if (!ok)
            problems->push_back(when + "user " + std::to_string(n) + " has " + shown(now[n]) +
                                "; before " + shown(p.before[n]) + ", meant " + shown(p.after[n]));
    }
}

void follow_ups(SweepBoard &b, const Plan &p, std::vector<std::string> *problems) {
    std::string dir = "-U" + native_path(b.dir);
    write_text(b.input("appended.txt"), APPENDED);
    write_text(b.input("moved.txt"), MOVED);
    std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {veldra_bin(),
         {dir, "-R" + std::to_string(p.appended), "-N1",
          "-F" + native_path(b.input("appended.txt"))}},
        {veldra_bin(),
         {dir, "-R" + std::to_string(p.moved), "-F" + native_path(b.input("moved.txt"))}},
        {quorbin_bin(), {dir}},
        {quorbin_bin(), {dir, "-E", "-F" + native_path(b.input("export.txt"))}}};
    put_online(b.dir, "LASTUS01.BBS", 0, p.appended); // each follow-up's user is online
    put_online(b.dir, "LASTUSER.BBS", 0, p.moved);
    for (const auto &[program, args] : runs) {
        RunResult r = run_program(program, args, b.dir);
        if (r.status != 0)
            problems->push_back("a follow-up run ended with " + std::to_string(r.status) + ": " +
                                r.err);
    }
    std::string report = as_string(read_bytes(b.input("export.txt")));
    for (const Desc &d : descriptions_in(b.dir))
        if (d && report.find(*d) == std::string::npos)
            problems->push_back("the export lacks " + shown(d));
}

// With the cut-back refused as well, the torn tail stays for the next run to settle (Store
// invariant 9): the failed run is judged by what the follow-ups then find. *cut_back
// tells whether the run asked for the cut-back at all.
std::vector<std::string> try_point(SweepBoard &b, Op op, const Plan &p, int nth, const char *keep,
                                   bool refuse_cut_back = false, bool *cut_back = nullptr) {
    std::vector<std::string> problems;
    RunResult r = run_faulted(b, op, p, std::to_string(nth) + "," + keep, refuse_cut_back);
    if (cut_back) *cut_back = truncates_of(r) > 0;
    if (refuse_cut_back && r.status == 0 && truncates_of(r) > 0)
        problems.push_back("a refused cut-back ended the run with 0");
    // A switch the full disk kept from being put back stays for the next run to roll forward:
    // until then only USER.EXT's own shape is judged.
    bool switching = file_exists(b.file("USER.EJ$"));
    for (const std::string &s : board_problems(b.dir))
        if (!refuse_cut_back && s.find(" is left") == std::string::npos &&
            (!switching || s.find("the blocks end") != std::string::npos))
            problems.push_back("after the run: " + s);
    if (!switching && !refuse_cut_back)
        check_texts(b.dir, p, r.status, false, "after the run: ", &problems);
    follow_ups(b, p, &problems);
    for (const std::string &s : board_problems(b.dir))
        problems.push_back(s);
    check_texts(b.dir, p, r.status, true, "", &problems);
    return problems;
}

class PartialWrites : public testing::TestWithParam<Op> {};

// Store invariants 9 and 12: a write cut short is cut back.
TEST_P(PartialWrites, ChainCoversTheFileAndFollowUpsWork) {
    const Op op = GetParam();
    SweepBoard b(recipe_for(op));
    Plan p = plan_for(op, b);
    ASSERT_GE(p.appended, 0);
    ASSERT_GE(p.moved, 0);
    b.save();
    RunResult clean = run_faulted(b, op, p, "");
    ASSERT_EQ(clean.status, op == IMPORT_NO_PACK ? 5 : 0) << clean.out << clean.err;
    int writes = writes_of(clean);
    ASSERT_GT(writes, 0) << clean.err;
    std::vector<int> points = sample_points(writes, full_sweep() ? 0 : 8);
    int reported = 0;
    for (const char *keep : KEEPS) {
        int passed = 0;
        for (int k : points) {
            std::vector<std::string> problems = try_point(b, op, p, k, keep);
            if (problems.empty()) {
                ++passed;
                continue;
            }
            if (reported++ < 6) {
                std::string all;
                for (size_t i = 0; i < problems.size() && i < 8; ++i)
                    all += "  " + problems[i] + "\n";
                ADD_FAILURE() << OP_NAMES[op] << ", write " << k << " of " << writes << " keeps "
                              << keep << ":\n"
                              << all;
            }
        }
        std::printf("[ partial ] %s, write keeping %s: %zu of %d writes, %d passed\n", OP_NAMES[op],
                    keep, points.size(), writes, passed);
    }
    // The cut-back after the full disk refused too (descstore.cpp's write_at, the import's own
    // writes): its failure path runs, and the runs after it still find every text.
    int cut_backs = 0;
    for (const char *keep : {"3", "half"}) {
        for (int k : points) {
            bool cut_back = false;
            std::vector<std::string> problems = try_point(b, op, p, k, keep, true, &cut_back);
            cut_backs += cut_back;
            if (problems.empty() || reported++ >= 6) continue;
            std::string all;
            for (size_t i = 0; i < problems.size() && i < 8; ++i)
                all += "  " + problems[i] + "\n";
            ADD_FAILURE() << OP_NAMES[op] << ", write " << k << " of " << writes << " keeps "
                          << keep << ", its cut-back refused:\n"
                          << all;
        }
    }
    std::printf("[ partial ] %s, cut-back refused: %d runs asked for one\n", OP_NAMES[op],
                cut_backs);
    // An append (there is no released block to take) and the import's own writes always grow
    // the file; a move may find a released block big enough on a larger board.
    if (op == APPEND || op == IMPORT_NO_PACK) {
        EXPECT_GT(cut_backs, 0) << "no run met the refused cut-back";
    }
    std::fflush(stdout);
}

std::string op_name(const testing::TestParamInfo<Op> &info) {
    return OP_TAGS[info.param];
}

INSTANTIATE_TEST_SUITE_P(Sweep, PartialWrites,
                         testing::Values(APPEND, REWRITE, MOVE, PACK, IMPORT, IMPORT_460,
                                         IMPORT_NO_PACK),
                         op_name);

} // namespace
