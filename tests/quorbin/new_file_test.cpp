// new_file_test.cpp - what the files a pack makes let others see and reach: USER.E$T is readable
// by the run alone until it has the old file's mode, the new USER.EXT keeps the old one's POSIX
// ACL, a USER.EXT that is a link into another directory is never replaced, and on a board whose
// files are spelled in lower case the files the tools make are too.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "tests/faults/board_check.h"
#include "tests/veldra/veldra_board.h"

namespace {

namespace fs = std::filesystem;

struct Board {
    TempDir tmp;
    TempDir outside;
    std::string dir;
    std::vector<Desc> before;
    Board() {
        BoardRecipe r;
        r.users = 30;
        r.seed = 41;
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
};

std::string shell_out(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    pclose(p);
    return out;
}

// Host rule 7.
// Invariant: no other user can open USER.E$T before it has USER.EXT's mode. The pack is held at
// its first change of the copy's owner; the copy is already there, and its mode then is 0600
// whatever the umask (0666 less the umask gave others read access).
TEST(NewFile, CopyIsTheRunsAloneUntilItHasTheOldMode) {
    SKIP_WITHOUT_TOOL("strace");
    Board b;
    std::string why;
    ASSERT_TRUE(set_mode(b.file("USER.EXT"), 0600, &why)) << why;
    unsigned seen = 0;
    bool found = false;
    std::thread look([&] {
        for (int tries = 0; tries < 400 && !found; ++tries) {
            struct stat st;
            if (stat(b.file("USER.E$T").c_str(), &st) == 0) {
                seen = unsigned(st.st_mode & 07777);
                found = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    RunResult r = b.quorbin({}, under({"strace", "-qq", "-o", "/dev/null", "-P", b.file("USER.E$T"),
                                       "-e", "inject=fchown:delay_enter=1500000:when=1"}));
    look.join();
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(found) << "USER.E$T never seen while the pack was held";
    EXPECT_EQ(seen & 0077, 0u) << std::oct << seen;
    EXPECT_EQ(get_mode(b.file("USER.EXT")), 0600u);
    EXPECT_EQ(descriptions_in(b.dir), b.before);
}

// Host rule 7.
// Invariant: the new USER.EXT gives everyone exactly the access the old one gave. A file with
// mode 600 and read/write for a second account keeps that entry, and the mask stays the mask
// (it does not become the group's bits).
TEST(NewFile, PackKeepsThePosixAcl) {
    SKIP_WITHOUT_TOOL("sh");
    if (shell_out("command -v setfacl >/dev/null && echo yes") != "yes\n")
        GTEST_SKIP() << "setfacl is not installed (Debian package acl)";
    Board b;
    std::string why;
    ASSERT_TRUE(set_mode(b.file("USER.EXT"), 0600, &why)) << why;
    std::string set = "setfacl -m u:4321:rw '" + b.file("USER.EXT") + "' 2>&1";
    std::string refused = shell_out(set);
    if (!refused.empty()) GTEST_SKIP() << "the file system keeps no ACLs here: " << refused;
    std::string get = "getfacl -cp '" + b.file("USER.EXT") + "' 2>/dev/null";
    std::string acl = shell_out(get);
    ASSERT_NE(acl.find("user:4321:rw-"), std::string::npos) << acl;
    unsigned mode = get_mode(b.file("USER.EXT"));
    RunResult r = b.quorbin();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shell_out(get), acl);
    EXPECT_EQ(get_mode(b.file("USER.EXT")), mode);
    EXPECT_EQ(descriptions_in(b.dir), b.before);
}

// Quorbin's pack: a linked USER.EXT is never replaced.
// Invariant: a pack never replaces a link. Two directories (two nodes) share one USER.EXT through
// a symbolic link in one of them: a run there ends with 5, says where to pack, and changes no
// byte of either directory, with or without an export or an import.
TEST(NewFile, LinkedUserExtIsNeverReplaced) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {{"pack", {}}, {"export", {"-E", "-F@report"}}, {"import", {"-I", "-F@report"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        fs::rename(b.file("USER.EXT"), b.outside.file("USER.EXT"));
        std::string why;
        if (!make_symlink(b.outside.file("USER.EXT"), b.file("USER.EXT"), &why))
            GTEST_SKIP() << why;
        write_text(b.outside.file("report"), "00001 " + bg_user_name(41, 0) + " A new text\r\n");
        Bytes report = read_bytes(b.outside.file("report"));
        Bytes users = b.bytes("USER.BBS"), ext = read_bytes(b.outside.file("USER.EXT"));
        std::vector<std::string> args;
        for (std::string a : c.args) {
            if (a.rfind("-F@", 0) == 0) a = "-F" + b.outside.file(a.substr(3));
            args.push_back(a);
        }
        RunResult r = b.quorbin(args);
        EXPECT_EQ(r.status, 5) << r.out << r.err;
        EXPECT_NE(r.err.find("symbolic link; pack in the directory that holds the file itself"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(fs::is_symlink(b.file("USER.EXT")));
        EXPECT_EQ(b.bytes("USER.BBS"), users);
        EXPECT_EQ(read_bytes(b.outside.file("USER.EXT")), ext);
        EXPECT_EQ(read_bytes(b.outside.file("report")), report);
        EXPECT_FALSE(file_exists(b.file("USER.E$T")));
        EXPECT_FALSE(file_exists(b.file("USER.EJ$")));
    }
}

// Host rule 1: files made take the case of USER.BBS.
// Invariant: on a board whose USER.BBS is spelled in lower case, the files the tools make are
// spelled in lower case too (USER.EXT made by VELDRA, USER.E$T and USER.EJ$ by a pack); with
// USER.BBS in upper case they stay upper case. Files that are there are found whatever their case.
TEST(NewFile, FilesMadeTakeTheCaseOfUserBbs) {
    if (SYSTEM_MATCHES_NAMES_IGNORING_CASE) GTEST_SKIP() << "the file system ignores case";
    SKIP_WITHOUT_TOOL("strace");
    struct Name {
        const char *upper, *lower;
    } made[] = {{"USER.EXT", "user.ext"}, {"USER.E$T", "user.e$t"}, {"USER.EJ$", "user.ej$"}};
    for (bool lower : {true, false}) {
        SCOPED_TRACE(lower ? "user.bbs" : "USER.BBS");
        Board b;
        fs::remove(b.file("USER.EXT"));
        put_online(b.dir, "LASTUSER.BBS", 240, 3); // VELDRA's user is the one online
        std::string users = lower ? "user.bbs" : "USER.BBS";
        if (lower) fs::rename(b.file("USER.BBS"), b.file(users));
        write_text(b.outside.file("desc.txt"), "Made on this board");
        RunResult v = run_program(veldra_bin(),
                                  {"-U" + b.dir, "-R3", "-F" + b.outside.file("desc.txt")}, b.dir);
        EXPECT_EQ(v.status, 0) << v.err;
        // The pack's copy and journal, seen by the names the trace shows it open.
        std::string log = b.outside.file("trace");
        RunResult q =
            b.quorbin({}, under({"strace", "-f", "-qq", "-o", log, "-e", "trace=openat"}));
        EXPECT_EQ(q.status, 0) << q.err;
        std::string trace = as_string(read_bytes(log));
        for (const Name &n : made) {
            std::string want = lower ? n.lower : n.upper, other = lower ? n.upper : n.lower;
            EXPECT_NE(trace.find("/" + want + "\""), std::string::npos) << want << trace;
            EXPECT_EQ(trace.find("/" + other + "\""), std::string::npos) << other;
        }
        EXPECT_TRUE(file_exists(b.file(lower ? "user.ext" : "USER.EXT")));
        EXPECT_FALSE(file_exists(b.file(lower ? "USER.EXT" : "user.ext")));
        EXPECT_TRUE(file_exists(b.file(users)));
        Bytes ext = b.bytes(lower ? "user.ext" : "USER.EXT");
        std::vector<Desc> now = descriptions(b.bytes(users), ext);
        EXPECT_EQ(now[3], Desc("Made on this board"));
    }
}

} // namespace
