// fresh_test.cpp - how fresh a record read is: rf_read may hand back a record from the window a
// run of reads loaded, which is older than a write the board made since; rf_read_fresh takes the
// record from the file at that moment, and a record written after it puts back the board's bytes.

#include <fstream>

#include "tests/recfile/fixture.h"

namespace {

using FreshRecords = SlotTest;

// The freshness rule (stream/stream.h), for user records.
TEST_F(FreshRecords, FreshReadSeesWhatTheBoardWroteAfterTheWindowWasLoaded) {
    open_file(make_records(240, 12), RF_READ_WRITE, 1); // the 16 KB buffer: one window holds all
    uint8_t record[240];
    ASSERT_EQ(rf_read(SLOT_USERS, 0, record), 1);
    {
        std::fstream board(file(), std::ios::in | std::ios::out | std::ios::binary);
        board.seekp(7 * 240 + 140);
        board.write("BORD", 4);
    }
    ASSERT_EQ(rf_read(SLOT_USERS, 7, record), 1);
    EXPECT_NE(std::string(reinterpret_cast<char *>(record) + 140, 4), "BORD")
        << "a window is as fresh as its load";
    ASSERT_EQ(rf_read_fresh(SLOT_USERS, 7, record), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(record) + 140, 4), "BORD");
    rf_set_desc_offset(SLOT_USERS, record, 0x12345678);
    ASSERT_EQ(rf_write(SLOT_USERS, 7, record), 1);
    ASSERT_EQ(rf_close(SLOT_USERS), 1);
    Bytes want = make_records(240, 12);
    std::copy_n("BORD", 4, want.begin() + 7 * 240 + 140);
    put32(want, 7 * 240 + DOS_LAYOUT.desc_at, 0x12345678);
    EXPECT_EQ(read_bytes(file()), want);
}

// The freshness rule.
TEST_F(FreshRecords, FreshReadPositionsAndLeavesTheStateOfARead) {
    open_file(make_records(240, 4));
    uint8_t record[240];
    ASSERT_EQ(rf_read(SLOT_USERS, 0, record), 1);
    host_fault_reset();
    ASSERT_EQ(rf_read_fresh(SLOT_USERS, 1, record), 1); // the next record, yet positioned
    EXPECT_EQ(host_fault_calls(HOST_OP_SEEK), 1);
    EXPECT_EQ(users().last_record, 1);
    EXPECT_EQ(users().last_op, RF_OP_READ);
    EXPECT_EQ(Bytes(record, record + 240), record_of(make_records(240, 4), 240, 1));
    EXPECT_EQ(rf_read_fresh(SLOT_USERS, 4, record), 0); // out of range as for rf_read
}

} // namespace
