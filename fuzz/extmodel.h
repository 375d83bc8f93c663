// extmodel.h - USER.EXT worked out on a byte vector, as simply as the block format allows: the
// scan from offset 2 up to a torn tail, first fit, reads with the owner check, the writes of a
// store, a rewrite and a release, a run's cut of a torn tail. The fuzz targets hold the real store
// and the pack to exactly these bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzutil.h"

constexpr size_t MODEL_TEXT_BUFFER = 166; // the caller's text buffer
constexpr size_t MODEL_MAX_TEXT = 165;

struct ModelBlock {
    uint32_t offset;
    uint16_t key;
    uint16_t state;
    uint16_t length;
};

inline bool model_space(uint8_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// Every header from offset 2 that the file holds whole, each taken as a block of its length even
// when that runs past the end: the offsets a record or a step may name, whole block or not.
inline std::vector<ModelBlock> model_headers(const Bytes &f) {
    std::vector<ModelBlock> out;
    uint64_t pos = 2;
    while (pos + 4 <= f.size()) {
        uint16_t word = le16(f, size_t(pos) + 2);
        out.push_back(
            {uint32_t(pos), le16(f, size_t(pos)), uint16_t(word >> 12), uint16_t(word & 0x0FFF)});
        pos += 4 + (word & 0x0FFF);
    }
    return out;
}

// The chain: the whole blocks from offset 2, up to the first header the file cannot hold whole
// or whose block runs past the end of the file. What lies past it is a torn tail, no block of
// the chain: never a fit, never appended after.
inline std::vector<ModelBlock> model_chain(const Bytes &f) {
    std::vector<ModelBlock> out;
    for (const ModelBlock &b : model_headers(f)) {
        if (uint64_t(b.offset) + 4 + b.length > f.size()) break;
        out.push_back(b);
    }
    return out;
}

// Where the chain ends: the end of the file when it covers it, else where a torn tail begins.
inline uint64_t model_chain_end(const Bytes &f) {
    std::vector<ModelBlock> chain = model_chain(f);
    return chain.empty() ? 2 : uint64_t(chain.back().offset) + 4 + chain.back().length;
}

// A run's cut of a torn tail before its first write: the file ends at the chain's end when no
// offset in `named` (every record's desc_offset) lies at or past it. True when it was cut.
inline bool model_settle_tail(Bytes &f, const std::vector<uint32_t> &named) {
    uint64_t end = model_chain_end(f);
    if (f.size() < 2 || end >= f.size()) return false;
    for (uint32_t offset : named)
        if (offset >= end) return false;
    f.resize(size_t(end));
    return true;
}

inline uint32_t model_first_fit(const Bytes &f, uint16_t needed) {
    for (const ModelBlock &b : model_chain(f))
        if (b.state == 8 && b.length >= needed) return b.offset;
    return 0;
}

// ext_read: the text, or false for none.
inline bool model_read(const Bytes &f, uint32_t offset, uint16_t key, std::string *text) {
    if (offset < 2 || uint64_t(offset) + 4 > f.size()) return false;
    if (le16(f, offset) != key) return false;
    uint16_t word = le16(f, offset + 2);
    uint16_t length = word & 0x0FFF;
    if ((word >> 12) == 8 || length == 0) return false;
    if (uint64_t(offset) + 4 + length > f.size()) return false;
    std::string t(reinterpret_cast<const char *>(f.data()) + offset + 4, length - 1u);
    t = t.substr(0, std::strlen(t.c_str()));
    while (!t.empty() && model_space(uint8_t(t.back())))
        t.pop_back();
    *text = t;
    return true;
}

// The text a caller's buffer holds, or false when the store must refuse it (more than 165
// characters: no NUL within the 166 bytes).
inline bool model_text(const uint8_t *buffer, std::string *text) {
    size_t n = 0;
    while (n < MODEL_TEXT_BUFFER && buffer[n])
        ++n;
    if (n > MODEL_MAX_TEXT) return false;
    text->assign(reinterpret_cast<const char *>(buffer), n);
    return true;
}

// The header, then min(length, 166) text bytes: the text, its NUL, zeros.
inline void model_write_block(Bytes &f, uint32_t at, uint16_t key, uint16_t length,
                              const std::string &text) {
    size_t count = length < MODEL_TEXT_BUFFER ? length : MODEL_TEXT_BUFFER;
    if (f.size() < size_t(at) + 4 + count) f.resize(size_t(at) + 4 + count, 0);
    f[at] = uint8_t(key);
    f[at + 1] = uint8_t(key >> 8);
    f[at + 2] = uint8_t(length);
    f[at + 3] = uint8_t((length >> 8) & 0x0F);
    for (size_t i = 0; i < count; ++i)
        f[at + 4 + i] = i < text.size() ? uint8_t(text[i]) : 0;
}

// Where ext_store_new puts the text (0: refused), with the bytes it writes.
inline uint32_t model_store(Bytes &f, uint16_t key, const std::string &text) {
    uint16_t needed = uint16_t(text.size() + 1);
    uint32_t at = model_first_fit(f, needed);
    uint16_t length = needed;
    if (at) {
        length = le16(f, at + 2) & 0x0FFF;
    } else {
        // Only at the end of a chain that covers the file: never past a torn tail, never into a
        // file shorter than its signature.
        if (f.size() < 2 || model_chain_end(f) != f.size()) return 0;
        at = uint32_t(f.size());
    }
    model_write_block(f, at, key, length, text);
    return at;
}

inline void model_release(Bytes &f, uint32_t offset) {
    if (offset < 2 || uint64_t(offset) + 4 > f.size()) return;
    uint16_t word = le16(f, offset + 2);
    if ((word >> 12) != 0) return;
    f[offset + 3] = uint8_t(f[offset + 3] | 0x80);
}

// Whether `offset` starts a block of the chain from offset 2 and that chain ends exactly where
// the file ends.
inline bool model_chain_block(const Bytes &f, uint32_t offset) {
    if (f.size() < 2 || model_chain_end(f) != f.size()) return false;
    for (const ModelBlock &b : model_chain(f))
        if (b.offset == offset) return true;
    return false;
}

// Whether a rewrite for the user of `key` may write into the block at `offset`: a block of such a
// chain, released or carrying that key.
inline bool model_users_block(const Bytes &f, uint32_t offset, uint16_t key) {
    if (!model_chain_block(f, offset)) return false;
    return (le16(f, offset + 2) >> 12) == 8 || le16(f, offset) == key;
}

// ext_rewrite_owned: the block at `offset` is the user's when it carries `own_key` (or is
// released); the text is written under `key`. With `later` set the old block's release is handed
// back instead of done. A stale offset (no block of the user's there) is left alone and the text
// stored as new.
inline uint32_t model_rewrite_owned(Bytes &f, uint32_t offset, uint16_t own_key, uint16_t key,
                                    const std::string &text, uint32_t *later) {
    if (later) *later = 0;
    if (!model_users_block(f, offset, own_key)) return model_store(f, key, text);
    uint16_t word = le16(f, offset + 2);
    uint16_t length = word & 0x0FFF;
    if (text.size() + 1 <= length) {
        model_write_block(f, offset, key, length, text);
        return offset;
    }
    uint32_t at = model_store(f, key, text);
    if (!at) return 0;
    if (later)
        *later = (word >> 12) == 0 ? offset : 0;
    else
        model_release(f, offset);
    return at;
}

// ext_rewrite: the user's block is one that carries the user's key.
inline uint32_t model_rewrite(Bytes &f, uint32_t offset, uint16_t key, const std::string &text,
                              uint32_t *later) {
    return model_rewrite_owned(f, offset, key, key, text, later);
}
