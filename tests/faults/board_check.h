// board_check.h - what the fault sweep and the concurrency test read back from a board: every
// user's description taken from the file bytes alone, and the rules a board keeps after any run
// (no leftover copy or journal, every desc_offset naming a live block of its own user).
// Also whether the full sweep is wanted.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "recfile/recfile.h"
#include "tests/support/testutil.h"

// USERDESC_FULL_SWEEP=1: every injection point on bigger boards, and more concurrent rounds.
inline bool full_sweep() {
    const char *v = std::getenv("USERDESC_FULL_SWEEP");
    return v && std::string(v) == "1";
}

// A user's readable description, or none.
using Desc = std::optional<std::string>;

inline std::string shown(const Desc &d) {
    return d ? "\"" + *d + "\"" : std::string("(none)");
}

// The Unix build's records: 468 bytes, size code 23 at 163, desc_offset at 244.
inline bool unix_layout_of(const Bytes &users) {
    return users.size() >= UNIX_LAYOUT.record_size && users.size() % UNIX_LAYOUT.record_size == 0 &&
           users[UNIX_LAYOUT.size_mark] == 23;
}

inline size_t desc_at_of(const Bytes &users) {
    return unix_layout_of(users) ? UNIX_LAYOUT.desc_at : DOS_LAYOUT.desc_at;
}

inline size_t record_size_of_file(const Bytes &users) {
    if (unix_layout_of(users)) return UNIX_LAYOUT.record_size;
    if (users.size() <= DOS_LAYOUT.size_mark) return 240;
    return size_t(rf_size_of_code(users[DOS_LAYOUT.size_mark]));
}

inline size_t record_count_of(const Bytes &users) {
    return users.size() / record_size_of_file(users);
}

inline uint32_t desc_offset_of(const Bytes &users, size_t n) {
    return get32(users, n * record_size_of_file(users) + desc_at_of(users));
}

inline uint16_t owner_key_of(const Bytes &users, size_t n) {
    return get16(users, n * record_size_of_file(users) + DOS_LAYOUT.lastread_at);
}

// The text a reader gets for (offset, key): a live block of that owner inside the file, its
// text up to the first NUL (the last byte of the block at most), trailing white space dropped.
inline Desc read_desc(const Bytes &ext, uint32_t offset, uint16_t key) {
    if (offset < 2 || uint64_t(offset) + 4 > ext.size()) return std::nullopt;
    uint16_t word = get16(ext, offset + 2);
    size_t length = word & 0x0FFF;
    if (get16(ext, offset) != key || (word >> 12) == 8 || length == 0 ||
        uint64_t(offset) + 4 + length > ext.size())
        return std::nullopt;
    std::string t;
    for (size_t i = 0; i + 1 < length && ext[offset + 4 + i]; ++i)
        t += char(ext[offset + 4 + i]);
    while (!t.empty() && (t.back() == ' ' || (t.back() >= 9 && t.back() <= 13)))
        t.pop_back();
    return t;
}

inline std::vector<Desc> descriptions(const Bytes &users, const Bytes &ext) {
    std::vector<Desc> out;
    for (size_t n = 0; n < record_count_of(users); ++n) {
        uint32_t offset = desc_offset_of(users, n);
        out.push_back(offset ? read_desc(ext, offset, owner_key_of(users, n)) : std::nullopt);
    }
    return out;
}

inline std::vector<Desc> descriptions_in(const std::string &dir) {
    return descriptions(read_bytes(dir + "/USER.BBS"), read_bytes(dir + "/USER.EXT"));
}

// Everything wrong with the board in `dir` as it stands: a copy or journal left behind, a file
// that is not one chain of whole blocks from offset 2, a desc_offset that names no live block of
// its user's key.
inline std::vector<std::string> board_problems(const std::string &dir) {
    std::vector<std::string> problems;
    for (const char *left : {"USER.E$T", "USER.EJ$"})
        if (file_exists(dir + "/" + left)) problems.push_back(std::string(left) + " is left");
    Bytes users = read_bytes(dir + "/USER.BBS");
    Bytes ext = read_bytes(dir + "/USER.EXT");
    if (ext.size() < 2 || ext[0] != 'M' || ext[1] != '!') problems.push_back("no signature");
    std::set<uint32_t> starts;
    size_t at = 2;
    while (at + 4 <= ext.size()) {
        starts.insert(uint32_t(at));
        at += 4 + (get16(ext, at + 2) & 0x0FFF);
    }
    if (at != ext.size() && ext.size() >= 2)
        problems.push_back("the blocks end at " + std::to_string(at) + ", the file at " +
                           std::to_string(ext.size()));
    for (size_t n = 0; n < record_count_of(users); ++n) {
        uint32_t offset = desc_offset_of(users, n);
        if (!offset) continue;
        bool live = starts.count(offset) && read_desc(ext, offset, owner_key_of(users, n));
        if (!live)
            problems.push_back("user " + std::to_string(n) + " names " + std::to_string(offset) +
                               ", no live block of key " + std::to_string(owner_key_of(users, n)));
    }
    return problems;
}
