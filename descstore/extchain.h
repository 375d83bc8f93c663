// extchain.h - private to descstore/: what the store has learned of USER.EXT's block chain in
// this run, so that a first-fit search need not walk from offset 2 again for every store.
// Every answer it gives is the one a scan from offset 2 of the file as it stands would give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "host/host.h"

constexpr size_t EXT_STREAM_BUFFER = 65536; // headers of thousands of blocks per read
constexpr uint16_t EXT_FIT_CLASSES = 168;   // lengths 0..166 apart, then "167 and more"

struct ExtHead {
    uint32_t offset;
    uint16_t word;
};

struct ExtChain {
    char buffer[EXT_STREAM_BUFFER]; // USER.EXT's stream buffer while the store is bound
    HostFile *buffered = nullptr;   // the stream that uses `buffer`
    // The chain from offset 2 as far as it was walked: back to back, in file order.
    std::vector<ExtHead> heads;
    // Offsets of the released blocks among them, by fit class min(length, 167).
    std::set<uint32_t> released[EXT_FIT_CLASSES];
    uint64_t walked_end = 2; // where the header after the last learned block lies
    bool at_end = false;     // the file ends before a whole header at walked_end
};

// Forgets every block; the buffer stays.
void chain_reset(ExtChain *c);
// The first released block of the learned chain at least `needed` long, or 0.
uint32_t chain_first_fit(const ExtChain *c, uint16_t needed);
// 1 when the learned chain has no block at `offset` or one whose word is `word`.
int chain_agrees(const ExtChain *c, uint32_t offset, uint16_t word);
// A walk read the header at `offset`, which must be walked_end to extend the chain.
void chain_learn(ExtChain *c, uint64_t offset, uint16_t word);
// A walk found no whole header at `offset` because the file ends there.
void chain_learn_end(ExtChain *c, uint64_t offset);
// The store wrote the bytes [from, to) of the block at `offset`, whose word was `old_word` and
// now is `new_word` (same length).
void chain_note_write(ExtChain *c, uint32_t offset, uint64_t from, uint64_t to, uint16_t old_word,
                      uint16_t new_word);
// The store appended a whole block at `offset`, the end of the file.
void chain_note_append(ExtChain *c, uint32_t offset, uint16_t word);
