// userrec_test.cpp - the user-record fields by offset, names at the field's limits, and a record
// written back after its description offset changed keeping every other byte of the board's.

#include "tests/recfile/fixture.h"

#include <cstring>

#include "tools/boardgen.h"

namespace {

constexpr const RfLayout &DOS = DOS_LAYOUT;

// Layout rule 2: the DOS builds' field positions.
// The one test that spells the DOS builds' positions out, as the board's record has them packed.
TEST(UserRecord, FieldsSitAtTheirOffsetsLittleEndian) {
    uint8_t rec[240] = {};
    rf_set_desc_offset(SLOT_USERS, rec, 0x11223344);
    rf_set_lastread_slot(SLOT_USERS, rec, 0xBEEF);
    EXPECT_EQ(rec[236], 0x44);
    EXPECT_EQ(rec[237], 0x33);
    EXPECT_EQ(rec[238], 0x22);
    EXPECT_EQ(rec[239], 0x11);
    EXPECT_EQ(rec[108], 0xEF);
    EXPECT_EQ(rec[109], 0xBE);
    EXPECT_EQ(rf_get_desc_offset(SLOT_USERS, rec), 0x11223344u);
    EXPECT_EQ(rf_get_lastread_slot(SLOT_USERS, rec), 0xBEEF);
    for (int i = 0; i < 240; ++i)
        if (i != 108 && i != 109 && i < 236) {
            ASSERT_EQ(rec[i], 0) << i;
        }
}

// The user record: a name stops at its NUL or after 35 bytes.
TEST(UserRecord, NamesStopAtTheNulOrAfter35Bytes) {
    const struct {
        std::string stored; // bytes put into the 36-byte field, the rest 0x41
        bool nul;
        std::string read;
    } cases[] = {
        {"Ann Smith", true, "Ann Smith"},
        {"", true, ""},
        {std::string(35, 'Q'), true, std::string(35, 'Q')},
        {std::string(36, 'Z'), false, std::string(35, 'Z')},
    };
    for (const auto &c : cases) {
        uint8_t rec[240];
        std::memset(rec, 0x41, sizeof rec);
        std::memcpy(rec, c.stored.data(), c.stored.size());
        if (c.nul) rec[c.stored.size()] = 0;
        char out[36];
        std::memset(out, 0x7F, sizeof out);
        rf_get_name(SLOT_USERS, rec, out);
        EXPECT_EQ(std::string(out), c.read);
    }
}

// The user record: a name set is cut to 35 and padded.
TEST(UserRecord, SetNameCutsTo35AndPadsTheField) {
    uint8_t rec[240];
    std::memset(rec, 0xFF, sizeof rec);
    rf_set_name(SLOT_USERS, rec, std::string(50, 'x').c_str());
    for (int i = 0; i < 35; ++i)
        ASSERT_EQ(rec[i], 'x');
    EXPECT_EQ(rec[35], 0);
    EXPECT_EQ(rec[36], 0xFF);
    rf_set_name(SLOT_USERS, rec, "Bo");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec)), "Bo");
    for (int i = 2; i < 36; ++i)
        ASSERT_EQ(rec[i], 0) << i;
}

struct WriteBack : SlotTest, ::testing::WithParamInterface<int> {};

// The user record: changing the offset keeps every other byte.
TEST_P(WriteBack, ChangingTheOffsetKeepsEveryOtherByte) {
    const int size = GetParam();
    BoardRecipe r;
    r.users = 40;
    r.record_size = size;
    r.seed = 7;
    r.tasks = 0;
    std::string error;
    ASSERT_EQ(bg_make_board(tmp.path.c_str(), r, &error), 1) << error;
    Bytes before = read_bytes(file());
    ASSERT_EQ(before.size(), size_t(40 * size));

    ASSERT_EQ(rf_setup(SLOT_USERS, tmp.path.c_str(), "USER.BBS"), 1);
    ASSERT_EQ(rf_open(SLOT_USERS, RF_READ_WRITE, 1), 1);
    ASSERT_EQ(rf_measure(SLOT_USERS), 1);
    ASSERT_EQ(users().record_size, size);
    uint8_t *rec = nullptr;
    ASSERT_EQ(rf_alloc_record(SLOT_USERS, &rec), 1);
    for (int16_t n = 0; n < 40; ++n) {
        ASSERT_EQ(rf_read(SLOT_USERS, n, rec), 1);
        ASSERT_EQ(Bytes(rec, rec + size), record_of(before, size, n));
        rf_set_desc_offset(SLOT_USERS, rec, 0xA0000000u + uint32_t(n));
        ASSERT_EQ(rf_write(SLOT_USERS, n, rec), 1);
    }
    rf_free_record(rec);
    rf_close(SLOT_USERS);

    Bytes after = read_bytes(file());
    ASSERT_EQ(after.size(), before.size());
    for (int n = 0; n < 40; ++n) {
        for (int i = 0; i < size; ++i) {
            size_t at = size_t(n * size + i);
            if (size >= 240 && i >= int(DOS.desc_at) && i < int(DOS.desc_at) + 4) continue;
            ASSERT_EQ(after[at], before[at]) << "record " << n << " byte " << i;
        }
        if (size >= 240) {
            EXPECT_EQ(get32(after, size_t(n * size) + DOS.desc_at), 0xA0000000u + uint32_t(n));
        }
    }
}

// 180 has no room for the offset field, 240 ends exactly with it, and 460 has 220 bytes after it
// that must survive.
INSTANTIATE_TEST_SUITE_P(RecordSizes, WriteBack, ::testing::Values(180, 240, 460));

} // namespace
