// maint_test.cpp - creating and deleting record files, the blank user record and its stamp,
// free record numbers from the bitmap, and resetting lastread entries through AREA.DAT.

#include "tests/recfile/fixture.h"

#include <cstring>

#include "tools/boardgen.h"

namespace {

// Writes small user and area files to a temporary directory, runs the maintenance calls on them
// and compares slot state and file bytes with values worked out by hand. The slot cases share the
// fixture's user slot, which is set up before a create and has to be closed before its file can be
// deleted. The handmade lastread cases write AREA.DAT and the files it points to, filled with
// 0xFF, and then run the reset, so that each zeroed entry stands out against the bytes left alone.
HostTime at(int y, int mo, int d, int h, int mi, int s) {
    HostTime t{};
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    return t;
}

// The record layer's stamp: DOS date and time words.
TEST(Stamp, PacksDosDateAndTimeWords) {
    const struct {
        HostTime t;
        uint8_t bytes[4];
    } cases[] = {
        {at(1992, 3, 15, 13, 45, 58), {0x6F, 0x18, 0xBD, 0x6D}},
        {at(1992, 3, 15, 13, 45, 59), {0x6F, 0x18, 0xBD, 0x6D}}, // seconds count in twos
        {at(1980, 1, 1, 0, 0, 0), {0x21, 0x00, 0x00, 0x00}},
        {at(2107, 12, 31, 23, 59, 58), {0x9F, 0xFF, 0x7D, 0xBF}},
    };
    for (const auto &c : cases) {
        uint8_t stamp[4] = {};
        rf_pack_stamp(stamp, c.t);
        EXPECT_EQ(Bytes(stamp, stamp + 4), Bytes(c.bytes, c.bytes + 4)) << c.t.year;
    }
}

// The record layer's stamp: the clock's time.
TEST(Stamp, TakesTheClockAndIgnoresAnEmptyPointer) {
    rf_stamp_date(nullptr);
    HostTime before{}, after{};
    uint8_t stamp[4], a[4], b[4];
    host_local_time(&before);
    rf_stamp_date(stamp);
    host_local_time(&after);
    rf_pack_stamp(a, before);
    rf_pack_stamp(b, after);
    Bytes got(stamp, stamp + 4);
    // The clock may pass into the next two-second step between the calls, so the stamp may equal
    // either the earlier or the later reading.
    EXPECT_TRUE(got == Bytes(a, a + 4) || got == Bytes(b, b + 4));
}

// Adding and removing users: a blank user of the record size.
TEST_F(SlotTest, BlankUserFollowsTheRecordSize) {
    const struct {
        int16_t size;
        uint8_t code;
    } cases[] = {{240, 12}, {180, 0}, {200, 10}, {460, 23}};
    for (const auto &c : cases) {
        ASSERT_EQ(rf_setup(SLOT_USERS, tmp.path.c_str(), "USER.BBS"), 1);
        users().record_size = c.size;
        std::vector<uint8_t> rec(size_t(std::max<int>(c.size, 240)), 0xEE);
        rf_blank_user(SLOT_USERS, rec.data());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(rec.data())), "Record created by Vexil");
        EXPECT_EQ(rec[DOS_LAYOUT.size_mark], c.code) << c.size;
        EXPECT_EQ(rec[130], 6);
        EXPECT_EQ(rec[174], 80);
        EXPECT_EQ(rec[175], 25);
        EXPECT_EQ(rec[201], 255);
        EXPECT_EQ(std::memcmp(rec.data() + 214, "1\0", 2), 0);
        EXPECT_EQ(std::memcmp(rec.data() + 224, "1\0", 2), 0);
        for (size_t i = 24; i < rec.size(); ++i) {
            bool set = i == 130 || i == DOS_LAYOUT.size_mark || i == 174 || i == 175 ||
                       (i >= 192 && i < 196) || i == 201 || i == 214 || i == 224;
            if (!set) {
                ASSERT_EQ(rec[i], 0) << "size " << c.size << " byte " << i;
            }
        }
        uint16_t date = uint16_t(rec[192] | rec[193] << 8);
        EXPECT_GE(date >> 9, 2020 - 1980);
    }
}

// Adding and removing users: a record file created empty.
TEST_F(SlotTest, CreateEmptiesAnExistingFileAndLeavesItOpen) {
    write_bytes(file(), make_records(240, 50));
    ASSERT_EQ(rf_setup(SLOT_USERS, tmp.path.c_str(), "USER.BBS"), 1);
    // A leftover read state is planted here, so that the RF_OP_NONE seen later can only come from
    // the create.
    users().last_op = RF_OP_READ;
    ASSERT_EQ(rf_create(SLOT_USERS, 1, 240), 1);
    EXPECT_EQ(users().open_mode, RF_READ_WRITE);
    EXPECT_EQ(users().record_size, 240);
    EXPECT_EQ(users().record_count, 0);
    EXPECT_EQ(users().last_record, -1);
    EXPECT_EQ(users().last_op, RF_OP_NONE);
    EXPECT_NE(users().large_buffer, nullptr);
    EXPECT_EQ(read_bytes(file()).size(), 0u);

    EXPECT_EQ(rf_create(SLOT_USERS, 0, 180), 0); // open: left alone
    EXPECT_EQ(users().record_size, 240);
    uint8_t rec[240];
    std::memset(rec, 0x42, sizeof rec);
    ASSERT_EQ(rf_append(SLOT_USERS, rec), 1);
    EXPECT_EQ(users().last_record, 0);
    rf_close(SLOT_USERS);
    EXPECT_EQ(read_bytes(file()), Bytes(240, 0x42));
}

// Adding and removing users: a refused create changes nothing.
TEST_F(SlotTest, CreateInAMissingDirectoryChangesNothing) {
    std::string dir = tmp.path + "/missing";
    ASSERT_EQ(rf_setup(SLOT_USERS, dir.c_str(), "USER.BBS"), 1);
    // These values differ from what a create would set (240 and 0), so a partial update before the
    // failure would show.
    users().record_size = 300;
    users().record_count = 9;
    EXPECT_EQ(rf_create(SLOT_USERS, 0, 240), 0);
    EXPECT_EQ(users().record_size, 300);
    EXPECT_EQ(users().record_count, 9);
    EXPECT_EQ(users().open_mode, RF_CLOSED);
}

// Adding and removing users: a delete removes only a closed slot's file.
TEST_F(SlotTest, DeleteRemovesOnlyTheFileOfAClosedSlot) {
    // An open slot protects its file: the first delete does nothing, and only the one after the
    // close removes it.
    open_file(make_records(240, 2));
    rf_delete(SLOT_USERS);
    EXPECT_TRUE(file_exists(file()));
    rf_close(SLOT_USERS);
    rf_delete(SLOT_USERS);
    EXPECT_FALSE(file_exists(file()));
    rf_delete(SLOT_USERS); // already gone: nothing to report
}

// Adding and removing users: free record numbers.
TEST_F(SlotTest, FreeRecordNumbersComeFromTheBitmap) {
    open_file(make_records(240, 5));
    EXPECT_EQ(rf_take_free_record(SLOT_USERS), -1); // bitmap not ready
    users().used_bits[0] = 0x0B;                    // records 0, 1 and 3 taken
    users().used_bits_ready = 1;
    // The lowest clear bit is taken and set: 0x0B leaves 2 free, then 4. With five records, number
    // 5 is one past the last, the place for a new record. It is returned again the second time
    // because the answer never exceeds the record count, and bit 6 stays clear, which leaves 0x3F.
    for (int16_t expect : {2, 4, 5, 5})
        EXPECT_EQ(rf_take_free_record(SLOT_USERS), expect);
    EXPECT_EQ(users().used_bits[0], 0x3F);
    rf_close(SLOT_USERS);
    EXPECT_EQ(rf_take_free_record(SLOT_USERS), -1); // closed
}

// Adding and removing users: free record numbers.
TEST_F(SlotTest, FreeRecordNumbersNeverLeaveTheBitmap) {
    open_sparse(20000);
    ASSERT_EQ(rf_measure(SLOT_USERS), 1);
    // The file has more records than the bitmap has bits, so a full bitmap has to end the search
    // with -1 rather than let it run on into the memory behind.
    std::memset(users().used_bits, 0xFF, RF_USED_BITS_BYTES);
    users().used_bits_ready = 1;
    EXPECT_EQ(rf_take_free_record(SLOT_USERS), -1);
    for (uint8_t b : users().used_bits)
        ASSERT_EQ(b, 0xFF);
    users().used_bits[RF_USED_BITS_BYTES - 1] = 0x7F; // bit 16,399 free
    EXPECT_EQ(rf_take_free_record(SLOT_USERS), 16399);
    EXPECT_EQ(rf_take_free_record(SLOT_USERS), -1);
}

// ---- lastread reset ---------------------------------------------------------------------------

struct Area {
    // Type 0 gives a directory with a LASTREAD.BBS of two-byte entries, and type 1 a stem that
    // takes .SQL and has four-byte entries. The reset leaves type 2 alone.
    int16_t type;
    std::string path;
};

struct LastreadTest : SlotTest {
    // AREA.DAT with records `spacing` bytes apart (gaps filled with 0xAB); the first record
    // carries "ADAT" and the spacing.
    void write_areas(const std::vector<Area> &areas, int16_t spacing = 1120,
                     const char *id = "ADAT") {
        // The last record gets no gap after it, so three areas 1200 bytes apart take 2 * 1200 +
        // 1120 = 3520 bytes. The list must not be empty, since its size less one is unsigned.
        Bytes dat(size_t(spacing) * (areas.size() - 1) + 1120, 0xAB);
        for (size_t k = 0; k < areas.size(); ++k) {
            size_t at = size_t(spacing) * k;
            std::fill(dat.begin() + long(at), dat.begin() + long(at) + 1120, 0);
            std::memcpy(&dat[at], id, 4);
            put16(dat, at + 4, uint16_t(spacing));
            put16(dat, at + 48, uint16_t(areas[k].type));
            std::memcpy(&dat[at + 50], areas[k].path.c_str(), areas[k].path.size() + 1);
        }
        write_bytes(tmp.file("AREA.DAT"), dat);
    }
    std::string lastread_dir(const char *name) {
        std::filesystem::create_directories(tmp.file(name));
        write_bytes(tmp.file(name) + "/LASTREAD.BBS", Bytes(40, 0xFF));
        // The path is joined with a backslash, as an area record stores it, while the file itself
        // was made under the host's own path.
        return tmp.path + "\\" + name;
    }
    std::string sql_stem(const char *name) {
        write_bytes(tmp.file(name) + ".SQL", Bytes(64, 0xFF));
        return tmp.path + "\\" + name;
    }
    int reset(std::vector<int16_t> entries) {
        EXPECT_EQ(rf_setup(SLOT_USERS, tmp.path.c_str(), "USER.BBS"), 1);
        // The entries are held by value in this function, so the list stays valid for the whole
        // call.
        const int16_t *list = entries.data();
        return rf_reset_lastread(SLOT_USERS, int16_t(entries.size()), &list);
    }
};

// The offsets are in bytes, not entry numbers: a caller multiplies the entry by the width, which
// is 2 for LASTREAD.BBS and 4 for .SQL.
Bytes zeroed(Bytes b, std::initializer_list<size_t> at, size_t width) {
    for (size_t a : at)
        std::fill(b.begin() + long(a), b.begin() + long(a + width), 0);
    return b;
}

// The lastread reset: every listed entry in every area.
TEST_F(LastreadTest, ResetsListedEntriesInEveryArea) {
    write_areas({{0, lastread_dir("A")},
                 {1, sql_stem("B")},
                 {0, ""},
                 {2, sql_stem("C")},
                 {0, lastread_dir("D") + "\\"}});
    // Entries 3 and 7 lie at bytes 6 and 14 in the two-byte files and at 12 and 28 in the
    // four-byte one. The area with an empty path is passed over without ending the walk, and D
    // shows that a path already ending in a backslash works too.
    EXPECT_EQ(reset({3, 7}), 0);
    EXPECT_EQ(read_bytes(tmp.file("A/LASTREAD.BBS")), zeroed(Bytes(40, 0xFF), {6, 14}, 2));
    EXPECT_EQ(read_bytes(tmp.file("B.SQL")), zeroed(Bytes(64, 0xFF), {12, 28}, 4));
    EXPECT_EQ(read_bytes(tmp.file("C.SQL")), Bytes(64, 0xFF));
    EXPECT_EQ(read_bytes(tmp.file("D/LASTREAD.BBS")), zeroed(Bytes(40, 0xFF), {6, 14}, 2));
}

// The lastread reset: AREA.DAT's record length.
TEST_F(LastreadTest, HonoursTheRecordLengthOfTheFirstRecord) {
    // At 1200 bytes apart, a walk in fixed steps of 1120 would land in the 0xAB filling and miss
    // the second and third areas.
    write_areas({{1, sql_stem("B")}, {0, lastread_dir("A")}, {1, sql_stem("E")}}, 1200);
    EXPECT_EQ(reset({0}), 0);
    EXPECT_EQ(read_bytes(tmp.file("B.SQL")), zeroed(Bytes(64, 0xFF), {0}, 4));
    EXPECT_EQ(read_bytes(tmp.file("A/LASTREAD.BBS")), zeroed(Bytes(40, 0xFF), {0}, 2));
    EXPECT_EQ(read_bytes(tmp.file("E.SQL")), zeroed(Bytes(64, 0xFF), {0}, 4));
}

// The lastread reset: AREA.DAT's record length.
TEST_F(LastreadTest, ALengthOfZeroEndsAfterTheFirstArea) {
    write_areas({{1, sql_stem("B")}, {1, sql_stem("E")}}, 1120);
    Bytes dat = read_bytes(tmp.file("AREA.DAT"));
    // Only the first record's length is cleared. A step of zero would never leave the first area,
    // so the walk stops there and still counts as a success.
    put16(dat, 4, 0);
    write_bytes(tmp.file("AREA.DAT"), dat);
    EXPECT_EQ(reset({1}), 0);
    EXPECT_EQ(read_bytes(tmp.file("B.SQL")), zeroed(Bytes(64, 0xFF), {4}, 4));
    EXPECT_EQ(read_bytes(tmp.file("E.SQL")), Bytes(64, 0xFF));
}

// The lastread reset: what is not an area file is left alone.
TEST_F(LastreadTest, NotAnAreaFileTouchesNothing) {
    std::string stem = sql_stem("B");
    write_areas({{1, stem}}, 1120, "XDAT");
    EXPECT_EQ(reset({0}), 0);
    // One byte short of a full area record is treated like a wrong mark: nothing to do, result 0.
    // Only a missing AREA.DAT gives -1.
    write_bytes(tmp.file("AREA.DAT"), Bytes(1119, 0));
    EXPECT_EQ(reset({0}), 0);
    EXPECT_EQ(read_bytes(tmp.file("B.SQL")), Bytes(64, 0xFF));
    std::filesystem::remove(tmp.file("AREA.DAT"));
    EXPECT_EQ(reset({0}), -1);
}

// The lastread reset: a locked or missing file passed over.
TEST_F(LastreadTest, PassesOverALockedOrMissingLastreadFile) {
    write_areas({{1, sql_stem("B")}, {1, tmp.path + "\\GONE"}, {0, lastread_dir("A")}});
    intptr_t board = hold_as_board_writer(tmp.file("B.SQL"));
    ASSERT_NE(board, -1);
    // Entry -1 is ignored, while entry 2 clears bytes 4 and 5 of A. Neither the held file nor the
    // missing one turns the result into a failure, and the missing one is not created.
    EXPECT_EQ(reset({2, -1}), 0);
    release_board_writer(board);
    EXPECT_EQ(read_bytes(tmp.file("B.SQL")), Bytes(64, 0xFF));
    EXPECT_FALSE(file_exists(tmp.file("GONE.SQL")));
    EXPECT_EQ(read_bytes(tmp.file("A/LASTREAD.BBS")), zeroed(Bytes(40, 0xFF), {4}, 2));
}

// The lastread reset: a refused write or close reported.
// A lastread file that opened but refused its zeros (a write, or the close that writes what the
// stream holds) is a failure the reset reports, after resetting every other area all the same.
TEST_F(LastreadTest, ARefusedWriteOrCloseIsReported) {
    for (HostOp op : {HOST_OP_WRITE, HOST_OP_CLOSE}) {
        SCOPED_TRACE(op);
        // Writing the files anew each round restores the 0xFF bytes, so zeros from the write round
        // cannot satisfy the close round.
        write_areas({{1, sql_stem("B")}, {0, lastread_dir("A")}});
        host_fault_reset();
        host_fault_arm(op, 1);
        EXPECT_EQ(reset({2}), -1);
        host_fault_reset();
        EXPECT_EQ(read_bytes(tmp.file("A/LASTREAD.BBS")), zeroed(Bytes(40, 0xFF), {4}, 2));
    }
}

// The lastread reset: every listed entry in every area.
TEST_F(LastreadTest, ResetsAGeneratedBoard) {
    BoardRecipe r;
    r.users = 30;
    r.areas = 4;
    std::string error;
    ASSERT_EQ(bg_make_board(tmp.path.c_str(), r, &error), 1) << error;
    Bytes a0 = read_bytes(tmp.file("MSG/AREA000/LASTREAD.BBS"));
    Bytes a1 = read_bytes(tmp.file("MSG/AREA001.SQL"));
    ASSERT_EQ(a0.size(), 60u);
    ASSERT_EQ(a1.size(), 120u);
    EXPECT_EQ(reset({0, 29}), 0);
    // The last of 30 users is entry 29, at byte 58 of 60 here and at byte 116 of 120 in the .SQL
    // file. The generated contents serve as the base, so every other byte has to survive.
    EXPECT_EQ(read_bytes(tmp.file("MSG/AREA000/LASTREAD.BBS")), zeroed(a0, {0, 58}, 2));
    EXPECT_EQ(read_bytes(tmp.file("MSG/AREA001.SQL")), zeroed(a1, {0, 116}, 4));
}

} // namespace
