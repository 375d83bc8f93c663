// qsupport.h - what the Quorbin tests share: small boards built byte by byte, the console text a
// run prints, and an independent model of what the pack and the export must produce.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

constexpr size_t REC = 240; // record size of the hand-made boards

struct User {
    std::string name;    // up to 36 bytes; a 36-byte name has no NUL in its field
    uint16_t key = 0;    // lastread_slot
    uint32_t offset = 0; // desc_offset
};

// One USER.EXT block: owner key, state, length and the text bytes (padded with zeros to length).
Bytes block(uint16_t key, uint16_t state, uint16_t length, const std::string &text);
Bytes cat(const std::vector<Bytes> &parts);
Bytes ext_file(const std::vector<Bytes> &blocks); // "M!" + blocks
// USER.BBS of `record_size`-byte records; byte 161 of each gives the size code, every other byte
// not named carries a pattern so that a rewrite that touches them shows.
Bytes users_file(const std::vector<User> &users, size_t record_size = REC);
// Offsets of the blocks of an ext_file, in order.
std::vector<uint32_t> block_offsets(const std::vector<Bytes> &blocks);

// Console text.
std::string banner();
std::string progress(unsigned count); // "00001", redraws, final count
std::string scan_line(const std::string &shown, unsigned count);
std::string pack_line(const std::string &shown, unsigned count);
std::string done(int code);
std::string pad(const std::string &s, size_t width);

// What one run must leave, computed from the files as they are before it.
struct PackModel {
    Bytes users;
    Bytes ext;
};
// `rekey`: the run has -K. A live block of another key on a chain that covers the file is the
// record's with -K when no other record names it; otherwise, unless a record of its own key names
// it, it is kept: copied once under its own key, every record naming it following it, and shown
// as no user's.
PackModel model_pack(const Bytes &users, const Bytes &ext, bool rekey = false);
struct ModelOwner {
    uint16_t read_key; // the key record n's text is read under: the record's, or -K's
    bool kept;
    uint16_t block_key; // kept: the block's own key
};
ModelOwner model_owner(const Bytes &users, const Bytes &ext, size_t n, bool rekey = false);
uint16_t model_read_key(const Bytes &users, const Bytes &ext, size_t n, bool rekey = false);
// The block text ext_read gives for (offset, key), or false.
bool model_read(const Bytes &ext, uint32_t offset, uint16_t key, std::string *text);
std::string model_report(const Bytes &users, const Bytes &ext, bool ascii, bool rekey = false);
size_t record_size_of(const Bytes &users);
std::string name_of(const Bytes &users, size_t n);

// Runs quorbin in `dir` with `args` (no -U: the board is the current directory).
RunResult quorbin(const TempDir &dir, const std::vector<std::string> &args);

// The import called in-process on the board in `dir` with the fixed-form report `name`, while a
// directory named USER.E$T keeps the pack from running: what it writes to the files itself.
// `rekey`: as with -K.
void import_only(const TempDir &dir, const std::string &name, bool rekey = false);

// Three users (Ann, Bob, Cy), the middle one's block released: a pack changes both files, so a
// run that packs shows, and the check has a finding. `online_task1`: a current-user file of task
// 1 (LASTUS01.BBS) holding Ann lies beside them.
struct ThreeUsers {
    TempDir dir;
    Bytes users, ext;
    explicit ThreeUsers(bool online_task1 = false);
};
