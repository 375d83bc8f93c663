// pack_test.cpp - the pack end to end: what survives into the new USER.EXT and what is dropped,
// shared and orphaned blocks, generated boards of both record sizes compared with the test's own
// model, a board of 20,000 users, a second run that changes nothing, and (in-process) a record the
// board changes between the scan and the switch.

#include <gtest/gtest.h>

#include "quorbin/quorbin.h"
#include "recfile/recfile.h"
#include "tools/boardgen.h"
#include "tests/quorbin/qsupport.h"

namespace {

// Quorbin's pack: what it keeps and drops, byte for byte.
TEST(QuorbinPack, SharedOrphanedShortenedAndBrokenBlocks) {
    TempDir dir;
    std::vector<Bytes> blocks = {
        block(7, 0, 6, "Share"),          // named by two users with the same key
        block(1, 0, 20, "orphan text"),   // named by nobody
        block(8, 0, 40, "Short"),         // rewritten in place by a shorter text
        block(9, 0, 30, "runs past end"), // cut short at the end of the file
    };
    auto at = block_offsets(blocks);
    Bytes ext = ext_file(blocks);
    ext.resize(ext.size() - 20);
    Bytes users = users_file({{"A", 7, at[0]},
                              {"B", 7, at[0]},
                              {"C", 8, at[2]},
                              {"D", 9, at[3]},
                              {"E", 5, 100000},
                              {"F", 5, at[0] + 1}});
    write_bytes(dir.file("USER.BBS"), users);
    write_bytes(dir.file("USER.EXT"), ext);
    write_text(dir.file("USER.E$T"), "stale copy of an earlier run");

    RunResult r = quorbin(dir, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        read_bytes(dir.file("USER.EXT")),
        ext_file({block(7, 0, 6, "Share"), block(7, 0, 6, "Share"), block(8, 0, 6, "Short")}));
    Bytes expected = users;
    const uint32_t now[6] = {2, 12, 22, 0, 0, 0};
    for (size_t n = 0; n < 6; ++n)
        put32(expected, n * REC + DOS_LAYOUT.desc_at, now[n]);
    EXPECT_EQ(read_bytes(dir.file("USER.BBS")), expected);
    EXPECT_FALSE(file_exists(dir.file("USER.E$T")));
}

// Quorbin's pack: a pack that would drop every text writes nothing.
// Records of 180 bytes hold no offset, so no record names the text: the pack, which would drop
// it, writes nothing and ends with 5 (a USER.BBS read in the wrong layout looks the same).
TEST(QuorbinPack, ShortRecordsHoldNoOffsets) {
    TempDir dir;
    Bytes users = users_file({{"A", 1, 0}, {"B", 2, 0}}, 180);
    Bytes ext = ext_file({block(1, 0, 4, "abc")});
    write_bytes(dir.file("USER.BBS"), users);
    write_bytes(dir.file("USER.EXT"), ext);
    RunResult r = quorbin(dir, {});
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("it holds 1 description and no user record names any of them"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_bytes(dir.file("USER.BBS")), users);
    EXPECT_EQ(read_bytes(dir.file("USER.EXT")), ext);
    EXPECT_FALSE(file_exists(dir.file("USER.E$T")));
}

struct GenCase {
    int users, record_size, desc_percent, released_percent;
};

void make(const TempDir &dir, const GenCase &c, uint32_t seed) {
    BoardRecipe recipe;
    recipe.users = c.users;
    recipe.record_size = c.record_size;
    recipe.desc_percent = c.desc_percent;
    recipe.released_percent = c.released_percent;
    recipe.seed = seed;
    std::string error;
    ASSERT_TRUE(bg_make_board(dir.path.c_str(), recipe, &error)) << error;
}

// Quorbin's pack: the model's bytes, and a second pack changes nothing.
// Generated boards: export and pack against the model, then a second run that must leave both
// files exactly as the first one did.
TEST(QuorbinPack, GeneratedBoardsMatchTheModel) {
    const GenCase cases[] = {
        {300, 240, 80, 0}, {300, 460, 80, 20}, {64, 240, 100, 50}, {50, 5100, 60, 10}};
    for (const GenCase &c : cases) {
        TempDir dir;
        make(dir, c, uint32_t(c.users + c.record_size));
        Bytes users = read_bytes(dir.file("USER.BBS"));
        Bytes ext = read_bytes(dir.file("USER.EXT"));
        PackModel m = model_pack(users, ext);
        RunResult r = quorbin(dir, {"-E", "-FR.TXT"});
        EXPECT_EQ(r.status, 0) << c.record_size;
        EXPECT_EQ(as_string(read_bytes(dir.file("R.TXT"))), model_report(users, ext, false));
        EXPECT_EQ(read_bytes(dir.file("USER.BBS")), m.users) << c.record_size;
        EXPECT_EQ(read_bytes(dir.file("USER.EXT")), m.ext) << c.record_size;
        r = quorbin(dir, {"-E", "-A", "-FR.TXT"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(as_string(read_bytes(dir.file("R.TXT"))), model_report(users, ext, true));
        EXPECT_EQ(read_bytes(dir.file("USER.BBS")), m.users);
        EXPECT_EQ(read_bytes(dir.file("USER.EXT")), m.ext);
    }
}

// Record access: numbers past the map are their own records.
// Record numbers above 16,383 pass the record map untranslated and still reach their records.
TEST(QuorbinPack, TwentyThousandUsers) {
    TempDir dir;
    make(dir, {20000, 240, 80, 10}, 20000);
    Bytes users = read_bytes(dir.file("USER.BBS"));
    Bytes ext = read_bytes(dir.file("USER.EXT"));
    PackModel m = model_pack(users, ext);
    RunResult r = quorbin(dir, {"-E", "-A", "-FR.TXT"});
    EXPECT_EQ(r.status, 0);
    std::string report = as_string(read_bytes(dir.file("R.TXT")));
    EXPECT_EQ(report, model_report(users, ext, true));
    EXPECT_NE(report.find("\"20000\",\"" + bg_user_name(20000, 19999) + "\""), std::string::npos);
    EXPECT_EQ(read_bytes(dir.file("USER.BBS")), m.users);
    EXPECT_EQ(read_bytes(dir.file("USER.EXT")), m.ext);
    EXPECT_EQ(r.out.substr(r.out.size() - 7 - done(0).size()), "20000\n\n" + done(0));

    // And back in: the last user of the board takes a new text from a report line.
    std::string name = bg_user_name(20000, 19999);
    write_text(dir.file("IN.TXT"), "20000 " + pad(name, 35) + " The last user's new text\r\n");
    r = quorbin(dir, {"-I", "-FIN.TXT"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(
        r.out.find("Importing 20000 " + pad(name, 31).substr(0, 31) + " The last user's new te"),
        std::string::npos);
    users = read_bytes(dir.file("USER.BBS"));
    std::string text;
    ASSERT_TRUE(model_read(read_bytes(dir.file("USER.EXT")),
                           get32(users, 19999 * REC + DOS_LAYOUT.desc_at),
                           get16(users, 19999 * REC + 108), &text));
    EXPECT_EQ(text, "The last user's new text");
}

// The switch follows the rule a roll forward after a crash follows: a record the board changed
// since the scan (here Bob's, given another offset by hand between the scan and the pack) keeps
// what the board wrote, whether or not a crash came between. Every other record is switched.
// The switch's one rule (descstore/journal.cpp): a record read fresh, rewritten only while it holds
// the old offset.
TEST(QuorbinPack, ARecordTheBoardChangedSinceTheScanKeepsTheBoardsOffset) {
    TempDir dir;
    std::vector<Bytes> blocks = {block(1, 0, 10, "Ann text"), block(2, 0, 10, "Bob text"),
                                 block(3, 0, 10, "Cy text")};
    auto at = block_offsets(blocks);
    write_bytes(dir.file("USER.BBS"),
                users_file({{"Ann", 1, at[0]}, {"Bob", 2, at[1]}, {"Cy", 3, at[2]}}));
    write_bytes(dir.file("USER.EXT"), ext_file(blocks));
    std::snprintf(mt_settings.user_dir, sizeof mt_settings.user_dir, "%s\\", dir.path.c_str());
    std::snprintf(mt_settings.ext_path, sizeof mt_settings.ext_path, "%sUSER.EXT",
                  mt_settings.user_dir);
    mt_settings.do_export = 0;
    ASSERT_TRUE(rf_setup(SLOT_USERS, mt_settings.user_dir, "USER.BBS"));
    ASSERT_TRUE(rf_open(SLOT_USERS, RF_READ_WRITE, 1) && rf_measure(SLOT_USERS));
    ASSERT_TRUE(rf_alloc_record(SLOT_USERS, &mt_user_record));
    Stream *ext = open_shared(dir.file("USER.EXT").c_str(), "r+b");
    ASSERT_NE(ext, nullptr);
    mt_bind_ext(ext);
    std::vector<ScanEntry> table(4);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(mt_scan(table.data(), 3));
    ASSERT_TRUE(rf_read(SLOT_USERS, 1, mt_user_record)); // the board writes Bob's record
    rf_set_desc_offset(SLOT_USERS, mt_user_record, 77);
    ASSERT_TRUE(rf_write(SLOT_USERS, 1, mt_user_record));
    MtPack pack;
    pack.table = table.data();
    pack.count = 3;
    pack.source = &mt_store;
    EXPECT_TRUE(mt_pack(&pack));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(mt_ext_stream, nullptr); // closed for the rename
    EXPECT_TRUE(rf_close(SLOT_USERS));
    rf_free_record(mt_user_record);
    mt_user_record = nullptr;
    EXPECT_EQ(read_bytes(dir.file("USER.BBS")),
              users_file({{"Ann", 1, 2}, {"Bob", 2, 77}, {"Cy", 3, 28}}));
}

} // namespace
