// stream_model_test.cpp - the buffered windows checked against a plain byte model: random runs of
// seeks, reads, writes (some larger than any window), flushes and buffer switches, on exclusive
// and shared streams, must read back what the model holds and leave exactly the model's bytes.

#include <gtest/gtest.h>

#include <random>

#include "host/host.h"
#include "tests/support/testutil.h"

namespace {

// max_write: the largest single write; past a window's size a write goes to the OS directly.
void run_model(uint32_t seed, bool exclusive, size_t max_write = 400) {
    TempDir tmp;
    std::string path = tmp.file("m.dat");
    std::mt19937 rng(seed);
    Bytes model(size_t(rng() % 20000), 0);
    for (uint8_t &b : model)
        b = uint8_t(rng());
    write_bytes(path, model);
    HostFile *f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    host_set_exclusive(f, exclusive);
    static char buffers[2][16384];
    const size_t sizes[] = {0, 4096, 5000, 16384};
    int64_t pos = 0;
    for (int step = 0; step < 3000; ++step) {
        int op = int(rng() % 100);
        if (op < 30) { // seek near the end, or anywhere
            pos = int64_t(rng() % (model.size() + 300));
            ASSERT_TRUE(host_seek(f, pos, HOST_SEEK_SET));
        } else if (op < 60) {
            size_t n = rng() % 600;
            std::vector<uint8_t> got(n);
            size_t r = host_read(f, got.data(), n);
            size_t want = pos < int64_t(model.size()) ? std::min(n, model.size() - size_t(pos)) : 0;
            ASSERT_EQ(r, want) << "seed " << seed << " step " << step;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + long(r), model.begin() + pos))
                << "seed " << seed << " step " << step;
            pos += int64_t(r);
            host_clear_error(f);
        } else if (op < 92) {
            if (pos > int64_t(model.size())) { // keep the model free of holes
                pos = int64_t(model.size());
                ASSERT_TRUE(host_seek(f, pos, HOST_SEEK_SET));
            }
            size_t n = 1 + rng() % max_write;
            std::vector<uint8_t> data(n);
            for (uint8_t &b : data)
                b = uint8_t(rng());
            ASSERT_EQ(host_write(f, data.data(), n), n);
            if (size_t(pos) + n > model.size()) model.resize(size_t(pos) + n);
            std::copy(data.begin(), data.end(), model.begin() + pos);
            pos += int64_t(n);
        } else if (op < 96) {
            ASSERT_TRUE(host_flush(f));
        } else if (op < 98) {
            size_t s = sizes[rng() % 4];
            host_set_buffer(f, s ? buffers[rng() % 2] : nullptr, s);
        } else {
            int64_t length = 0;
            ASSERT_TRUE(host_length(f, &length));
            ASSERT_EQ(length, int64_t(model.size())) << "seed " << seed << " step " << step;
        }
        ASSERT_EQ(host_tell(f), pos);
    }
    ASSERT_TRUE(host_close(f));
    ASSERT_EQ(read_bytes(path), model) << "seed " << seed;
}

TEST(HostStreamModel, SharedStreamsMatchTheModel) {
    for (uint32_t seed = 1; seed <= 40; ++seed)
        run_model(seed, false);
}

TEST(HostStreamModel, ExclusiveStreamsMatchTheModel) {
    for (uint32_t seed = 101; seed <= 140; ++seed)
        run_model(seed, true);
}

TEST(HostStreamModel, WritesLargerThanAWindowMatchTheModel) {
    for (uint32_t seed = 201; seed <= 230; ++seed)
        run_model(seed, seed % 2 == 0, 9000);
}

} // namespace
