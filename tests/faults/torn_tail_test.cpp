// torn_tail_test.cpp - a USER.EXT whose last block was cut short by a run that did not live to cut
// it back (killed, or an older tool on a full disk), met by the next run under the lock. The
// invariant checked: no write of any run lands inside another block. The tail is cut off before
// the first write when no record names an offset at or past its start; otherwise nothing is
// appended or reused past it and the run says why on standard error.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "tests/faults/board_check.h"
#include "tools/boardgen.h"

namespace {

struct Board {
    TempDir tmp;
    Bytes ext;
    uint32_t torn_at = 0; // where the cut-short block begins
    Board() {
        BoardRecipe r;
        r.users = 30;
        r.seed = 11;
        r.tasks = 1;
        r.desc_percent = 50;
        std::string error;
        if (!bg_make_board(tmp.path.c_str(), r, &error)) throw std::runtime_error(error);
        // The torn block: its header says 166 bytes, and 2 of them reached the file.
        ext = read_bytes(tmp.file("USER.EXT"));
        torn_at = uint32_t(ext.size());
        Bytes torn = {0x07, 0x00, 166, 0x00, 'x', 'y'};
        ext.insert(ext.end(), torn.begin(), torn.end());
        write_bytes(tmp.file("USER.EXT"), ext);
    }
    int first_without(const std::vector<Desc> &d, int after = -1) const {
        for (int n = after + 1; n < int(d.size()); ++n)
            if (!d[size_t(n)]) return n;
        return -1;
    }
    RunResult veldra(int user, const std::string &text) {
        write_text(tmp.file("desc.txt"), text);
        put_online(tmp.path, "LASTUSER.BBS", 0, user); // VELDRA's user is the one online
        return run_program(veldra_bin(),
                           {"-U" + native_path(tmp.path), "-R" + std::to_string(user),
                            "-F" + native_path(tmp.file("desc.txt"))},
                           tmp.path);
    }
};

const std::string TEXT(165, 'q');

// Store invariant 9: the tail is cut when no record names it.
TEST(TornTail, NoRecordNamesItSoTheNextRunCutsItOffFirst) {
    Board b;
    std::vector<Desc> before = descriptions_in(b.tmp.path);
    int user = b.first_without(before);
    ASSERT_GE(user, 0);
    RunResult r = b.veldra(user, TEXT);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("cut back"), std::string::npos) << r.err;
    Bytes users = read_bytes(b.tmp.file("USER.BBS"));
    EXPECT_EQ(desc_offset_of(users, size_t(user)), b.torn_at) << "the text takes the torn place";
    EXPECT_EQ(board_problems(b.tmp.path), std::vector<std::string>{});
    before[size_t(user)] = TEXT;
    EXPECT_EQ(descriptions_in(b.tmp.path), before);
}

// Store invariant 9.
TEST(TornTail, ARecordNamingItKeepsItAndNothingIsAppendedPastIt) {
    Board b;
    std::vector<Desc> before = descriptions_in(b.tmp.path);
    int namer = b.first_without(before), user = b.first_without(before, namer);
    ASSERT_GE(user, 0);
    Bytes users = read_bytes(b.tmp.file("USER.BBS"));
    put32(users, size_t(namer) * 240 + DOS_LAYOUT.desc_at, b.torn_at); // an older tool's record
    write_bytes(b.tmp.file("USER.BBS"), users);
    RunResult r = b.veldra(user, TEXT);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("nothing is added past it"), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(b.tmp.file("USER.EXT")), b.ext) << "no byte of USER.EXT changed";
    // The pack mends it: the torn block is no readable text, and every other one is kept.
    RunResult pack = run_program(quorbin_bin(), {"-U" + native_path(b.tmp.path)}, b.tmp.path);
    EXPECT_EQ(pack.status, 0);
    EXPECT_EQ(board_problems(b.tmp.path), std::vector<std::string>{});
    EXPECT_EQ(descriptions_in(b.tmp.path), before);
}

// The import meets the tail in its copy: cut there, and cut in USER.EXT when the import writes
// its changes itself because the pack cannot run.
TEST(TornTail, AnImportThatCannotPackCutsItToo) {
    Board b;
    std::vector<Desc> before = descriptions_in(b.tmp.path);
    int user = b.first_without(before);
    Bytes users = read_bytes(b.tmp.file("USER.BBS"));
    std::string name;
    for (size_t i = 0; users[size_t(user) * 240 + i]; ++i)
        name += char(users[size_t(user) * 240 + i]);
    char line[256];
    std::snprintf(line, sizeof line, "%05d %-35s %s\r\n", user + 1, name.c_str(), "Imported");
    write_text(b.tmp.file("report.txt"), line);
    std::filesystem::create_directory(b.tmp.file("USER.E$T"));
    RunResult r = run_program(
        quorbin_bin(),
        {"-U" + native_path(b.tmp.path), "-I", "-F" + native_path(b.tmp.file("report.txt"))},
        b.tmp.path);
    std::filesystem::remove(b.tmp.file("USER.E$T"));
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(board_problems(b.tmp.path), std::vector<std::string>{});
    before[size_t(user)] = "Imported";
    EXPECT_EQ(descriptions_in(b.tmp.path), before);
}

} // namespace
