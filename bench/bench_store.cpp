// bench_store.cpp - the description store's first-fit search on a board of 32,767 users: a store
// that finds no fit and walks every block, without and with what the store learned of the chain
// in the run, and an import-like run of 16,000 stores, rewrites and releases.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "descstore/descstore.h"
#include "stream/stream.h"
#include "recfile/recfile.h"

namespace {

constexpr int BLOCKS = 32767;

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

void put16(std::vector<uint8_t> &b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

// "M!" and 32,767 blocks of 10 to 166 bytes; `released_percent` of them released, none of those
// longer than 120, so a text of 165 characters fits none of them.
std::vector<uint8_t> make_image(int released_percent) {
    Rng r{0x5EED};
    std::vector<uint8_t> b = {'M', '!'};
    for (int i = 0; i < BLOCKS; ++i) {
        bool released = int(r.below(100)) < released_percent;
        uint16_t length = uint16_t(10 + r.below(released ? 111 : 157));
        put16(b, uint16_t(i));
        put16(b, ext_make_word(released ? BLOCK_FREE : BLOCK_LIVE, length));
        for (uint16_t k = 0; k + 1 < length; ++k)
            b.push_back(uint8_t('a' + r.below(26)));
        b.push_back(0);
    }
    return b;
}

struct BenchFile {
    std::string path;
    std::vector<char> buffer = std::vector<char>(65536); // as VELDRA buffers USER.EXT
    Stream *stream = nullptr;
    uint8_t record[240] = {};
    ExtStore st{};

    explicit BenchFile(const std::vector<uint8_t> &image) {
        path = (std::filesystem::temp_directory_path() /
                ("bench-store-" + std::to_string(getpid()) + ".ext"))
                   .string();
        Stream *f = open_shared(path.c_str(), "wb");
        stream_write(f, image.data(), image.size());
        stream_close(f);
        stream = open_shared(path.c_str(), "r+b");
        stream_set_buffer(stream, buffer.data(), buffer.size());
        ext_init(&st, stream, record);
        rf_set_lastread_slot(SLOT_USERS, record, 4242);
    }
    ~BenchFile() {
        ext_done(&st);
        stream_close(stream);
        std::remove(path.c_str());
    }
};

std::vector<char> text_of(size_t length, char c) {
    std::vector<char> t(TEXT_BUFFER_SIZE, 0);
    for (size_t i = 0; i < length; ++i)
        t[i] = c;
    return t;
}

// One store with no fit: every header of 32,767 blocks is read, then the text is appended.
// Arg 0: the stream's standard 512-byte buffer; arg 1: VELDRA's 64 KB buffer.
void BM_StoreNoFitCold(benchmark::State &state) {
    BenchFile b(make_image(10));
    if (state.range(0) == 0) stream_set_buffer(b.stream, nullptr, 0);
    std::vector<char> text = text_of(EXT_MAX_TEXT, 'n');
    host_fault_reset();
    for (auto _ : state) {
        ext_forget(&b.st);
        benchmark::DoNotOptimize(ext_store_new(&b.st, text.data()));
    }
    state.counters["os_reads_per_store"] =
        double(host_fault_calls(HOST_OP_READ)) / double(state.iterations());
}
BENCHMARK(BM_StoreNoFitCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same store once the chain is known from an earlier store of the run.
void BM_StoreNoFitCached(benchmark::State &state) {
    BenchFile b(make_image(10));
    std::vector<char> text = text_of(EXT_MAX_TEXT, 'n');
    ext_store_new(&b.st, text.data());
    host_fault_reset();
    for (auto _ : state)
        benchmark::DoNotOptimize(ext_store_new(&b.st, text.data()));
    state.counters["os_reads_per_store"] =
        double(host_fault_calls(HOST_OP_READ)) / double(state.iterations());
}
BENCHMARK(BM_StoreNoFitCached)->Unit(benchmark::kMicrosecond);

// An import-like run on a file with 10% released blocks: 16,000 texts of 1 to 164 characters,
// three in four stored for users without a description, one in four replacing the text of a
// user stored earlier (in place when it fits, else moved with the old block released).
// Arg 0: the store forgets the chain before every call; arg 1: it keeps it for the run.
void BM_Import16000(benchmark::State &state) {
    std::vector<uint8_t> image = make_image(10);
    long reused = 0, in_place = 0;
    int64_t grown = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BenchFile b(image);
        Rng r{77};
        std::vector<uint32_t> mine;
        state.ResumeTiming();
        for (int i = 0; i < 16000; ++i) {
            std::vector<char> text = text_of(1 + r.below(164), char('a' + i % 26));
            if (state.range(0) == 0) ext_forget(&b.st);
            uint32_t at;
            if (!mine.empty() && r.below(4) == 0) {
                uint32_t &user = mine[r.below(uint32_t(mine.size()))];
                uint32_t old = user;
                at = ext_rewrite(&b.st, old, text.data());
                if (at == old) {
                    ++in_place;
                    continue;
                }
                if (at) user = at;
            } else {
                at = ext_store_new(&b.st, text.data());
                mine.push_back(at);
            }
            reused += at && at < image.size(); // a released block of the original file
        }
        state.PauseTiming();
        int64_t length = 0;
        stream_length(b.stream, &length);
        grown += length - int64_t(image.size());
        state.ResumeTiming();
    }
    double runs = double(state.iterations());
    state.counters["in_place"] = double(in_place) / runs;
    state.counters["reused_old"] = double(reused) / runs;
    state.counters["grown_kb"] = double(grown) / 1024.0 / runs;
}
BENCHMARK(BM_Import16000)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
