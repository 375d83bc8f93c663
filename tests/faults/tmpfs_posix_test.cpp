// tmpfs_posix_test.cpp - a real full disk: a board on a tmpfs of a few pages, filled until a
// VELDRA append ends with "No space left on device", which writes part of its block. Invariant:
// USER.EXT's chain covers the file after the failure, and once space is free the runs a sysop
// makes (appends by other users, a pack, an export) end 0 and every text is kept. Root only: the
// test mounts the file system itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "tests/faults/board_check.h"
#include "tools/boardgen.h"

namespace {

namespace fs = std::filesystem;

struct Mounted {
    TempDir tmp;
    std::string dir = tmp.file("fs");
    bool ok = false;
    Mounted() {
        fs::create_directory(dir);
        ok = run_program("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", dir}).status == 0;
    }
    ~Mounted() {
        if (ok) run_program("umount", {dir});
    }
};

// Fills the file system to its last byte; the filler's path.
std::string fill(const std::string &dir) {
    std::string path = dir + "/filler";
    std::ofstream out(path, std::ios::binary);
    std::string page(4096, 'f');
    while (out.write(page.data(), std::streamsize(page.size())) && out.flush()) {
    }
    out.clear();
    while (out.put('f') && out.flush()) {
    }
    return path;
}

// Store invariant 9: an append cut short by a full disk is cut back.
TEST(FullTmpfs, AppendCutShortLeavesAChainThatCoversTheFile) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    Mounted m;
    if (!m.ok) GTEST_SKIP() << "mount -t tmpfs was refused here";
    BoardRecipe r;
    r.users = 60;
    r.seed = 3;
    r.desc_percent = 20;
    std::string error;
    ASSERT_TRUE(bg_make_board(m.dir.c_str(), r, &error)) << error;
    std::vector<Desc> want = descriptions_in(m.dir);
    std::string filler = fill(m.dir);
    std::string text(165, 'w');
    write_text(m.tmp.file("desc.txt"), text);
    int failed_for = -1;
    for (int n = 0; n < int(want.size()) && failed_for < 0; ++n) {
        if (want[size_t(n)]) continue;
        put_online(m.dir, "LASTUSER.BBS", 0, n); // VELDRA's user is the one online
        RunResult run = run_program(
            veldra_bin(), {"-U" + m.dir, "-R" + std::to_string(n), "-F" + m.tmp.file("desc.txt")});
        if (run.status == 0)
            want[size_t(n)] = text;
        else
            failed_for = n;
    }
    ASSERT_GE(failed_for, 0) << "the file system never filled";
    EXPECT_EQ(board_problems(m.dir), std::vector<std::string>{}) << "after the failed append";
    EXPECT_EQ(descriptions_in(m.dir), want);

    fs::remove(filler);
    for (int n = failed_for; n < int(want.size()); ++n) {
        if (want[size_t(n)]) continue;
        put_online(m.dir, "LASTUSER.BBS", 0, n); // VELDRA's user is the one online
        RunResult run = run_program(
            veldra_bin(), {"-U" + m.dir, "-R" + std::to_string(n), "-F" + m.tmp.file("desc.txt")});
        EXPECT_EQ(run.status, 0) << run.err;
        want[size_t(n)] = text;
        if (n > failed_for + 2) break;
    }
    EXPECT_EQ(run_program(quorbin_bin(), {"-U" + m.dir}).status, 0);
    EXPECT_EQ(run_program(quorbin_bin(), {"-U" + m.dir, "-E", "-F" + m.tmp.file("r.txt")}).status,
              0);
    EXPECT_EQ(board_problems(m.dir), std::vector<std::string>{});
    EXPECT_EQ(descriptions_in(m.dir), want);
}

} // namespace
