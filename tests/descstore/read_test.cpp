// read_test.cpp - ext_read's owner, state and length rules; files of the wrong shape, which
// must neither crash nor loop the store; and failures injected through the host's fault seam,
// which must give 0 with io_error set and leave nothing behind that claims to be written.

#include "tests/descstore/ext_fixture.h"

namespace {

constexpr uint16_t ME = 0x1234;
constexpr uint16_t OTHER = 0xBEEF;

// Store invariants 3 and 8.
TEST(ExtRead, OwnerStateAndLengthRules) {
    struct Case {
        const char *name;
        Bytes block;
        uint16_t key;
        std::string expected;
    } cases[] = {
        {"own live block", ext_block(ME, BLOCK_LIVE, 10, "hello"), ME, "hello"},
        {"another owner key", ext_block(OTHER, BLOCK_LIVE, 10, "hello"), ME, "<none>"},
        {"released block", ext_block(ME, BLOCK_FREE, 10, "hello"), ME, "<none>"},
        {"length 0", ext_block(ME, BLOCK_LIVE, 0), ME, "<none>"},
        {"state 3 is read", ext_block(ME, 3, 10, "odd"), ME, "odd"},
        {"state 15 is read", ext_block(ME, 15, 10, "odder"), ME, "odder"},
        {"no NUL: last byte forced", ext_block(ME, BLOCK_LIVE, 6, "ABCDEF"), ME, "ABCDE"},
        {"trailing blanks trimmed", ext_block(ME, BLOCK_LIVE, 8, "abcde  "), ME, "abcde"},
        {"all white space", ext_block(ME, BLOCK_LIVE, 5, " \t\r\n"), ME, ""},
        {"bytes after the NUL unused", ext_block(ME, BLOCK_LIVE, 9, std::string("ab\0zzzzz", 8)),
         ME, "ab"},
        {"length above 166", ext_block(ME, BLOCK_LIVE, 400, "long block", ' '), ME, "long block"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExtFile x;
        x.open(ext_image({c.block}));
        EXPECT_EQ(x.read(2, c.key), c.expected);
        EXPECT_EQ(x.st.io_error, 0);
        if (c.expected != "<none>") {
            EXPECT_EQ(x.st.block_key, get16(c.block, 0));
            EXPECT_EQ(x.st.block_state, get16(c.block, 2) >> 12);
        }
    }
}

// Store invariant 8: offsets below 2 or past the end name no block.
TEST(ExtRead, OffsetsOutsideTheFileGiveNoneWithoutAnError) {
    ExtFile x;
    Bytes image = ext_image(
        {ext_block(ME, BLOCK_LIVE, 10, "hello"), ext_block(ME, BLOCK_LIVE, 50, "cut short")});
    image.resize(image.size() - 30); // the second block runs past the end
    x.open(image);
    uint32_t offsets[] = {0,          1, 16, uint32_t(image.size()), uint32_t(image.size()) - 2,
                          0xFFFFFFF0u};
    for (uint32_t offset : offsets) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(x.read(offset, ME), "<none>");
        EXPECT_EQ(x.st.io_error, 0);
    }
    EXPECT_EQ(x.read(2, ME), "hello");
}

// Files of the wrong shape: the search ends at the first header it cannot read whole or whose
// block runs past the end of the file, and a text goes to the end only where a chain of whole
// blocks covers the file; a torn tail (stray bytes, a block cut short) takes no append.
// Store invariant 9.
TEST(ExtMalformed, SearchEndsAndTextsGoOnlyToTheEndOfAWholeChain) {
    Bytes live = ext_block(OTHER, BLOCK_LIVE, 10, "live");
    Bytes past_end = ext_image({live, ext_block(OTHER, BLOCK_LIVE, 100)});
    past_end.resize(past_end.size() - 90); // a live 100 whose bytes stop after 10
    Bytes other_signature = ext_image({live});
    other_signature[0] = 'x';
    struct Case {
        const char *name;
        Bytes image;
        bool refused; // a file shorter than the signature, or with a torn tail, gets no block
    } cases[] = {
        {"empty file", {}, true},
        {"one byte", {'M'}, true},
        {"signature only", ext_image({}), false},
        {"truncated header", ext_image({live, {1, 2, 3}}), true},
        {"single stray byte", ext_image({live, {0x80}}), true},
        {"block past the end", past_end, true},
        {"signature not checked", other_signature, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExtFile x;
        x.open(c.image);
        EXPECT_EQ(ext_find_free(&x.st, 1), 0u);
        uint32_t at = x.store("new text");
        EXPECT_EQ(at, c.refused ? 0u : c.image.size());
        EXPECT_EQ(x.st.io_error, 0);
        Bytes expected = c.image;
        if (!c.refused) {
            Bytes blk = ext_block(ME, BLOCK_LIVE, 9, "new text");
            expected.insert(expected.end(), blk.begin(), blk.end());
        }
        EXPECT_EQ(x.bytes(), expected);
        EXPECT_EQ(x.read(at, ME), c.refused ? "<none>" : "new text");
    }
}

// Store invariant 9.
TEST(ExtMalformed, ReleasedBlockRunningPastTheEndIsNoFit) {
    // Its word still says 100 while the file holds 4 of its bytes: a text written into it could
    // never be read whole, and the next block would lie inside it. It is the torn tail, so
    // nothing is reused there or appended after it.
    Bytes image = ext_image({ext_block(OTHER, BLOCK_FREE, 100)});
    image.resize(10);
    ExtFile x;
    x.open(image);
    EXPECT_EQ(ext_find_free(&x.st, 1), 0u);
    EXPECT_EQ(x.store("fits"), 0u);
    EXPECT_EQ(x.st.io_error, 0);
    EXPECT_EQ(x.bytes(), image);
}

// The store's results: a refused call gives 0 and marks io_error.
TEST(ExtFaults, FailedCallsGiveZeroAndIoError) {
    struct Case {
        const char *name;
        HostOp op;
        int nth;
    } cases[] = {
        {"seek to the end", HOST_OP_SEEK, 2},
        {"position query", HOST_OP_SEEK, 3},
        {"seek before the write", HOST_OP_SEEK, 4},
        {"write", HOST_OP_WRITE, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExtFile x;
        x.open(ext_image({}));
        host_fault_reset();
        host_fault_arm(c.op, c.nth);
        EXPECT_EQ(x.store("lost"), 0u);
        EXPECT_EQ(x.st.io_error, 1);
        host_fault_reset();
        // Nothing claims to be there: not in the file, not in the stream's buffer, not in what
        // the store learned of the chain.
        EXPECT_EQ(x.bytes(), ext_image({}));
        EXPECT_EQ(x.read(2, ME), "<none>");
        EXPECT_EQ(x.store("kept"), 2u);
        EXPECT_EQ(x.bytes(), ext_image({ext_block(ME, BLOCK_LIVE, 5, "kept")}));
    }
}

// Store invariant 9: a read error is no torn tail.
TEST(ExtFaults, ReadErrorsAreToldApartFromTheEnd) {
    ExtFile x;
    x.open(ext_image({ext_block(ME, BLOCK_LIVE, 10, "hello"), ext_block(ME, BLOCK_FREE, 20)}));
    host_fault_arm(HOST_OP_READ, 1);
    EXPECT_EQ(x.read(2, ME), "<none>");
    EXPECT_EQ(x.st.io_error, 1);
    EXPECT_EQ(x.read(2, ME), "hello");
    EXPECT_EQ(x.st.io_error, 0);

    x.close(); // a fresh stream, so the next header read goes to the OS
    x.stream = open_shared(x.path.c_str(), "r+b");
    ext_init(&x.st, x.stream, x.record);
    host_fault_arm(HOST_OP_READ, 1);
    EXPECT_EQ(ext_find_free(&x.st, 5), 0u);
    EXPECT_EQ(x.st.io_error, 1);
    // A read error in the search is not the end of the chain: the next search finds the 20.
    EXPECT_EQ(ext_find_free(&x.st, 5), 16u);
    EXPECT_EQ(x.st.io_error, 0);
}

// Store invariant 9: a read that failed is told apart from the end.
TEST(ExtFaults, ReadErrorInTheSearchAppends) {
    Bytes image = ext_image({ext_block(ME, BLOCK_FREE, 20)});
    ExtFile x;
    x.open(image);
    host_fault_arm(HOST_OP_READ, 1);
    EXPECT_EQ(x.store("abc"), image.size());
    EXPECT_EQ(x.st.io_error, 0);
    EXPECT_EQ(x.store("abc"), 2u);
}

// Store invariants 7 and 11.
TEST(ExtFaults, MoveThatCannotStoreLeavesTheOldBlockLive) {
    Bytes image = ext_image({ext_block(ME, BLOCK_LIVE, 6, "short")});
    for (bool later : {false, true}) {
        SCOPED_TRACE(later);
        ExtFile x;
        x.open(image);
        host_fault_arm(HOST_OP_WRITE, 1);
        uint32_t handed = 99;
        EXPECT_EQ(x.rewrite(2, "longer than six", later ? &handed : nullptr), 0u);
        EXPECT_EQ(x.st.io_error, 1);
        if (later) {
            EXPECT_EQ(handed, 0u);
        }
        EXPECT_EQ(x.bytes(), image);
        EXPECT_EQ(x.read(2, ME), "short");
    }
}

// Store invariant 7.
TEST(ExtFaults, ReleaseThatCannotWriteChangesNothing) {
    Bytes image = ext_image({ext_block(ME, BLOCK_LIVE, 6, "short")});
    ExtFile x;
    x.open(image);
    host_fault_arm(HOST_OP_WRITE, 1);
    ext_release(&x.st, 2);
    EXPECT_EQ(x.st.io_error, 1);
    EXPECT_EQ(x.bytes(), image);
    EXPECT_EQ(ext_find_free(&x.st, 1), 0u);
}

} // namespace
