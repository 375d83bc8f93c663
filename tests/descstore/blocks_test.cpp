// blocks_test.cpp - the store's blocks as values: the walk of the chain the check, the drop list
// and mkboard read USER.EXT with, the appender the pack and the board generator write a new file
// with, and the headers the store's operations hand back in place of its scratch fields.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "descstore/descstore.h"
#include "descstore/journal.h"
#include "tests/descstore/ext_fixture.h"

namespace {

struct Seen {
    uint64_t offset;
    uint16_t key, state, length;
    bool operator==(const Seen &o) const {
        return offset == o.offset && key == o.key && state == o.state && length == o.length;
    }
};

// Every header an independent reading of the image finds from offset 2 while the file holds it
// whole, the block running past the end included.
std::vector<Seen> reference_walk(const Bytes &b) {
    std::vector<Seen> out;
    for (uint64_t pos = 2; pos + 4 <= b.size();) {
        uint16_t word = get16(b, size_t(pos) + 2);
        out.push_back({pos, get16(b, size_t(pos)), uint16_t(word >> 12), uint16_t(word & 0x0FFF)});
        pos += 4 + (word & 0x0FFF);
    }
    return out;
}

std::vector<Seen> walk(Stream *f, int *io_error) {
    std::vector<Seen> out;
    ExtWalk w;
    ExtBlock b;
    for (int more = ext_walk_first(&w, f, &b); more; more = ext_walk_next(&w, &b))
        out.push_back({b.offset, b.key, b.state, b.length});
    *io_error = w.io_error;
    return out;
}

Bytes many_blocks(int n) {
    std::vector<Bytes> blocks;
    for (int i = 0; i < n; ++i)
        blocks.push_back(ext_block(uint16_t(i), i % 3 ? BLOCK_LIVE : BLOCK_FREE, uint16_t(i % 40),
                                   std::string(size_t(i % 40), 'a')));
    return ext_image(blocks);
}

// Store invariants 2 and 9: the walk yields the blocks back to back from offset 2 and ends at the
// end of the file or after a block running past it, whether or not the headers straddle the
// stream's windows (a window of 64 bytes here, so blocks cross from one into the next).
TEST(ExtWalk, YieldsTheChainToItsEndOrTornTail) {
    Bytes sound = many_blocks(300);
    Bytes torn = sound;
    torn.resize(torn.size() - 7); // the last block runs past the end
    Bytes stray = sound;
    stray.insert(stray.end(), {1, 2, 3}); // too few bytes for a header
    Bytes hole = ext_image({ext_block(1, BLOCK_LIVE, 3, "ab")});
    hole.resize(hole.size() + 40, 0); // a hole read as zeros: empty live blocks of key 0
    const struct {
        const char *name;
        Bytes image;
    } cases[] = {
        {"sound", sound},          {"torn", torn},      {"stray bytes", stray}, {"hole", hole},
        {"signature", {'M', '!'}}, {"one byte", {'M'}}, {"empty", {}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t window : {size_t(64), size_t(65536)}) {
            ExtFile x;
            x.buffer.resize(window);
            x.open(c.image);
            int io_error = -1;
            std::vector<Seen> got = walk(x.stream, &io_error);
            EXPECT_EQ(io_error, 0);
            EXPECT_TRUE(got == reference_walk(c.image))
                << got.size() << " blocks, window " << window;
        }
    }
}

// A read the system refuses ends the walk as an I/O error, never as the end of the chain: the
// check would otherwise report a sound file's later blocks as missing.
TEST(ExtWalk, AReadRefusedIsAnIoErrorNotTheEnd) {
    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth);
        ExtFile x;
        x.buffer.resize(64);
        x.open(many_blocks(100));
        host_fault_reset();
        host_fault_arm(HOST_OP_READ, nth);
        int io_error = 0;
        std::vector<Seen> got = walk(x.stream, &io_error);
        EXPECT_EQ(io_error, 1);
        EXPECT_LT(got.size(), 100u);
        host_fault_reset();
    }
}

uint64_t sum_of(const Bytes &b) {
    ExtSum s;
    ext_sum_start(&s);
    ext_sum_add(&s, b.data(), b.size());
    return ext_sum_value(&s);
}

// Store invariants 2 and 3: the appender writes the signature and each block where the last ended,
// key, word and the text with its NUL, to a stream or to memory alike, and its sum is that of the
// bytes written, so a pack's journal names the copy without reading it back.
TEST(ExtAppend, WritesTheFormatAndSumsEveryByte) {
    const Bytes want =
        ext_image({ext_block(7, BLOCK_LIVE, 4, "abc"), ext_block(0xFFFF, BLOCK_FREE, 1, ""),
                   ext_block(9, BLOCK_LIVE, 166, std::string(165, 'z'))});
    const uint32_t offsets[] = {2, 10, 15};
    const struct {
        uint16_t key, state;
        std::string text;
    } blocks[] = {
        {7, BLOCK_LIVE, "abc"}, {0xFFFF, BLOCK_FREE, ""}, {9, BLOCK_LIVE, std::string(165, 'z')}};

    Bytes memory;
    ExtAppend a;
    ASSERT_EQ(ext_append_start(&a, &memory), 1);
    TempDir dir;
    std::string path = dir.file("USER.E$T");
    Stream *f = open_shared(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    ExtSum sum;
    ext_sum_start(&sum);
    ExtAppend to_file;
    ASSERT_EQ(ext_append_start(&to_file, f, &sum), 1);
    for (size_t i = 0; i < 3; ++i) {
        uint32_t at = 0, file_at = 0;
        ASSERT_EQ(ext_append_block(&a, blocks[i].key, blocks[i].state, blocks[i].text.c_str(), &at),
                  1);
        ASSERT_EQ(ext_append_block(&to_file, blocks[i].key, blocks[i].state, blocks[i].text.c_str(),
                                   &file_at),
                  1);
        EXPECT_EQ(at, offsets[i]);
        EXPECT_EQ(file_at, offsets[i]);
    }
    ASSERT_EQ(stream_close(f), 1);
    EXPECT_EQ(memory, want);
    EXPECT_EQ(read_bytes(path), want);
    EXPECT_EQ(ext_sum_value(&sum), sum_of(want));
}

// Store invariant 3: a text whose length the word cannot hold is refused with nothing written,
// never written under a length cut to 12 bits.
TEST(ExtAppend, RefusesATextTheWordCannotDescribe) {
    Bytes memory;
    ExtAppend a;
    ASSERT_EQ(ext_append_start(&a, &memory), 1);
    std::string longest(EXT_MAX_LENGTH - 1, 'q'), too_long(EXT_MAX_LENGTH, 'q');
    uint32_t at = 0;
    EXPECT_EQ(ext_append_block(&a, 1, BLOCK_LIVE, longest.c_str(), &at), 1);
    size_t before = memory.size();
    EXPECT_EQ(ext_append_block(&a, 1, BLOCK_LIVE, too_long.c_str(), &at), 0);
    EXPECT_EQ(memory.size(), before);
    EXPECT_EQ(get16(memory, 4), uint16_t(EXT_MAX_LENGTH)); // state 0, L 4095
}

// Store invariant 6: the header handed back for a text stored in a reused longer block tells the
// block's own length, the bytes the store wrote there; ext_read hands back the header it read.
TEST(ExtStoreHeaders, OperationsHandBackTheBlockTheyUsed) {
    ExtFile x;
    x.open(
        ext_image({ext_block(0x1234, BLOCK_LIVE, 5, "live"), ext_block(3, BLOCK_FREE, 40, "old")}));
    ExtBlock written;
    uint32_t at = ext_store_new(&x.st, text_buffer("new").data(), &written);
    ASSERT_EQ(at, 11u);
    EXPECT_EQ(written.offset, 11u);
    EXPECT_EQ(written.key, 0x1234);
    EXPECT_EQ(written.state, BLOCK_LIVE);
    EXPECT_EQ(written.length, 40);
    ExtBlock head;
    char *text = ext_read(&x.st, 2, 0x1234, &head);
    ASSERT_NE(text, nullptr);
    std::free(text);
    EXPECT_EQ(head.offset, 2u);
    EXPECT_EQ(head.length, 5);
    EXPECT_EQ(ext_read_head(&x.st, 11, &head), 1);
    EXPECT_EQ(ext_block_end(head), 55u);
    EXPECT_EQ(ext_chain_head(&x.st, 12, &head), 0); // inside a block
    EXPECT_EQ(ext_io_failed(&x.st), 0);
}

// The pack's read into its own buffer answers as ext_read does, block for block: the trimmed text
// and its header, or none for another key, a released or empty block, an offset below 2 and a
// block cut short by the end of the file (no I/O error then).
TEST(ExtReadInto, AnswersAsTheHeapReadDoes) {
    ExtFile x;
    Bytes image =
        ext_image({ext_block(7, BLOCK_LIVE, 9, "text  "), ext_block(7, BLOCK_FREE, 4, "gone"),
                   ext_block(7, BLOCK_LIVE, 0, ""), ext_block(7, BLOCK_LIVE, 30, "cut")});
    image.resize(image.size() - 20);
    x.open(image);
    const struct {
        uint32_t offset;
        uint16_t key;
        const char *text; // null: none
    } cases[] = {{2, 7, "text"},   {2, 8, nullptr}, {15, 7, nullptr},
                 {23, 7, nullptr}, {0, 7, nullptr}, {27, 7, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        char buffer[EXT_MAX_LENGTH];
        ExtBlock into{}, heap{};
        char *got = ext_read_into(&x.st, c.offset, c.key, buffer, &into);
        EXPECT_EQ(ext_io_failed(&x.st), 0);
        char *old = ext_read(&x.st, c.offset, c.key, &heap);
        ASSERT_EQ(got != nullptr, c.text != nullptr);
        ASSERT_EQ(old != nullptr, c.text != nullptr);
        if (!c.text) continue;
        EXPECT_EQ(got, buffer);
        EXPECT_STREQ(got, c.text);
        EXPECT_STREQ(old, c.text);
        std::free(old);
        EXPECT_EQ(into.offset, heap.offset);
        EXPECT_EQ(into.length, 9);
        EXPECT_EQ(into.key, 7);
    }
}

} // namespace
