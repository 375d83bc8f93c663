// fixture.h - what the record-file tests share: a temporary board directory in DOS form, record
// files made byte by byte, and both slots closed again after every test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "stream/stream.h"
#include "recfile/slot_ref.h" // the layer's tests look inside its slots
#include "tests/support/testutil.h"

// A record file of `count` records of `size` bytes; byte i of record r is (r * 7 + i) & 0xFF,
// except byte 161 of every record, which carries the size code, as the board writes it.
inline Bytes make_records(int size, int count) {
    Bytes b(size_t(size) * size_t(count));
    for (int r = 0; r < count; ++r)
        for (int i = 0; i < size; ++i)
            b[size_t(r) * size_t(size) + size_t(i)] = uint8_t(r * 7 + i);
    const size_t mark = DOS_LAYOUT.size_mark;
    if (size_t(size) > mark && b.size() >= 240)
        for (int r = 0; r < count; ++r)
            b[size_t(r) * size_t(size) + mark] = rf_code_of_size(size_t(size));
    return b;
}

inline Bytes record_of(const Bytes &file, int size, int r) {
    return Bytes(file.begin() + r * size, file.begin() + (r + 1) * size);
}

struct SlotTest : ::testing::Test {
    TempDir tmp;
    std::string dos_dir; // the directory as the tools hold it: ending in a backslash

    void SetUp() override {
        dos_dir = tmp.path + "\\";
        host_fault_reset();
    }
    void TearDown() override {
        host_fault_reset();
        rf_close(SLOT_USERS);
        rf_close(SLOT_LASTUSER);
    }
    std::string file(const char *name = "USER.BBS") const { return tmp.file(name); }

    // Writes `bytes` as USER.BBS, prepares SLOT_USERS for it, opens and measures it.
    void open_file(const Bytes &bytes, int16_t mode = RF_READ_WRITE, int16_t large = 0) {
        write_bytes(file(), bytes);
        ASSERT_EQ(rf_setup(SLOT_USERS, tmp.path.c_str(), "USER.BBS"), 1);
        ASSERT_EQ(rf_open(SLOT_USERS, mode, large), 1);
        ASSERT_EQ(rf_measure(SLOT_USERS), 1);
    }
    // A sparse USER.BBS of `count` 180-byte records (size code 0), zero-filled but for the first
    // record's name: a file of zeros alone is no evidence for any layout.
    void open_sparse(int count) {
        write_bytes(file(), Bytes{'S', 'y', 's', 'o', 'p'});
        std::filesystem::resize_file(file(), uintmax_t(count) * 180u);
        ASSERT_EQ(rf_setup(SLOT_USERS, tmp.path.c_str(), "USER.BBS"), 1);
        ASSERT_EQ(rf_open(SLOT_USERS, RF_READ_WRITE, 0), 1);
    }
    RecordFileSlot &users() { return rf_slots[SLOT_USERS]; }
};
