// sum_test.cpp - the sum a journal names its copy by: the same bytes give the same sum however a
// pack split them between its writes, and a copy of other bytes or another length another one.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "descstore/journal.h"

namespace {

std::vector<uint8_t> sample(size_t n) {
    std::vector<uint8_t> b(n);
    uint32_t x = 12345;
    for (auto &c : b) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 16);
    }
    return b;
}

uint64_t sum_in_pieces(const std::vector<uint8_t> &b, size_t piece) {
    ExtSum s;
    ext_sum_start(&s);
    for (size_t at = 0; at < b.size(); at += piece)
        ext_sum_add(&s, b.data() + at, b.size() - at < piece ? b.size() - at : piece);
    return ext_sum_value(&s);
}

// Leftover invariant 5: the copy's sum is a property of its bytes alone.
TEST(JournalSum, SameBytesSameSumHoweverSplit) {
    for (size_t n : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(33), size_t(1000)}) {
        std::vector<uint8_t> b = sample(n);
        uint64_t whole = sum_in_pieces(b, n ? n : 1);
        for (size_t piece : {1, 2, 7, 32, 33, 100})
            EXPECT_EQ(sum_in_pieces(b, piece), whole) << n << " bytes in pieces of " << piece;
    }
}

// Leftover invariant 2: the journal's checksum.
TEST(JournalSum, OneByteChangedOrAddedGivesAnotherSum) {
    std::vector<uint8_t> b = sample(1000);
    uint64_t whole = sum_in_pieces(b, 64);
    for (size_t at : {size_t(0), size_t(31), size_t(500), size_t(999)}) {
        std::vector<uint8_t> c = b;
        c[at] ^= 1;
        EXPECT_NE(sum_in_pieces(c, 64), whole) << "byte " << at;
    }
    std::vector<uint8_t> longer = b;
    longer.push_back(0);
    EXPECT_NE(sum_in_pieces(longer, 64), whole);
    std::vector<uint8_t> zeros(64, 0), more_zeros(96, 0);
    EXPECT_NE(sum_in_pieces(zeros, 64), sum_in_pieces(more_zeros, 64));
}

} // namespace
