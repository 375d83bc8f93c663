// fuzz_journal.cpp - recovery (ext_recover, under the lock) beside a USER.EJ$ that is any bytes,
// with or without a USER.E$T. Whatever the journal holds, no byte of USER.BBS changes but the
// desc_offset fields, and a desc_offset changes only to the new offset of a whole journal's
// entry for that record (rolled forward while it held the entry's old one); USER.EXT is the old
// file or the copy, nothing else; and the reader of the journal never crashes.
//
// Input: flags (1 byte: bit 0 a USER.E$T is there, bit 1 a journal built whole), user count (1
// byte, modulo 9), per user a desc_offset (4), then the journal's bytes, or with bit 1 a journal
// that passes its checks built from the input's entries (count 1 byte, then 10 bytes each), so that
// roll forwards are reached.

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

// A journal that passes its checks, from the input's entries.
Bytes whole_journal(FuzzReader &in, std::vector<ExtJournalEntry> *entries) {
    size_t count = in.u8() % 12;
    for (size_t i = 0; i < count; ++i)
        entries->push_back({int16_t(in.u16() % 12), in.u32(), in.u32()});
    const std::string dir = fuzz_dir();
    FUZZ_CHECK(ext_journal_write(dir.c_str(), entries->data(), entries->size()), "journal");
    return get_file(dir + "USER.EJ$");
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
    if (flags & 2)
        whole_journal(in, &entries);
    else
        put_file(dir + "USER.EJ$", in.rest());
    if (flags & 1) put_file(dir + "USER.E$T", copy);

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
    FUZZ_CHECK(!ok || !file_exists(dir + "USER.E$T"), "recovered, with the copy still there");
    FUZZ_CHECK(!ok || !file_exists(dir + "USER.EJ$"), "recovered, with the journal still there");
    return 0;
}
