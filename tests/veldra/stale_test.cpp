// stale_test.cpp - VELDRA runs for a user whose desc_offset no longer names the user's block (the
// board wrote an old record back, a pack ran while the user was online, USER.EXT was made anew):
// no other user's text is touched, the file keeps a sound chain of blocks, and the run ends with 0.

#include <gtest/gtest.h>

#include "tests/veldra/veldra_board.h"

namespace {

void set_offset(const VeldraBoard &board, int record, uint32_t offset) {
    Bytes users = board.bytes("USER.BBS");
    put32(users, size_t(record) * 240 + DOS_LAYOUT.desc_at, offset);
    write_bytes(board.path("USER.BBS"), users);
}

// A new block as VELDRA writes it: the text, its NUL, a block exactly that long.
Bytes new_block(uint16_t key, const std::string &text) {
    return ext_block(key, uint16_t(text.size() + 1), text + std::string(1, '\0'));
}

// The chain from offset 2 ends exactly at the end of the file, every block live or released.
void expect_sound_chain(const Bytes &ext) {
    size_t pos = 2;
    while (pos + 4 <= ext.size()) {
        uint16_t word = get16(ext, pos + 2);
        EXPECT_TRUE(word >> 12 == 0 || word >> 12 == 8) << "block at " << pos;
        pos += 4 + (word & 0x0FFF);
    }
    EXPECT_EQ(pos, ext.size());
}

// User 0's offset is 2, where user 5's block lies. Whether or not user 0's text would fit that
// block, user 5 keeps it: user 0's text goes to a block of its own and nothing is released.
// Store invariant 11.
TEST(VeldraStaleOffset, AnotherUsersBlockKeepsItsText) {
    for (const std::string text : {"Zero", "Zero's text, longer than the block of user five"}) {
        SCOPED_TRACE(text);
        VeldraBoard board;
        ASSERT_EQ(board.attach_online(5, "Five's own description").status, 0);
        set_offset(board, 0, 2);
        board.go_online(0);
        Bytes users = board.bytes("USER.BBS"), lu = board.bytes("LASTUSER.BBS");
        Bytes ext = board.bytes("USER.EXT");

        RunResult r = board.attach_online(0, text);

        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, BANNER + reading_line(board.path("desc.txt")) + done_line(0));
        EXPECT_EQ(board.bytes("USER.EXT"), ext + new_block(key_of(users, 240, 0), text));
        EXPECT_EQ(board.bytes("USER.BBS"), with_offset(users, 240, 0, uint32_t(ext.size())));
        EXPECT_EQ(board.bytes("LASTUSER.BBS"), with_offset(lu, 240, 0, uint32_t(ext.size())));
    }
}

// An offset 10 bytes into another user's block: nothing of that block or of the header after it
// changes. Later runs then store, move and reuse on a sound chain: user 6's move releases its
// block, and user 7's short text takes it first fit.
// Store invariants 11 and 12.
TEST(VeldraStaleOffset, OffsetInsideABlockChangesNoOtherBlock) {
    VeldraBoard board;
    Bytes users = board.bytes("USER.BBS");
    const std::string five = "Forty characters of user five's own text";
    ASSERT_EQ(board.attach_online(5, five).status, 0);  // at 2, 41 long: ends at 47
    ASSERT_EQ(board.attach_online(6, "Six").status, 0); // at 47, ends at 55
    set_offset(board, 0, 12);
    Bytes ext = board.bytes("USER.EXT");
    ASSERT_EQ(ext.size(), 55u);

    ASSERT_EQ(board.attach_online(0, "Zero's new text").status, 0);
    Bytes want = ext + new_block(key_of(users, 240, 0), "Zero's new text");
    EXPECT_EQ(board.bytes("USER.EXT"), want);
    EXPECT_EQ(get32(board.bytes("USER.BBS"), DOS_LAYOUT.desc_at), 55u);
    expect_sound_chain(want);

    ASSERT_EQ(board.attach_online(6, "Six has more to say now").status, 0);
    ASSERT_EQ(board.attach_online(7, "Sev").status, 0);
    want = want + new_block(key_of(users, 240, 6), "Six has more to say now");
    Bytes sev = new_block(key_of(users, 240, 7), "Sev"); // into the block six released
    std::copy(sev.begin(), sev.end(), want.begin() + 47);
    EXPECT_EQ(board.bytes("USER.EXT"), want);
    EXPECT_EQ(get32(board.bytes("USER.BBS"), 7 * 240 + DOS_LAYOUT.desc_at), 47u);
    EXPECT_EQ(get32(board.bytes("USER.BBS"), 5 * 240 + DOS_LAYOUT.desc_at), 2u);
    expect_sound_chain(want);
}

// A USER.EXT made anew leaves the offset past its end: the text is stored, the run ends with 0,
// and the next run rewrites the user's new block in place.
// Store invariant 11.
TEST(VeldraStaleOffset, OffsetPastTheEndStoresTheText) {
    VeldraBoard board;
    set_offset(board, 3, 5000);
    Bytes users = board.bytes("USER.BBS");
    uint16_t key = key_of(users, 240, 3);

    RunResult r = board.attach_online(3, "Back again");

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + reading_line(board.path("desc.txt")) + done_line(0));
    EXPECT_EQ(board.bytes("USER.EXT"), to_bytes("M!") + new_block(key, "Back again"));
    EXPECT_EQ(board.bytes("USER.BBS"), with_offset(users, 240, 3, 2));

    EXPECT_EQ(board.attach_online(3, "Again").status, 0);
    EXPECT_EQ(board.bytes("USER.EXT"),
              to_bytes("M!") + ext_block(key, 11, std::string("Again") + std::string(6, '\0')));
}

} // namespace
