// hardening_test.cpp - the built programs on boards a sysop's machine can leave behind: a
// leftover USER.E$T that cannot be removed, links named like the files a pack creates, a pack
// run as root or as another user, a journal that cannot be read or whose presence cannot be
// told, and too little memory. No run loses a description, writes through a link or gives a
// file away, and each ends with the code that says what happened.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/faults/board_check.h"
#include "tests/veldra/veldra_board.h"

namespace {

namespace fs = std::filesystem;

// A generated board under its canonical path (what strace's -P compares with).
struct Board {
    TempDir tmp;
    TempDir outside; // where links point: never the board's own
    std::string dir;
    std::vector<Desc> before;
    int record_size;
    explicit Board(int users = 40, int size = 240) : record_size(size) {
        BoardRecipe r;
        r.users = users;
        r.record_size = record_size;
        r.seed = 77;
        r.desc_percent = 80;
        r.released_percent = 20;
        dir = fs::canonical(tmp.path).string();
        std::string error;
        if (!bg_make_board(dir.c_str(), r, &error)) throw std::runtime_error(error);
        before = descriptions_in(dir);
    }
    std::string file(const std::string &name) const { return dir + "/" + name; }
    Bytes bytes(const std::string &name) const { return read_bytes(file(name)); }
    RunResult quorbin(std::vector<std::string> args = {},
                      const std::vector<std::string> &prefix = {}) const {
        args.insert(args.begin(), "-U" + dir);
        return run_program(quorbin_bin(), args, dir, prefix);
    }
    RunResult veldra(int record, const std::string &text,
                     const std::vector<std::string> &prefix = {}) const {
        write_text(outside.file("desc.txt"), text);
        put_online(dir, "LASTUSER.BBS", record_size, record); // VELDRA's user is the online one
        return run_program(
            veldra_bin(),
            {"-U" + dir, "-R" + std::to_string(record), "-F" + outside.file("desc.txt")}, dir,
            prefix);
    }
    // strace with `inject` on the calls naming the board file `name`.
    std::vector<std::string> strace(const std::string &name, const std::string &inject) const {
        return under({"strace", "-qq", "-o", "/dev/null", "-P", file(name), "-e", inject});
    }
};

bool is_link(const std::string &path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

int reason_lines(const RunResult &r) {
    return int(std::count(r.err.begin(), r.err.end(), '\n'));
}

// A pack killed as it renames USER.E$T over USER.EXT: the journal and the complete copy are on
// the disk and every record already names its block in the copy.
void leave_hot_journal(const Board &b) {
    RunResult r = b.quorbin({}, b.strace("USER.E$T", "inject=rename:signal=SIGKILL"));
    ASSERT_EQ(r.signal, KILL_SIGNAL);
    ASSERT_TRUE(file_exists(b.file("USER.EJ$")));
    ASSERT_TRUE(file_exists(b.file("USER.E$T")));
}

// After a run that stopped before any change, a plain pack finishes what was left and every
// user reads the text from before (or `want`).
void expect_recovered(const Board &b, const std::vector<Desc> *want = nullptr) {
    RunResult r = b.quorbin();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(descriptions_in(b.dir), want ? *want : b.before);
    EXPECT_EQ(board_problems(b.dir), std::vector<std::string>());
}

// ---- a leftover USER.E$T that cannot be removed ----------------------------------------------

// Leftover invariant 3.
TEST(Leftovers, CopyThatCannotBeRemovedStopsOnlyThePack) {
    Board b;
    fs::create_directory(b.file("USER.E$T"));
    write_text(b.file("USER.E$T") + "/keep", "x");

    RunResult v = b.veldra(3, "Attached beside a stuck copy");
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(descriptions_in(b.dir)[3], Desc("Attached beside a stuck copy"));
    std::vector<Desc> want = descriptions_in(b.dir);

    Bytes users = b.bytes("USER.BBS"), ext = b.bytes("USER.EXT");
    std::string report = b.outside.file("report.txt");
    RunResult q = b.quorbin({"-E", "-F" + report});
    EXPECT_EQ(q.status, 5);
    EXPECT_NE(q.out.find("Writing  "), std::string::npos) << "the pack is the step that fails";
    EXPECT_EQ(q.err.find("not found"), std::string::npos);
    EXPECT_NE(q.err.find("USER.E$T"), std::string::npos) << q.err;
    EXPECT_EQ(reason_lines(q), 1);
    EXPECT_NE(as_string(read_bytes(report)).find("Attached beside a stuck copy"),
              std::string::npos);
    EXPECT_EQ(b.bytes("USER.BBS"), users);
    EXPECT_EQ(b.bytes("USER.EXT"), ext);

    // The import still runs and changes what its lines say; then the pack fails as before.
    char line[128];
    std::snprintf(line, sizeof line, "00004 %-35s Imported past the stuck copy\r\n",
                  bg_user_name(77, 3).c_str());
    write_text(report, line);
    RunResult i = b.quorbin({"-I", "-F" + report});
    EXPECT_EQ(i.status, 5);
    want[3] = "Imported past the stuck copy";
    EXPECT_EQ(descriptions_in(b.dir), want);
    EXPECT_TRUE(fs::is_directory(b.file("USER.E$T")));
}

// No fault loses a description: a USER.EXT a run created holds "M!" or is gone.
// A run that creates USER.EXT and then cannot go on removes it again: it either holds "M!" or
// is gone.
TEST(Leftovers, CreatedUserExtNeverLeftEmpty) {
    SKIP_WITHOUT_TOOL("strace");
    struct Case {
        const char *what;
        bool journal_dir;  // USER.EJ$ is a directory: a journal that cannot be read
        const char *fault; // injected on USER.EXT
    } cases[] = {{"a journal that cannot be read", true, nullptr},
                 {"the signature cannot be written", false, "inject=pwrite64:error=EIO"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        fs::remove(b.file("USER.EXT"));
        if (c.journal_dir) fs::create_directory(b.file("USER.EJ$"));
        RunResult r = b.veldra(
            2, "Text", c.fault ? b.strace("USER.EXT", c.fault) : std::vector<std::string>{});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(reason_lines(r), 1) << r.err;
        EXPECT_FALSE(file_exists(b.file("USER.EXT"))) << "an empty USER.EXT is left";
    }
}

// Leftover invariant 2.
// A journal that cannot be rolled forward stops the run before any change: VELDRA with 2,
// Quorbin with 5, neither saying "not found" of a file that is there.
TEST(Leftovers, JournalThatCannotBeRolledForwardStopsTheRun) {
    SKIP_WITHOUT_TOOL("strace");
    Board b;
    leave_hot_journal(b);
    std::map<std::string, Bytes> left;
    for (const char *name : {"USER.BBS", "USER.EXT", "USER.E$T", "USER.EJ$"})
        left[name] = b.bytes(name);
    std::vector<std::string> refused = b.strace("USER.E$T", "inject=rename:error=EIO");

    RunResult v = b.veldra(1, "Never stored", refused);
    EXPECT_EQ(v.status, 2);
    RunResult q = b.quorbin({}, refused);
    EXPECT_EQ(q.status, 5);
    for (const RunResult *r : {&v, &q}) {
        EXPECT_EQ(reason_lines(*r), 1) << r->err;
        EXPECT_NE(r->err.find("interrupted pack"), std::string::npos) << r->err;
        EXPECT_EQ(r->err.find("not found"), std::string::npos) << r->err;
        EXPECT_EQ(r->out.find("not found"), std::string::npos) << r->out;
    }
    for (const auto &[name, bytes] : left)
        EXPECT_EQ(b.bytes(name), bytes) << name;
    expect_recovered(b);
}

// ---- links in the board directory --------------------------------------------------------------

// A link named like USER.E$T found at the start is removed itself; its target is never made or
// written, and USER.EXT stays a file of its own.
// Leftover invariant 1.
TEST(Links, LeftoverLinkIsRemovedNotFollowed) {
    for (bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "dangling" : "to a file");
        Board b;
        std::string target = b.outside.file("target");
        if (!dangling) write_text(target, "not the board's");
        std::string why;
        if (!make_symlink(target, b.file("USER.E$T"), &why)) GTEST_SKIP() << why;
        RunResult r = b.quorbin();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(file_exists(target), !dangling);
        if (!dangling) {
            EXPECT_EQ(as_string(read_bytes(target)), "not the board's");
        }
        EXPECT_FALSE(is_link(b.file("USER.EXT")));
        EXPECT_FALSE(is_link(b.file("USER.E$T")) || file_exists(b.file("USER.E$T")));
        EXPECT_EQ(descriptions_in(b.dir), b.before);
    }
}

// A link that appears while the pack runs, just before it creates USER.E$T or the journal, is
// not written through: the create fails, the pack ends with 5 and changes nothing.
// Leftover invariant 1.
TEST(Links, LinkPlantedDuringThePackIsNotWrittenThrough) {
    SKIP_WITHOUT_TOOL("strace");
    for (const char *name : {"USER.E$T", "USER.EJ$"}) {
        SCOPED_TRACE(name);
        Board b;
        Bytes users = b.bytes("USER.BBS"), ext = b.bytes("USER.EXT");
        std::string target = b.outside.file("target");
        std::string link = b.file(name);
        std::thread plant([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            std::string why;
            EXPECT_TRUE(make_symlink(target, link, &why)) << why;
        });
        // The pack's open of the name waits two seconds; the link is there when it goes on.
        RunResult r = b.quorbin({}, b.strace(name, "inject=openat:delay_enter=2000000:when=1"));
        plant.join();
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_FALSE(file_exists(target)) << "written through the link";
        EXPECT_FALSE(is_link(b.file("USER.EXT")));
        EXPECT_EQ(b.bytes("USER.BBS"), users);
        EXPECT_EQ(b.bytes("USER.EXT"), ext);
        fs::remove(link);
        expect_recovered(b);
    }
}

// The board's files and links: record files and the report may be links.
// The board's own record files and the report belong to the sysop and may be links.
TEST(Links, BoardFilesAndReportMayBeLinks) {
    Board b;
    fs::rename(b.file("USER.BBS"), b.outside.file("USER.BBS"));
    std::string why;
    if (!make_symlink(b.outside.file("USER.BBS"), b.file("USER.BBS"), &why)) GTEST_SKIP() << why;
    std::string report = b.outside.file("real-report.txt");
    write_text(report, "");
    ASSERT_TRUE(make_symlink(report, b.outside.file("report.txt"), &why)) << why;
    RunResult r = b.quorbin({"-E", "-F" + b.outside.file("report.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_link(b.file("USER.BBS")));
    EXPECT_NE(as_string(read_bytes(report)).find(bg_user_name(77, 0)), std::string::npos);
    EXPECT_EQ(descriptions_in(b.dir), b.before);
}

// ---- ownership of the new USER.EXT
// ---------------------------------------------------------------

// Host rule 7.
TEST(Ownership, RootPackKeepsOwnerGroupAndMode) {
    std::string why;
    if (!may_give_files_away(&why)) GTEST_SKIP() << why;
    Board b;
    ASSERT_TRUE(give_file_to(b.file("USER.EXT"), 4321, 8765, &why)) << why;
    ASSERT_TRUE(set_mode(b.file("USER.EXT"), 0660, &why)) << why;
    RunResult r = b.quorbin();
    EXPECT_EQ(r.status, 0) << r.err;
    unsigned uid = 0, gid = 0;
    ASSERT_TRUE(owner_of(b.file("USER.EXT"), &uid, &gid));
    EXPECT_EQ(uid, 4321u);
    EXPECT_EQ(gid, 8765u);
    EXPECT_EQ(get_mode(b.file("USER.EXT")), 0660u);
    EXPECT_EQ(descriptions_in(b.dir), b.before);
}

// Host rule 7.
// A run that may not give the file away still keeps its mode, and the pack goes on.
TEST(Ownership, PackByAnotherUserKeepsTheMode) {
    std::string why;
    if (!may_give_files_away(&why)) GTEST_SKIP() << why << " (needed to run as another user)";
    SKIP_WITHOUT_TOOL("setpriv");
    Board b;
    const unsigned nobody = 65534;
    ASSERT_TRUE(set_mode(b.dir, 0777, &why)) << why;
    ASSERT_TRUE(set_mode(b.tmp.path, 0777, &why)) << why;
    ASSERT_TRUE(give_file_to(b.file("USER.BBS"), nobody, nobody, &why)) << why;
    ASSERT_TRUE(give_file_to(b.file("USER.EXT"), 0, 0, &why)) << why;
    ASSERT_TRUE(set_mode(b.file("USER.EXT"), 0606, &why)) << why;
    RunResult r =
        run_program(quorbin_bin(), {"-U" + b.dir}, b.dir,
                    under({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    unsigned uid = 0, gid = 0;
    ASSERT_TRUE(owner_of(b.file("USER.EXT"), &uid, &gid));
    EXPECT_EQ(uid, nobody) << "the owner could not be kept";
    EXPECT_EQ(get_mode(b.file("USER.EXT")), 0606u);
    EXPECT_EQ(descriptions_in(b.dir), b.before);
}

// Host rule 7.
// A sysop in the board's group packs files the board owns (mode 0660): the owner cannot be kept,
// the group can and is, so the board can still open the new USER.EXT.
TEST(Ownership, PackByAMemberOfTheBoardsGroupKeepsTheGroup) {
    std::string why;
    if (!may_give_files_away(&why)) GTEST_SKIP() << why << " (needed to run as another user)";
    SKIP_WITHOUT_TOOL("setpriv");
    Board b;
    const unsigned board = 4321, sysop = 4322, group = 8765;
    ASSERT_TRUE(give_file_to(b.dir, board, group, &why)) << why;
    ASSERT_TRUE(set_mode(b.dir, 0770, &why)) << why;
    for (const char *name : {"USER.BBS", "USER.EXT"}) {
        ASSERT_TRUE(give_file_to(b.file(name), board, group, &why)) << why;
        ASSERT_TRUE(set_mode(b.file(name), 0660, &why)) << why;
    }
    RunResult r = run_program(quorbin_bin(), {"-U" + b.dir}, b.dir,
                              under({"setpriv", "--reuid=4322", "--regid=4322", "--groups=8765"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    unsigned uid = 0, gid = 0;
    ASSERT_TRUE(owner_of(b.file("USER.EXT"), &uid, &gid));
    EXPECT_EQ(uid, sysop) << "the owner could not be kept";
    EXPECT_EQ(gid, group);
    EXPECT_EQ(get_mode(b.file("USER.EXT")), 0660u);
    EXPECT_EQ(descriptions_in(b.dir), b.before);
}

// ---- a journal that cannot be read, a file whose presence cannot be told -----------------------

// A hot journal whose open is refused is not taken for a torn one: the run stops before any
// change, and the next run rolls the switch forward.
// Leftover invariant 2.
TEST(Journal, UnreadableHotJournalIsKept) {
    SKIP_WITHOUT_TOOL("strace");
    for (bool veldra : {true, false}) {
        SCOPED_TRACE(veldra ? "VELDRA" : "Quorbin");
        Board b;
        leave_hot_journal(b);
        std::map<std::string, Bytes> left;
        for (const char *name : {"USER.BBS", "USER.EXT", "USER.E$T", "USER.EJ$"})
            left[name] = b.bytes(name);
        std::vector<std::string> refused = b.strace("USER.EJ$", "inject=openat:error=EIO:when=1");
        RunResult r = veldra ? b.veldra(5, "Must wait", refused) : b.quorbin({}, refused);
        EXPECT_EQ(r.status, veldra ? 2 : 5);
        EXPECT_NE(r.err.find("cannot read USER.EJ$"), std::string::npos) << r.err;
        EXPECT_EQ(reason_lines(r), 1);
        for (const auto &[name, bytes] : left)
            EXPECT_EQ(b.bytes(name), bytes) << name;
        expect_recovered(b);
    }
}

// Host rule 2; Leftover invariant 2.
// A FIFO named like a board file has no one at its other end: its open is refused at once, not
// waited on forever, and the run stops before any change (a journal that cannot be read, a
// USER.BBS that cannot be opened).
TEST(Journal, FifoNamedLikeABoardFileStopsTheRunAtOnce) {
    SKIP_WITHOUT_TOOL("timeout");
    struct Case {
        const char *name;
        int veldra_status, quorbin_status;
    } cases[] = {{"USER.EJ$", 2, 5}, {"USER.BBS", 3, 3}};
    for (const Case &c : cases) {
        for (bool veldra : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (veldra ? " VELDRA" : " Quorbin"));
            Board b;
            Bytes users = b.bytes("USER.BBS"), ext = b.bytes("USER.EXT");
            std::string aside = b.outside.file(c.name), why;
            if (file_exists(b.file(c.name))) fs::rename(b.file(c.name), aside);
            if (!make_fifo(b.file(c.name), &why)) GTEST_SKIP() << why;
            const std::vector<std::string> bounded = {"timeout", "20"}; // a hang ends as 124
            RunResult r = veldra ? b.veldra(5, "Never stored", bounded) : b.quorbin({}, bounded);
            EXPECT_EQ(r.status, veldra ? c.veldra_status : c.quorbin_status) << r.err;
            EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
            EXPECT_EQ(reason_lines(r), 1) << r.err;
            fs::remove(b.file(c.name));
            if (file_exists(aside)) fs::rename(aside, b.file(c.name));
            EXPECT_EQ(b.bytes("USER.BBS"), users);
            EXPECT_EQ(b.bytes("USER.EXT"), ext);
            expect_recovered(b);
        }
    }
}

// Leftover invariant 2.
TEST(Journal, PresenceThatCannotBeToldStopsTheRun) {
    SKIP_WITHOUT_TOOL("strace");
    struct Case {
        const char *name;
        bool hot; // a journal is there (so USER.E$T's presence decides the roll forward)
    } cases[] = {{"USER.EJ$", false}, {"USER.EJ$", true}, {"USER.E$T", true}};
    for (const Case &c : cases) {
        for (bool veldra : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (c.hot ? " hot" : "") +
                         (veldra ? " VELDRA" : " Quorbin"));
            Board b;
            if (c.hot) leave_hot_journal(b);
            Bytes users = b.bytes("USER.BBS"), ext = b.bytes("USER.EXT");
            std::vector<std::string> refused =
                b.strace(c.name, "inject=newfstatat,statx,lstat,stat:error=EIO");
            RunResult r = veldra ? b.veldra(5, "Must wait", refused) : b.quorbin({}, refused);
            EXPECT_EQ(r.status, veldra ? 2 : 5);
            EXPECT_NE(r.err.find(std::string("cannot tell whether there is ") + c.name),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(b.bytes("USER.BBS"), users);
            EXPECT_EQ(b.bytes("USER.EXT"), ext);
            EXPECT_EQ(file_exists(b.file("USER.EJ$")), c.hot);
            expect_recovered(b);
        }
    }
}

// ---- too little memory
// ----------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

RunResult limited(const Board &b, long kb, const std::vector<std::string> &command) {
    std::string line = "ulimit -v " + std::to_string(kb) + "; exec";
    for (const std::string &a : command)
        line += " '" + a + "'";
    return run_program("sh", {"-c", line}, b.dir);
}

// Every limit from the smallest under which the tool reports to the first under which it
// completes: each run ends with the out-of-memory code and its status line, or completes; no
// USER.E$T is left unless its journal is beside it, and a run without the limit then leaves
// every description as it was.
void sweep_memory(Board &b, const std::vector<std::string> &command, int oom_code, bool hot,
                  const std::vector<Desc> &done) {
    std::map<std::string, Bytes> saved;
    for (const auto &e : fs::directory_iterator(b.dir))
        saved[e.path().filename().string()] = read_bytes(e.path().string());
    auto restore = [&] {
        for (const auto &e : fs::directory_iterator(b.dir))
            if (!saved.count(e.path().filename().string())) fs::remove_all(e.path());
        for (const auto &[name, bytes] : saved)
            write_bytes(b.file(name), bytes);
    };
    int failed = 0, completed = 0;
    bool reporting = false;
    for (long kb = 4000; kb < 64000 && completed < 2; kb += 100) {
        restore();
        RunResult r = limited(b, kb, command);
        // Below some limit the loader cannot map the program, or the C++ runtime cannot set up
        // even the room to throw; from the first limit under which the tool reports, it must.
        reporting = reporting || r.out.find("Done! (") != std::string::npos;
        if (!reporting) continue;
        SCOPED_TRACE("ulimit -v " + std::to_string(kb));
        ASSERT_TRUE(r.status == 0 || r.status == oom_code) << r.status << "\n" << r.out << r.err;
        std::string status =
            r.status == 0 ? "Done! (0 - Normal Exit)\n"
                          : "Done! (" + std::to_string(oom_code) + " - Error; Out of memory)\n";
        ASSERT_GT(r.out.size(), status.size());
        EXPECT_EQ(r.out.substr(r.out.size() - status.size()), status);
        // Wherever the allocation failed, a record counter was ended before the status line.
        EXPECT_EQ(r.out[r.out.size() - status.size() - 1], '\n') << r.out;
        EXPECT_EQ(reason_lines(r), r.status == 0 ? 0 : 1) << r.err;
        if (r.status != 0) {
            EXPECT_NE(r.err.find(": cannot allocate memory "), std::string::npos) << r.err;
        }
        if (file_exists(b.file("USER.E$T"))) {
            EXPECT_TRUE(file_exists(b.file("USER.EJ$"))) << "a stray USER.E$T";
        }
        if (hot && r.status != 0) {
            EXPECT_TRUE(file_exists(b.file("USER.EJ$"))) << "the hot journal was discarded";
        }
        expect_recovered(b, r.status == 0 ? &done : nullptr);
        (r.status == 0 ? completed : failed) += 1;
    }
    EXPECT_GT(failed, 0) << "no limit made the run fail";
    EXPECT_GT(completed, 0) << "no limit let the run complete";
}

// The exit codes: no memory is Quorbin's 4.
TEST(Memory, QuorbinOnAFullBoardEndsWith4) {
#ifdef UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer reserves more address space than ulimit -v leaves";
#endif
    SKIP_WITHOUT_TOOL("sh");
    Board b(32767);
    sweep_memory(b, {quorbin_bin(), "-U" + b.dir}, 4, false, b.before);
}

// The exit codes: no memory beside a hot journal is VELDRA's 5.
TEST(Memory, VeldraBesideAHotJournalEndsWith5) {
#ifdef UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer reserves more address space than ulimit -v leaves";
#endif
    SKIP_WITHOUT_TOOL("sh");
    SKIP_WITHOUT_TOOL("strace");
    Board b(32767);
    leave_hot_journal(b);
    write_text(b.outside.file("desc.txt"), "Stored once memory allows");
    std::vector<Desc> done = b.before;
    done[7] = "Stored once memory allows";
    put_online(b.dir, "LASTUSER.BBS", b.record_size, 7);
    sweep_memory(b, {veldra_bin(), "-U" + b.dir, "-R7", "-F" + b.outside.file("desc.txt")}, 5, true,
                 done);
}

} // namespace
