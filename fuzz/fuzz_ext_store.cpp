// fuzz_ext_store.cpp - the description store over any USER.EXT. The input is the file itself and
// a script of searches, reads, stores, rewrites, releases and cache drops (after which the cache
// is kept whole or only as a run that stores once keeps it); after every step the file must hold
// exactly the bytes the block format gives (extmodel.h), so no write lands outside the block the
// store chose, every choice is the one a fresh scan from offset 2 makes and nothing is appended
// past a torn tail (a block running past the end of the file, stray bytes). The store works on
// the file, or on a memory copy of it that must hold the same bytes while the file stays as it
// was.
//
// Input: owner key (2 bytes), script length S (2 bytes; with bit 15 set the store works on a
// memory copy), S script bytes, then USER.EXT.

#include <sanitizer/allocator_interface.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "descstore/descstore.h"
#include "fuzz/extmodel.h"
#include "fuzz/fuzzutil.h"
#include "stream/stream.h"
#include "recfile/recfile.h"

namespace {

constexpr int MAX_STEPS = 48;

char g_ext_buffer[65536]; // USER.EXT's stream buffer, as VELDRA gives it

struct Run {
    ExtStore st;
    Stream *stream;
    Stream *file = nullptr; // with a memory copy: the file it was copied from
    uint8_t *record;        // the 240-byte user record buffer
    Bytes model;            // what USER.EXT must hold
    std::string path;
    uint32_t pending = 0; // a release handed back by ext_rewrite
};

uint16_t key_of(const Run &r) {
    return rf_get_lastread_slot(SLOT_USERS, r.record);
}

// An offset to work on: a header from offset 2 (a torn block's too), one a few bytes into it, or
// any number.
uint32_t pick_offset(FuzzReader &in, const Run &r) {
    uint8_t mode = in.u8();
    std::vector<ModelBlock> chain = model_headers(r.model);
    uint32_t size = uint32_t(r.model.size());
    switch (mode % 4) {
    case 0:
        return chain.empty() ? 2 : chain[in.u8() % chain.size()].offset;
    case 1:
        return in.u16() % (size + 8);
    case 2:
        return in.u32();
    default:
        return (chain.empty() ? 2 : chain[in.u8() % chain.size()].offset) + in.u8() % 8;
    }
}

// The caller's 166-byte buffer: the text from the input, its NUL unless all 166 bytes are text,
// then bytes that must never reach the file.
uint8_t *pick_text(FuzzReader &in) {
    auto *buffer = static_cast<uint8_t *>(std::malloc(MODEL_TEXT_BUFFER));
    std::memset(buffer, 0xA5, MODEL_TEXT_BUFFER);
    size_t n = in.u8() % 172;
    if (n > MODEL_TEXT_BUFFER) n = MODEL_TEXT_BUFFER;
    Bytes text = in.take(n);
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
    if (text.size() < MODEL_TEXT_BUFFER) buffer[text.size()] = 0;
    return buffer;
}

// The bytes a step wrote lie in the blocks it chose: [at, at + 4 + min(L, 166)) for the block
// that took the text, [old + 2, old + 4) for a released word; the file grows by one block at most.
void check_writes(const Bytes &before, const Bytes &after, uint32_t at, uint32_t old) {
    size_t length = at ? le16(after, at + 2) & 0x0FFF : 0;
    size_t end = size_t(at) + 4 + (length < MODEL_TEXT_BUFFER ? length : MODEL_TEXT_BUFFER);
    auto inside = [&](size_t i) {
        return (at && i >= at && i < end) ||
               (old >= 2 && i >= size_t(old) + 2 && i < size_t(old) + 4);
    };
    FUZZ_CHECK(after.size() >= before.size() &&
                   after.size() - before.size() <= 4 + MODEL_TEXT_BUFFER,
               "USER.EXT went from %zu to %zu bytes", before.size(), after.size());
    for (size_t i = 0; i < after.size(); ++i)
        if (i >= before.size() || after[i] != before[i])
            FUZZ_CHECK(inside(i), "byte %zu written outside the block at %u (old block %u)", i, at,
                       old);
}

// What the store works on holds now: the file, or the memory copy read back whole.
Bytes current(const Run &r) {
    if (!r.file) return get_file(r.path);
    Bytes all;
    uint8_t chunk[4096];
    stream_seek(r.stream, 0, STREAM_FROM_START);
    for (size_t n; (n = stream_read(r.stream, chunk, sizeof chunk)) > 0;)
        all.insert(all.end(), chunk, chunk + n);
    stream_clear_error(r.stream);
    return all;
}

void check_file(const Run &r, const char *step) {
    FUZZ_CHECK(r.st.io_error == 0, "%s reported an I/O error on a sound file", step);
    Bytes disk = current(r);
    FUZZ_CHECK(disk == r.model,
               "%s: USER.EXT differs from the block format at byte %zu (%zu vs %zu)", step,
               first_difference(disk, r.model), disk.size(), r.model.size());
}

void step_find(FuzzReader &in, Run &r) {
    uint16_t needed = in.u16() % 200;
    uint8_t fresh = in.u8();
    uint32_t want = model_first_fit(r.model, needed);
    uint32_t got = ext_find_free(&r.st, needed);
    FUZZ_CHECK(got == want, "ext_find_free(%u) gave %u, a scan gives %u", needed, got, want);
    if (fresh & 1) {
        ext_forget(&r.st);
        got = ext_find_free(&r.st, needed);
        FUZZ_CHECK(got == want, "ext_find_free(%u) after ext_forget gave %u, a scan gives %u",
                   needed, got, want);
    }
    check_file(r, "ext_find_free");
}

void step_read(FuzzReader &in, Run &r) {
    uint32_t offset = pick_offset(in, r);
    uint8_t mode = in.u8();
    uint16_t key = in.u16();
    // Mostly the block's own key, or a read would almost never get past the owner check.
    if (!(mode & 1) && uint64_t(offset) + 2 <= r.model.size() && offset >= 2)
        key = le16(r.model, offset);
    std::string want;
    bool has = model_read(r.model, offset, key, &want);
    char *got = ext_read(&r.st, offset, key);
    FUZZ_CHECK(!!got == has, "ext_read(%u, %u) gave %s, the block format says %s", offset, key,
               got ? "a text" : "none", has ? "a text" : "none");
    if (got) {
        size_t length = le16(r.model, offset + 2) & 0x0FFF;
        FUZZ_CHECK(__sanitizer_get_allocated_size(got) == length,
                   "ext_read's buffer holds %zu bytes, the block %zu",
                   __sanitizer_get_allocated_size(got), length);
        FUZZ_CHECK(want == got, "ext_read(%u) text differs", offset);
        FUZZ_CHECK(r.st.block_key == key, "block_key %u after reading a block of key %u",
                   r.st.block_key, key);
        std::free(got);
    }
    check_file(r, "ext_read");
}

void step_store(FuzzReader &in, Run &r) {
    uint8_t *buffer = pick_text(in);
    std::string text;
    uint32_t want = model_text(buffer, &text) ? model_store(r.model, key_of(r), text) : 0;
    Bytes before = current(r);
    uint32_t got = ext_store_new(&r.st, reinterpret_cast<char *>(buffer));
    std::free(buffer);
    FUZZ_CHECK(got == want, "ext_store_new put the text at %u, the block format at %u", got, want);
    check_writes(before, current(r), got, 0);
    check_file(r, "ext_store_new");
}

void step_rewrite(FuzzReader &in, Run &r) {
    uint32_t offset = pick_offset(in, r);
    bool later = in.u8() & 1;
    uint8_t *buffer = pick_text(in);
    std::string text;
    uint32_t want_later = 0, got_later = 0;
    bool users = model_users_block(r.model, offset, key_of(r)); // else only a new block is written
    uint32_t want = model_text(buffer, &text) ? model_rewrite(r.model, offset, key_of(r), text,
                                                              later ? &want_later : nullptr)
                                              : 0;
    Bytes before = current(r);
    uint32_t got =
        ext_rewrite(&r.st, offset, reinterpret_cast<char *>(buffer), later ? &got_later : nullptr);
    std::free(buffer);
    FUZZ_CHECK(got == want, "ext_rewrite(%u) put the text at %u, the block format at %u", offset,
               got, want);
    FUZZ_CHECK(got_later == want_later, "ext_rewrite(%u) handed back %u to release, not %u", offset,
               got_later, want_later);
    if (got_later) r.pending = got_later;
    check_writes(before, current(r), got, !users || later || got == offset ? 0 : offset);
    check_file(r, "ext_rewrite");
}

void release(Run &r, uint32_t offset) {
    model_release(r.model, offset);
    Bytes before = current(r);
    ext_release(&r.st, offset);
    check_writes(before, current(r), 0, offset);
    check_file(r, "ext_release");
}

void run_script(FuzzReader &script, Run &r) {
    for (int steps = 0; steps < MAX_STEPS && !script.empty(); ++steps) {
        switch (script.u8() % 8) {
        case 0:
            step_find(script, r);
            break;
        case 1:
            step_read(script, r);
            break;
        case 2:
            step_store(script, r);
            break;
        case 3:
            step_rewrite(script, r);
            break;
        case 4:
            release(r, pick_offset(script, r));
            break;
        case 5:
            ext_remember_chain(&r.st, script.u8() & 1);
            break;
        case 6:
            rf_set_lastread_slot(SLOT_USERS, r.record, script.u16());
            break;
        default:
            if (r.pending) release(r, r.pending);
            r.pending = 0;
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzReader in(data, size);
    uint16_t key = in.u16();
    uint16_t head = in.u16();
    Bytes script_bytes = in.take(head & 0x7FFF);
    Run r;
    r.model = in.rest();
    const Bytes original = r.model;
    r.path = fuzz_dir() + "USER.EXT";
    put_file(r.path, r.model);

    r.stream = open_shared(r.path.c_str(), "r+b");
    FUZZ_CHECK(r.stream, "cannot open %s", r.path.c_str());
    stream_set_buffer(r.stream, g_ext_buffer, sizeof g_ext_buffer);
    if (head & 0x8000) {
        r.file = r.stream;
        r.stream = stream_memory_copy(r.file);
        FUZZ_CHECK(r.stream, "cannot copy %s into memory", r.path.c_str());
    }
    r.record = static_cast<uint8_t *>(std::calloc(1, 240));
    rf_set_lastread_slot(SLOT_USERS, r.record, key);
    ext_init(&r.st, r.stream, r.record);

    FuzzReader script(script_bytes.data(), script_bytes.size());
    run_script(script, r);

    Bytes worked = current(r);
    ext_done(&r.st);
    FUZZ_CHECK(stream_close(r.stream), "closing USER.EXT failed");
    if (r.file) {
        FUZZ_CHECK(worked == r.model, "the memory copy differs at byte %zu",
                   first_difference(worked, r.model));
        FUZZ_CHECK(stream_close(r.file), "closing USER.EXT failed");
        r.model = original; // the file itself is never written
    }
    Bytes disk = get_file(r.path);
    FUZZ_CHECK(disk == r.model, "USER.EXT after close differs at byte %zu",
               first_difference(disk, r.model));
    std::free(r.record);
    return 0;
}
