// ext_fixture.h - what the description store's tests share: USER.EXT images built block by
// block, a store bound to a real file opened "r+b", caller text buffers on the heap (so a read
// past their 166 bytes is caught by the sanitizers) and an independent first-fit reference.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "descstore/descstore.h"
#include "stream/stream.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"

// One block: key, word (state, length), then `length` text bytes: `text`, then `fill`.
inline Bytes ext_block(uint16_t key, uint16_t state, uint16_t length, const std::string &text = "",
                       uint8_t fill = 0) {
    Bytes b(4 + size_t(length), fill);
    put16(b, 0, key);
    put16(b, 2, uint16_t(state << 12 | length));
    std::memcpy(b.data() + 4, text.data(), std::min(text.size(), size_t(length)));
    return b;
}

// "M!" followed by the blocks, back to back.
inline Bytes ext_image(const std::vector<Bytes> &blocks) {
    Bytes b = {'M', '!'};
    for (const Bytes &blk : blocks)
        b.insert(b.end(), blk.begin(), blk.end());
    return b;
}

// A caller's TEXT_BUFFER_SIZE buffer holding `s`, the bytes after its NUL set to `fill`.
// A text of 166 characters or more fills the buffer with no NUL at all.
inline std::vector<char> text_buffer(const std::string &s, char fill = 'X') {
    std::vector<char> b(TEXT_BUFFER_SIZE, fill);
    std::memcpy(b.data(), s.data(), std::min(s.size(), b.size()));
    if (s.size() < b.size()) b[s.size()] = '\0';
    return b;
}

// The first released block at least `needed` long, walking the image's headers from offset 2.
// A block running past the end of the file is the torn tail, no block of the chain.
inline uint32_t reference_fit(const Bytes &b, uint16_t needed) {
    for (uint64_t pos = 2; pos + 4 <= b.size(); pos += 4 + (get16(b, size_t(pos) + 2) & 0x0FFF)) {
        uint16_t word = get16(b, size_t(pos) + 2);
        if (pos + 4 + (word & 0x0FFF) > b.size()) break;
        if ((word >> 12) == BLOCK_FREE && (word & 0x0FFF) >= needed) return uint32_t(pos);
    }
    return 0;
}

// Where the chain of whole blocks from offset 2 ends: the file's length when it covers the file.
inline uint64_t reference_chain_end(const Bytes &b) {
    uint64_t pos = 2;
    while (pos + 4 <= b.size() && pos + 4 + (get16(b, size_t(pos) + 2) & 0x0FFF) <= b.size())
        pos += 4 + (get16(b, size_t(pos) + 2) & 0x0FFF);
    return pos;
}

// A store bound to USER.EXT in a fresh temporary directory, the stream buffered as VELDRA buffers
// it (64 KB windows).
struct ExtFile {
    TempDir dir;
    std::string path = dir.file("USER.EXT");
    std::vector<char> buffer = std::vector<char>(65536);
    Stream *stream = nullptr;
    uint8_t record[240] = {};
    ExtStore st{};

    void open(const Bytes &image, uint16_t key = 0x1234) {
        write_bytes(path, image);
        stream = open_shared(path.c_str(), "r+b");
        ASSERT_NE(stream, nullptr);
        stream_set_buffer(stream, buffer.data(), buffer.size());
        ext_init(&st, stream, record);
        set_key(key);
    }
    void set_key(uint16_t key) { rf_set_lastread_slot(SLOT_USERS, record, key); }
    Bytes bytes() const { // the store has flushed every write, so the file is current
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        Bytes b(size_t(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char *>(b.data()), std::streamsize(b.size()));
        return b;
    }
    uint32_t store(const std::string &s) { return ext_store_new(&st, text_buffer(s).data()); }
    uint32_t rewrite(uint32_t offset, const std::string &s, uint32_t *later = nullptr) {
        return ext_rewrite(&st, offset, text_buffer(s).data(), later);
    }
    std::string read(uint32_t offset, uint16_t key) {
        char *t = ext_read(&st, offset, key);
        std::string r = t ? std::string(t) : std::string("<none>");
        std::free(t);
        return r;
    }
    void close() {
        if (!stream) return;
        ext_done(&st);
        stream_close(stream);
        stream = nullptr;
    }
    ~ExtFile() {
        close();
        host_fault_reset();
    }
};
