// stream_model_test.cpp - the buffered windows checked against a plain byte model: random runs of
// seeks, reads, peeks, writes (some larger than any window), flushes and buffer switches, on
// exclusive and shared streams and on memory copies, must read back what the model holds and leave
// exactly the model's bytes; a line read whole is what reading it byte by byte gives.

#include <gtest/gtest.h>

#include <random>

#include "stream/stream.h"
#include "tests/support/testutil.h"

namespace {

enum StreamKind { SHARED, EXCLUSIVE, MEMORY };

// The whole content of a stream, read from its start.
Bytes read_back(Stream *f) {
    Bytes all;
    uint8_t chunk[4096];
    stream_seek(f, 0, STREAM_FROM_START);
    for (size_t n; (n = stream_read(f, chunk, sizeof chunk)) > 0;)
        all.insert(all.end(), chunk, chunk + n);
    return all;
}

// max_write: the largest single write; past a window's size a write goes to the OS directly. A
// memory copy must leave the file as it was and make no system call after the copy.
void run_model(uint32_t seed, StreamKind kind, size_t max_write = 400) {
    TempDir tmp;
    std::string path = tmp.file("m.dat");
    std::mt19937 rng(seed);
    Bytes model(size_t(rng() % 20000), 0);
    for (uint8_t &b : model)
        b = uint8_t(rng());
    const Bytes original = model;
    write_bytes(path, model);
    Stream *f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    stream_set_exclusive(f, kind == EXCLUSIVE);
    Stream *file = nullptr;
    if (kind == MEMORY) {
        file = f;
        f = stream_memory_copy(file);
        ASSERT_NE(f, nullptr);
    }
    HostIoStats before;
    host_io_stats(&before);
    static char buffers[2][16384];
    const size_t sizes[] = {0, 4096, 5000, 16384};
    int64_t pos = 0;
    for (int step = 0; step < 3000; ++step) {
        int op = int(rng() % 100);
        if (op < 30) { // seek near the end, or anywhere
            pos = int64_t(rng() % (model.size() + 300));
            ASSERT_TRUE(stream_seek(f, pos, STREAM_FROM_START));
        } else if (op < 55) {
            size_t need = rng() % 48;
            const uint8_t *p = nullptr;
            size_t avail = stream_peek(f, need, &p);
            size_t left = pos < int64_t(model.size()) ? model.size() - size_t(pos) : 0;
            ASSERT_GE(avail, std::min(need, left)) << "seed " << seed << " step " << step;
            ASSERT_LE(avail, left) << "seed " << seed << " step " << step;
            ASSERT_TRUE(std::equal(p, p + avail, model.begin() + pos))
                << "seed " << seed << " step " << step;
            stream_clear_error(f);
        } else if (op < 60) {
            size_t n = rng() % 600;
            std::vector<uint8_t> got(n);
            size_t r = stream_read(f, got.data(), n);
            size_t want = pos < int64_t(model.size()) ? std::min(n, model.size() - size_t(pos)) : 0;
            ASSERT_EQ(r, want) << "seed " << seed << " step " << step;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + long(r), model.begin() + pos))
                << "seed " << seed << " step " << step;
            pos += int64_t(r);
            stream_clear_error(f);
        } else if (op < 92) {
            if (pos > int64_t(model.size())) { // keep the model free of holes
                pos = int64_t(model.size());
                ASSERT_TRUE(stream_seek(f, pos, STREAM_FROM_START));
            }
            size_t n = 1 + rng() % max_write;
            std::vector<uint8_t> data(n);
            for (uint8_t &b : data)
                b = uint8_t(rng());
            ASSERT_EQ(stream_write(f, data.data(), n), n);
            if (size_t(pos) + n > model.size()) model.resize(size_t(pos) + n);
            std::copy(data.begin(), data.end(), model.begin() + pos);
            pos += int64_t(n);
        } else if (op < 96) {
            ASSERT_TRUE(stream_flush(f));
        } else if (op < 98) {
            size_t s = sizes[rng() % 4];
            stream_set_buffer(f, s ? buffers[rng() % 2] : nullptr, s);
        } else {
            int64_t length = 0;
            ASSERT_TRUE(stream_length(f, &length));
            ASSERT_EQ(length, int64_t(model.size())) << "seed " << seed << " step " << step;
        }
        ASSERT_EQ(stream_tell(f), pos);
    }
    if (kind == MEMORY) {
        HostIoStats after;
        host_io_stats(&after);
        EXPECT_EQ(after.read_calls + after.write_calls + after.sync_calls,
                  before.read_calls + before.write_calls + before.sync_calls);
        ASSERT_EQ(read_back(f), model) << "seed " << seed;
        ASSERT_TRUE(stream_close(f));
        f = file;
        model = original;
    }
    ASSERT_TRUE(stream_close(f));
    ASSERT_EQ(read_bytes(path), model) << "seed " << seed;
}

// Stream rules 1, 2 and 8.
TEST(HostStreamModel, SharedStreamsMatchTheModel) {
    for (uint32_t seed = 1; seed <= 40; ++seed)
        run_model(seed, SHARED);
}

// Stream rules 1, 2 and 8.
TEST(HostStreamModel, ExclusiveStreamsMatchTheModel) {
    for (uint32_t seed = 101; seed <= 140; ++seed)
        run_model(seed, EXCLUSIVE);
}

// Stream rules 4 and 6.
TEST(HostStreamModel, WritesLargerThanAWindowMatchTheModel) {
    for (uint32_t seed = 201; seed <= 230; ++seed)
        run_model(seed, seed % 2 == 0 ? EXCLUSIVE : SHARED, 9000);
}

// Stream rule 9.
TEST(HostStreamModel, MemoryCopiesMatchTheModelAndLeaveTheFile) {
    for (uint32_t seed = 301; seed <= 330; ++seed)
        run_model(seed, MEMORY, seed % 3 == 0 ? 9000 : 400);
}

// Stream rules 1 and 8: a line read whole is the bytes read one by one.
// stream_gets copies what it can straight from the window; whatever the bytes (CR, LF, 0x1A, runs
// longer than the line buffer or a window), every line is what stream_getc gives byte by byte.
TEST(HostStreamModel, LinesReadWholeAreTheBytesReadOneByOne) {
    const char alphabet[] = {'a', 'b', ' ', '\r', '\n', '\x1A', '\t', 'z'};
    for (uint32_t seed = 401; seed <= 440; ++seed) {
        TempDir tmp;
        std::mt19937 rng(seed);
        Bytes bytes(size_t(rng() % 6000));
        for (uint8_t &b : bytes)
            b = uint8_t(rng() % 4 ? alphabet[rng() % 8] : 'a' + rng() % 26);
        if (seed % 4 == 0) bytes.insert(bytes.end(), 300, 0x1A);
        write_bytes(tmp.file("t.txt"), bytes);
        for (const char *mode : {"r", "rb"}) {
            Stream *whole = open_shared(tmp.file("t.txt").c_str(), mode);
            Stream *single = open_shared(tmp.file("t.txt").c_str(), mode);
            ASSERT_TRUE(whole && single);
            static char buffer[4096];
            if (seed % 2) stream_set_buffer(whole, buffer, sizeof buffer);
            for (;;) {
                int size = 1 + int(rng() % 300);
                std::vector<char> line(size_t(size) + 1, '#');
                char *got = stream_gets(line.data(), size, whole);
                std::string want;
                for (int c; int(want.size()) < size - 1 && (c = stream_getc(single)) >= 0;) {
                    want += char(c);
                    if (c == '\n') break;
                }
                ASSERT_EQ(got != nullptr, !want.empty()) << "seed " << seed << " " << mode;
                if (!got) break;
                ASSERT_EQ(std::string(got), want) << "seed " << seed << " " << mode;
            }
            EXPECT_FALSE(stream_error(whole));
            stream_close(whole);
            stream_close(single);
        }
    }
}

} // namespace
