// export_test.cpp - -E end to end: both report forms byte for byte (CR LF, header lines, columns,
// quoting), which users get a description, the progress counter with its backspaces.

#include <gtest/gtest.h>

#include "tests/quorbin/qsupport.h"

namespace {

// With 36 characters there is no room for a terminator in the name field. Both report forms print
// the first 35, so the final 9 is missing from the expected rows.
const std::string NAME36 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"; // fills the field, no NUL

// The board both export tests and the pack test start from. The constructor writes the files and
// keeps the same bytes in memory, so a test can still compare with the input after a run has
// rewritten them.
struct Twelve {
    TempDir dir;
    Bytes users, ext;
    Twelve() {
        // Each length counts the terminating NUL where there is one. "abcdef" fills its 6 bytes
        // without one, so it reads back as "abcde"; "odd" has one byte to spare.
        std::vector<Bytes> blocks = {
            block(1, 0, 12, "Hello world"), block(3, 8, 10, "Released"),
            block(99, 0, 8, "Foreign"),     block(5, 0, 9, "say \"hi\""),
            block(6, 0, 10, "trail  \t "),  block(7, 0, 6, "abcdef"),
            block(8, 0, 4, "   "),          block(12, 3, 5, "odd"),
        };
        // The first block follows the 2-byte signature, and each takes a 4-byte header plus its
        // length, so the offsets are 2, 18, 32, 44, 57, 71, 81 and 89.
        auto at = block_offsets(blocks);
        // A user gets a description only if the block's owner matches the user's own number, so Di
        // and User 10, who both point at the block of 99, get none.
        users = users_file({{"Ann Able", 1, at[0]},
                            {"Bob Best", 2, 0},
                            {"Cy Cole", 3, at[1]},
                            {"Di Dunn", 4, at[2]},
                            {NAME36, 5, at[3]},
                            {"ed eel", 6, at[4]},
                            {"Fay Fox", 7, at[5]},
                            {"Gil", 8, at[6]},
                            {"User 9", 9, 0},
                            {"User 10", 10, at[2]}, // a second record naming Di's block
                            {"User 11", 11, 0},
                            {"User 12", 12, at[7]}});
        ext = ext_file(blocks);
        write_bytes(dir.file("USER.BBS"), users);
        write_bytes(dir.file("USER.EXT"), ext);
    }
};

// The counter shows the first record, every fifth and the last. Five backspaces wipe each number
// before the next, and none follow the last.
const char PROGRESS12[] = "00001\b\b\b\b\b00005\b\b\b\b\b00010\b\b\b\b\b00012";

// Report rule 1.
TEST(QuorbinExport, FixedFormExactly) {
    Twelve b;
    write_text(b.dir.file("REPORT.TXT"), std::string(20000, 'z')); // an old report is replaced
    RunResult r = quorbin(b.dir, {"-E", "-Freport.txt"});
    EXPECT_EQ(r.status, 0);
    // A user with no readable block ends right after the 35-column name. Gil's blank text still
    // counts as a description, so his row has the separating space too.
    std::string expected =
        ";Quorbin v1.00 - Maximus-CBCS Utility  Edit descriptions only; keep record numbers and "
        "names\r\n"
        "|Rec| |_Name__35_characters_____________| |_Description__165_characters_______>\r\n"
        "00001 Ann Able                            Hello world\r\n"
        "00002 Bob Best                           \r\n"
        "00003 Cy Cole                            \r\n"
        "00004 Di Dunn                            \r\n"
        "00005 ABCDEFGHIJKLMNOPQRSTUVWXYZ012345678 say \"hi\"\r\n"
        "00006 ed eel                              trail\r\n"
        "00007 Fay Fox                             abcde\r\n"
        "00008 Gil                                 \r\n"
        "00009 User 9                             \r\n"
        "00010 User 10                            \r\n"
        "00011 User 11                            \r\n"
        "00012 User 12                             odd\r\n";
    EXPECT_EQ(as_string(read_bytes(b.dir.file("REPORT.TXT"))), expected);
    // Checking the model against the literal text keeps the two from drifting apart.
    EXPECT_EQ(expected, model_report(b.users, b.ext, false));
    EXPECT_EQ(r.out, banner() + "Writing output file \"Report.Txt\"\n\n" + "Scanning " +
                         pad("User.Bbs", 34) + "  -  " + PROGRESS12 + "\n" + "Writing  " +
                         pad("User.Ext", 34) + "  -  " + PROGRESS12 + "\n\n" + done(0));
    // An export run also packs the board, though the report shows the state before it.
    PackModel m = model_pack(b.users, b.ext);
    EXPECT_EQ(read_bytes(b.dir.file("USER.BBS")), m.users);
    EXPECT_EQ(read_bytes(b.dir.file("USER.EXT")), m.ext);
}

// Report rule 2.
TEST(QuorbinExport, AsciiFormExactly) {
    Twelve b;
    RunResult r = quorbin(b.dir, {"-A", "-E", "-Fout.csv"});
    EXPECT_EQ(r.status, 0);
    // Quotes inside a description are neither doubled nor escaped.
    std::string expected = "\"00001\",\"Ann Able\",\"Hello world\"\r\n"
                           "\"00002\",\"Bob Best\",\"\"\r\n"
                           "\"00003\",\"Cy Cole\",\"\"\r\n"
                           "\"00004\",\"Di Dunn\",\"\"\r\n"
                           "\"00005\",\"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345678\",\"say \"hi\"\"\r\n"
                           "\"00006\",\"ed eel\",\"trail\"\r\n"
                           "\"00007\",\"Fay Fox\",\"abcde\"\r\n"
                           "\"00008\",\"Gil\",\"\"\r\n"
                           "\"00009\",\"User 9\",\"\"\r\n"
                           "\"00010\",\"User 10\",\"\"\r\n"
                           "\"00011\",\"User 11\",\"\"\r\n"
                           "\"00012\",\"User 12\",\"odd\"\r\n";
    EXPECT_EQ(as_string(read_bytes(b.dir.file("out.csv"))), expected);
    EXPECT_EQ(expected, model_report(b.users, b.ext, true));
    // The 31 characters are the "Writing output file" line with its two newlines; the progress
    // output after it is not compared here.
    EXPECT_EQ(r.out.substr(0, banner().size() + 31),
              banner() + "Writing output file \"Out.Csv\"\n\n");
}

// Quorbin's pack: what it keeps and drops, byte for byte.
// The pack of the same board: released and foreign blocks dropped with offset 0, the block that
// lost its trailing blanks shortened, the all-blank text a block of length 1, a state other than
// 0 or 8 carried over, every other byte of every record kept.
TEST(QuorbinExport, PackOfTheSameBoard) {
    Twelve b;
    RunResult r = quorbin(b.dir, {});
    EXPECT_EQ(r.status, 0);
    // The block of key 99 that Di and User 10 name is no one's: kept once, under its own key,
    // both records following it.
    Bytes ext = ext_file({block(1, 0, 12, "Hello world"), block(99, 0, 8, "Foreign"),
                          block(5, 0, 9, "say \"hi\""), block(6, 0, 6, "trail"),
                          block(7, 0, 6, "abcde"), block(8, 0, 1, ""), block(12, 3, 4, "odd")});
    EXPECT_EQ(read_bytes(b.dir.file("USER.EXT")), ext);
    Bytes users = b.users;
    const uint32_t now[12] = {2, 0, 0, 18, 30, 43, 53, 63, 0, 18, 0, 68};
    for (size_t n = 0; n < 12; ++n)
        put32(users, n * REC + DOS_LAYOUT.desc_at, now[n]);
    EXPECT_EQ(read_bytes(b.dir.file("USER.BBS")), users);
    EXPECT_EQ(model_pack(b.users, b.ext).users, users);
}

} // namespace
