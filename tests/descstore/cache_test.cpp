// cache_test.cpp - what the store learns of the block chain within a run: it must save the walk
// from offset 2 without ever choosing otherwise than that walk, on well-formed files and on
// files with broken tails, whatever sequence of stores, rewrites and releases runs.

#include "tests/descstore/ext_fixture.h"

namespace {

struct Rng {
    uint64_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s >> 16);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

std::string random_text(Rng &r, size_t length) {
    std::string t;
    for (size_t i = 0; i < length; ++i)
        t += char(r.below(6) == 0 ? 0x80 + r.below(16) : 'a' + r.below(26));
    return t;
}

// Block offsets of an image's chain as a walk from offset 2 meets them.
std::vector<uint32_t> chain_offsets(const Bytes &b) {
    std::vector<uint32_t> out;
    for (uint64_t pos = 2; pos + 4 <= b.size(); pos += 4 + (get16(b, size_t(pos) + 2) & 0x0FFF))
        out.push_back(uint32_t(pos));
    return out;
}

// Blocks of every state and of lengths 0 to 300, then one of several broken tails. With `runs`,
// blocks come now and then several times over, back to back, as in a hole of the file.
Bytes random_image(Rng &r, bool runs = false) {
    std::vector<Bytes> blocks;
    for (uint32_t n = r.below(40); n > 0; --n) {
        if (runs && !blocks.empty() && r.below(3) == 0) {
            for (uint32_t k = 1 + r.below(12); k > 0; --k)
                blocks.push_back(blocks.back());
            continue;
        }
        uint32_t pick = r.below(20);
        uint16_t length = pick == 0   ? 0
                          : pick == 1 ? uint16_t(167 + r.below(134))
                                      : uint16_t(1 + r.below(166));
        uint32_t s = r.below(10);
        uint16_t state = s < 4 ? BLOCK_FREE : s == 4 ? uint16_t(1 + r.below(15)) : BLOCK_LIVE;
        blocks.push_back(
            ext_block(uint16_t(r.below(4)), state, length, random_text(r, r.below(length + 1))));
    }
    Bytes image = ext_image(blocks);
    switch (r.below(6)) {
    case 1: // stray bytes after the last block
        for (uint32_t k = 1 + r.below(3); k > 0; --k)
            image.push_back(uint8_t(r.next()));
        break;
    case 2: // the last block's text cut short
        if (!blocks.empty()) image.resize(image.size() - r.below(blocks.back().size() - 3));
        break;
    case 3: // a cut inside the last header
        if (!blocks.empty()) image.resize(image.size() - blocks.back().size() + 1 + r.below(3));
        break;
    case 4: { // a live block claiming far more than the file holds
        Bytes huge = ext_block(1, BLOCK_LIVE, 4000);
        image.insert(image.end(), huge.begin(), huge.begin() + 4 + r.below(50));
        break;
    }
    default:
        break;
    }
    return image;
}

// Mostly offsets of blocks; now and then one off the chain: anywhere, just before the end of
// the file, or a few bytes off a block, so that headers are read and written out of step.
uint32_t pick_offset(Rng &r, const std::vector<uint32_t> &pool, const Bytes &file) {
    uint32_t size = uint32_t(file.size());
    switch (pool.empty() ? 0 : r.below(8)) {
    case 0:
        return r.below(size + 8);
    case 1:
        return size > 12 ? size - 12 + r.below(14) : r.below(size + 2);
    case 2:
        return pool[r.below(uint32_t(pool.size()))] + 1 + r.below(5);
    default:
        return pool[r.below(uint32_t(pool.size()))];
    }
}

void expect_fresh_scan_agrees(ExtFile &cached, const std::string &where) {
    SCOPED_TRACE(where);
    Bytes now = cached.bytes();
    Stream *f = open_shared(cached.path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ExtStore fresh;
    uint8_t record[240] = {};
    ext_init(&fresh, f, record);
    for (uint16_t needed : {0, 1, 2, 5, 10, 20, 40, 80, 120, 166, 167, 168, 200, 300, 4095}) {
        SCOPED_TRACE(needed);
        uint32_t expected = reference_fit(now, needed);
        EXPECT_EQ(ext_find_free(&fresh, needed), expected);
        EXPECT_EQ(ext_find_free(&cached.st, needed), expected);
    }
    ext_done(&fresh);
    stream_close(f);
}

// Whether each offset near the blocks is a block of a chain that covers the file: the store that
// learned it in the run answers as a fresh one does.
void expect_same_blocks(ExtFile &cached, const std::vector<uint32_t> &pool) {
    Stream *f = open_shared(cached.path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ExtStore fresh;
    uint8_t record[240] = {};
    ext_init(&fresh, f, record);
    for (uint32_t at : pool)
        for (uint32_t offset = at > 3 ? at - 3 : 0; offset <= at + 5; ++offset) {
            ext_forget(&fresh);
            ASSERT_EQ(ext_is_chain_block(&cached.st, offset), ext_is_chain_block(&fresh, offset))
                << offset;
        }
    ext_done(&fresh);
    stream_close(f);
}

// One store keeps what it learns for the whole run, one forgets before every call, and one keeps
// only the light summary of a run that stores once; all must give the same results and leave the
// same bytes, and all must match the reference walk.
void random_runs(bool runs_of_equal_blocks) {
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(seed);
        Rng r{seed * 0x9E3779B97F4A7C15ull};
        Bytes image = random_image(r, runs_of_equal_blocks);
        ExtFile stores[3]; // cached, forgetful, light
        for (ExtFile &x : stores)
            x.open(image);
        ExtFile &cached = stores[0];
        ext_remember_chain(&stores[2].st, 0);
        std::vector<uint32_t> pool = chain_offsets(image);
        for (int step = 0; step < 250; ++step) {
            SCOPED_TRACE(step);
            uint16_t key = uint16_t(r.below(4));
            for (ExtFile &x : stores)
                x.set_key(key);
            ext_forget(&stores[1].st);
            Bytes before = cached.bytes();
            uint32_t offset = pick_offset(r, pool, before);
            std::string text = random_text(r, r.below(20) == 0 ? 166 : r.below(166));
            uint32_t got[3] = {}, later[3] = {};
            uint32_t op = r.below(9);
            bool hand_back = r.below(2);
            uint16_t needed = uint16_t(r.below(8) == 0 ? r.below(4096) : r.below(170));
            for (int i = 0; i < 3; ++i) {
                ExtFile &x = stores[i];
                if (op <= 2) {
                    got[i] = x.store(text);
                } else if (op <= 4) {
                    got[i] = x.rewrite(offset, text, hand_back ? &later[i] : nullptr);
                    if (later[i]) ext_release(&x.st, later[i]);
                } else if (op == 5) {
                    ext_release(&x.st, offset);
                } else {
                    got[i] = ext_find_free(&x.st, needed);
                }
            }
            if (op <= 2) {
                uint32_t fit = reference_fit(before, uint16_t(text.size() + 1));
                // Appended only where a chain that covers the file ends.
                bool whole = reference_chain_end(before) == before.size();
                uint32_t expected = text.size() > 165 ? 0
                                    : fit             ? fit
                                    : whole           ? uint32_t(before.size())
                                                      : 0;
                if (!fit && before.size() < 2) expected = 0;
                EXPECT_EQ(got[0], expected);
            } else if (op > 5) {
                EXPECT_EQ(got[0], reference_fit(before, needed));
            }
            for (int i = 1; i < 3; ++i) {
                SCOPED_TRACE(i);
                ASSERT_EQ(got[i], got[0]);
                ASSERT_EQ(later[i], later[0]);
                ASSERT_EQ(stores[i].st.io_error, cached.st.io_error);
                ASSERT_EQ(stores[i].bytes(), cached.bytes());
            }
            if (got[0]) pool.push_back(got[0]);
            if (step % 50 == 49) expect_fresh_scan_agrees(cached, "periodic");
        }
        expect_fresh_scan_agrees(cached, "end of run");
        expect_fresh_scan_agrees(stores[2], "end of a light run");
        expect_same_blocks(cached, pool);
    }
}

// Store invariant 10.
TEST(ExtChainCache, RandomRunsChooseAsAFreshScanWould) {
    random_runs(false);
}

// Equal blocks back to back are kept as one stretch, split where a store writes one of them:
// every answer stays that of a fresh scan.
// Store invariants 10 and 13.
TEST(ExtChainCache, RunsOfEqualBlocksChooseAsAFreshScanWould) {
    random_runs(true);
}

// The chain ends in a block that runs past the end of the file. Appends land inside that block
// until the file grows past where its successor's header would lie; from then on the bytes
// there, taken from the appended blocks, are the next header, just as a fresh scan reads them.
// A block running past the end of the file is a torn tail: no append goes past it (the new
// block would lie inside its extent) until it is cut off; then the text goes where the chain
// ends, and the store's knowledge agrees with a fresh walk throughout.
// Store invariants 9 and 10.
TEST(ExtChainCache, TornTailTakesNoAppendUntilItIsCut) {
    Bytes image = ext_image({ext_block(7, BLOCK_LIVE, 10, "whole"), ext_block(7, BLOCK_LIVE, 20)});
    image.resize(image.size() - 15); // the second block claims bytes the file does not hold
    ExtFile x;
    x.open(image);
    expect_fresh_scan_agrees(x, "start");
    EXPECT_EQ(x.store("abcdefghi"), 0u);
    EXPECT_EQ(x.st.io_error, 0);
    EXPECT_EQ(x.bytes(), image);
    uint32_t end = 0;
    ASSERT_EQ(ext_chain_end(&x.st, &end), 1);
    EXPECT_EQ(end, 16u);
    ASSERT_EQ(ext_cut_tail(&x.st, end), 1);
    EXPECT_EQ(x.store("abcdefghi"), 16u);
    EXPECT_EQ(x.bytes().size(), 16u + 14u);
    expect_fresh_scan_agrees(x, "after the cut");
}

// An offset inside the last block whose bytes read as a live block of length 20, running past
// the end of the file: the rewrite leaves them alone and the text goes to the end, exactly where
// the chain ends, so the next search walks on from a sound chain.
// Store invariants 9, 10 and 11.
TEST(ExtChainCache, RewriteOffTheChainAppendsWhereTheChainEnds) {
    Bytes image = ext_image({ext_block(7, BLOCK_LIVE, 12, std::string("\0\0\x14\0", 4), 'q')});
    ExtFile x;
    x.open(image);
    EXPECT_EQ(ext_find_free(&x.st, 1), 0u); // the chain ends at 18, and so does the file
    EXPECT_EQ(x.rewrite(6, "0123456789"), 18u);
    Bytes expected = image, tail = ext_block(0x1234, BLOCK_LIVE, 11, "0123456789");
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(x.bytes(), expected);
    EXPECT_EQ(ext_is_chain_block(&x.st, 18), 1);
    expect_fresh_scan_agrees(x, "after the rewrite");
}

// A walk reads the headers where the stream's window holds them, so what it costs is the loads of
// the window: a file of 6,000 blocks (204 KB) takes four of VELDRA's 64 KB windows.
// Store invariant 13.
TEST(ExtChainCache, RepeatedStoresNeedNoNewWalk) {
    std::vector<Bytes> blocks(6000, ext_block(1, BLOCK_LIVE, 30, "a user's text"));
    blocks.push_back(ext_block(1, BLOCK_FREE, 10));
    ExtFile x;
    x.open(ext_image(blocks));
    host_fault_reset();
    uint32_t first = x.store(std::string(40, 'n')); // no fit: the whole chain is walked
    EXPECT_GE(host_fault_calls(HOST_OP_READ), 4);
    EXPECT_LE(host_fault_calls(HOST_OP_READ), 5);
    EXPECT_LE(host_fault_calls(HOST_OP_SEEK), 12);
    host_fault_reset();
    uint32_t second = x.store(std::string(40, 'n'));
    EXPECT_EQ(second, first + 45);
    EXPECT_LE(host_fault_calls(HOST_OP_READ), 1);
    ext_release(&x.st, 2 + 34 * 7);
    host_fault_reset();
    EXPECT_EQ(x.store("reuses the seventh"), 2u + 34 * 7);
    EXPECT_EQ(x.store("fits ten"), 2u + 34 * 6000);
    EXPECT_LE(host_fault_calls(HOST_OP_READ), 2);
    ext_forget(&x.st);
    host_fault_reset();
    EXPECT_EQ(x.store(std::string(40, 'n')), second + 45);
    EXPECT_GE(host_fault_calls(HOST_OP_READ), 4);
}

// A run that stores one text keeps no block it walks past: the store still chooses as a scan
// from offset 2 does, a rewrite still tells the user's block from a stale offset, and after a
// write the next search walks again.
// Store invariants 10 and 13.
TEST(ExtChainCache, LightSummaryChoosesAsAScanWould) {
    std::vector<Bytes> blocks;
    for (int i = 0; i < 3000; ++i)
        blocks.push_back(ext_block(uint16_t(i), i % 7 == 3 ? BLOCK_FREE : BLOCK_LIVE,
                                   uint16_t(10 + i % 150), "text"));
    blocks.push_back(ext_block(9, BLOCK_FREE, 300)); // longer than any text the store makes
    ExtFile x;
    x.open(ext_image(blocks));
    ext_remember_chain(&x.st, 0);
    for (const std::string &text : {std::string(150, 'a'), std::string(20, 'b'),
                                    std::string(165, 'c'), std::string(158, 'd')}) {
        uint32_t want = reference_fit(x.bytes(), uint16_t(text.size() + 1));
        if (!want) want = uint32_t(x.bytes().size());
        EXPECT_EQ(x.store(text), want) << text.size();
    }
    uint32_t users = 2 + 4 + 10; // the second block, user 1's
    rf_set_lastread_slot(SLOT_USERS, x.record, 1);
    EXPECT_EQ(ext_is_users_block(&x.st, users), 1);
    EXPECT_EQ(ext_is_users_block(&x.st, users + 1), 0); // inside it
    EXPECT_EQ(ext_is_users_block(&x.st, users), 1);
    uint32_t release = 0;
    uint32_t fit = reference_fit(x.bytes(), 101);
    uint32_t moved = x.rewrite(users, std::string(100, 'e'), &release);
    EXPECT_EQ(release, users);
    EXPECT_EQ(moved, fit ? fit : uint32_t(x.bytes().size()) - 105);
    EXPECT_EQ(x.read(moved, 1), std::string(100, 'e'));
    expect_fresh_scan_agrees(x, "after the light summary");
}

} // namespace
