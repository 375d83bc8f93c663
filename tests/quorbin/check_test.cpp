// check_test.cpp - -C end to end: the report of a clean board and of one with every kind of
// finding, byte for byte, its exit code, and that it writes nothing: no byte of any file, no
// leftover of a pack finished or removed, -E and -I given with it not looked at, no write call.

#include <gtest/gtest.h>

#include "host/host.h"
#include "tools/boardgen.h"
#include "tests/quorbin/qsupport.h"

namespace {

const std::string HEAD = "Checking User.Bbs and User.Ext\n\n";

std::string found(unsigned stale, unsigned inside, unsigned past_end, unsigned shared,
                  unsigned rekeyed, unsigned unnamed, unsigned overrun, unsigned chain,
                  unsigned leftover) {
    unsigned total =
        stale + inside + past_end + shared + rekeyed + unnamed + overrun + chain + leftover;
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "\nFound: %u (stale %u, inside %u, past end %u, shared %u, re-keyed %u, "
                  "unnamed %u, overrun %u, chain %u, leftover %u)\n",
                  total, stale, inside, past_end, shared, rekeyed, unnamed, overrun, chain,
                  leftover);
    return buf;
}

struct Files {
    Bytes users, ext;
};

Files files_of(const TempDir &dir) {
    return {read_bytes(dir.file("USER.BBS")), read_bytes(dir.file("USER.EXT"))};
}

// Quorbin's check: a clean board ends with 0.
TEST(QuorbinCheck, CleanBoardEndsWithZero) {
    TempDir dir;
    std::vector<Bytes> blocks = {block(1, 0, 9, "Ann text"), block(2, 8, 10, "gone"),
                                 block(3, 0, 8, "Cy text")};
    auto at = block_offsets(blocks);
    write_bytes(dir.file("USER.BBS"),
                users_file({{"Ann", 1, at[0]}, {"Bob", 2, 0}, {"Cy", 3, at[2]}}));
    write_bytes(dir.file("USER.EXT"), ext_file(blocks));
    Files before = files_of(dir);
    RunResult r = quorbin(dir, {"-C"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner() + HEAD + "Layout: DOS records of 240 bytes, 3 records\n" +
                         "Chain: covers USER.EXT, 41 bytes in 3 blocks (1 released)\n" +
                         found(0, 0, 0, 0, 0, 0, 0, 0, 0) + done(0));
    EXPECT_EQ(r.err, "");
    Files after = files_of(dir);
    EXPECT_EQ(after.users, before.users);
    EXPECT_EQ(after.ext, before.ext);
}

// Quorbin's check: every finding told, nothing written.
// A board with one of each finding: every line, the count, 5; both files and both leftovers as
// they were (a run that writes would have finished or removed them).
TEST(QuorbinCheck, EveryKindOfFindingIsTold) {
    TempDir dir;
    // Fay's block says 40 bytes; within them lie 10 of her text, then Gil's block (14 bytes).
    Bytes fay = cat({block(6, 0, 40, "Fay text"), Bytes()});
    Bytes gil = block(7, 0, 10, "Gil text");
    std::copy(gil.begin(), gil.end(), fay.begin() + 14);
    std::vector<Bytes> blocks = {block(1, 0, 12, "Ann text"), block(2, 8, 10, "Bob"),
                                 block(3, 0, 30, "Cy text"),  block(4, 0, 10, "Di text"),
                                 block(5, 0, 10, "Ed text"),  fay,
                                 block(8, 0, 10, "Orphan")};
    auto at = block_offsets(blocks);
    std::vector<User> list = {{"Ann", 1, at[0]},     {"Bob", 2, at[1]},      {"Cy", 3, at[2]},
                              {"Cy Two", 3, at[2]},  {"Dan", 40, at[3]},     {"Ed", 5, at[4]},
                              {"Eli", 50, at[4]},    {"Gil", 7, at[5] + 14}, {"Hal", 8, 0},
                              {"Ivy", 9, at[0] + 3}, {"Jo", 10, 99999},      {"Kim", 11, 1},
                              {"Fay", 6, at[5]}};
    write_bytes(dir.file("USER.BBS"), users_file(list));
    Bytes ext = ext_file(blocks);
    write_bytes(dir.file("USER.EXT"), ext);
    write_text(dir.file("USER.EJ$"), "journal");
    write_text(dir.file("USER.E$T"), "copy");
    Files before = files_of(dir);
    RunResult r = quorbin(dir, {"-C"});
    EXPECT_EQ(r.status, 5);
    auto n = [](uint32_t v) { return std::to_string(v); };
    EXPECT_EQ(
        r.out,
        banner() + HEAD + "Layout: DOS records of 240 bytes, 13 records\n" +
            "Chain: covers USER.EXT, " + n(uint32_t(ext.size())) + " bytes in 7 blocks (1 " +
            "released)\n" + "Stale: record 00002 \"Bob\" names " + n(at[1]) +
            ", a released block (key 2)\n" + "Shared: the block at " + n(at[2]) +
            " (key 3) is named by records 00003, 00004\n" + "Re-keyed: record 00005 " +
            "\"Dan\" (key 40) names " + n(at[3]) + ", a block of key 4 that no other " +
            "record names: a pack keeps it under key 4, as no user's; if the board's tools " +
            "renumbered its users, quorbin -K gives it to the record\n" +
            "Stale: record 00007 \"Eli\" (key 50) names " + n(at[4]) +
            ", a block of key 5 that record 00006 names\n" + "Overrun: the block at " + n(at[5]) +
            " says 40 bytes and runs over the block at " + n(at[5] + 14) +
            " (key 7) that record 00008 \"Gil\" names; a pack keeps that record's text\n" +
            "Inside: record 00010 \"Ivy\" " + "names " + n(at[0] + 3) + ", inside the block at " +
            n(at[0]) + " (12 bytes)\n" + "Past end: record 00011 \"Jo\" names 99999; USER.EXT is " +
            n(uint32_t(ext.size())) + " bytes\n" +
            "Inside: record 00012 \"Kim\" names 1, inside the signature\n" +
            "Unnamed: the block at " + n(at[6]) + " (key 8, 10 bytes) is live and no " +
            "record names it; it is the key of record 00009 \"Hal\"\n" +
            "Leftover: USER.EJ$, the journal of an interrupted pack; the next run that " +
            "writes finishes that pack\n" + "Leftover: USER.E$T, the new file of that pack\n" +
            found(2, 2, 1, 1, 1, 1, 1, 0, 2) + done(5));
    EXPECT_NE(r.err.find("quorbin: the check found what the lines above tell"), std::string::npos)
        << r.err;
    Files after = files_of(dir);
    EXPECT_EQ(after.users, before.users);
    EXPECT_EQ(after.ext, before.ext);
    EXPECT_EQ(read_bytes(dir.file("USER.EJ$")), Bytes({'j', 'o', 'u', 'r', 'n', 'a', 'l'}));
    EXPECT_EQ(read_bytes(dir.file("USER.E$T")), Bytes({'c', 'o', 'p', 'y'}));
}

// Store invariant 9, as the check tells it.
// A chain that does not cover USER.EXT: the line that tells why, counted once; an offset the
// chain does not reach is not taken as anybody's block.
TEST(QuorbinCheck, ChainThatDoesNotCoverTheFile) {
    struct Case {
        const char *what;
        Bytes ext;
        std::string line, count;
    };
    Bytes ann = block(1, 0, 9, "Ann text");
    Bytes past = ext_file({ann});
    past.insert(past.end(), {2, 0, 50, 0, 'x'}); // a header of key 2 whose 50 bytes are not there
    Bytes stray = ext_file({ann});
    stray.insert(stray.end(), {1, 2, 3});
    const std::vector<Case> cases = {
        {"a block past the end", past,
         "Chain: does not cover USER.EXT: the block at 15 says 50 bytes and runs 49 bytes past "
         "the end of the file (20 bytes)\n"
         "Inside: record 00002 \"Bob\" names 16, inside the block at 15 (50 bytes)\n"
         "Unnamed: the block at 15 (key 2, 50 bytes) is live and no record names it; it is the "
         "key of record 00002 \"Bob\"\n",
         found(0, 1, 0, 0, 0, 1, 0, 1, 0)},
        {"stray bytes", stray,
         "Chain: does not cover USER.EXT: the 3 bytes after the last whole block, at 15, hold "
         "no whole header\n"
         "Inside: record 00002 \"Bob\" names 16, in the bytes after the last whole block\n",
         found(0, 1, 0, 0, 0, 0, 0, 1, 0)},
        {"a file of one byte", Bytes({'M'}),
         "Chain: USER.EXT is 1 byte long, too short for its signature\n"
         "Past end: record 00001 \"Ann\" names 2; USER.EXT is 1 byte\n"
         "Past end: record 00002 \"Bob\" names 16; USER.EXT is 1 byte\n",
         found(0, 0, 2, 0, 0, 0, 0, 1, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_bytes(dir.file("USER.BBS"), users_file({{"Ann", 1, 2}, {"Bob", 2, 16}}));
        write_bytes(dir.file("USER.EXT"), c.ext);
        RunResult r = quorbin(dir, {"-C"});
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.out, banner() + HEAD + "Layout: DOS records of 240 bytes, 2 records\n" +
                             c.line + c.count + done(5));
        EXPECT_EQ(read_bytes(dir.file("USER.EXT")), c.ext);
    }
}

// Quorbin's check: nothing written whatever else is given.
// -I given with -C is not looked at: no report is read, nothing changes, and not one write call
// is made (the host's fault seam would fire on the first). (-C -E writes the report alone:
// QuorbinExportReadOnly.)
TEST(QuorbinCheck, WritesNothingWhateverElseIsGiven) {
    TempDir dir;
    std::vector<Bytes> blocks = {block(1, 0, 20, "Ann text"), block(9, 0, 9, "Orphan")};
    write_bytes(dir.file("USER.BBS"), users_file({{"Ann", 11, 2}}));
    write_bytes(dir.file("USER.EXT"), ext_file(blocks));
    write_text(dir.file("IN.TXT"), "00001 Ann                                 New text\r\n");
    Files before = files_of(dir);
    RunResult alone = quorbin(dir, {"-C"});
    EXPECT_EQ(alone.status, 5);
    RunResult r = quorbin(dir, {"-C", "-I", "-FIN.TXT"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, alone.out);
    RunResult f = run_program(faulted_quorbin_bin(),
                              {std::to_string(int(HOST_OP_WRITE)), "1", "-U" + dir.path, "-C", "-I",
                               "-F" + dir.file("IN.TXT")});
    EXPECT_EQ(f.status, 5) << f.out; // 105 had a write been tried
    Files after = files_of(dir);
    EXPECT_EQ(after.users, before.users);
    EXPECT_EQ(after.ext, before.ext);
}

} // namespace

namespace {

// Layout rule 5.
// The layout the check reports is the one the tools read and write by: a board of the Unix
// build (468-byte records, desc_offset at 244) checks clean; a file whose records contradict
// their size is refused with 3, as by every run, and stays as it was.
TEST(QuorbinCheck, TellsTheLayoutAndRefusesAContradictedOne) {
    TempDir dir;
    BoardRecipe recipe;
    recipe.users = 12;
    recipe.unix_layout = true;
    recipe.desc_percent = 100;
    std::string error;
    ASSERT_TRUE(bg_make_board(dir.path.c_str(), recipe, &error)) << error;
    RunResult r = quorbin(dir, {"-C"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nLayout: Unix records of 468 bytes, 12 records\n"), std::string::npos)
        << r.out;

    Bytes users = users_file({{"Ann", 1, 0}, {"Bob", 2, 0}, {"Cy", 3, 0}});
    users[REC + DOS_LAYOUT.size_mark] = 7; // the second record says 140-byte records
    write_bytes(dir.file("USER.BBS"), users);
    Files before = files_of(dir);
    RunResult refused = quorbin(dir, {"-C"});
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("but record 1 has 7 there"), std::string::npos) << refused.err;
    Files after = files_of(dir);
    EXPECT_EQ(after.users, before.users);
    EXPECT_EQ(after.ext, before.ext);
}

// Store invariant 11: the check says what the pack does.
// A block of another key that no record of its key names: what -C says the pack does with it is
// what the pack does. Named by records of two other keys it is kept, once, under its own key, both
// records following it; in a file whose chain does not cover it, it is dropped, and said so.
TEST(QuorbinCheck, BlockOfAnotherKeyIsToldAsThePackTreatsIt) {
    Bytes ann = block(1, 0, 4, "Ann"), other = block(9, 0, 6, "Whose");
    Bytes stray = ext_file({ann, other});
    stray.insert(stray.end(), {1, 2});
    struct Case {
        const char *what;
        Bytes ext;
        std::string lines, count, ext_after;
        uint32_t bob_after;
    };
    const std::vector<Case> cases = {
        {"named by two other keys", ext_file({ann, other}),
         "Chain: covers USER.EXT, 20 bytes in 2 blocks (0 released)\n"
         "Stale: record 00002 \"Bob\" (key 2) names 10, a block of key 9 that records of other "
         "keys name too: a pack keeps it under key 9, as no user's\n"
         "Stale: record 00003 \"Cy\" (key 3) names 10, a block of key 9 that records of other "
         "keys name too: a pack keeps it under key 9, as no user's\n",
         found(2, 0, 0, 0, 0, 0, 0, 0, 0), as_string(ext_file({ann, other})), 10},
        {"in a chain that does not cover the file", stray,
         "Chain: does not cover USER.EXT: the 2 bytes after the last whole block, at 20, hold no "
         "whole header\n"
         "Stale: record 00002 \"Bob\" (key 2) names 10, a block of key 9 in a file whose chain "
         "does not cover it: a pack drops that text\n"
         "Stale: record 00003 \"Cy\" (key 3) names 10, a block of key 9 in a file whose chain "
         "does not cover it: a pack drops that text\n",
         found(2, 0, 0, 0, 0, 0, 0, 1, 0), as_string(ext_file({ann})), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_bytes(dir.file("USER.BBS"),
                    users_file({{"Ann", 1, 2}, {"Bob", 2, 10}, {"Cy", 3, 10}}));
        write_bytes(dir.file("USER.EXT"), c.ext);
        RunResult r = quorbin(dir, {"-C"});
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.out, banner() + HEAD + "Layout: DOS records of 240 bytes, 3 records\n" +
                             c.lines + c.count + done(5));
        RunResult p = quorbin(dir, {});
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(as_string(read_bytes(dir.file("USER.EXT"))), c.ext_after);
        Bytes users = read_bytes(dir.file("USER.BBS"));
        EXPECT_EQ(get32(users, REC + 236), c.bob_after);
        EXPECT_EQ(get32(users, 2 * REC + 236), c.bob_after);
    }
}

} // namespace
