// owners_index_test.cpp - the ownership index on its own: who else names a block decides whether
// it is a clone, a stale offset's find or a text kept as it is, whether the namers were read
// before the index was sealed or noted after it (a record read again, with a new offset or key).

#include <gtest/gtest.h>

#include <cstring>

#include "quorbin/quorbin.h"
#include "tests/quorbin/qsupport.h"

namespace {

// USER.EXT in memory: a block of key 5 at offset 2 and one of key 6 after it.
struct IndexTest : ::testing::Test {
    std::vector<Bytes> blocks = {block(5, BLOCK_LIVE, 3, "abc"), block(6, BLOCK_LIVE, 3, "def")};
    Stream *ext = nullptr;
    ExtStore store{};
    uint8_t record[256] = {};
    uint32_t second = 0;

    void SetUp() override {
        Bytes bytes = ext_file(blocks);
        second = block_offsets(blocks)[1];
        ext = stream_open_memory();
        ASSERT_EQ(stream_write(ext, bytes.data(), bytes.size()), bytes.size());
        ext_init(&store, ext, record);
        mt_settings.rekey = 0;
    }
    void TearDown() override {
        ext_done(&store);
        stream_close(ext);
    }
    MtOwner owner(const MtOwners &o, int16_t n, uint32_t offset, uint16_t key) {
        MtOwner out{};
        EXPECT_EQ(mt_owner_of(&o, &store, n, offset, key, &out), 1);
        return out;
    }
};

TEST_F(IndexTest, OtherNamersDecideWhoseABlockIs) {
    MtOwners o;
    mt_owners_note(&o, 0, 2, 5);
    mt_owners_note(&o, 1, second, 6);
    mt_owners_note(&o, 2, 2, 5); // a clone of record 0
    mt_owners_seal(&o);
    EXPECT_TRUE(owner(o, 0, 2, 5).cloned);
    EXPECT_FALSE(owner(o, 1, second, 6).cloned); // the only namer of its block
    // Record 3, read again after the seal, names record 1's block under its own key: the block
    // is record 1's, and record 3's offset is stale (nothing kept).
    mt_owners_note(&o, 3, second, 7);
    MtOwner stale = owner(o, 3, second, 7);
    EXPECT_FALSE(stale.kept);
    EXPECT_EQ(stale.read_key, 7);
    // Record 1, alone on its block when sealed, read again naming record 0's: the block is
    // still 0's, whatever record 1 named before.
    mt_owners_note(&o, 1, 2, 6);
    EXPECT_FALSE(owner(o, 1, 2, 6).kept);
}

// A record read again after the seal with a new key is known under it: the block its old key
// matched is no longer any namer's own, so another record's claim on it keeps it as it is.
TEST_F(IndexTest, AKeyNotedAfterTheSealReplacesTheRecordsOld) {
    MtOwners o;
    mt_owners_note(&o, 0, 2, 5);
    mt_owners_note(&o, 1, second, 6);
    mt_owners_seal(&o);
    EXPECT_FALSE(owner(o, 2, second, 9).kept); // record 1 (key 6) owns it: 2's offset is stale
    mt_owners_note(&o, 1, second, 8);          // record 1 renumbered
    MtOwner after = owner(o, 2, second, 9);
    EXPECT_TRUE(after.kept);
    EXPECT_EQ(after.block_key, 6);
}

} // namespace
