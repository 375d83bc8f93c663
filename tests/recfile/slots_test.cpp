// slots_test.cpp - preparing, opening, measuring, buffering and closing slots, record buffers,
// and the directory form that every file name is joined to.

#include "tests/recfile/fixture.h"

#include <cstring>

namespace {

// Takes slots through their life: setup fills in the names and defaults, open attaches the stream,
// measure finds the record size and count, and close releases the stream and the large buffer. The
// calls depend on that order, and the cases check what each step sets, what it keeps from the one
// before and what a refused call leaves alone. Slot state is read directly from the shared slot
// table, and seek counts and forced read errors reveal how the stream is handled.
struct SlashCase {
    std::string in, out;
};

// Record slots: the directory ends in one backslash.
TEST(PathAddSlash, OnlyABackslashCountsAsTheEnd) {
    const SlashCase cases[] = {
        {"C:\\MAX", "C:\\MAX\\"}, {"C:\\MAX\\", "C:\\MAX\\"}, {"", ""},
        {"C:", "C:\\"},           {"/bbs/max", "/bbs/max\\"}, {"/bbs/max/", "/bbs/max/\\"},
    };
    for (const SlashCase &c : cases) {
        char buf[32];
        std::strcpy(buf, c.in.c_str());
        path_add_slash(buf);
        EXPECT_EQ(std::string(buf), c.out) << "from \"" << c.in << "\"";
    }
}

// Record slots: set up from a directory and a name.
TEST_F(SlotTest, SetupNormalisesTheDirectoryAndFillsTheSlot) {
    const SlashCase dirs[] = {
        {"C:\\MAX", "C:\\MAX\\"},
        {"C:\\MAX\\", "C:\\MAX\\"},
        {"", ""},
        {std::string(100, 'd'), std::string(100, 'd') + "\\"},
        // Past what any system takes: the rest is dropped, and the system refuses it all the same.
        {std::string(5000, 'd'), std::string(RF_DIR_KEEP, 'd') + "\\"},
    };
    for (const SlashCase &d : dirs) {
        // Setup does not look for the directory, so made-up names succeed; a missing one shows
        // only when the file is opened or created.
        ASSERT_EQ(rf_setup(SLOT_LASTUSER, d.in.c_str(), "LASTUS01.BBS"), 1);
        const RecordFileSlot &s = rf_slots[SLOT_LASTUSER];
        EXPECT_EQ(std::string(s.dir), d.out);
        EXPECT_STREQ(s.file_name, "LASTUS01.BBS");
        EXPECT_STREQ(s.area_file, "AREA.DAT");
        // Size and count stay 0 until a measure or a create fills them in.
        EXPECT_EQ(s.record_size, 0);
        EXPECT_EQ(s.record_count, 0);
        EXPECT_EQ(s.last_record, -1);
        EXPECT_EQ(s.open_mode, RF_CLOSED);
        EXPECT_EQ(s.last_op, RF_OP_NONE);
        EXPECT_EQ(s.map_enabled, 1);
        EXPECT_EQ(s.used_bits_ready, 0);
        // The map starts with each number standing for itself, so a mapped access goes to the same
        // record as an unmapped one.
        for (int i = 0; i < RF_MAP_ENTRIES; ++i)
            ASSERT_EQ(s.record_map[i], i);
        for (size_t i = 0; i < RF_WORK_BUFFER_SIZE; ++i)
            ASSERT_EQ(s.work_buffer[i], 0);
        for (uint8_t b : s.used_bits)
            ASSERT_EQ(b, 0);
    }
}

// Record slots: set up from a directory and a name.
TEST_F(SlotTest, EmptyDirectoryUsesTheFileNameAlone) {
    write_bytes(file(), make_records(240, 2));
    std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(tmp.path);
    // These checks are EXPECT, not ASSERT, because an ASSERT would leave the function before the
    // working directory, which belongs to the whole process, is put back.
    EXPECT_EQ(rf_setup(SLOT_USERS, "", "USER.BBS"), 1);
    EXPECT_EQ(rf_open(SLOT_USERS, RF_READ_ONLY, 0), 1);
    EXPECT_EQ(rf_measure(SLOT_USERS), 1);
    EXPECT_EQ(users().record_count, 2);
    rf_close(SLOT_USERS);
    std::filesystem::current_path(cwd);
}

// Record slots: set up again closes the slot.
TEST_F(SlotTest, SetupAgainClosesAnOpenSlotAndKeepsItsMap) {
    open_file(make_records(240, 3));
    int16_t *map = users().record_map;
    ASSERT_EQ(rf_setup(SLOT_USERS, tmp.path.c_str(), "USER.BBS"), 1);
    EXPECT_EQ(users().open_mode, RF_CLOSED);
    EXPECT_EQ(users().stream, nullptr);
    // The map is allocated once and reused: a second setup keeps the same memory instead of
    // replacing it.
    EXPECT_EQ(users().record_map, map);
}

struct MeasureCase {
    const char *what;
    Bytes bytes;
    int16_t size, count;
};

// `length` bytes of 0x55 with the size code at byte 161 of every whole record it names.
Bytes with_code(size_t length, uint8_t code) {
    Bytes b(length, 0x55);
    size_t size = size_t(rf_size_of_code(code));
    for (size_t at = 0; length >= 240 && at + size <= length; at += size)
        b[at + DOS_LAYOUT.size_mark] = code;
    return b;
}

// Layout rule 2.
TEST_F(SlotTest, MeasureTakesTheSizeFromTheFirstRecord) {
    const MeasureCase cases[] = {
        {"size code 12", with_code(240 * 5, 12), 240, 5},
        {"size code 0", with_code(180 * 3, 0), 180, 3},
        {"size code 255", with_code(5100 * 2, 255), 5100, 2},
        {"empty file", Bytes(), 240, 0},
        {"one 180-byte record", with_code(180, 0), 240, 0},
        {"1,000 bytes of 240", with_code(1000, 12), 240, 4},
        {"trailing partial record", with_code(300 * 7 + 299, 15), 300, 7},
    };
    for (const MeasureCase &c : cases) {
        SCOPED_TRACE(c.what);
        open_file(c.bytes);
        EXPECT_EQ(users().record_size, c.size);
        EXPECT_EQ(users().record_count, c.count);
        EXPECT_EQ(users().last_record, -1);
        rf_close(SLOT_USERS);
    }
}

// Layout rule 3.
TEST_F(SlotTest, MeasureRefusesMoreRecordsThanACountHolds) {
    open_sparse(32768);
    // The planted 77 shows that the refusal leaves the old count in place. One more than 32767
    // does not fit a signed 16-bit count, and this is a limit rather than an I/O error, so the
    // flag stays 0.
    users().record_count = 77;
    EXPECT_EQ(rf_measure(SLOT_USERS), 0);
    EXPECT_EQ(users().record_count, 77);
    EXPECT_EQ(users().io_error, 0);
    rf_close(SLOT_USERS);

    open_sparse(32767);
    EXPECT_EQ(rf_measure(SLOT_USERS), 1);
    EXPECT_EQ(users().record_size, 180);
    EXPECT_EQ(users().record_count, 32767);
}

// Layout rule 6: a refused read fails the measure.
TEST_F(SlotTest, MeasureFailsOnAClosedSlotOrARefusedRead) {
    write_bytes(file(), make_records(460, 4));
    ASSERT_EQ(rf_setup(SLOT_USERS, tmp.path.c_str(), "USER.BBS"), 1);
    EXPECT_EQ(rf_measure(SLOT_USERS), 0);

    // A first block lost to a read error must not pass for a short file of 240-byte records.
    ASSERT_EQ(rf_open(SLOT_USERS, RF_READ_WRITE, 0), 1);
    host_fault_arm(HOST_OP_READ, 1);
    // Taken as 240-byte records, these 1840 bytes would count as 7 records instead of 4, and later
    // accesses would land in the middle of records.
    EXPECT_EQ(rf_measure(SLOT_USERS), 0);
    EXPECT_EQ(users().io_error, 1);
    EXPECT_EQ(users().last_record, -1);
    EXPECT_EQ(rf_measure(SLOT_USERS), 1);
    EXPECT_EQ(users().io_error, 0);
    EXPECT_EQ(users().record_size, 460);
    EXPECT_EQ(users().record_count, 4);
}

// Record access: no system call per record.
TEST_F(SlotTest, MeasureRewindsSoRecordZeroNeedsNoSeek) {
    Bytes bytes = make_records(240, 4);
    open_file(bytes);
    uint8_t *rec = nullptr;
    ASSERT_EQ(rf_alloc_record(SLOT_USERS, &rec), 1);
    for (int16_t n = 0; n < 3; ++n)
        ASSERT_EQ(rf_read(SLOT_USERS, n, rec), 1);
    EXPECT_EQ(rf_measure(SLOT_USERS), 1);
    EXPECT_EQ(users().last_record, -1);
    // Measuring leaves the stream at the start with last_record -1 and keeps the reading kind, so
    // record 0 counts as the direct successor and needs no seek.
    EXPECT_EQ(users().last_op, RF_OP_READ);
    host_fault_reset();
    ASSERT_EQ(rf_read(SLOT_USERS, 0, rec), 1);
    EXPECT_EQ(host_fault_calls(HOST_OP_SEEK), 0);
    EXPECT_EQ(Bytes(rec, rec + 240), record_of(bytes, 240, 0));
    rf_free_record(rec);
}

// Record slots: one open at a time, of a file that is there.
TEST_F(SlotTest, OpenRefusesASecondOpenAndAMissingFile) {
    open_file(make_records(240, 3));
    Stream *stream = users().stream;
    EXPECT_EQ(rf_open(SLOT_USERS, RF_READ_ONLY, 1), 0);
    EXPECT_EQ(users().stream, stream);
    EXPECT_EQ(users().open_mode, RF_READ_WRITE);
    uint8_t rec[240];
    EXPECT_EQ(rf_read(SLOT_USERS, 2, rec), 1);

    ASSERT_EQ(rf_setup(SLOT_LASTUSER, tmp.path.c_str(), "LASTUS07.BBS"), 1);
    EXPECT_EQ(rf_open(SLOT_LASTUSER, RF_READ_WRITE, 0), 0);
    EXPECT_EQ(rf_slots[SLOT_LASTUSER].open_mode, RF_CLOSED);
    EXPECT_EQ(rf_slots[SLOT_LASTUSER].stream, nullptr);
}

// Host rule 1.
TEST_F(SlotTest, OpenFindsTheFileWhateverItsCase) {
    write_bytes(tmp.file("user.bbs"), make_records(240, 2));
    ASSERT_EQ(rf_setup(SLOT_USERS, tmp.path.c_str(), "USER.BBS"), 1);
    ASSERT_EQ(rf_open(SLOT_USERS, RF_READ_ONLY, 0), 1);
    // The file on disk is in lower case while the slot was given upper case, so on a host that
    // tells them apart the name has to be matched without regard to case.
    EXPECT_EQ(rf_measure(SLOT_USERS), 1);
    EXPECT_EQ(users().record_count, 2);
}

// Record slots: a close keeps what the measure found.
TEST_F(SlotTest, CloseKeepsSizeCountAndPositionState) {
    open_file(make_records(240, 3));
    uint8_t rec[240];
    ASSERT_EQ(rf_read(SLOT_USERS, 1, rec), 1);
    rf_close(SLOT_USERS);
    EXPECT_EQ(users().open_mode, RF_CLOSED);
    EXPECT_EQ(users().stream, nullptr);
    EXPECT_EQ(users().record_size, 240);
    EXPECT_EQ(users().record_count, 3);
    // The position state outlives the stream, so the next open has to reset it; otherwise a read
    // of record 2 would pass for a direct successor and skip its seek on the new stream.
    EXPECT_EQ(users().last_record, 1);
    EXPECT_EQ(users().last_op, RF_OP_READ);
    rf_close(SLOT_USERS); // a closed slot: nothing happens
    EXPECT_EQ(rf_open(SLOT_USERS, RF_READ_ONLY, 0), 1);
    EXPECT_EQ(users().last_record, -1);
    EXPECT_EQ(users().last_op, RF_OP_NONE);
}

// Record slots: the large buffer's life.
TEST_F(SlotTest, LargeBufferLivesFromFirstRequestUntilClose) {
    open_file(make_records(240, 3), RF_READ_WRITE, 1);
    char *large = users().large_buffer;
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(users().buffer_mode, 1);
    rf_set_buffering(SLOT_USERS, 0);
    EXPECT_EQ(users().buffer_mode, 0);
    // Going back to standard buffering keeps the large buffer for the next switch. Only closing
    // frees it, and asking for standard buffering never allocates one.
    EXPECT_EQ(users().large_buffer, large);
    rf_set_buffering(SLOT_USERS, 1);
    EXPECT_EQ(users().large_buffer, large);
    rf_close(SLOT_USERS);
    EXPECT_EQ(users().large_buffer, nullptr);
    EXPECT_EQ(users().buffer_mode, 0);

    ASSERT_EQ(rf_open(SLOT_USERS, RF_READ_WRITE, 0), 1);
    EXPECT_EQ(users().large_buffer, nullptr);
    rf_set_buffering(SLOT_USERS, 0);
    EXPECT_EQ(users().large_buffer, nullptr);
}

// Record slots: switching the buffer loses no record.
TEST_F(SlotTest, SwitchingBufferingFlushesPendingRecords) {
    open_file(make_records(240, 3), RF_READ_WRITE, 1);
    uint8_t rec[240];
    std::memset(rec, 0xA5, sizeof rec);
    ASSERT_EQ(rf_write(SLOT_USERS, 1, rec), 1);
    rf_set_buffering(SLOT_USERS, 0);
    // The file is read separately while the slot is still open, so the record is visible only if
    // the switch has already written it out.
    EXPECT_EQ(record_of(read_bytes(file()), 240, 1), Bytes(rec, rec + 240));
    // Reading on through the standard buffer still sees the right bytes.
    ASSERT_EQ(rf_read(SLOT_USERS, 2, rec), 1);
    EXPECT_EQ(Bytes(rec, rec + 240), record_of(make_records(240, 3), 240, 2));
}

// Record slots: a record buffer of at least 240 zeros.
TEST_F(SlotTest, RecordBufferIsAtLeast240BytesAndZeroed) {
    const struct {
        Bytes bytes;
        // This is the expected buffer length: 180-byte records still get 240 bytes, while 300-byte
        // records get their full size.
        size_t size;
    } cases[] = {{with_code(180 * 2, 0), 240}, {with_code(300 * 2, 15), 300}};
    for (const auto &c : cases) {
        open_file(c.bytes);
        uint8_t *rec = nullptr;
        ASSERT_EQ(rf_alloc_record(SLOT_USERS, &rec), 1);
        ASSERT_NE(rec, nullptr);
        for (size_t i = 0; i < c.size; ++i)
            ASSERT_EQ(rec[i], 0) << i;
        std::memset(rec, 1, c.size); // the sanitizer build catches a shorter buffer
        rf_free_record(rec);
        rf_close(SLOT_USERS);
    }
}

// Record slots: only slots 0 and 1.
TEST_F(SlotTest, SlotNumbersOtherThanZeroAndOneAreRefused) {
    uint8_t rec[240] = {};
    // The pointer starts out valid, so the null seen below shows that a refused allocation clears
    // it and the caller cannot go on using an old buffer.
    uint8_t *p = rec;
    EXPECT_EQ(rf_setup(2, tmp.path.c_str(), "USER.BBS"), 0);
    EXPECT_EQ(rf_open(-1, RF_READ_ONLY, 0), 0);
    EXPECT_EQ(rf_measure(2), 0);
    EXPECT_EQ(rf_alloc_record(2, &p), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(rf_read(2, 0, rec), 0);
    EXPECT_EQ(rf_write(2, 0, rec), 0);
    EXPECT_EQ(rf_append(2, rec), 0);
    EXPECT_EQ(rf_take_free_record(2), -1);
    rf_close(2);
}

} // namespace
