// chain_memory_test.cpp - what the store's memory of the chain costs: a file's stretches of equal
// blocks (a hole read as zeros, 4 bytes a block) take no memory per block, so an import on a
// large sparse USER.EXT learns its chain once, in memory that follows the blocks that differ.
// The test program's allocations are counted here (operator new replaced for this program).

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/descstore/ext_fixture.h"

// GCC sees the malloc inside the replaced operator new at the inlined call sites and takes the
// free in the replaced delete for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<size_t> g_allocated{0};
}

// Every form of the plain operators is replaced, so that no allocation made through one form
// (a sanitizer's own, say) is ever released through another.
static void *counted(size_t n) {
    g_allocated += n;
    return std::malloc(n ? n : 1);
}
void *operator new(size_t n) {
    if (void *p = counted(n)) return p;
    throw std::bad_alloc();
}
void *operator new[](size_t n) {
    if (void *p = counted(n)) return p;
    throw std::bad_alloc();
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    return counted(n);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    return counted(n);
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, size_t) noexcept {
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}

namespace {

// "M!", three blocks, then `hole` zero bytes: empty live blocks of owner key 0, back to back.
Bytes image_with_hole(size_t hole) {
    Bytes b = ext_image({ext_block(1, BLOCK_LIVE, 6, "Hello"), ext_block(2, BLOCK_FREE, 30),
                         ext_block(3, BLOCK_LIVE, 10, "Third")});
    b.resize(b.size() + hole, 0);
    return b;
}

// Store invariant 13: equal blocks are one stretch of the cache.
TEST(ExtChainMemory, AHoleCostsTheChainNoMemoryPerBlock) {
    const size_t hole = size_t(16) << 20; // 4 Mi empty blocks
    ExtFile x;
    x.open(image_with_hole(hole), 9);
    size_t before = g_allocated;
    EXPECT_EQ(ext_is_chain_block(&x.st, 0), 1);
    const uint32_t in_hole = 2 + 10 + 34 + 14 + 4 * 1000, end = uint32_t(60 + hole);
    EXPECT_EQ(ext_is_chain_block(&x.st, in_hole), 1);
    EXPECT_EQ(ext_is_chain_block(&x.st, in_hole + 2), 0);
    EXPECT_LT(g_allocated - before, size_t(1) << 20);

    // A block in the hole released, a text stored (into the released 30-byte block) and one
    // appended: the stretch is split where it was written, and every answer is a fresh scan's.
    ext_release(&x.st, in_hole);
    EXPECT_EQ(x.store("Fits in thirty"), 12u);
    EXPECT_EQ(x.store(std::string(100, 'a')), end);
    Stream *f = open_shared(x.path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ExtStore fresh;
    uint8_t record[240] = {};
    ext_init(&fresh, f, record);
    for (uint32_t offset : {uint32_t(2), uint32_t(12), in_hole - 4, in_hole - 2, in_hole,
                            in_hole + 4, in_hole + 8, end - 4, end, end + 4}) {
        ext_forget(&fresh);
        EXPECT_EQ(ext_is_chain_block(&x.st, offset), ext_is_chain_block(&fresh, offset)) << offset;
    }
    EXPECT_EQ(ext_find_free(&x.st, 0), in_hole);
    EXPECT_EQ(ext_find_free(&fresh, 0), in_hole);
    ext_done(&fresh);
    stream_close(f);
    EXPECT_LT(g_allocated - before, size_t(2) << 20);
}

} // namespace
