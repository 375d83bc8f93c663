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
    explicit Board(int users = 30) {
        BoardRecipe r;
        r.users = users;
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
    // VELDRA's run, or with a fault option first (faulted_veldra).
    RunResult veldra(int user, const std::string &text, const std::string &fault = "") {
        write_text(tmp.file("desc.txt"), text);
        put_online(tmp.path, "LASTUSER.BBS", 0, user); // VELDRA's user is the one online
        std::vector<std::string> args = {"-U" + native_path(tmp.path), "-R" + std::to_string(user),
                                         "-F" + native_path(tmp.file("desc.txt"))};
        if (fault.empty()) return run_program(veldra_bin(), args, tmp.path);
        args.insert(args.begin(), fault);
        return run_program(faulted_veldra_bin(), args, tmp.path);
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

// Store invariant 9.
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

// Store invariant 9, its failure: VELDRA's reason line names the step of the tail check that
// failed: the cut when the cut is refused, the record when a record that might name the tail cannot
// be read (once told as a cut refused too); the run ends with the store's code (2) either way and
// USER.EXT keeps every byte.
TEST(TornTail, VeldraNamesTheStepOfTheCheckThatFailed) {
    Board b(1000);
    std::vector<Desc> before = descriptions_in(b.tmp.path);
    int user = b.first_without(before);
    ASSERT_GE(user, 0);
    Bytes users = read_bytes(b.tmp.file("USER.BBS"));
    RunResult cut = b.veldra(user, TEXT, "--fail=" + std::to_string(int(HOST_OP_TRUNCATE)) + ",1");
    EXPECT_EQ(cut.status, 2) << cut.err;
    EXPECT_NE(cut.err.find("cannot cut the torn end off USER.EXT"), std::string::npos) << cut.err;
    EXPECT_EQ(read_bytes(b.tmp.file("USER.EXT")), b.ext);

    int record_reads = 0;
    for (int nth = 1; nth < 400; ++nth) {
        write_bytes(b.tmp.file("USER.BBS"), users);
        write_bytes(b.tmp.file("USER.EXT"), b.ext);
        RunResult r = b.veldra(
            user, TEXT, "--fail=" + std::to_string(int(HOST_OP_READ)) + "," + std::to_string(nth));
        if (r.status == 0) break; // the read came after the check, or never
        EXPECT_EQ(r.err.find("torn end"), std::string::npos) << "read " << nth << ": " << r.err;
        // A record read of the check ends with the store's code; VELDRA's own reads of its
        // user's records end with the record file's (3, 4).
        if (r.status != 2 || r.err.find("cannot read record") == std::string::npos) continue;
        ++record_reads;
        EXPECT_EQ(read_bytes(b.tmp.file("USER.EXT")), b.ext) << "read " << nth;
    }
    EXPECT_GT(record_reads, 0) << "no read of the tail check failed the run";
}

// Store invariant 9, its failure: the tail check is an error path: an import whose check cannot
// read the records that might name the tail carries out none of its lines, writes nothing and ends
// with 5 (a processing problem), where it once went on to end with 0. Each read of the run fails in
// turn until the lines begin; USER.BBS (1,000 users) is read in several windows during the check.
TEST(TornTail, AnImportWhoseCheckCannotReadTheRecordsEndsWith5) {
    // More records than one stream window of USER.BBS holds, so the check reads the file again.
    Board b(5000);
    Bytes users = read_bytes(b.tmp.file("USER.BBS"));
    std::string name;
    for (size_t i = 0; users[i]; ++i)
        name += char(users[i]);
    char line[256];
    std::snprintf(line, sizeof line, "%05d %-35s %s\r\n", 1, name.c_str(), "Imported");
    write_text(b.tmp.file("report.txt"), line);
    int checks_failed = 0;
    for (int nth = 1; nth < 400; ++nth) {
        write_bytes(b.tmp.file("USER.BBS"), users);
        write_bytes(b.tmp.file("USER.EXT"), b.ext);
        RunResult r = run_program(faulted_quorbin_bin(),
                                  {std::to_string(int(HOST_OP_READ)), std::to_string(nth),
                                   "-U" + native_path(b.tmp.path), "-I",
                                   "-F" + native_path(b.tmp.file("report.txt"))},
                                  b.tmp.path);
        ASSERT_GE(r.status, 100) << "the lines never began; read " << nth;
        if (r.out.find("Importing") != std::string::npos) break;             // the check is behind
        if (r.out.find("Reading input file") == std::string::npos) continue; // before it
        if (r.out.find("Writing") != std::string::npos) continue; // the report's own read
        ++checks_failed;
        EXPECT_EQ(r.status % 100, 5) << "read " << nth << "\n" << r.out;
        EXPECT_EQ(read_bytes(b.tmp.file("USER.BBS")), users) << "read " << nth;
        EXPECT_EQ(read_bytes(b.tmp.file("USER.EXT")), b.ext) << "read " << nth;
    }
    EXPECT_GT(checks_failed, 0) << "no read of the tail check failed the run";
}

} // namespace
