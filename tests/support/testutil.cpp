// testutil.cpp - file bytes and the built programs' paths for the tests, the same on every
// system; temporary directories and program runs are in testutil_posix.cpp and testutil_win.cpp.

#include "tests/support/testutil.h"

#include <filesystem>
#include <fstream>
#include <iterator>

// Gives the tests whole-file byte access, little-endian fields at byte offsets, and the paths the
// build compiled in for the programs under test. The editing helpers share one pattern: read the
// file into a Bytes, change it in memory, then write it all back over the old contents. Nothing
// here locks a file or replaces it in one step, so such an edit belongs where no other program is
// using that file.
Bytes read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

void write_text(const std::string &path, const std::string &data) {
    write_bytes(path, Bytes(data.begin(), data.end()));
}

void put_online(const std::string &dir, const std::string &lastuser, int record_size, int record) {
    namespace fs = std::filesystem;
    // USER.BBS as the board spells it: a board of the Unix build names it in lower case.
    const std::string users_path =
        dir + (fs::exists(dir + "/user.bbs") ? "/user.bbs" : "/USER.BBS");
    // A FIFO put in a file's place is no record file: reading it would wait for a writer.
    if (record < 0 || !fs::is_regular_file(users_path) ||
        !fs::is_regular_file(dir + "/" + lastuser))
        return;
    Bytes users = read_bytes(users_path);
    if (record_size == 0 && users.size() > DOS_LAYOUT.size_mark) // as the first record's code says
        record_size = int(rf_size_of_code(users[DOS_LAYOUT.size_mark]));
    size_t at = size_t(record) * size_t(record_size);
    Bytes online = read_bytes(dir + "/" + lastuser);
    if (at + size_t(record_size) > users.size() || online.size() < 110) return;
    // The name and lastread_ptr lie where both layouts have them.
    for (size_t i = 0; i < USER_NAME_SIZE; ++i)
        online[DOS_LAYOUT.name_at + i] = users[at + DOS_LAYOUT.name_at + i];
    for (size_t i = 0; i < 2; ++i)
        online[DOS_LAYOUT.lastread_at + i] = users[at + DOS_LAYOUT.lastread_at + i];
    write_bytes(dir + "/" + lastuser, online);
}

std::string as_string(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

uint16_t get16(const Bytes &b, size_t at) {
    // Low byte first: 34 12 in hex reads as 0x1234. at() throws when the field runs past the end,
    // so a short file fails the test instead of giving a stray value.
    return uint16_t(b.at(at) | (b.at(at + 1) << 8));
}
uint32_t get32(const Bytes &b, size_t at) {
    return uint32_t(get16(b, at)) | (uint32_t(get16(b, at + 2)) << 16);
}
void put16(Bytes &b, size_t at, uint16_t v) {
    b.at(at) = uint8_t(v);
    b.at(at + 1) = uint8_t(v >> 8);
}
void put32(Bytes &b, size_t at, uint32_t v) {
    put16(b, at, uint16_t(v));
    put16(b, at + 2, uint16_t(v >> 16));
}

void grow_records(const std::string &path, size_t size, size_t count) {
    Bytes b = read_bytes(path);
    size_t whole = b.size() / size;
    // A partial record at the end is cut first: 10 bytes of 4-byte records become 8, and a count
    // of 5 then gives 20. A file with no whole record grows by zeroed ones, and one already past
    // count keeps its whole records.
    b.resize(whole * size);
    Bytes last = whole ? Bytes(b.end() - std::ptrdiff_t(size), b.end()) : Bytes(size, 0);
    b.reserve(count * size);
    while (b.size() < count * size)
        b.insert(b.end(), last.begin(), last.end());
    write_bytes(path, b);
}

std::string veldra_bin() {
    return VELDRA_BIN;
}
std::string quorbin_bin() {
    return QUORBIN_BIN;
}
std::string mkboard_bin() {
    return MKBOARD_BIN;
}
std::string faulted_quorbin_bin() {
    return FAULTED_QUORBIN_BIN;
}

std::string faulted_veldra_bin() {
    return FAULTED_VELDRA_BIN;
}

std::string crlf_as_lf(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    // Only a CR directly before an LF is dropped, so CR CR LF becomes CR LF and a lone CR stays.
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] != '\r' || i + 1 >= text.size() || text[i + 1] != '\n') out += text[i];
    return out;
}
