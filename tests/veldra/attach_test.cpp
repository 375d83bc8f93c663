// attach_test.cpp - what one VELDRA run stores and where: the import file's character rules,
// the creation stamp, a rewrite in place and a move, the current-user record, and every byte of
// both records kept for short, standard and long record sizes.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/veldra/veldra_board.h"

namespace {

struct ImportCase {
    const char *name;
    std::string bytes;
    bool stored;
    std::string text; // what the block holds before its NUL
};

std::string letters(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += char('a' + i % 26);
    return s;
}

const ImportCase IMPORT_CASES[] = {
    {"lines end in CR LF", "Line one\r\nLine two\r\n", true, "Line one Line two "},
    {"lone CR dropped, lone LF a blank", "a\rb\nc", true, "ab c"},
    {"tab is two blanks", "A\tB", true, "A  B"},
    {"200 letters keep 165", letters(200), true, letters(165)},
    {"exactly 165 letters", letters(165), true, letters(165)},
    {"tab at 163 fills to 165", std::string(163, 'x') + "\tyy", true, std::string(163, 'x') + "  "},
    {"tab at 164 adds one blank", std::string(164, 'x') + "\tyy", true,
     std::string(164, 'x') + " "},
    {"line feed at 164 then more", std::string(164, 'x') + "\nzz", true,
     std::string(164, 'x') + " "},
    {"DOS end-of-file mark kept", "Last byte\x1A", true, "Last byte\x1A"},
    {"0x1A inside kept with what follows", "one\x1Atwo\r\n", true, "one\x1Atwo "},
    {"high bytes kept", "Caf\xE9 M\x9Aller", true, "Caf\xE9 M\x9Aller"},
    {"NUL ends the text", std::string("ab\0cd", 5), true, "ab"},
    {"NUL first", std::string("\0abc", 4), false, ""},
    {"empty file", "", false, ""},
    {"only white space", " \t\r\n  \n\t", false, ""},
};

TEST(VeldraImport, CharacterRules) {
    for (const ImportCase &c : IMPORT_CASES) {
        SCOPED_TRACE(c.name);
        VeldraBoard board;
        Bytes users = board.bytes("USER.BBS");
        Bytes lu = board.bytes("LASTUSER.BBS");

        RunResult r = board.attach(4, c.bytes);

        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, BANNER + reading_line(board.path("desc.txt")) + done_line(0));
        if (c.stored) {
            EXPECT_EQ(board.bytes("USER.EXT"), ext_with(key_of(users, 240, 4), c.text));
            users = with_offset(users, 240, 4, 2);
            lu = with_offset(lu, 240, 0, 2);
        } else {
            EXPECT_EQ(as_string(board.bytes("USER.EXT")), "M!");
        }
        EXPECT_EQ(board.bytes("USER.BBS"), users);
        EXPECT_EQ(board.bytes("LASTUSER.BBS"), lu);
    }
}

// The import path is found whatever its case and separators, and shown in title case.
TEST(VeldraImport, DosPathShownInTitleCase) {
    VeldraBoard board;
    std::filesystem::create_directory(board.path("SUB"));
    write_text(board.path("SUB/NEW.TXT"), "From a DOS path");
    Bytes users = board.bytes("USER.BBS");

    RunResult r = board.run({"-R1", "-Fsub\\new.txt"});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + "Reading input file \"Sub\\New.Txt\"\n\n" + done_line(0));
    EXPECT_EQ(board.bytes("USER.EXT"), ext_with(key_of(users, 240, 1), "From a DOS path"));
}

TEST(VeldraImport, RecordBeyondTheLastStoresNothing) {
    VeldraBoard board;
    Bytes users = board.bytes("USER.BBS");

    RunResult r = board.attach(10, "Nobody has record 10");

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + reading_line(board.path("desc.txt")) + done_line(0));
    EXPECT_EQ(as_string(board.bytes("USER.EXT")), "M!");
    EXPECT_EQ(board.bytes("USER.BBS"), users);
}

// An existing USER.EXT is used as it is: neither its signature nor its length is checked.
TEST(VeldraImport, ExistingUserExtUsedAsItIs) {
    VeldraBoard board;
    write_text(board.path("USER.EXT"), "XY");
    Bytes users = board.bytes("USER.BBS");

    EXPECT_EQ(board.attach(2, "Kept").status, 0);

    EXPECT_EQ(board.bytes("USER.EXT"),
              to_bytes("XY") + ext_block(key_of(users, 240, 2), 5, std::string("Kept\0", 5)));
}

TEST(VeldraStamp, ExactFormUnderAFixedClock) {
    SKIP_WITHOUT_TOOL("faketime");
    VeldraBoard board;
    Bytes users = board.bytes("USER.BBS");
    std::vector<std::string> clock = under({"faketime", "-f", "1991-03-05 14:07:09"});

    RunResult r = board.run({"-R7"}, clock);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + done_line(0));
    EXPECT_EQ(board.bytes("USER.EXT"),
              ext_with(key_of(users, 240, 7), "* Record Created: Tue Mar 05 14:07:09 1991"));
    EXPECT_EQ(board.bytes("USER.BBS"), with_offset(users, 240, 7, 2));
}

TEST(VeldraAttach, ShorterTextRewrittenInPlace) {
    VeldraBoard board;
    Bytes users = board.bytes("USER.BBS");
    Bytes lu = board.bytes("LASTUSER.BBS");
    uint16_t key = key_of(users, 240, 3);
    ASSERT_EQ(board.attach(3, "Hello world").status, 0);

    RunResult r = board.attach(3, "Hi");

    EXPECT_EQ(r.status, 0);
    // The block keeps its length 12; the bytes after the new text's NUL are zero.
    EXPECT_EQ(board.bytes("USER.EXT"),
              to_bytes("M!") + ext_block(key, 12, std::string("Hi") + std::string(10, '\0')));
    EXPECT_EQ(board.bytes("USER.BBS"), with_offset(users, 240, 3, 2));
    EXPECT_EQ(board.bytes("LASTUSER.BBS"), with_offset(lu, 240, 0, 2));
}

TEST(VeldraAttach, LongerTextMovesAndTheOldBlockIsReleased) {
    VeldraBoard board;
    Bytes users = board.bytes("USER.BBS");
    Bytes lu = board.bytes("LASTUSER.BBS");
    uint16_t key = key_of(users, 240, 3);
    ASSERT_EQ(board.attach(3, "Hi").status, 0);

    RunResult r = board.attach(3, "Hello world");

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(board.bytes("USER.EXT"), to_bytes("M!") +
                                           ext_block(key, 0x8003, std::string("Hi\0", 3)) +
                                           ext_block(key, 12, std::string("Hello world\0", 12)));
    EXPECT_EQ(board.bytes("USER.BBS"), with_offset(users, 240, 3, 9));
    EXPECT_EQ(board.bytes("LASTUSER.BBS"), with_offset(lu, 240, 0, 9));
}

// Record 0 of the current-user file gets the offset whatever user it holds; the rest of it stays.
TEST(VeldraAttach, CurrentUserRecordOfAnotherUser) {
    VeldraBoard board;
    Bytes users = board.bytes("USER.BBS");
    Bytes other(users.begin() + 7 * 240, users.begin() + 8 * 240);
    write_bytes(board.path("LASTUSER.BBS"), other);

    EXPECT_EQ(board.attach(2, "Second user").status, 0);

    EXPECT_EQ(board.bytes("USER.EXT"), ext_with(key_of(users, 240, 2), "Second user"));
    EXPECT_EQ(board.bytes("USER.BBS"), with_offset(users, 240, 2, 2));
    EXPECT_EQ(board.bytes("LASTUSER.BBS"), with_offset(other, 240, 0, 2));
}

// The record sizes of USER.BBS and of the current-user file, which need not agree.
struct SizePair {
    int users;
    int lastuser;
};

class VeldraRecordSizes : public ::testing::TestWithParam<SizePair> {};

TEST_P(VeldraRecordSizes, EveryOtherByteOfBothRecordsKept) {
    SizePair p = GetParam();
    VeldraBoard board(6, p.users);
    if (p.lastuser != p.users) {
        VeldraBoard other(6, p.lastuser);
        write_bytes(board.path("LASTUSER.BBS"), other.bytes("LASTUSER.BBS"));
    }
    Bytes users = board.bytes("USER.BBS");
    Bytes lu = board.bytes("LASTUSER.BBS");
    ASSERT_EQ(users.size(), size_t(6 * p.users));
    ASSERT_EQ(lu.size(), size_t(p.lastuser));

    RunResult r = board.attach(3, "Sized right");

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(board.bytes("USER.EXT"), ext_with(key_of(users, p.users, 3), "Sized right"));
    EXPECT_EQ(board.bytes("USER.BBS"), with_offset(users, p.users, 3, 2));
    EXPECT_EQ(board.bytes("LASTUSER.BBS"), with_offset(lu, p.lastuser, 0, 2));
}

INSTANTIATE_TEST_SUITE_P(Sizes, VeldraRecordSizes,
                         ::testing::Values(SizePair{180, 180}, SizePair{240, 240},
                                           SizePair{460, 460}, SizePair{240, 460},
                                           SizePair{180, 460}, SizePair{460, 240}),
                         [](const ::testing::TestParamInfo<SizePair> &info) {
                             return "users" + std::to_string(info.param.users) + "_lastuser" +
                                    std::to_string(info.param.lastuser);
                         });

} // namespace
