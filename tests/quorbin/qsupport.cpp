// qsupport.cpp - hand-made boards, expected console text and the test's own model of the pack and
// the report, written from the file formats rather than from the tool's code.

#include "tests/quorbin/qsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "quorbin/quorbin.h"
#include "recfile/recfile.h"

// Builds the boards the Quorbin tests run on, spells out the expected console text and works out
// what a pack or an export must leave. Blocks are joined into a USER.EXT image, and their computed
// offsets are planted in the user records. The model then goes from a record to its block, decides
// under which key that block may be read, and derives the packed files and the report from it.
// These steps work on byte vectors in memory, while import_only() drives the tool's own globals
// and quorbin() starts the program.
Bytes block(uint16_t key, uint16_t state, uint16_t length, const std::string &text) {
    // Four header bytes, then a zero-filled text area. With length 6, "Hello" therefore keeps its
    // closing NUL.
    Bytes b(4 + length, 0);
    put16(b, 0, key);
    // The state takes the top four bits and the length the lower twelve: state 8 with length 4
    // gives 0x8004. A length above 4095 would spill into the state.
    put16(b, 2, uint16_t(state << 12 | length));
    // Text longer than the area is cut to fit, and such a block has no closing NUL.
    for (size_t i = 0; i < text.size() && i < length; ++i)
        b[4 + i] = uint8_t(text[i]);
    return b;
}

Bytes cat(const std::vector<Bytes> &parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes ext_file(const std::vector<Bytes> &blocks) {
    Bytes out = {'M', '!'};
    Bytes rest = cat(blocks);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

std::vector<uint32_t> block_offsets(const std::vector<Bytes> &blocks) {
    std::vector<uint32_t> at;
    // The first block follows the two bytes "M!". Blocks of length 6, 4 and 9 take 10, 8 and 13
    // bytes and so start at 2, 12 and 20.
    uint32_t pos = 2;
    for (const Bytes &b : blocks) {
        at.push_back(pos);
        pos += uint32_t(b.size());
    }
    return at;
}

Bytes users_file(const std::vector<User> &users, size_t record_size) {
    Bytes out;
    for (size_t n = 0; n < users.size(); ++n) {
        Bytes r(record_size);
        // The value depends on both record and position, so bytes moved within a record or between
        // neighbouring ones show as well. The known fields are written over the pattern
        // afterwards.
        for (size_t i = 0; i < record_size; ++i)
            r[i] = uint8_t(n * 7 + i * 13 + 1);
        for (size_t i = 0; i < 36; ++i)
            r[i] = i < users[n].name.size() ? uint8_t(users[n].name[i]) : 0;
        put16(r, 108, users[n].key);
        r[DOS_LAYOUT.size_mark] = rf_code_of_size(record_size);
        // Records shorter than 240 bytes carry no description offset; the model treats them the
        // same way.
        if (record_size >= 240) put32(r, DOS_LAYOUT.desc_at, users[n].offset);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// A string already as wide or wider comes back whole; nothing is cut.
std::string pad(const std::string &s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string banner() {
    return "\nQuorbin v1.00 - Maximus User Descriptions Maintenance\n"
           "Exports, imports and packs the user descriptions kept in USER.EXT\n\n";
}

// Each redraw is five backspaces and five digits over the old ones, at every fifth record.
std::string progress(unsigned count) {
    char buf[16];
    std::string s = "00001";
    for (unsigned k = 5; k <= count; k += 5) {
        std::snprintf(buf, sizeof buf, "\b\b\b\b\b%05u", k);
        s += buf;
    }
    // The final count is written even when the loop has just shown it: 3 gives 00001 then 00003,
    // while 5 gives 00001 and 00005 twice.
    std::snprintf(buf, sizeof buf, "\b\b\b\b\b%05u", count);
    return s + buf;
}

std::string scan_line(const std::string &shown, unsigned count) {
    return "Scanning " + pad(shown, 34) + "  -  " + progress(count) + "\n";
}

// The second blank after "Writing" makes the prefix as wide as "Scanning ", so names line up.
// Unlike the scan line, this one is followed by an empty line.
std::string pack_line(const std::string &shown, unsigned count) {
    return "Writing  " + pad(shown, 34) + "  -  " + progress(count) + "\n\n";
}

// The code is used directly as an index, so it has to be between 0 and 6.
std::string done(int code) {
    static const char *const msg[] = {"Normal Exit",
                                      "Error; Bad command line",
                                      "Error; User.Ext file not found",
                                      "Error; User.Bbs file not found",
                                      "Error; Out of memory",
                                      "Error; Processing problem",
                                      "Error; Unknown"};
    return "Done! (" + std::to_string(code) + " - " + msg[code] + ")\n";
}

size_t record_size_of(const Bytes &users) {
    // Too short for one record: answering 240 makes the callers' division come out at no records,
    // and the size mark is not read.
    if (users.size() < 240) return 240;
    return unsigned(rf_size_of_code(users[DOS_LAYOUT.size_mark]));
}

std::string name_of(const Bytes &users, size_t n) {
    size_t at = n * record_size_of(users);
    std::string name;
    // Takes at most 35 of the field's 36 bytes, so a name that fills the field loses its last
    // character.
    for (size_t i = 0; i < 35 && users[at + i]; ++i)
        name += char(users[at + i]);
    return name;
}

bool model_read(const Bytes &ext, uint32_t offset, uint16_t key, std::string *text) {
    // Added in 64 bits, because an offset close to the 32-bit limit would wrap round and look as
    // if it lay inside the file.
    if (uint64_t(offset) + 4 > ext.size()) return false;
    uint16_t word = get16(ext, offset + 2);
    uint16_t length = word & 0x0FFF;
    if (get16(ext, offset) != key || (word >> 12) == 8 || length == 0) return false;
    if (uint64_t(offset) + 4 + length > ext.size()) return false;
    std::string t;
    // The block's last byte is never taken as text: length 6 yields at most five characters, and
    // length 1 an empty text that still counts as found.
    for (size_t i = 0; i + 1 < length && ext[offset + 4 + i]; ++i)
        t += char(ext[offset + 4 + i]);
    while (!t.empty() && (t.back() == ' ' || (t.back() >= 9 && t.back() <= 13)))
        t.pop_back();
    *text = t;
    return true;
}

// Whether `offset` starts a block of the chain from offset 2 and that chain ends exactly at the
// end of the file.
bool model_chain_block(const Bytes &ext, uint32_t offset) {
    bool found = false;
    uint64_t pos = 2;
    // Each step is at least the four header bytes, so the walk ends even over blocks of length
    // zero. It goes on after a match because the rest of the chain has to fit the file too.
    while (pos + 4 <= ext.size()) {
        found = found || pos == offset;
        pos += 4 + (get16(ext, size_t(pos) + 2) & 0x0FFF);
    }
    return ext.size() >= 2 && pos == ext.size() && found;
}

ModelOwner model_owner(const Bytes &users, const Bytes &ext, size_t n, bool rekey) {
    size_t size = record_size_of(users);
    uint32_t offset = get32(users, n * size + DOS_LAYOUT.desc_at);
    uint16_t key = get16(users, n * size + 108);
    ModelOwner own{key, false, 0};
    // The chain check comes before the header is read, as it proves that the offset lies within
    // the file.
    if (!offset || !model_chain_block(ext, offset) || (get16(ext, offset + 2) >> 12) == 8 ||
        (get16(ext, offset + 2) & 0x0FFF) == 0)
        return own;
    uint16_t block_key = get16(ext, offset);
    if (block_key == key) return own;
    bool others = false;
    for (size_t m = 0; m < users.size() / size; ++m) {
        if (m == n || get32(users, m * size + DOS_LAYOUT.desc_at) != offset) continue;
        // The block belongs to that other record. This one keeps its own key, under which
        // model_read() refuses the block, so a pack clears its offset.
        if (get16(users, m * size + 108) == block_key) return own; // that record's block
        others = true;
    }
    // With -K a block of key 44 named only by a record of key 11 is read under 44 and later
    // written under 11. Without -K, or when other records name it too, it stays under 44.
    if (rekey && !others)
        own.read_key = block_key;
    else
        own.kept = true;
    own.block_key = block_key;
    return own;
}

uint16_t model_read_key(const Bytes &users, const Bytes &ext, size_t n, bool rekey) {
    // For a kept block this is still the record's own key, so the read fails and the report shows
    // no description.
    return model_owner(users, ext, n, rekey).read_key;
}

PackModel model_pack(const Bytes &users, const Bytes &ext, bool rekey) {
    // Starting from a copy means only the offsets change. Ownership is still judged on the
    // original files, since offsets in the copy already point into the new one.
    PackModel m{users, {'M', '!'}};
    size_t size = record_size_of(users);
    if (size < 240) {
        return m;
    }
    std::map<uint32_t, uint32_t> kept_at; // a kept block is copied once, key and all
    for (size_t n = 0; n < users.size() / size; ++n) {
        uint32_t offset = get32(users, n * size + DOS_LAYOUT.desc_at);
        if (!offset) continue;
        ModelOwner own = model_owner(users, ext, n, rekey);
        uint16_t key = own.kept ? own.block_key : get16(users, n * size + 108);
        std::string text;
        // Stays 0 when the block is released or cannot be read, which clears the record's offset.
        uint32_t now = 0;
        if (own.kept && kept_at.count(offset)) {
            now = kept_at[offset];
        } else if (model_read(ext, offset, own.kept ? own.block_key : own.read_key, &text)) {
            now = uint32_t(m.ext.size());
            // The state is carried over, but the length is the trimmed text plus its NUL, so spare
            // room in the old block is gone.
            Bytes b = block(key, get16(ext, offset + 2) >> 12, uint16_t(text.size() + 1), text);
            m.ext.insert(m.ext.end(), b.begin(), b.end());
            if (own.kept) kept_at[offset] = now;
        }
        put32(m.users, n * size + DOS_LAYOUT.desc_at, now);
    }
    return m;
}

std::string model_report(const Bytes &users, const Bytes &ext, bool ascii, bool rekey) {
    std::string out;
    if (!ascii)
        out = ";Quorbin v1.00 - Maximus-CBCS Utility  Edit descriptions only; keep record numbers "
              "and names\r\n|Rec| |_Name__35_characters_____________| "
              "|_Description__165_characters_______>\r\n";
    size_t size = record_size_of(users);
    for (size_t n = 0; n < users.size() / size; ++n) {
        std::string text;
        // The size is tested first, because shorter records have no offset field to read.
        bool has = size >= 240 && get32(users, n * size + DOS_LAYOUT.desc_at) &&
                   model_read(ext, get32(users, n * size + DOS_LAYOUT.desc_at),
                              model_read_key(users, ext, n, rekey), &text);
        char num[24];
        std::snprintf(num, sizeof num, "%05zu", n + 1);
        std::string name = name_of(users, n);
        // The delimited form has its third field even when empty; the fixed form ends at the
        // padded name if there is no text.
        if (ascii)
            out += std::string("\"") + num + "\",\"" + name + "\",\"" + (has ? text : "") + "\"";
        else
            out += std::string(num) + " " + pad(name, 35) + (has ? " " + text : "");
        out += "\r\n";
    }
    return out;
}

RunResult quorbin(const TempDir &dir, const std::vector<std::string> &args) {
    return run_program(quorbin_bin(), args, dir.path);
}

// The import called in-process on the board in `dir` with the fixed-form report `name`, while a
// directory named USER.E$T keeps the pack from running: what it writes to the files itself.
void import_only(const TempDir &dir, const std::string &name, bool rekey) {
    std::filesystem::create_directory(dir.file("USER.E$T"));
    std::snprintf(mt_settings.user_dir, sizeof mt_settings.user_dir, "%s\\", dir.path.c_str());
    std::snprintf(mt_settings.ext_path, sizeof mt_settings.ext_path, "%sUSER.EXT",
                  mt_settings.user_dir);
    std::snprintf(mt_settings.report_path, sizeof mt_settings.report_path, "%s",
                  dir.file(name).c_str());
    // The settings are global, so both switches are set here rather than left as an earlier call
    // in the process had them.
    mt_settings.ascii_format = 0;
    mt_settings.rekey = rekey ? 1 : 0;
    ASSERT_TRUE(rf_setup(SLOT_USERS, mt_settings.user_dir, "USER.BBS"));
    ASSERT_TRUE(rf_open(SLOT_USERS, RF_READ_WRITE, 1) && rf_measure(SLOT_USERS));
    ASSERT_TRUE(rf_alloc_record(SLOT_USERS, &mt_user_record));
    mt_ext_stream = open_shared(dir.file("USER.EXT").c_str(), "r+b");
    ASSERT_NE(mt_ext_stream, nullptr);
    // The store works on the stream and the record buffer, so both have to exist by now.
    ext_init(&mt_store, mt_ext_stream, mt_user_record);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mt_import_scan_pack(), 0); // the pack cannot create USER.E$T
    testing::internal::GetCapturedStdout();
    ASSERT_NE(mt_ext_stream, nullptr); // kept open for the import's writes
    // The store is finished while its stream is still open; the close is checked because buffered
    // writes can fail there.
    ext_done(&mt_store);
    EXPECT_TRUE(stream_close(mt_ext_stream));
    mt_ext_stream = nullptr;
    std::filesystem::remove(dir.file("USER.E$T"));
    rf_close(SLOT_USERS);
    rf_free_record(mt_user_record);
    // Cleared so that the global does not keep pointing at the freed buffer.
    mt_user_record = nullptr;
}

ThreeUsers::ThreeUsers(bool online_task1) {
    // "Third" has three zeros more than its NUL needs, so a pack shortens that block from 13 bytes
    // to 10 besides dropping Bob's. USER.EXT goes from 33 bytes to 22, and Cy's offset from 20 to
    // 12.
    std::vector<Bytes> blocks = {block(11, 0, 6, "Hello"), block(22, 8, 4, "Bye"),
                                 block(33, 0, 9, "Third")};
    auto at = block_offsets(blocks);
    users = users_file({{"Ann Able", 11, at[0]}, {"Bob Best", 22, at[1]}, {"Cy Cole", 33, at[2]}});
    ext = ext_file(blocks);
    write_bytes(dir.file("USER.BBS"), users);
    write_bytes(dir.file("USER.EXT"), ext);
    if (online_task1)
        write_bytes(dir.file("LASTUS01.BBS"), Bytes(users.begin(), users.begin() + REC));
}
