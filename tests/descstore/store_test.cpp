// store_test.cpp - the allocator on real files: first-fit placement, rewriting in place, moving,
// releasing, refusing over-long texts, and offsets beyond 16 bits. Every case checks the bytes
// of the whole file, since other programs read what the store writes.

#include "tests/descstore/ext_fixture.h"

namespace {

constexpr uint16_t ME = 0x1234;    // the owner key of the user in the record buffer
constexpr uint16_t OTHER = 0xBEEF; // another user's key

// What the store must have written over the block at `at`: the current key, a live word of
// the block's unchanged length, and min(length, 166) bytes of the text followed by zeros.
void expect_written(Bytes &expected, size_t at, uint16_t length, const std::string &text) {
    put16(expected, at, ME);
    put16(expected, at + 2, length);
    size_t count = std::min<size_t>(length, TEXT_BUFFER_SIZE);
    for (size_t i = 0; i < count; ++i)
        expected[at + 4 + i] = i < text.size() ? uint8_t(text[i]) : 0;
}

// Store invariants 1 and 2: the chain starts at offset 2, after the signature.
TEST(StorePlacement, FirstTextOfAnEmptyStoreGoesToOffsetTwo) {
    ExtFile x;
    x.open(ext_image({}));
    EXPECT_EQ(ext_find_free(&x.st, 1), 0u);
    EXPECT_EQ(x.store("Hello"), 2u);
    EXPECT_EQ(x.bytes(), ext_image({ext_block(ME, BLOCK_LIVE, 6, "Hello")}));
    EXPECT_EQ(x.bytes().size(), 5u + 7u);
    EXPECT_EQ(x.st.io_error, 0);
}

// Store invariant 4: a reused block keeps its length.
TEST(StorePlacement, FirstReleasedBlockLongEnoughIsTakenAndKeepsItsLength) {
    // Released blocks of 10, 40 and 30 in file order; a text needing 25 goes into the 40.
    std::vector<Bytes> blocks = {ext_block(OTHER, BLOCK_LIVE, 20, "someone else", 'a'),
                                 ext_block(OTHER, BLOCK_FREE, 10, "old ten", 'b'),
                                 ext_block(OTHER, BLOCK_FREE, 40, "old forty", 'c'),
                                 ext_block(OTHER, BLOCK_FREE, 30, "old thirty", 'd')};
    ExtFile x;
    x.open(ext_image(blocks));
    std::string text(24, 'T');
    Bytes expected = x.bytes();
    uint32_t forty = 2 + 24 + 14;
    EXPECT_EQ(ext_find_free(&x.st, 25), forty);
    EXPECT_EQ(x.store(text), forty); // the buffer holds 'X' after the NUL: zeros reach the file
    expect_written(expected, forty, 40, text);
    EXPECT_EQ(x.bytes(), expected);
    EXPECT_EQ(x.st.block_length, 40);
    // The 30 is still released, the 40 is live now: the next such text goes into the 30.
    EXPECT_EQ(x.store(text), forty + 44);
}

// Store invariant 4: no block is split or merged to fit.
TEST(StorePlacement, ExactFitIsTakenAndOneByteShortIsPassedOver) {
    struct Case {
        uint16_t free_length;
        bool reused;
    } cases[] = {{25, true}, {24, false}, {26, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.free_length);
        ExtFile x;
        x.open(ext_image({ext_block(OTHER, BLOCK_FREE, c.free_length)}));
        size_t end = x.bytes().size();
        uint32_t at = x.store(std::string(24, 'e'));
        EXPECT_EQ(at, c.reused ? 2u : end);
        Bytes expected = x.bytes();
        EXPECT_EQ(get16(expected, at + 2), c.reused ? c.free_length : 25);
    }
}

// Store invariants 3 and 8: only a released block is reused.
TEST(StorePlacement, LiveBlocksAndOtherStatesAreNeverReused) {
    ExtFile x;
    x.open(ext_image(
        {ext_block(OTHER, BLOCK_LIVE, 166), ext_block(OTHER, 3, 166), ext_block(OTHER, 15, 100)}));
    size_t end = x.bytes().size();
    EXPECT_EQ(ext_find_free(&x.st, 1), 0u);
    EXPECT_EQ(x.store("x"), end);
}

// Store invariant 5.
TEST(StoreRefusal, TextsOfMoreThan165CharactersWriteNothing) {
    ExtFile x;
    x.open(ext_image({ext_block(ME, BLOCK_LIVE, 10, "mine")}));
    Bytes before = x.bytes();
    std::string too_long(166, 'L'); // no NUL anywhere in the caller's 166 bytes
    EXPECT_EQ(x.store(too_long), 0u);
    EXPECT_EQ(x.rewrite(2, too_long), 0u);
    uint32_t later = 99;
    EXPECT_EQ(x.rewrite(2, too_long, &later), 0u);
    EXPECT_EQ(later, 0u);
    EXPECT_EQ(ext_store_new(&x.st, nullptr), 0u);
    EXPECT_EQ(x.st.io_error, 0);
    EXPECT_EQ(x.bytes(), before); // in particular the user's block is not released

    uint32_t at = x.store(std::string(165, 'M')); // the longest text gives a 166-byte block
    EXPECT_EQ(at, before.size());
    EXPECT_EQ(get16(x.bytes(), at + 2), 166);
    EXPECT_EQ(x.bytes().size(), before.size() + 170);
}

// Store invariants 4 and 6.
TEST(StoreRewrite, ShorterTextStaysInPlaceWithTheOldLengthAndKey) {
    ExtFile x;
    x.open(ext_image({ext_block(ME, BLOCK_LIVE, 21, std::string(20, 'o'))}));
    Bytes expected = x.bytes();
    EXPECT_EQ(x.rewrite(2, "abcde"), 2u);
    expect_written(expected, 2, 21, "abcde"); // 21 bytes: five letters, the NUL, fifteen zeros
    EXPECT_EQ(x.bytes(), expected);
    EXPECT_EQ(x.read(2, ME), "abcde");
}

// Store invariant 11: the offset names the user's own or a released block.
TEST(StoreRewrite, FittingTextStaysInTheUsersOwnOrAReleasedBlock) {
    struct Case {
        const char *name;
        uint16_t key, state, length;
        std::string text;
    } cases[] = {
        {"exact fit", ME, BLOCK_LIVE, 6, "12345"},
        {"released block of another user", OTHER, BLOCK_FREE, 30, "live again"},
        {"own block of state 3", ME, 3, 12, "taken"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExtFile x;
        x.open(ext_image({ext_block(c.key, c.state, c.length, "previous", 'p')}));
        Bytes expected = x.bytes();
        EXPECT_EQ(ext_is_users_block(&x.st, 2), 1);
        uint32_t later = 99;
        EXPECT_EQ(x.rewrite(2, c.text, &later), 2u);
        EXPECT_EQ(later, 0u);
        expect_written(expected, 2, c.length, c.text);
        EXPECT_EQ(x.bytes(), expected);
    }
}

// A desc_offset may be stale: the board wrote an old one back, a pack moved the blocks, USER.EXT
// was made anew. Unless it starts a block of the user's own (or a released one), the file is
// left exactly as it is and the text is stored as new: first fit, else at the end.
// Store invariant 11.
TEST(StoreStaleOffset, OtherUsersBlocksAndOffsetsOffTheChainAreLeftAlone) {
    Bytes image = ext_image({ext_block(ME, BLOCK_LIVE, 12, "mine", 'm'),          // at 2
                             ext_block(OTHER, BLOCK_LIVE, 20, "their text", 't'), // at 18
                             ext_block(OTHER, 3, 10, "odd", 'o'),                 // at 42
                             ext_block(OTHER, BLOCK_FREE, 8, "gone", 'g')});      // at 56
    const uint32_t free8 = 56, end = uint32_t(image.size());
    struct Case {
        const char *name;
        uint32_t offset;
    } cases[] = {
        {"another user's live block", 18},
        {"another user's block of state 3", 42},
        {"10 bytes into another user's block", 28}, // reads as state 7, length 1144
        {"inside the user's own block", 4},
        {"where the next block would start", end},
        {"past the end", end + 1000},
        {"far past any file", 0xFFFFFFF0u},
        {"inside the signature", 1},
    };
    for (const Case &c : cases) {
        for (bool later : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (later ? ", release later" : ""));
            ExtFile x;
            x.open(image);
            EXPECT_EQ(ext_is_users_block(&x.st, c.offset), 0);
            uint32_t handed = 99;
            EXPECT_EQ(x.rewrite(c.offset, "seven!!", later ? &handed : nullptr), free8);
            Bytes expected = image;
            expect_written(expected, free8, 8, "seven!!");
            EXPECT_EQ(x.bytes(), expected);
            EXPECT_EQ(x.rewrite(c.offset, "longer than any", later ? &handed : nullptr), end);
            Bytes tail = ext_block(ME, BLOCK_LIVE, 16, "longer than any");
            expected.insert(expected.end(), tail.begin(), tail.end());
            EXPECT_EQ(x.bytes(), expected);
            EXPECT_EQ(handed, later ? 0u : 99u);
            EXPECT_EQ(x.st.io_error, 0);
        }
    }
}

// When the chain from offset 2 does not end exactly at the end of the file, no offset can be
// known to start a block that overlaps no other: every text is stored as new, nothing released.
// Store invariants 9 and 11.
TEST(StoreStaleOffset, FileWhoseChainDoesNotCoverItGetsEveryTextAsNew) {
    Bytes sound = ext_image({ext_block(ME, BLOCK_LIVE, 12, "mine"), ext_block(ME, BLOCK_FREE, 12)});
    Bytes stray = sound, cut = sound;
    stray.push_back(0x80);                  // a stray byte after the last block
    cut.insert(cut.end(), {0x34, 0x12, 6}); // a header cut short
    for (const Bytes &image : {stray, cut}) {
        ExtFile x;
        x.open(image);
        EXPECT_EQ(ext_is_users_block(&x.st, 2), 0);
        uint32_t later = 99;
        EXPECT_EQ(x.rewrite(2, "fits in 12", &later), 18u); // the released block, first fit
        EXPECT_EQ(later, 0u);
        Bytes expected = image;
        expect_written(expected, 18, 12, "fits in 12");
        EXPECT_EQ(x.bytes(), expected);
        EXPECT_EQ(x.read(2, ME), "mine");
    }
}

// Store invariant 6.
TEST(StoreRewrite, BlockLongerThan166GetsOnly166TextBytes) {
    ExtFile x;
    x.open(ext_image({ext_block(ME, BLOCK_LIVE, 300, "", 'Z'), ext_block(OTHER, 0, 1)}));
    Bytes expected = x.bytes();
    EXPECT_EQ(x.rewrite(2, "hi"), 2u);
    expect_written(expected, 2, 300, "hi"); // bytes 166..299 of the block keep their 'Z's
    EXPECT_EQ(x.bytes(), expected);
    // A reused released block longer than 166 is written the same way.
    ext_release(&x.st, 2);
    put16(expected, 4, 0x8000 | 300);
    EXPECT_EQ(x.bytes(), expected);
    EXPECT_EQ(x.store("again"), 2u);
    expect_written(expected, 2, 300, "again");
    EXPECT_EQ(x.bytes(), expected);
}

// Store invariants 7 and 12.
TEST(StoreRewrite, LongerTextMovesAndTheOldBlockIsReleasedAfterwards) {
    Bytes image = ext_image({ext_block(ME, BLOCK_LIVE, 6, "short"), ext_block(OTHER, 8, 8)});
    std::string text = "much longer text";
    {
        ExtFile x;
        x.open(image);
        uint32_t at = x.rewrite(2, text); // needs 17: the released 8 does not fit either
        EXPECT_EQ(at, image.size());
        Bytes expected = image;
        put16(expected, 4, 0x8006); // released: only the word's state changed
        Bytes tail = ext_block(ME, BLOCK_LIVE, 17, text);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(x.bytes(), expected);
        EXPECT_EQ(x.st.block_length, 17); // the scratch fields describe the block written
        EXPECT_EQ(x.st.block_state, BLOCK_LIVE);
    }
    {
        ExtFile x; // with release_later the old block stays live until the caller releases it
        x.open(image);
        uint32_t later = 0;
        uint32_t at = x.rewrite(2, text, &later);
        EXPECT_EQ(at, image.size());
        EXPECT_EQ(later, 2u);
        EXPECT_EQ(get16(x.bytes(), 4), 0x0006);
        ext_release(&x.st, later);
        EXPECT_EQ(get16(x.bytes(), 4), 0x8006);
    }
    for (uint16_t word : {0x8006, 0x3006}) {
        SCOPED_TRACE(word); // a released or a state-3 block too short: left alone, nothing handed
        ExtFile x;
        Bytes odd = image;
        put16(odd, 4, word);
        x.open(odd);
        uint32_t later = 99;
        EXPECT_EQ(x.rewrite(2, text, &later), odd.size());
        EXPECT_EQ(later, 0u);
        Bytes expected = odd;
        Bytes tail = ext_block(ME, BLOCK_LIVE, 17, text);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(x.bytes(), expected);
    }
}

// A move whose release of the old block is refused still returns the new block, and says so
// through io_error: the caller must not take the old block for released.
// Store invariant 7: a release that failed is not taken for done.
TEST(StoreRewrite, MoveWhoseReleaseFailsKeepsTheError) {
    Bytes image = ext_image({ext_block(ME, BLOCK_LIVE, 6, "short"), ext_block(OTHER, 8, 8)});
    int writes = 0;
    {
        ExtFile x;
        x.open(image);
        host_fault_reset();
        ASSERT_NE(x.rewrite(2, "much longer text"), 0u);
        EXPECT_EQ(x.st.io_error, 0);
        writes = host_fault_calls(HOST_OP_WRITE);
    }
    ExtFile x;
    x.open(image);
    host_fault_reset();
    host_fault_arm(HOST_OP_WRITE, writes); // the last write: the released word
    EXPECT_EQ(x.rewrite(2, "much longer text"), image.size());
    EXPECT_EQ(x.st.io_error, 1);
    EXPECT_EQ(x.st.block_length, 17); // the scratch fields still describe the new block
    EXPECT_EQ(get16(x.bytes(), 4), 0x0006);
}

// Store invariant 7.
TEST(StoreRelease, OnlyTheStateOfALiveBlockChanges) {
    Bytes image = ext_image({ext_block(OTHER, BLOCK_LIVE, 23, "text stays", 't'),
                             ext_block(OTHER, 3, 5, "odd"), ext_block(OTHER, BLOCK_FREE, 5)});
    ExtFile x;
    x.open(image);
    Bytes expected = image;
    EXPECT_EQ(ext_release(&x.st, 2), 1);
    expected[5] = 0x80; // word 0x0017 becomes 0x8017
    EXPECT_EQ(x.bytes(), expected);
    EXPECT_EQ(ext_release(&x.st, 2), 1);                      // released already
    EXPECT_EQ(ext_release(&x.st, 2 + 27), 1);                 // state 3
    EXPECT_EQ(ext_release(&x.st, 2 + 27 + 9), 1);             // released already
    EXPECT_EQ(ext_release(&x.st, 0), 1);                      // no block
    EXPECT_EQ(ext_release(&x.st, uint32_t(image.size())), 1); // past the end
    EXPECT_EQ(x.bytes(), expected);
    EXPECT_EQ(x.st.io_error, 0);
}

// A release tells its own result: 0 exactly when the system refused its read or its write, and
// then the block is as it was.
// Store invariant 7.
TEST(StoreRelease, ARefusedReadOrWriteIsItsResult) {
    Bytes image = ext_image({ext_block(OTHER, BLOCK_LIVE, 23, "text stays", 't')});
    for (HostOp op : {HOST_OP_READ, HOST_OP_WRITE}) {
        SCOPED_TRACE(op);
        ExtFile x;
        x.open(image);
        host_fault_reset();
        host_fault_arm(op, 1);
        EXPECT_EQ(ext_release(&x.st, 2), 0);
        EXPECT_EQ(x.st.io_error, 1);
        host_fault_reset();
        EXPECT_EQ(x.bytes(), image);
    }
}

// Store invariants 2 and 8: 32-bit little-endian offsets.
TEST(StoreOffsets, BlocksBeyond64KWorkThroughout) {
    std::vector<Bytes> blocks(400, ext_block(OTHER, BLOCK_LIVE, 166, "filler"));
    blocks.push_back(ext_block(OTHER, BLOCK_FREE, 50)); // at 2 + 400 * 170 = 68,002
    ExtFile x;
    x.open(ext_image(blocks));
    const uint32_t far = 68002;
    EXPECT_EQ(ext_find_free(&x.st, 50), far);
    EXPECT_EQ(x.store("far away"), far);
    EXPECT_EQ(x.read(far, ME), "far away");
    uint32_t end = far + 54;
    EXPECT_EQ(x.store("appended"), end);
    EXPECT_EQ(x.rewrite(end, "in place"), end);
    EXPECT_EQ(x.read(end, ME), "in place");
    EXPECT_EQ(x.rewrite(end, "moved out of its nine bytes"), end + 13);
    EXPECT_EQ(get16(x.bytes(), end + 2), 0x8009);
    uint8_t record[240] = {};
    rf_set_desc_offset(SLOT_USERS, record, end + 13);
    EXPECT_EQ(rf_get_desc_offset(SLOT_USERS, record), end + 13);
}

// Store invariant 3.
TEST(StoreWords, MakeAndSplit) {
    struct Case {
        uint16_t state, length, word;
    } cases[] = {{BLOCK_LIVE, 23, 0x0017},
                 {BLOCK_FREE, 23, 0x8017},
                 {BLOCK_FREE, 4095, 0x8FFF},
                 {0x1F, 0x1234, 0xF234},
                 {0, 4096, 0x0000}};
    for (const Case &c : cases) {
        EXPECT_EQ(ext_make_word(c.state, c.length), c.word);
        uint16_t state = 99, length = 99;
        ext_split_word(c.word, &state, &length);
        EXPECT_EQ(state, c.state & 0x0F);
        EXPECT_EQ(length, c.length & 0x0FFF);
    }
}

} // namespace
