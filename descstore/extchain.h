// extchain.h - private to descstore/: what the store has learned of USER.EXT's block chain in
// this run, so that a first-fit search need not walk from offset 2 again for every store.
// Every answer it gives is the one a scan from offset 2 of the file as it stands would give.
// A run that stores one text keeps only what that store asks (the light summary): the first
// released block of each length, and whether one offset the store was asked about is a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint16_t EXT_FIT_CLASSES = 168; // lengths 0..166 apart, then "167 and more"
constexpr size_t EXT_FIT_LEAVES = 256;    // the classes as the leaves of a tree of minima

struct ExtHead {
    uint32_t offset;
    uint16_t word;
};

// Blocks back to back with one word: `count` of them from `offset`, each 4 + its length long. A
// file's stretches of equal blocks (a hole read as zeros is a run of empty live blocks, 4 bytes
// each) take one entry, so what the chain costs follows the blocks that differ, not the file's
// length.
struct ExtRun {
    uint32_t offset;
    uint32_t count;
    uint16_t word;
};

// Offsets in ascending order from `head` on, the first taken away by moving `head` alone: first
// fit takes a class's first block far more often than anything else changes it, and the offsets
// lie together in memory, where the nodes of a tree would lie apart.
struct ExtOffsets {
    std::vector<uint32_t> v;
    size_t head = 0;
    bool empty() const { return head == v.size(); }
    uint32_t first() const { return v[head]; }
    const uint32_t *begin() const { return v.data() + head; }
    const uint32_t *end() const { return v.data() + v.size(); }
};

struct ExtChain {
    bool whole = true; // every block is kept; false: the light summary only
    // The chain from offset 2 as far as it was walked: runs back to back, in file order (whole
    // only).
    std::vector<ExtRun> runs;
    // Offsets of the released blocks among them, by fit class min(length, 167). The light
    // summary keeps the first of each class below 167 and the blocks of 167 and more in `long_
    // released`, in file order, with their words.
    ExtOffsets released[EXT_FIT_CLASSES];
    // The first of each class (UINT32_MAX: none) at EXT_FIT_LEAVES + class, each node above the
    // lesser of its two children: the first fit over the classes from `needed` up in a few steps.
    uint32_t first[2 * EXT_FIT_LEAVES];
    std::vector<ExtHead> long_released;
    mutable size_t last_found[2] = {}; // the runs of the last two blocks looked up, tried first
    uint32_t probe = 0;      // light summary: the offset whose place in the chain is watched
    bool probe_seen = false; // the walk passed a block at `probe`
    uint64_t walked_end = 2; // where the header after the last learned block lies
    bool at_end = false;     // the file ends before a whole header at walked_end
    ExtChain();
};

// Forgets every block; the mode and the probe's offset stay.
void chain_reset(ExtChain *c);
// A light summary is to tell whether `offset` is a block: when it watched another offset, it
// starts over so that the next walk watches this one.
void chain_probe(ExtChain *c, uint32_t offset);
// 1 when the learned chain has a block at `offset` (the light summary knows only its probe).
int chain_has_block(const ExtChain *c, uint32_t offset);
// The first released block of the learned chain at least `needed` long, or 0.
uint32_t chain_first_fit(const ExtChain *c, uint16_t needed);
// 1 when the learned chain has no block at `offset` or one whose word is `word`.
int chain_agrees(const ExtChain *c, uint32_t offset, uint16_t word);
// A walk read the header at `offset`, which must be walked_end to extend the chain. Throws
// std::bad_alloc when there is no memory to keep it: a chain that cannot be kept would be walked
// again from offset 2 by every later search, so the run ends instead, before anything is written.
void chain_learn(ExtChain *c, uint64_t offset, uint16_t word);
// chain_learn of `count` blocks back to back from `offset`, each with `word`: a stretch of equal
// headers (a hole in the file) learnt in one step.
void chain_learn_run(ExtChain *c, uint64_t offset, uint16_t word, uint32_t count);
// The light summary: a walk from walked_end has passed every block before `offset`.
inline void chain_pass(ExtChain *c, uint64_t offset) {
    if (!c->whole && offset > c->walked_end && offset <= UINT32_MAX) {
        c->walked_end = offset;
        c->at_end = false;
    }
}
// A walk found no whole header at `offset` because the file ends there.
void chain_learn_end(ExtChain *c, uint64_t offset);
// The store wrote the bytes [from, to) of the block at `offset`, whose word was `old_word` and
// now is `new_word` (same length).
void chain_note_write(ExtChain *c, uint32_t offset, uint64_t from, uint64_t to, uint16_t old_word,
                      uint16_t new_word);
// The store appended a whole block at `offset`, the end of the file.
void chain_note_append(ExtChain *c, uint32_t offset, uint16_t word);
