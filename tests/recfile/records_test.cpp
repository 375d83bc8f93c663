// records_test.cpp - record access by number: bounds, the position state that saves seeks,
// failed transfers, appending, numbers past the record map, and the I/O error flag.

#include "tests/recfile/fixture.h"

#include <cstring>
#include <vector>

namespace {

// Reads, writes and appends numbered records through the user slot, then checks the result, the
// buffer, the file and the slot's position state. That state, last_record and last_op, decides
// whether the next access can skip its seek, so many cases count seeks or make one host call fail
// and look at what the state says afterwards. The shared record buffer is allocated after the file
// is measured, since its length depends on the record size, and it is freed separately from
// closing the slot.
struct RecordTest : SlotTest {
    uint8_t *rec = nullptr;
    void TearDown() override {
        rf_free_record(rec);
        SlotTest::TearDown();
    }
    void open_records(int size, int count, int16_t mode = RF_READ_WRITE) {
        open_file(make_records(size, count), mode);
        rf_free_record(rec);
        ASSERT_EQ(rf_alloc_record(SLOT_USERS, &rec), 1);
    }
};

// Record access: numbers bounded by the count.
TEST_F(RecordTest, NumbersAreBoundedByTheRecordCount) {
    open_records(240, 10);
    const struct {
        char op;
        int16_t n;
        int result;
        int16_t count_after;
    } steps[] = {
        {'r', 10, 0, 10}, {'r', -1, 0, 10}, {'r', 9, 1, 10},  {'w', 12, 0, 10},
        {'w', 10, 1, 11}, {'r', 10, 1, 11}, {'w', -5, 0, 11},
    };
    // The steps build on each other. A read accepts 0 to count - 1, while a write also accepts the
    // count itself and adds a record there: writing 10 raises the count to 11, and only then does
    // reading 10 succeed. Writing 12 would leave a gap and is refused.
    for (const auto &s : steps) {
        int got = s.op == 'r' ? rf_read(SLOT_USERS, s.n, rec) : rf_write(SLOT_USERS, s.n, rec);
        EXPECT_EQ(got, s.result) << s.op << " " << s.n;
        EXPECT_EQ(users().record_count, s.count_after) << s.op << " " << s.n;
        EXPECT_EQ(users().io_error, 0);
    }
}

// Record access: a refused number changes nothing.
TEST_F(RecordTest, RefusedNumberChangesNothing) {
    open_records(240, 10);
    ASSERT_EQ(rf_read(SLOT_USERS, 4, rec), 1);
    // The fill replaces the bytes of record 4, so a refused read that still touched the buffer
    // would be noticed.
    std::memset(rec, 0xEE, 240);
    EXPECT_EQ(rf_read(SLOT_USERS, 10, rec), 0);
    EXPECT_EQ(users().last_record, 4);
    EXPECT_EQ(users().last_op, RF_OP_READ);
    EXPECT_EQ(rec[0], 0xEE);
}

// Each sequence runs right after open and measure; the seeks counted are stream_seek calls.
struct SeekCase {
    const char *ops; // r/w followed by a record digit, e.g. "r0r1r2"
    int seeks;
};

// Record access: no system call per record.
TEST_F(RecordTest, ConsecutiveAccessesOfOneKindPositionOnce) {
    // A seek is skipped only when the number is last_record + 1 and the kind of access is
    // unchanged. Opening leaves no last kind, so the first access always seeks. In r0r1w2w3r4 the
    // seeks fall on r0, w2 and r4, since a switch between reading and writing costs one even for
    // the next number; r5r5 repeats a number and so seeks twice.
    const SeekCase cases[] = {
        {"r0r1r2", 1}, {"r5r5", 2},     {"r5w6", 2},       {"w3w4w5", 1},
        {"w4r5", 2},   {"r2r3r5r6", 2}, {"r0r1w2w3r4", 3}, {"w0w1w2r0r1r2", 2},
    };
    for (const SeekCase &c : cases) {
        open_records(240, 10);
        // The counters are cleared after opening and measuring, so only the accesses of the
        // sequence count.
        host_fault_reset();
        for (const char *p = c.ops; *p; p += 2) {
            int16_t n = int16_t(p[1] - '0');
            ASSERT_EQ(*p == 'r' ? rf_read(SLOT_USERS, n, rec) : rf_write(SLOT_USERS, n, rec), 1);
            EXPECT_EQ(users().last_record, n);
            EXPECT_EQ(users().last_op, *p == 'r' ? RF_OP_READ : RF_OP_WRITE);
        }
        EXPECT_EQ(host_fault_calls(HOST_OP_SEEK), c.seeks) << c.ops;
        rf_free_record(rec);
        // The next round's open_records frees this pointer again, so it must be null by then.
        rec = nullptr;
        rf_close(SLOT_USERS);
    }
}

// Record access: no system call per record.
TEST_F(RecordTest, SequentialReadsReturnTheRightRecords) {
    Bytes bytes = make_records(460, 40);
    open_file(bytes, RF_READ_ONLY, 1);
    ASSERT_EQ(rf_alloc_record(SLOT_USERS, &rec), 1);
    host_fault_reset();
    for (int16_t n = 0; n < 40; ++n) {
        ASSERT_EQ(rf_read(SLOT_USERS, n, rec), 1);
        ASSERT_EQ(Bytes(rec, rec + 460), record_of(bytes, 460, n)) << n;
    }
    EXPECT_EQ(host_fault_calls(HOST_OP_SEEK), 1);
}

// Record access: writes land at their records.
TEST_F(RecordTest, WritesLandAtTheirRecordsAndReachTheFileOnClose) {
    open_records(240, 5);
    Bytes expect = make_records(240, 5);
    // The order mixes a jump, a step back, a direct successor and a write at the count. Writing 5
    // adds a sixth record, so the expected image grows to 6 * 240 = 1440 bytes before it is
    // filled.
    for (int16_t n : {3, 1, 2, 5}) {
        std::memset(rec, 0x30 + n, 240);
        ASSERT_EQ(rf_write(SLOT_USERS, n, rec), 1);
        if (n == 5) expect.resize(6 * 240);
        std::memset(expect.data() + n * 240, 0x30 + n, 240);
    }
    rf_close(SLOT_USERS);
    EXPECT_EQ(read_bytes(file()), expect);
}

// Record access: a short read is a failure.
TEST_F(RecordTest, ShortReadAtTheEndLeavesTheStreamUntrusted) {
    open_records(240, 5);
    // The file now ends after 820 bytes: records 0 to 2 are whole and record 3 has only 100 bytes,
    // but the slot still counts five.
    std::filesystem::resize_file(file(), 240 * 3 + 100); // the board cut the file meanwhile
    ASSERT_EQ(rf_read(SLOT_USERS, 2, rec), 1);
    EXPECT_EQ(rf_read(SLOT_USERS, 3, rec), 0);
    EXPECT_EQ(users().last_record, 3);
    // The kind is dropped because the stream stopped inside a record. Without that, record 4 would
    // look like the direct successor of 3 and be read from the wrong place. Reaching the end of
    // the file is no I/O error, so the flag stays 0.
    EXPECT_EQ(users().last_op, RF_OP_NONE);
    EXPECT_EQ(users().io_error, 0);
    // The record that follows is positioned afresh, not read on from wherever the stream stopped.
    host_fault_reset();
    EXPECT_EQ(rf_read(SLOT_USERS, 4, rec), 0);
    EXPECT_EQ(host_fault_calls(HOST_OP_SEEK), 1);
    host_fault_reset();
    EXPECT_EQ(rf_read(SLOT_USERS, 1, rec), 1);
    EXPECT_EQ(host_fault_calls(HOST_OP_SEEK), 1);
    EXPECT_EQ(Bytes(rec, rec + 240), record_of(make_records(240, 5), 240, 1));
}

// Record access: a failed seek changes no state.
TEST_F(RecordTest, FailedSeekLeavesThePositionStateAsItWas) {
    open_records(240, 6);
    ASSERT_EQ(rf_write(SLOT_USERS, 1, rec), 1);
    // The failure comes before any bytes move, so the stream is still where the write of record 1
    // left it and the old state remains true.
    host_fault_arm(HOST_OP_SEEK, 1);
    EXPECT_EQ(rf_read(SLOT_USERS, 4, rec), 0);
    EXPECT_EQ(users().io_error, 1);
    EXPECT_EQ(users().last_record, 1);
    EXPECT_EQ(users().last_op, RF_OP_WRITE);
    host_fault_arm(HOST_OP_SEEK, 1);
    // Number 6 equals the count, so this write would have added a record; with the seek refused
    // the count must stay at 6.
    EXPECT_EQ(rf_write(SLOT_USERS, 6, rec), 0);
    EXPECT_EQ(users().record_count, 6);
    EXPECT_EQ(users().last_record, 1);
    EXPECT_EQ(users().io_error, 1);
    EXPECT_EQ(rf_read(SLOT_USERS, 4, rec), 1);
    // The flag describes the latest access only, so a success clears it.
    EXPECT_EQ(users().io_error, 0);
}

// Record access: a read error is no end of file.
TEST_F(RecordTest, ReadErrorIsToldApartFromTheEndOfTheFile) {
    open_records(240, 6);
    host_fault_arm(HOST_OP_READ, 1);
    EXPECT_EQ(rf_read(SLOT_USERS, 3, rec), 0);
    EXPECT_EQ(users().io_error, 1);
    EXPECT_EQ(users().last_record, 3);
    // Unlike a failed seek, a failed transfer may have moved the stream, so the number is kept but
    // the kind is dropped, and the retry positions itself again.
    EXPECT_EQ(users().last_op, RF_OP_NONE);
    EXPECT_EQ(rf_read(SLOT_USERS, 3, rec), 1);
    EXPECT_EQ(users().io_error, 0);
    EXPECT_EQ(Bytes(rec, rec + 240), record_of(make_records(240, 6), 240, 3));
}

// Record access: a record the file never took is not counted.
// 600-byte records overrun the 512-byte standard buffer, so a refused write shows at once.
// A record the file never took is not counted, so no later access takes it for a record.
TEST_F(RecordTest, ShortWriteAtTheEndLeavesTheCount) {
    open_records(600, 3);
    host_fault_arm(HOST_OP_WRITE, 1);
    EXPECT_EQ(rf_write(SLOT_USERS, 3, rec), 0);
    EXPECT_EQ(users().record_count, 3);
    EXPECT_EQ(users().last_record, 3);
    EXPECT_EQ(users().last_op, RF_OP_NONE);
    EXPECT_EQ(users().io_error, 1);
    rf_close(SLOT_USERS);

    // The same refusal is repeated through rf_append, on a fresh three-record file, to show that
    // both ways of adding a record leave the count alone.
    open_records(600, 3);
    host_fault_arm(HOST_OP_WRITE, 1);
    EXPECT_EQ(rf_append(SLOT_USERS, rec), 0);
    EXPECT_EQ(users().record_count, 3);
    EXPECT_EQ(users().io_error, 1);
}

// Record access: an append adds one record after the last.
TEST_F(RecordTest, AppendAddsOneRecordAfterTheLast) {
    open_records(240, 3);
    std::memset(rec, 0x77, 240);
    ASSERT_EQ(rf_append(SLOT_USERS, rec), 1);
    EXPECT_EQ(users().record_count, 4);
    EXPECT_EQ(users().last_record, 3);
    rf_close(SLOT_USERS);
    Bytes bytes = read_bytes(file());
    ASSERT_EQ(bytes.size(), 4u * 240);
    EXPECT_EQ(record_of(bytes, 240, 3), Bytes(240, 0x77));
}

// Record access: a read-only slot refuses writes.
TEST_F(RecordTest, ReadOnlySlotRefusesWrites) {
    open_records(240, 3, RF_READ_ONLY);
    host_fault_reset();
    EXPECT_EQ(rf_write(SLOT_USERS, 1, rec), 0);
    EXPECT_EQ(rf_append(SLOT_USERS, rec), 0);
    EXPECT_EQ(users().record_count, 3);
    // The refusal comes before any positioning: last_record is still -1 from measuring and no seek
    // is made.
    EXPECT_EQ(users().last_record, -1);
    EXPECT_EQ(host_fault_calls(HOST_OP_SEEK), 0);
    rf_close(SLOT_USERS);
    EXPECT_EQ(read_bytes(file()), make_records(240, 3));
}

// Record access: a closed slot refuses access.
TEST_F(RecordTest, ClosedSlotRefusesAccess) {
    open_records(240, 3);
    rf_close(SLOT_USERS);
    // Closing keeps the record count, so these numbers would still pass the bounds check; it is
    // the closed state that refuses them.
    EXPECT_EQ(rf_read(SLOT_USERS, 0, rec), 0);
    EXPECT_EQ(rf_write(SLOT_USERS, 0, rec), 0);
    EXPECT_EQ(rf_append(SLOT_USERS, rec), 0);
}

// Record access: numbers past the map are their own records.
// Record numbers past the 16,384 map entries stand for themselves, with the map on or off.
TEST_F(RecordTest, NumbersPastTheMapAreTheirOwnRecords) {
    for (int16_t enabled : {1, 0}) {
        SCOPED_TRACE(enabled);
        open_sparse(20000);
        ASSERT_EQ(rf_measure(SLOT_USERS), 1);
        ASSERT_EQ(rf_alloc_record(SLOT_USERS, &rec), 1);
        users().map_enabled = enabled;
        // 16383 is the last number with a map entry, 16384 the first without one and 19999 the
        // last record. The fill keeps only the low byte of the number, for example 0x1F for 19999.
        for (int16_t n : {16383, 16384, 19999}) {
            std::memset(rec, uint8_t(n), 180);
            ASSERT_EQ(rf_write(SLOT_USERS, n, rec), 1) << n;
            EXPECT_EQ(users().last_record, n);
        }
        for (int16_t n : {16384, 16383, 19999}) {
            std::memset(rec, 0, 180);
            ASSERT_EQ(rf_read(SLOT_USERS, n, rec), 1) << n;
            EXPECT_EQ(rec[0], uint8_t(n));
            EXPECT_EQ(rec[179], uint8_t(n));
        }
        EXPECT_EQ(rf_read(SLOT_USERS, 20000, rec), 0);
        EXPECT_EQ(rf_read(SLOT_USERS, -1, rec), 0);
        // The lowest 16-bit value must be refused before it can serve as an index into the map.
        EXPECT_EQ(rf_read(SLOT_USERS, -32768, rec), 0);
        rf_free_record(rec);
        rec = nullptr;
        rf_close(SLOT_USERS);
        Bytes bytes = read_bytes(file());
        for (int n : {16383, 16384, 19999})
            EXPECT_EQ(bytes[size_t(n) * 180 + 90], uint8_t(n));
        // Record 16385 was never written, so a write that ran over from its neighbour would show
        // here.
        EXPECT_EQ(bytes[size_t(16385) * 180], 0);
    }
}

// Layout rule 3: no record is added past 32,767.
TEST_F(RecordTest, NoRecordIsAddedPast32767) {
    open_sparse(32767);
    ASSERT_EQ(rf_measure(SLOT_USERS), 1);
    ASSERT_EQ(rf_alloc_record(SLOT_USERS, &rec), 1);
    // The count is a signed 16-bit value and 32767 is its highest. Adding a record is normally
    // allowed at number 32767, which equals the count, but the count could not then grow to 32768,
    // so the last usable number is 32766.
    EXPECT_EQ(rf_append(SLOT_USERS, rec), 0);
    EXPECT_EQ(rf_write(SLOT_USERS, 32767, rec), 0);
    EXPECT_EQ(users().record_count, 32767);
    EXPECT_EQ(rf_write(SLOT_USERS, 32766, rec), 1);
    EXPECT_EQ(rf_read(SLOT_USERS, 32766, rec), 1);
    rf_close(SLOT_USERS);
    EXPECT_EQ(read_bytes(file()).size(), 32767u * 180);
}

// Record access: nothing rides along past a short record.
// A short record never fills the buffer beyond its end: what lies there reads 0, so an offset
// set for one user cannot ride along into the next user's record.
TEST_F(RecordTest, ReadClearsTheBufferBeyondAShortRecord) {
    Bytes bytes = make_records(180, 3);
    open_file(bytes);
    ASSERT_EQ(rf_alloc_record(SLOT_USERS, &rec), 1);
    ASSERT_EQ(rf_read(SLOT_USERS, 0, rec), 1);
    EXPECT_EQ(rf_get_desc_offset(SLOT_USERS, rec), 0u);
    // With 180-byte records the offset lies in the part of the buffer that is not stored, so
    // writing record 0 puts back its original bytes and the file stays the same.
    rf_set_desc_offset(SLOT_USERS, rec, 0x1234);
    std::memset(rec + 180, 0xCC, 56);
    ASSERT_EQ(rf_write(SLOT_USERS, 0, rec), 1);
    ASSERT_EQ(rf_read(SLOT_USERS, 1, rec), 1);
    EXPECT_EQ(rf_get_desc_offset(SLOT_USERS, rec), 0u);
    for (int i = 180; i < 240; ++i)
        ASSERT_EQ(rec[i], 0) << i;
    EXPECT_EQ(Bytes(rec, rec + 180), record_of(bytes, 180, 1));
    rf_close(SLOT_USERS);
    EXPECT_EQ(read_bytes(file()), bytes); // the offset never reached the file
}

} // namespace
