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

// VELDRA's import: the characters a text keeps.
TEST(VeldraImport, CharacterRules) {
    for (const ImportCase &c : IMPORT_CASES) {
        SCOPED_TRACE(c.name);
        VeldraBoard board;
        board.go_online(4);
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
            EXPECT_FALSE(file_exists(board.path("USER.EXT"))); // made, and gone with no text
        }
        EXPECT_EQ(board.bytes("USER.BBS"), users);
        EXPECT_EQ(board.bytes("LASTUSER.BBS"), lu);
    }
}

// VELDRA's console: the import path found in any case, shown title-cased.
// The import path is found whatever its case and separators, and shown in title case.
TEST(VeldraImport, DosPathShownInTitleCase) {
    VeldraBoard board;
    std::filesystem::create_directory(board.path("SUB"));
    write_text(board.path("SUB/NEW.TXT"), "From a DOS path");
    board.go_online(1);
    Bytes users = board.bytes("USER.BBS");

    RunResult r = board.run({"-R1", "-Fsub\\new.txt"});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + "Reading input file \"Sub\\New.Txt\"\n\n" + done_line(0));
    EXPECT_EQ(board.bytes("USER.EXT"), ext_with(key_of(users, 240, 1), "From a DOS path"));
}

// The exit codes: a record past the last is VELDRA's 6.
// A record number past the last user is no user: 6, and the USER.EXT the run made goes again.
TEST(VeldraImport, RecordBeyondTheLastStoresNothing) {
    VeldraBoard board;
    Bytes users = board.bytes("USER.BBS");
    Bytes lu = board.bytes("LASTUSER.BBS");

    RunResult r = board.attach(10, "Nobody has record 10");

    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, BANNER + reading_line(board.path("desc.txt")) + done_line(6));
    EXPECT_NE(r.err.find("record 10 is none of them"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(board.path("USER.EXT")));
    EXPECT_EQ(board.bytes("USER.BBS"), users);
    EXPECT_EQ(board.bytes("LASTUSER.BBS"), lu);
}

// Store invariant 1.
// An existing USER.EXT is used as it is: neither its signature nor its length is checked.
TEST(VeldraImport, ExistingUserExtUsedAsItIs) {
    VeldraBoard board;
    write_text(board.path("USER.EXT"), "XY");
    board.go_online(2);
    Bytes users = board.bytes("USER.BBS");

    EXPECT_EQ(board.attach(2, "Kept").status, 0);

    EXPECT_EQ(board.bytes("USER.EXT"),
              to_bytes("XY") + ext_block(key_of(users, 240, 2), 5, std::string("Kept\0", 5)));
}

// VELDRA's output: the stamp's fixed form.
TEST(VeldraStamp, ExactFormUnderAFixedClock) {
    SKIP_WITHOUT_TOOL("faketime");
    VeldraBoard board;
    board.go_online(7);
    Bytes users = board.bytes("USER.BBS");
    std::vector<std::string> clock = under({"faketime", "-f", "1991-03-05 14:07:09"});

    RunResult r = board.run({"-R7"}, clock);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + done_line(0));
    EXPECT_EQ(board.bytes("USER.EXT"),
              ext_with(key_of(users, 240, 7), "* Record Created: Tue Mar 05 14:07:09 1991"));
    EXPECT_EQ(board.bytes("USER.BBS"), with_offset(users, 240, 7, 2));
}

// Store invariant 4.
TEST(VeldraAttach, ShorterTextRewrittenInPlace) {
    VeldraBoard board;
    board.go_online(3);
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

// Store invariants 4 and 7.
TEST(VeldraAttach, LongerTextMovesAndTheOldBlockIsReleased) {
    VeldraBoard board;
    board.go_online(3);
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

// VELDRA's current user: -R for another user leaves the current-user file.
// Record 0 of the current-user file holds the user online on the task, whom the board writes
// back at logoff: -R naming another user changes nothing and ends with 6, and says who is where.
// Another user is another name or another lastread_ptr.
TEST(VeldraAttach, CurrentUserRecordOfAnotherUserChangesNothing) {
    struct Case {
        const char *what;
        int name_byte, key_byte; // bytes of user 7's record changed in record 0
    } cases[] = {{"another user", -1, -1},
                 {"same name, other lastread_ptr", -1, 108},
                 {"same lastread_ptr, other name", 3, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VeldraBoard board;
        Bytes users = board.bytes("USER.BBS");
        const int user = c.name_byte < 0 && c.key_byte < 0 ? 7 : 2;
        Bytes other(users.begin() + user * 240, users.begin() + (user + 1) * 240);
        if (c.name_byte >= 0) other[size_t(c.name_byte)] ^= 0x20;
        if (c.key_byte >= 0) other[size_t(c.key_byte)] ^= 0x01;
        write_bytes(board.path("LASTUSER.BBS"), other);

        RunResult r = board.attach(2, "Second user");

        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.out, BANNER + reading_line(board.path("desc.txt")) + done_line(6));
        std::string online = "LASTUSER.BBS holds the online user \"";
        EXPECT_NE(r.err.find("record 2 of USER.BBS holds \"" + bg_user_name(1, 2) + "\""),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(online), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(user == 7 ? "who is in record 7" : "who is in no record of USER.BBS"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(file_exists(board.path("USER.EXT")));
        EXPECT_EQ(board.bytes("USER.BBS"), users);
        EXPECT_EQ(board.bytes("LASTUSER.BBS"), other);
    }
}

// VELDRA's -L: the online user found by name and lastread_ptr.
// -L: the first record whose name and lastread_ptr are record 0's gets the text, and record 0
// too; a blank text still changes nothing and ends with 0; no such record, or no record 0, is 6.
TEST(VeldraAttach, OnlineUserSwitch) {
    {
        VeldraBoard board;
        board.go_online(5);
        Bytes users = board.bytes("USER.BBS"), lu = board.bytes("LASTUSER.BBS");
        write_text(board.path("desc.txt"), "Found online");
        RunResult r = board.run({"-L", "-F" + board.path("desc.txt")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(board.bytes("USER.EXT"), ext_with(key_of(users, 240, 5), "Found online"));
        EXPECT_EQ(board.bytes("USER.BBS"), with_offset(users, 240, 5, 2));
        EXPECT_EQ(board.bytes("LASTUSER.BBS"), with_offset(lu, 240, 0, 2));
    }
    {
        VeldraBoard board;
        board.go_online(5);
        Bytes users = board.bytes("USER.BBS"), lu = board.bytes("LASTUSER.BBS");
        write_text(board.path("desc.txt"), " \r\n\t ");
        RunResult r = board.run({"-L", "-F" + board.path("desc.txt")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(file_exists(board.path("USER.EXT")));
        EXPECT_EQ(board.bytes("USER.BBS"), users);
        EXPECT_EQ(board.bytes("LASTUSER.BBS"), lu);
    }
    struct Case {
        const char *what, *reason;
        Bytes lastuser; // record 0's file
    };
    VeldraBoard probe;
    Bytes unknown = probe.bytes("LASTUSER.BBS");
    unknown[108] ^= 0x40;
    const Case cases[] = {
        {"no record holds the online user", "whom no record of USER.BBS holds", unknown},
        {"no record 0", "holds no record 0, so no user is online on task 0", Bytes()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VeldraBoard board;
        write_bytes(board.path("LASTUSER.BBS"), c.lastuser);
        Bytes users = board.bytes("USER.BBS");
        RunResult r = board.run({"-L"});
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.out, BANNER + done_line(6));
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(board.path("USER.EXT")));
        EXPECT_EQ(board.bytes("USER.BBS"), users);
        EXPECT_EQ(board.bytes("LASTUSER.BBS"), c.lastuser);
    }
}

// The record sizes of USER.BBS and of the current-user file, which need not agree.
struct SizePair {
    int users;
    int lastuser;
};

class VeldraRecordSizes : public ::testing::TestWithParam<SizePair> {};

// VELDRA's writes: every other byte of both records kept.
TEST_P(VeldraRecordSizes, EveryOtherByteOfBothRecordsKept) {
    SizePair p = GetParam();
    VeldraBoard board(6, p.users);
    if (p.lastuser != p.users) {
        VeldraBoard other(6, p.lastuser);
        write_bytes(board.path("LASTUSER.BBS"), other.bytes("LASTUSER.BBS"));
    }
    board.go_online(3);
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
