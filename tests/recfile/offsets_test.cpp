// offsets_test.cpp - rf_swap_offsets, the one way a tool sets desc_offset: only where the field
// still holds the expected value, only its four bytes, many records in one call; and what the
// fault seam, a file cut short since it was measured and the stream's own windows do to it.

#include "tests/recfile/fixture.h"

#include <filesystem>
#include <vector>

namespace {

struct Layout {
    int size;
    bool unix_layout;
};

// `count` records of `size` bytes (the Unix build's at 468), desc_offset n * 10 in record n where
// the record holds the field.
Bytes board_of(const Layout &l, int count) {
    Bytes b = make_records(l.size, count);
    size_t at = l.unix_layout ? UNIX_LAYOUT.desc_at : DOS_LAYOUT.desc_at;
    for (int n = 0; n < count; ++n) {
        size_t r = size_t(n) * size_t(l.size);
        if (l.unix_layout) b[r + UNIX_LAYOUT.size_mark] = 23;
        if (at + 4 <= size_t(l.size)) put32(b, r + at, uint32_t(n * 10));
    }
    return b;
}

size_t desc_at(const Layout &l) {
    return l.unix_layout ? UNIX_LAYOUT.desc_at : DOS_LAYOUT.desc_at;
}

using OffsetTest = SlotTest;

// A batch through a shared map is one write call and no read; without one (Windows) it is a read
// per 256 KB of the file and a write per record set.
void expect_few_calls(const HostIoStats &io, uint64_t set, uint64_t bytes = 0) {
    if (host_swap_maps()) {
        EXPECT_EQ(io.read_calls, 0u);
        EXPECT_LE(io.write_calls, 1u);
    } else {
        EXPECT_LE(io.read_calls, 1 + bytes / (256 * 1024));
        EXPECT_EQ(io.write_calls, set);
    }
}

// The rule atop recfile.h: set where the field holds the expected value, kept where it holds
// another, passed over past the end; no other byte of the file changes, and the batch is one
// write call with no read. A 180-byte record has no field in the file: it reads 0.
TEST_F(OffsetTest, OnlyTheFourBytesOfRecordsThatHoldTheExpectedValueChange) {
    const Layout layouts[] = {{240, false}, {460, false}, {468, true}, {180, false}};
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.size);
        Bytes b = board_of(l, 40);
        open_file(b);
        ASSERT_EQ(rf_layout(SLOT_USERS), l.unix_layout ? RF_LAYOUT_UNIX : RF_LAYOUT_DOS);
        std::vector<RfOffsetSwap> items = {{3, 30, 777, -1}, {4, 999, 888, -1}, {39, 390, 555, -1},
                                           {40, 400, 1, -1}, {-1, 0, 1, -1},    {6, 0, 5, -1}};
        host_io_stats_reset();
        ASSERT_EQ(rf_swap_offsets(SLOT_USERS, items.data(), items.size()), items.size());
        HostIoStats io;
        host_io_stats(&io);
        expect_few_calls(io, l.size == 180 ? 0 : 2);
        bool field = l.size != 180;
        const int8_t want[] = {field ? RF_SWAP_SET : RF_SWAP_KEPT,
                               RF_SWAP_KEPT,
                               field ? RF_SWAP_SET : RF_SWAP_KEPT,
                               RF_SWAP_GONE,
                               RF_SWAP_GONE,
                               field ? RF_SWAP_KEPT : RF_SWAP_SET};
        for (size_t i = 0; i < items.size(); ++i)
            EXPECT_EQ(items[i].result, want[i]) << "item " << i;
        if (field) {
            put32(b, 3 * size_t(l.size) + desc_at(l), 777);
            put32(b, 39 * size_t(l.size) + desc_at(l), 555);
        }
        rf_close(SLOT_USERS);
        EXPECT_EQ(read_bytes(file()), b);
    }
}

// A board of 32,767 users spans many maps of the file: still one write call, and every record
// set.
TEST_F(OffsetTest, AWholeBoardIsSetInOneCall) {
    const Layout l = {240, false};
    Bytes b = board_of(l, 32767);
    open_file(b);
    std::vector<RfOffsetSwap> items;
    for (int n = 0; n < 32767; ++n) {
        items.push_back({int16_t(n), uint32_t(n * 10), uint32_t(n + 5), -1});
        put32(b, size_t(n) * 240 + DOS_LAYOUT.desc_at, uint32_t(n + 5));
    }
    host_io_stats_reset();
    ASSERT_EQ(rf_swap_offsets(SLOT_USERS, items.data(), items.size()), items.size());
    HostIoStats io;
    host_io_stats(&io);
    expect_few_calls(io, 32767, 32767 * 240);
    rf_close(SLOT_USERS);
    EXPECT_EQ(read_bytes(file()), b);
}

// The fault seam takes the batch as one write of four bytes per record: refused, nothing is
// written; cut short, the records it covers whole are set and no field is left half written.
TEST_F(OffsetTest, TheFaultSeamRefusesOrCutsTheBatchByWholeRecords) {
    const struct {
        const char *what;
        bool refuse;
        size_t keep;
        size_t done;
    } cases[] = {{"refused", true, 0, 0},
                 {"cut at 6 bytes", false, 6, 1},
                 {"cut in half", false, HOST_KEEP_HALF, 2}};
    const Layout l = {240, false};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = board_of(l, 10);
        open_file(b);
        std::vector<RfOffsetSwap> items = {
            {1, 10, 71, -1}, {2, 20, 72, -1}, {3, 30, 73, -1}, {4, 40, 74, -1}};
        host_fault_reset();
        if (c.refuse)
            host_fault_arm(HOST_OP_WRITE, 1);
        else
            host_fault_arm_partial(1, c.keep);
        EXPECT_EQ(rf_swap_offsets(SLOT_USERS, items.data(), items.size()), c.done);
        EXPECT_EQ(rf_last_io_error(SLOT_USERS), 1);
        host_fault_reset();
        for (size_t i = 0; i < c.done; ++i)
            put32(b, (i + 1) * 240 + DOS_LAYOUT.desc_at, uint32_t(71 + i));
        rf_close(SLOT_USERS);
        EXPECT_EQ(read_bytes(file()), b);
    }
}

// A file the board cut short since it was measured: the records still there are set, the
// others passed over, and the file is never grown back.
TEST_F(OffsetTest, RecordsCutOffTheFileArePassedOverAndTheFileNotGrown) {
    const Layout l = {240, false};
    Bytes b = board_of(l, 100);
    open_file(b);
    b.resize(50 * 240 + 238); // record 50 ends just short of its field's end
    std::filesystem::resize_file(file(), b.size());
    std::vector<RfOffsetSwap> items = {
        {10, 100, 1, -1}, {49, 490, 2, -1}, {50, 500, 3, -1}, {80, 800, 4, -1}};
    ASSERT_EQ(rf_swap_offsets(SLOT_USERS, items.data(), items.size()), items.size());
    const int8_t want[] = {RF_SWAP_SET, RF_SWAP_SET, RF_SWAP_GONE, RF_SWAP_GONE};
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(items[i].result, want[i]) << "item " << i;
    put32(b, 10 * 240 + DOS_LAYOUT.desc_at, 1);
    put32(b, 49 * 240 + DOS_LAYOUT.desc_at, 2);
    rf_close(SLOT_USERS);
    EXPECT_EQ(read_bytes(file()), b);
}

// Stream rule: a record written through the slot's window reaches the file before the batch,
// and no window keeps the old field, so a read after it and a close after it see the new one.
TEST_F(OffsetTest, TheSlotsWindowNeitherHidesNorUndoesTheSet) {
    const Layout l = {240, false};
    Bytes b = board_of(l, 20);
    open_file(b, RF_READ_WRITE, 1);
    stream_set_exclusive(rf_stream(SLOT_USERS), 1); // a write-back would cover whole spans
    uint8_t *rec = nullptr;
    ASSERT_EQ(rf_alloc_record(SLOT_USERS, &rec), 1);
    ASSERT_EQ(rf_read(SLOT_USERS, 2, rec), 1); // the window holds records 2 and 3
    rec[100] = 0xAB;
    ASSERT_EQ(rf_write(SLOT_USERS, 2, rec), 1); // pending in the window
    RfOffsetSwap item = {3, 30, 4242, -1};
    ASSERT_EQ(rf_swap_offsets(SLOT_USERS, &item, 1), 1u);
    EXPECT_EQ(item.result, RF_SWAP_SET);
    ASSERT_EQ(rf_read(SLOT_USERS, 3, rec), 1);
    EXPECT_EQ(rf_get_desc_offset(SLOT_USERS, rec), 4242u);
    rf_free_record(rec);
    rf_close(SLOT_USERS);
    b[2 * 240 + 100] = 0xAB;
    put32(b, 3 * 240 + DOS_LAYOUT.desc_at, 4242);
    EXPECT_EQ(read_bytes(file()), b);
}

} // namespace
