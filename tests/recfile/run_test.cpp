// run_test.cpp - a pass over the records a run at a time (rf_read_run, rf_run_read): each record
// as rf_read hands it, whatever the record size, the number map or a file that ends mid-record,
// an error told for the very record, and few stream calls for the whole pass.

#include "tests/recfile/fixture.h"

#include <cstring>
#include <vector>

namespace {

struct RunTest : SlotTest {
    // The slot opened again over the file as it is now, nothing of it in a window, counted as
    // `count` records as when it was measured.
    void reopen(int16_t count) {
        rf_close(SLOT_USERS);
        ASSERT_EQ(rf_open(SLOT_USERS, RF_READ_ONLY, 0), 1);
        users().record_count = count;
    }
    // Every record of the open slot read one by one with rf_read, at the run's stride.
    std::vector<Bytes> one_by_one(int16_t count) {
        std::vector<Bytes> out;
        uint8_t *rec = nullptr;
        EXPECT_EQ(rf_alloc_record(SLOT_USERS, &rec), 1);
        size_t stride = size_t(rf_record_stride(SLOT_USERS));
        for (int16_t n = 0; n < count; ++n) {
            std::memset(rec, 0xEE, stride);
            EXPECT_EQ(rf_read(SLOT_USERS, n, rec), 1) << n;
            out.emplace_back(rec, rec + stride);
        }
        rf_free_record(rec);
        return out;
    }
    // The same records through a run, each into a buffer dirtied first.
    std::vector<Bytes> by_run(int16_t count) {
        RfRun run;
        run.slot = SLOT_USERS;
        std::vector<Bytes> out;
        Bytes rec(size_t(rf_record_stride(SLOT_USERS)));
        for (int16_t n = 0; n < count; ++n) {
            std::fill(rec.begin(), rec.end(), uint8_t(0xEE));
            EXPECT_EQ(rf_run_read(&run, n, rec.data()), 1) << n;
            out.push_back(rec);
        }
        return out;
    }
};

// Short records (whose tail reads 0), the usual size and the Unix one; counts that end inside a
// run, on its edge and past several runs and windows.
TEST_F(RunTest, EachRecordIsWhatRfReadHands) {
    const struct {
        int size, count;
    } cases[] = {{180, 300}, {240, 1}, {240, 128}, {240, 2500}, {460, 1300}};
    for (const auto &c : cases) {
        open_file(make_records(c.size, c.count), RF_READ_ONLY);
        std::vector<Bytes> want = one_by_one(int16_t(c.count));
        EXPECT_EQ(by_run(int16_t(c.count)), want) << c.size << " x " << c.count;
        rf_close(SLOT_USERS);
    }
}

// The number map stays in force: a run stops where the numbers stop standing for consecutive
// records, and a renumbered record comes from where the map sends it.
TEST_F(RunTest, RunsFollowTheNumberMap) {
    open_file(make_records(240, 300), RF_READ_ONLY);
    std::swap(users().record_map[5], users().record_map[200]);
    users().record_map[130] = 7;
    std::vector<Bytes> want = one_by_one(300);
    EXPECT_EQ(want[5], record_of(make_records(240, 300), 240, 200));
    EXPECT_EQ(by_run(300), want);
}

// A read the system refuses, at the run's first look or inside a run (the stream's 512-byte
// windows hold two records): one record fails with the I/O error set, as rf_read fails it, every
// record before it is whole, and the pass can go on from it (the stream reads again).
TEST_F(RunTest, RefusedReadFailsOneRecordWithAnIoError) {
    Bytes bytes = make_records(240, 40);
    open_file(bytes, RF_READ_ONLY);
    for (int nth : {1, 2, 5}) {
        reopen(40);
        RfRun run;
        run.slot = SLOT_USERS;
        Bytes rec(240);
        host_fault_arm(HOST_OP_READ, nth);
        int failed = -1;
        for (int16_t n = 0; n < 40; ++n) {
            if (rf_run_read(&run, n, rec.data())) {
                EXPECT_EQ(rec, record_of(bytes, 240, n)) << nth << " " << n;
                continue;
            }
            EXPECT_EQ(failed, -1) << nth << ": a second failure at " << n;
            EXPECT_EQ(rf_last_io_error(SLOT_USERS), 1) << nth;
            failed = n;
            ASSERT_EQ(rf_run_read(&run, n, rec.data()), 1) << nth;
            EXPECT_EQ(rec, record_of(bytes, 240, n)) << nth;
        }
        EXPECT_GE(failed, nth > 1 ? 1 : 0) << nth;
        host_fault_reset();
    }
}

// A file that ends inside a record (cut short since it was measured): every whole record is
// handed, the cut one is refused as by rf_read, not as an I/O error.
TEST_F(RunTest, RecordCutByTheFileEndIsRefused) {
    Bytes bytes = make_records(240, 200);
    open_file(bytes, RF_READ_ONLY);
    write_bytes(file(), Bytes(bytes.begin(), bytes.begin() + 150 * 240 + 100));
    reopen(200);
    RfRun run;
    run.slot = SLOT_USERS;
    Bytes rec(240);
    for (int16_t n = 0; n < 150; ++n) {
        ASSERT_EQ(rf_run_read(&run, n, rec.data()), 1) << n;
        EXPECT_EQ(rec, record_of(bytes, 240, n)) << n;
    }
    EXPECT_EQ(rf_run_read(&run, 150, rec.data()), 0);
    EXPECT_EQ(rf_last_io_error(SLOT_USERS), 0);
}

// The point of a run: a full pass costs a read per stream window and a seek per look at one, not
// one per record (2,500 records of 240 bytes through the slot's large windows).
TEST_F(RunTest, PassCostsCallsPerWindowNotPerRecord) {
    open_file(make_records(240, 2500), RF_READ_ONLY, 1);
    host_fault_reset();
    by_run(2500);
    EXPECT_LE(host_fault_calls(HOST_OP_READ), 2500 * 240 / RF_LARGE_BUFFER_SIZE + 2);
    EXPECT_LE(host_fault_calls(HOST_OP_SEEK), 2 * (2500 / 128 + 2));
}

} // namespace
