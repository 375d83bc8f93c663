// extchain.cpp - the block chain as far as this run has walked it, kept in step with the store's
// own writes. It only ever answers what a scan from offset 2 would answer; whatever it cannot be
// sure of (a write over a header it did not expect, a tail that may have grown) it forgets, and
// the next search reads the file again from there. Equal blocks back to back are kept as one run,
// so a hole in the file (empty blocks of 4 zero bytes each) costs one entry however long it is.

#include "descstore/extchain.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "descstore/descstore.h"

namespace {

uint16_t fit_class(uint16_t length) {
    return length < EXT_FIT_CLASSES - 1 ? length : uint16_t(EXT_FIT_CLASSES - 1);
}

uint16_t length_of(uint16_t word) {
    uint16_t state, length;
    ext_split_word(word, &state, &length);
    return length;
}

bool is_released(uint16_t word) {
    uint16_t state, length;
    ext_split_word(word, &state, &length);
    return state == BLOCK_FREE;
}

constexpr uint32_t NO_BLOCK = UINT32_MAX;

uint64_t step_of(const ExtRun &r) {
    return 4 + uint64_t(length_of(r.word));
}

uint64_t end_of(const ExtRun &r) {
    return r.offset + r.count * step_of(r);
}

bool holds_block(const ExtRun &r, uint64_t offset) {
    return offset >= r.offset && offset < end_of(r) && (offset - r.offset) % step_of(r) == 0;
}

// Index of the run that holds the learned block at `offset`, or runs.size(). A store asks about
// its old block and its new one several times over, so the last two found are tried first.
size_t find_run(const ExtChain *c, uint64_t offset) {
    for (size_t last : c->last_found)
        if (last < c->runs.size() && holds_block(c->runs[last], offset)) return last;
    auto it = std::upper_bound(c->runs.begin(), c->runs.end(), offset,
                               [](uint64_t at, const ExtRun &r) { return at < r.offset; });
    if (it == c->runs.begin() || !holds_block(*(it - 1), offset)) return c->runs.size();
    c->last_found[1] = c->last_found[0];
    c->last_found[0] = size_t(it - 1 - c->runs.begin());
    return c->last_found[0];
}

void offsets_insert(ExtOffsets &s, uint32_t offset) {
    auto at = std::lower_bound(s.v.begin() + long(s.head), s.v.end(), offset);
    if (at != s.v.end() && *at == offset) return;
    if (at == s.v.begin() + long(s.head) && s.head > 0) { // room in front of the first
        s.v[--s.head] = offset;
        return;
    }
    s.v.insert(at, offset);
}

void offsets_erase(ExtOffsets &s, uint32_t offset) {
    if (!s.empty() && s.first() == offset) {
        ++s.head;
    } else {
        auto at = std::lower_bound(s.v.begin() + long(s.head), s.v.end(), offset);
        if (at == s.v.end() || *at != offset) return;
        s.v.erase(at);
    }
    if (s.head > 64 && s.head * 2 > s.v.size()) { // the room in front outgrew what follows
        s.v.erase(s.v.begin(), s.v.begin() + long(s.head));
        s.head = 0;
    }
}

// The class's first released block after a change of its offsets, carried up the tree.
void note_first(ExtChain *c, uint16_t k) {
    const ExtOffsets &s = c->released[k];
    size_t i = EXT_FIT_LEAVES + k;
    c->first[i] = s.empty() ? NO_BLOCK : s.first();
    for (i /= 2; i >= 1; i /= 2)
        c->first[i] = std::min(c->first[2 * i], c->first[2 * i + 1]);
}

// The first released block over the classes from k up: the least leaf of [k, 168).
uint32_t first_from(const ExtChain *c, uint16_t k) {
    uint32_t best = NO_BLOCK;
    for (size_t lo = EXT_FIT_LEAVES + k, hi = EXT_FIT_LEAVES + EXT_FIT_CLASSES; lo < hi;
         lo /= 2, hi /= 2) {
        if (lo & 1) best = std::min(best, c->first[lo++]);
        if (hi & 1) best = std::min(best, c->first[--hi]);
    }
    return best;
}

// Whether [from, to) touches the four header bytes of any learned block. A header lies inside
// its block, so only the runs that [from, to) reaches can hold one.
bool touches_header(const ExtChain *c, uint64_t from, uint64_t to) {
    auto it = std::partition_point(c->runs.begin(), c->runs.end(),
                                   [from](const ExtRun &r) { return end_of(r) <= from; });
    for (; it != c->runs.end() && it->offset < to; ++it) {
        // The first block of the run whose header ends after `from`.
        uint64_t k =
            from < uint64_t(it->offset) + 4 ? 0 : (from - it->offset - 4) / step_of(*it) + 1;
        if (k < it->count && it->offset + k * step_of(*it) < to) return true;
    }
    return false;
}

void note_released(ExtChain *c, uint32_t offset, uint16_t word, bool add) {
    if (!is_released(word)) return;
    uint16_t k = fit_class(length_of(word));
    if (add)
        offsets_insert(c->released[k], offset);
    else
        offsets_erase(c->released[k], offset);
    note_first(c, k);
}

// The block at `offset`, in run i, takes `word` of the same length: the run is split around it.
void set_word(ExtChain *c, size_t i, uint32_t offset, uint16_t word) {
    ExtRun r = c->runs[i];
    note_released(c, offset, r.word, false);
    uint32_t k = uint32_t((offset - r.offset) / step_of(r));
    ExtRun parts[3];
    size_t n = 0;
    if (k > 0) parts[n++] = {r.offset, k, r.word};
    parts[n++] = {offset, 1, word};
    if (k + 1 < r.count) parts[n++] = {uint32_t(offset + step_of(r)), r.count - k - 1, r.word};
    c->runs[i] = parts[0];
    c->runs.insert(c->runs.begin() + long(i) + 1, parts + 1, parts + n);
    note_released(c, offset, word, true);
}

// The light summary's part of a walk: the first released block of each class below 167 (the
// walk goes in file order, so the first seen is the first fit), every longer one, the probe.
void learn_light(ExtChain *c, uint32_t offset, uint16_t word) {
    if (offset == c->probe) c->probe_seen = true;
    if (!is_released(word)) return;
    uint16_t k = fit_class(length_of(word));
    if (k < EXT_FIT_CLASSES - 1) {
        if (c->released[k].empty()) {
            offsets_insert(c->released[k], offset);
            note_first(c, k);
        }
    } else {
        c->long_released.push_back({offset, word});
    }
}

} // namespace

ExtChain::ExtChain() {
    std::fill(std::begin(first), std::end(first), NO_BLOCK);
}

void chain_reset(ExtChain *c) {
    c->runs.clear();
    for (ExtOffsets &s : c->released) {
        s.v.clear();
        s.head = 0;
    }
    std::fill(std::begin(c->first), std::end(c->first), NO_BLOCK);
    c->long_released.clear();
    c->probe_seen = false;
    c->walked_end = EXT_FIRST_BLOCK;
    c->at_end = false;
}

void chain_probe(ExtChain *c, uint32_t offset) {
    if (c->whole || offset == c->probe) return;
    chain_reset(c);
    c->probe = offset;
}

int chain_has_block(const ExtChain *c, uint32_t offset) {
    if (!c->whole) return offset == c->probe && c->probe_seen;
    return find_run(c, offset) < c->runs.size();
}

uint32_t chain_first_fit(const ExtChain *c, uint16_t needed) {
    if (needed > 0x0FFF) return 0; // longer than any block's 12-bit length: nothing to look at
    if (needed < EXT_FIT_CLASSES) {
        uint32_t best = first_from(c, needed);
        if (!c->long_released.empty()) best = std::min(best, c->long_released.front().offset);
        return best == NO_BLOCK ? 0 : best;
    }
    if (!c->whole) {
        for (const ExtHead &h : c->long_released)
            if (length_of(h.word) >= needed) return h.offset;
        return 0;
    }
    for (uint32_t offset : c->released[EXT_FIT_CLASSES - 1])
        if (length_of(c->runs[find_run(c, offset)].word) >= needed) return offset;
    return 0;
}

int chain_agrees(const ExtChain *c, uint32_t offset, uint16_t word) {
    size_t i = find_run(c, offset);
    return i == c->runs.size() || c->runs[i].word == word;
}

void chain_learn(ExtChain *c, uint64_t offset, uint16_t word) {
    if (offset != c->walked_end || offset > UINT32_MAX) return;
    if (!c->whole) {
        learn_light(c, uint32_t(offset), word);
    } else if (!c->runs.empty() && c->runs.back().word == word &&
               c->runs.back().count < UINT32_MAX && end_of(c->runs.back()) == offset) {
        ++c->runs.back().count;
        note_released(c, uint32_t(offset), word, true);
    } else {
        c->runs.push_back({uint32_t(offset), 1, word});
        note_released(c, uint32_t(offset), word, true);
    }
    c->walked_end = offset + 4 + length_of(word);
    c->at_end = false;
}

void chain_learn_run(ExtChain *c, uint64_t offset, uint16_t word, uint32_t count) {
    const uint64_t step = 4 + uint64_t(length_of(word));
    if (!c->whole || is_released(word) || count < 2) { // each one a place in the summary or sets
        for (uint32_t i = 0; i < count; ++i)
            chain_learn(c, offset + i * step, word);
        return;
    }
    const uint64_t last = offset + uint64_t(count - 1) * step;
    if (offset != c->walked_end || last > UINT32_MAX) return;
    if (!c->runs.empty() && c->runs.back().word == word && end_of(c->runs.back()) == offset &&
        c->runs.back().count <= UINT32_MAX - count)
        c->runs.back().count += count;
    else
        c->runs.push_back({uint32_t(offset), count, word});
    c->walked_end = last + step;
    c->at_end = false;
}

void chain_learn_end(ExtChain *c, uint64_t offset) {
    if (offset == c->walked_end) c->at_end = true;
}

void chain_note_write(ExtChain *c, uint32_t offset, uint64_t from, uint64_t to, uint16_t old_word,
                      uint16_t new_word) {
    if (!c->whole) { // the summary cannot follow a write; the store asked what it needed
        chain_reset(c);
        return;
    }
    size_t i = find_run(c, offset);
    if (i < c->runs.size()) {
        if (c->runs[i].word != old_word || length_of(old_word) != length_of(new_word)) {
            chain_reset(c);
            return;
        }
        try {
            set_word(c, i, offset, new_word);
        } catch (const std::bad_alloc &) { // the file holds the write: the next walk learns it
            chain_reset(c);
            return;
        }
    } else if (touches_header(c, from, to)) {
        chain_reset(c); // a block off the chain overlapping it: start over from the file
        return;
    }
    if (to > c->walked_end) c->at_end = false; // the tail may now hold a whole header
}

void chain_note_append(ExtChain *c, uint32_t offset, uint16_t word) {
    if (!c->whole) {
        chain_reset(c);
        return;
    }
    if (offset == c->walked_end) { // the chain ended exactly at the end of the file
        try {
            chain_learn(c, offset, word);
        } catch (const std::bad_alloc &) { // the file holds the block: the next walk learns it
            chain_reset(c);
            return;
        }
        if (c->walked_end == offset + 4 + uint64_t(length_of(word))) c->at_end = true;
        return;
    }
    uint64_t to = uint64_t(offset) + 4 + length_of(word);
    if (touches_header(c, offset, to))
        chain_reset(c);
    else if (to > c->walked_end)
        c->at_end = false;
}
