// fuzz_journal.cpp - recovery (ext_recover, under the lock) beside a USER.EJ$ that is any bytes,
// with or without a USER.E$T. Whatever the journal holds, no byte of USER.BBS changes but the
// desc_offset fields, and a desc_offset changes only to the new offset of a whole journal's
// entry for that record (rolled forward while it held the entry's old one); USER.EXT is the old
// file or the copy, and the copy only when the journal is this board's: of the current format,
// naming the USER.EXT and the USER.E$T that are there, every record it lists holding its old or
// its new offset; otherwise no byte of any file changes. The reader of the journal never crashes.
//
// Input: flags (1 byte: bit 0 a USER.E$T is there, bit 1 a journal built whole, bit 2 the copy
// changed after its journal named it, bit 3 that journal written in the previous format), user
// count (1 byte, modulo 9), per user a desc_offset (4), then the journal's bytes, or with bit 1 a
// journal that passes its checks built from the input's entries (count 1 byte, then 10 bytes
// each), so that roll forwards are reached.

#include <cstring>
#include <string>
#include <vector>

#include "descstore/journal.h"
#include "fuzz/fuzzutil.h"
#include "recfile/recfile.h"

namespace {

constexpr size_t RECORD = 240;

Bytes users_file(FuzzReader &in, size_t users) {
    Bytes b(users * RECORD, 0);
    for (size_t n = 0; n < users; ++n) {
        uint8_t *r = &b[n * RECORD];
        r[RF_LAYOUTS[RF_LAYOUT_DOS].size_mark] = 12; // 240-byte records
        std::snprintf(reinterpret_cast<char *>(r), 36, "User %zu", n);
        uint32_t off = in.u32();
        for (int i = 0; i < 4; ++i)
            r[RF_LAYOUTS[RF_LAYOUT_DOS].desc_at + i] = uint8_t(off >> (8 * i));
    }
    return b;
}

uint32_t fnv1a32(const Bytes &b) {
    uint32_t h = 2166136261u;
    for (uint8_t c : b)
        h = (h ^ c) * 16777619u;
    return h;
}

// The same entries in the previous format, "EJN1": no file named.
Bytes old_format(const std::vector<ExtJournalEntry> &entries) {
    Bytes b = {'E', 'J', 'N', '1'};
    auto put = [&b](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    };
    put(uint32_t(entries.size()), 4);
    for (const ExtJournalEntry &e : entries) {
        put(uint16_t(e.record), 2);
        put(e.old_offset, 4);
        put(e.new_offset, 4);
    }
    put(fnv1a32(b), 4);
    return b;
}

// A journal that passes its checks, from the input's entries, naming the files there.
void whole_journal(FuzzReader &in, std::vector<ExtJournalEntry> *entries, bool old) {
    size_t count = in.u8() % 12;
    for (size_t i = 0; i < count; ++i)
        entries->push_back({int16_t(in.u16() % 12), in.u32(), in.u32()});
    const std::string dir = fuzz_dir();
    FUZZ_CHECK(ext_journal_write(dir.c_str(), entries->data(), entries->size()), "journal");
    if (old) put_file(dir + "USER.EJ$", old_format(*entries));
}

// Whether every entry's record holds its old or its new offset in `users`.
bool records_fit(const Bytes &users, size_t count, const std::vector<ExtJournalEntry> &entries) {
    for (const ExtJournalEntry &e : entries) {
        if (e.record < 0 || size_t(e.record) >= count) return false;
        uint32_t holds = le32(&users[size_t(e.record) * RECORD + 236]);
        if (holds != e.old_offset && holds != e.new_offset) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzReader in(data, size);
    uint8_t flags = in.u8();
    size_t users = in.u8() % 9;
    const std::string dir = fuzz_dir();
    Bytes users_bytes = users_file(in, users);
    Bytes ext = {'M', '!', 1, 2}, copy = {'M', '!', 3};
    put_file(dir + "USER.BBS", users_bytes);
    put_file(dir + "USER.EXT", ext);
    std::remove((dir + "USER.E$T").c_str());
    std::remove((dir + "USER.EJ$").c_str());
    std::vector<ExtJournalEntry> entries;
    if (flags & 1) put_file(dir + "USER.E$T", copy);
    if (flags & 2)
        whole_journal(in, &entries, flags & 8);
    else
        put_file(dir + "USER.EJ$", in.rest());
    bool changed_copy = (flags & 1) && (flags & 4);
    if (changed_copy) {
        copy.push_back(uint8_t(flags));
        put_file(dir + "USER.E$T", copy);
    }
    bool ours = (flags & 3) == 3 && !(flags & 8) && !changed_copy &&
                records_fit(users_bytes, users, entries);
    Bytes journal_bytes = get_file(dir + "USER.EJ$");

    rf_setup(SLOT_USERS, dir.c_str(), "USER.BBS");
    ExtFailure failure;
    int ok = ext_recover(dir.c_str(), SLOT_USERS, &failure);
    rf_close(SLOT_USERS);

    Bytes now = get_file(dir + "USER.BBS");
    FUZZ_CHECK(now.size() == users_bytes.size(), "USER.BBS changed its length");
    for (size_t at = 0; at < now.size(); ++at) {
        if (at % RECORD >= RF_LAYOUTS[RF_LAYOUT_DOS].desc_at) continue;
        FUZZ_CHECK(now[at] == users_bytes[at], "byte %zu of USER.BBS changed", at);
    }
    for (size_t n = 0; n < users; ++n) {
        uint32_t before = le32(&users_bytes[n * RECORD + RF_LAYOUTS[RF_LAYOUT_DOS].desc_at]);
        uint32_t after = le32(&now[n * RECORD + RF_LAYOUTS[RF_LAYOUT_DOS].desc_at]);
        if (before == after) continue;
        bool allowed = false;
        for (const ExtJournalEntry &e : entries)
            allowed = allowed || (size_t(e.record) == n && e.new_offset == after);
        FUZZ_CHECK(allowed, "record %zu got %u", n, after);
    }
    Bytes ext_now = get_file(dir + "USER.EXT");
    FUZZ_CHECK(ext_now == ext || ext_now == copy, "USER.EXT is neither file");
    if ((flags & 3) == 3 && !ours) { // a whole journal beside a copy, not this board's
        FUZZ_CHECK(!ok, "a journal that is not this board's was recovered");
        FUZZ_CHECK(now == users_bytes && ext_now == ext, "a journal not this board's was applied");
        FUZZ_CHECK(get_file(dir + "USER.E$T") == copy, "the copy changed");
        FUZZ_CHECK(get_file(dir + "USER.EJ$") == journal_bytes, "the journal changed");
    }
    if (ours && ok) FUZZ_CHECK(ext_now == copy, "this board's journal recovered without its copy");
    FUZZ_CHECK(!ok || !file_exists(dir + "USER.E$T"), "recovered, with the copy still there");
    FUZZ_CHECK(!ok || !file_exists(dir + "USER.EJ$"), "recovered, with the journal still there");
    return 0;
}
