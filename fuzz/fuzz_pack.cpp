// fuzz_pack.cpp - a whole Quorbin run (mt_run: scan, optional export or import, pack and switch)
// on a tiny board whose USER.EXT is any bytes. Without -I the result must be exactly the pack of
// what the block format gives (extmodel.h): USER.EXT rebuilt as "M!" and one block per user
// with a readable description, each record pointing at its copy or at 0 and otherwise unchanged.
// A user's block is read under the user's key, or with -K under the block's own when it is a live
// block of a chain covering the file that no other user named during the run (a renumbered user);
// without -K such a block, and one only users of other keys name, is kept: copied once under its
// own key, every record naming it following it, shown as no user's. An import line neither
// rewrites nor releases a block another user of its key names (a clone), nor a kept block. A pack
// that would drop every live text while no record names any writes nothing and ends with 5.
// With -I the report file is any bytes too. Its lines are carried out on the model first, one at
// a time, after a torn tail that no record names is cut off (the store's writes byte for byte; a
// desc_offset that names no block of the user's own is left alone, as the store leaves it), and the
// result must be exact, exit code included, on any board: records naming other users' blocks, the
// middle of a block or nothing at all, and files whose chain does not cover them. The import, which
// works on a copy of USER.EXT, must choose exactly as lines carried out one by one. With a
// directory named USER.E$T the pack cannot run: the run ends with 5, and an import's changes,
// written to the files in rounds, must leave USER.EXT and every record exactly as the model's lines
// leave them.
//
// Input: flags (1 byte: bit 0 -A, bit 1 -E, bit 2 -I, bits 3-4 record size, bit 5 the pack cannot
// run, bit 6 -K), user count (1 byte,
// taken modulo 9), per user its owner key (2), offset kind (1), offset value (4), name length (1)
// and name; with -I the report length (2) and report; then USER.EXT.

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/extmodel.h"
#include "fuzz/fuzzutil.h"
#include "stream/stream.h"
#include "quorbin/quorbin.h"
#include "recfile/recfile.h"

namespace {

struct User {
    uint16_t key;
    uint8_t kind;
    uint32_t value;
    uint32_t offset; // the desc_offset the record holds
    std::string name;
};

constexpr const RfLayout &DOS = RF_LAYOUTS[RF_LAYOUT_DOS];
const uint8_t SIZE_CODES[] = {12, 15, 13, 12};

bool special(size_t i) {
    return i < USER_NAME_SIZE || i == DOS.lastread_at || i == DOS.lastread_at + 1 ||
           i == DOS.size_mark || (i >= DOS.desc_at && i < DOS.desc_at + 4);
}

// Every byte of a record that the system gives no meaning to carries a pattern, so that a
// record written back with anything but its desc_offset changed is seen.
Bytes make_board(const std::vector<User> &users, uint8_t code) {
    size_t size = size_t(code) * 20;
    Bytes board(users.size() * size, 0);
    for (size_t n = 0; n < users.size(); ++n) {
        uint8_t *rec = board.data() + n * size;
        for (size_t i = 0; i < size; ++i)
            if (!special(i)) rec[i] = uint8_t(i * 7 + n * 13 + 1);
        std::memcpy(rec, users[n].name.data(), users[n].name.size());
        rec[DOS.lastread_at] = uint8_t(users[n].key);
        rec[DOS.lastread_at + 1] = uint8_t(users[n].key >> 8);
        rec[DOS.size_mark] = code;
        for (int k = 0; k < 4; ++k)
            rec[DOS.desc_at + k] = uint8_t(users[n].offset >> (8 * k));
    }
    return board;
}

// The user's desc_offset: none, a header from offset 2, a torn block's too (with bit 2 of the
// kind, the user's key becomes the block's own), any offset near the file, or any number at all.
void resolve(User &u, const Bytes &ext) {
    std::vector<ModelBlock> chain = model_headers(ext);
    switch (u.kind % 4) {
    case 0:
        u.offset = 0;
        break;
    case 1:
        u.offset = chain.empty() ? 2 : chain[u.value % chain.size()].offset;
        if ((u.kind & 4) && !chain.empty()) u.key = chain[u.value % chain.size()].key;
        break;
    case 2:
        u.offset = u.value % uint32_t(ext.size() + 8);
        break;
    default:
        u.offset = u.value;
        break;
    }
}

// Which users named which offsets during the run: every offset a user held, none forgotten.
using Named = std::multimap<uint32_t, size_t>;

Named named_at_start(const std::vector<User> &users) {
    Named named;
    for (size_t n = 0; n < users.size(); ++n)
        if (users[n].offset) named.insert({users[n].offset, n});
    return named;
}

void note_named(Named &named, uint32_t offset, size_t n) {
    auto range = named.equal_range(offset);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == n) return;
    if (offset) named.insert({offset, n});
}

// Whose user n's block is: a live block of a chain covering the file is the user's under its own
// key when it carries the user's key, or with -K under the block's key when no other user ever
// named it; a live block of another key with text that no user of its key named is otherwise kept.
struct ModelOwner {
    uint16_t read_key;
    bool cloned; // it carries the user's key and another user of that key names it too
    bool kept;
    uint16_t block_key;
};

bool g_rekey = false; // the run has -K

ModelOwner model_owner(const Bytes &ext, const std::vector<User> &users, const Named &named,
                       size_t n) {
    const User &u = users[n];
    ModelOwner o = {u.key, false, false, 0};
    if (!u.offset || !model_chain_block(ext, u.offset) || (le16(ext, u.offset + 2) >> 12) == 8)
        return o;
    uint16_t block_key = le16(ext, u.offset);
    bool others = false, same = false;
    auto range = named.equal_range(u.offset);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == n) continue;
        others = true;
        same = same || users[it->second].key == block_key;
    }
    if (block_key == u.key) {
        o.cloned = same;
    } else if (!same && (le16(ext, u.offset + 2) & 0x0FFF) > 0) {
        o.block_key = block_key;
        if (g_rekey && !others)
            o.read_key = block_key;
        else
            o.kept = true;
    }
    return o;
}

void put_block(Bytes &out, uint16_t key, uint16_t state, const std::string &text) {
    uint16_t word = uint16_t(state << 12 | ((text.size() + 1) & 0x0FFF));
    out.push_back(uint8_t(key));
    out.push_back(uint8_t(key >> 8));
    out.push_back(uint8_t(word));
    out.push_back(uint8_t(word >> 8));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

// The pack worked out on bytes: the new USER.EXT, and each user's new offset.
Bytes model_pack(const Bytes &ext, const std::vector<User> &users, const Named &named,
                 std::vector<uint32_t> *offsets) {
    Bytes out = {'M', '!'};
    std::map<uint32_t, uint32_t> kept_at;
    for (size_t n = 0; n < users.size(); ++n) {
        const User &u = users[n];
        ModelOwner own = model_owner(ext, users, named, n);
        std::string text;
        if (own.kept && kept_at.count(u.offset)) {
            offsets->push_back(kept_at[u.offset]);
            continue;
        }
        if (!u.offset ||
            !model_read(ext, u.offset, own.kept ? own.block_key : own.read_key, &text)) {
            offsets->push_back(0);
            continue;
        }
        offsets->push_back(uint32_t(out.size()));
        if (own.kept) kept_at[u.offset] = uint32_t(out.size());
        put_block(out, own.kept ? own.block_key : u.key, le16(ext, u.offset + 2) >> 12, text);
    }
    return out;
}

// A pack that would drop every live text of the file while no record names any is refused.
bool model_refused(const Bytes &ext, const std::vector<User> &users) {
    bool live = false;
    for (const ModelBlock &b : model_headers(ext)) {
        if (b.state == 8 || b.length == 0) continue;
        live = true;
        for (const User &u : users)
            if (u.offset == b.offset) return false;
    }
    return live;
}

// The offsets the model's users hold.
std::vector<uint32_t> offsets_of(const std::vector<User> &users) {
    std::vector<uint32_t> out;
    for (const User &u : users)
        out.push_back(u.offset);
    return out;
}

void check_records(const Bytes &before, const Bytes &after, size_t size,
                   const std::vector<uint32_t> &offsets) {
    FUZZ_CHECK(after.size() == before.size(), "USER.BBS went from %zu to %zu bytes", before.size(),
               after.size());
    for (size_t n = 0; n * size < before.size(); ++n)
        for (size_t i = 0; i < size; ++i) {
            size_t at = n * size + i;
            if (i >= DOS.desc_at && i < DOS.desc_at + 4) continue;
            FUZZ_CHECK(after[at] == before[at], "record %zu byte %zu changed", n, i);
        }
    for (size_t n = 0; n < offsets.size(); ++n) {
        uint32_t got = le32(after.data() + n * size + DOS.desc_at);
        FUZZ_CHECK(got == offsets[n], "record %zu points at %u, the pack puts it at %u", n, got,
                   offsets[n]);
    }
}

// After a run with -I: the new USER.EXT is one live block per user that keeps a description,
// back to back in record order, each ending in its NUL, and each record names its own block, or
// a block kept under another key that an earlier record may name too.
void check_sound(const Bytes &ext, const Bytes &board, size_t size, size_t count) {
    FUZZ_CHECK(ext.size() >= 2 && ext[0] == 'M' && ext[1] == '!', "USER.EXT lost its signature");
    std::vector<ModelBlock> chain = model_chain(ext);
    uint64_t end = chain.empty() ? 2 : chain.back().offset + 4u + chain.back().length;
    FUZZ_CHECK(end == ext.size(), "USER.EXT's blocks end at %llu, the file at %zu",
               (unsigned long long)end, ext.size());
    size_t next = 0;
    std::set<uint32_t> kept; // blocks of another key than their first record's, kept as they were
    for (size_t n = 0; n < count; ++n) {
        const uint8_t *rec = board.data() + n * size;
        uint32_t offset = le32(rec + DOS.desc_at);
        if (!offset || kept.count(offset)) continue;
        FUZZ_CHECK(next < chain.size() && chain[next].offset == offset,
                   "record %zu points at %u, not at the next block", n, offset);
        const ModelBlock &b = chain[next++];
        if (b.key != uint16_t(rec[DOS.lastread_at] | rec[DOS.lastread_at + 1] << 8))
            kept.insert(offset);
        FUZZ_CHECK(b.state != 8 && b.length > 0, "record %zu's block is released or empty", n);
        const uint8_t *text = ext.data() + b.offset + 4;
        FUZZ_CHECK(std::memchr(text, 0, b.length) == text + b.length - 1,
                   "record %zu's block is not its text and one NUL", n);
    }
    FUZZ_CHECK(next == chain.size(), "USER.EXT holds %zu blocks that no record names",
               chain.size() - next);
}

// The report that -E writes: the header (fixed form), then one line per user with the text the
// block format gives, every line feed written as CR LF.
Bytes model_export(const Bytes &ext, const std::vector<User> &users, bool ascii) {
    const Named named = named_at_start(users);
    std::string out;
    if (!ascii) {
        std::string path = fuzz_dir() + "HEADER.TXT";
        Stream *f = open_shared(path.c_str(), "wb");
        FUZZ_CHECK(f && mt_write_report_header(f) && stream_close(f), "cannot write the header");
        Bytes header = get_file(path);
        out.assign(header.begin(), header.end());
    }
    for (size_t n = 0; n < users.size(); ++n) {
        const User &u = users[n];
        std::string text;
        ModelOwner own = model_owner(ext, users, named, n);
        bool has = u.offset && !own.kept && model_read(ext, u.offset, own.read_key, &text);
        char number[8];
        std::snprintf(number, sizeof number, "%05u", unsigned(n + 1));
        std::string name = u.name;
        if (ascii) {
            out += "\"" + std::string(number) + "\",\"" + name + "\",\"" + text + "\"\n";
        } else {
            name.resize(name.size() < 35 ? 35 : name.size(), ' ');
            out += std::string(number) + " " + name + (has ? " " + text : "") + "\n";
        }
    }
    Bytes crlf;
    for (char c : out) {
        if (c == '\n') crlf.push_back('\r');
        crlf.push_back(uint8_t(c));
    }
    return crlf;
}

// The report as a text stream reads it: CR LF as LF, and a 0x1A ends it only where nothing but
// 0x1A bytes follow (one inside the file is a character); a report with carriage returns and no
// line feed ends its lines with CR; lines of at most 255.
std::vector<std::string> report_lines(const Bytes &report) {
    size_t end = report.size();
    while (end > 0 && report[end - 1] == 0x1A)
        --end;
    std::string text;
    for (size_t i = 0; i < end; ++i) {
        if (report[i] == '\r' && i + 1 < end && report[i + 1] == '\n') continue;
        text += char(report[i]);
    }
    if (text.find('\n') == std::string::npos)
        for (char &c : text)
            if (c == '\r') c = '\n';
    std::vector<std::string> lines;
    for (size_t i = 0; i < text.size();) {
        size_t n = 0;
        while (n < MT_LINE_SIZE - 1 && i + n < text.size())
            if (text[i + n++] == '\n') break;
        lines.push_back(text.substr(i, n));
        i += n;
    }
    return lines;
}

// The import worked out on bytes: a torn tail no record names cut off first, then line by line,
// with the store's writes from extmodel.h; each user's offset follows, *changed tells whether a
// line changed anything. Returns false when a description could not be stored.
bool model_import(Bytes &ext, std::vector<User> &users, Named &named, const Bytes &report,
                  bool ascii, bool *changed) {
    bool ok = true;
    *changed = false;
    model_settle_tail(ext, offsets_of(users));
    for (std::string line : report_lines(report)) {
        if (line.empty() || line[0] == ';' || line[0] == '|' || line.size() < 7) continue;
        if (line.find('\0') != std::string::npos) continue; // skipped, never a removal
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        MtImportLine in;
        if (!(ascii ? mt_parse_ascii_line(line.c_str(), &in)
                    : mt_parse_fixed_line(line.c_str(), &in)))
            continue;
        int16_t n = int16_t(uint16_t(in.record_number - 1u));
        if (n < 0 || size_t(n) >= users.size()) continue;
        User &u = users[size_t(n)];
        if (!mt_names_match(in.name, u.name.substr(0, 35).c_str())) continue;
        uint32_t old = u.offset;
        std::string text = in.description;
        bool blank = true;
        for (char c : text)
            if (!model_space(uint8_t(c))) blank = false;
        ModelOwner own = model_owner(ext, users, named, size_t(n));
        if (blank && own.kept) continue; // shown as no text of the user's: nothing to remove
        if (blank) {
            // Only a live block of the user's own is released, and not one a clone names too; a
            // stale offset is just dropped.
            if (old && !own.cloned && model_users_block(ext, old, own.read_key))
                model_release(ext, old);
            *changed = *changed || old != 0;
            u.offset = 0;
            continue;
        }
        // A live block of the user's own that already reads as this text is left as it is.
        std::string now;
        if (old && model_read(ext, old, own.read_key, &now) && (le16(ext, old + 2) >> 12) == 0 &&
            now == text)
            continue;
        uint32_t later = 0;
        uint32_t at = old && !own.cloned && !own.kept
                          ? model_rewrite_owned(ext, old, own.read_key, u.key, text, &later)
                          : model_store(ext, u.key, text);
        if (!at) {
            ok = false;
            continue;
        }
        *changed = true;
        u.offset = at;
        note_named(named, at, size_t(n));
        if (later) model_release(ext, later);
    }
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzReader in(data, size);
    uint8_t flags = in.u8();
    std::vector<User> users(in.u8() % 9);
    for (User &u : users) {
        u.key = in.u16();
        u.kind = in.u8();
        u.value = in.u32();
        Bytes name = in.take(in.u8() % 36);
        u.name.assign(name.begin(), name.end());
        u.name = u.name.substr(0, std::strlen(u.name.c_str()));
    }
    bool import = flags & 4;
    Bytes report = import ? in.take(in.u16()) : Bytes();
    Bytes ext = in.rest();
    for (User &u : users)
        resolve(u, ext);
    uint8_t code = SIZE_CODES[(flags >> 3) & 3];
    size_t record_size = size_t(code) * 20;
    Bytes board = make_board(users, code);

    const std::string &dir = fuzz_dir();
    for (const char *name : {"USER.E$T", "USER.EJ$", "REPORT.TXT"})
        std::remove((dir + name).c_str());
    put_file(dir + "USER.EXT", ext);
    put_file(dir + "USER.BBS", board);
    if (import) put_file(dir + "REPORT.TXT", report);
    bool stuck = flags & 32; // a directory of the name USER.E$T: the pack cannot create its copy
    if (stuck) FUZZ_CHECK(mkdir((dir + "USER.E$T").c_str(), 0700) == 0, "cannot plant USER.E$T");

    std::string u = "-U" + fuzz_tool_dir(), f = "-F" + dir + "REPORT.TXT";
    std::vector<char *> argv = {const_cast<char *>("quorbin"), &u[0], &f[0]};
    if (flags & 1) argv.push_back(const_cast<char *>("-A"));
    if (flags & 2) argv.push_back(const_cast<char *>("-E"));
    if (import) argv.push_back(const_cast<char *>("-I"));
    g_rekey = flags & 64;
    if (g_rekey) argv.push_back(const_cast<char *>("-K"));
    argv.push_back(nullptr);
    int code_out = mt_run(int(argv.size()) - 1, argv.data());
    if (stuck)
        FUZZ_CHECK(rmdir((dir + "USER.E$T").c_str()) == 0, "USER.E$T is no longer the directory");

    FUZZ_CHECK(!file_exists(dir + "USER.E$T"), "USER.E$T left behind (exit %d)", code_out);
    FUZZ_CHECK(!file_exists(dir + "USER.EJ$"), "the journal left behind (exit %d)", code_out);
    Bytes new_ext = get_file(dir + "USER.EXT");
    Bytes new_board = get_file(dir + "USER.BBS");
    int want_code = MT_OK;
    Named named = named_at_start(users);
    const Bytes ext_before = ext;
    bool changed = false;
    if (import && !(flags & 2) && !model_import(ext, users, named, report, flags & 1, &changed))
        want_code = MT_PROCESSING;
    bool refused = !stuck && model_refused(ext, users);
    if (stuck || refused) want_code = MT_PROCESSING;
    FUZZ_CHECK(code_out == want_code, "the run ended with %d, not %d", code_out, want_code);
    if (flags & 2) {
        Bytes report_out = get_file(dir + "REPORT.TXT"),
              want_report = model_export(ext, users, flags & 1);
        FUZZ_CHECK(report_out == want_report, "the report differs at byte %zu (%zu vs %zu bytes)",
                   first_difference(report_out, want_report), report_out.size(),
                   want_report.size());
    }
    if (stuck || refused) { // the import's lines and no pack; a torn tail is cut only with them
        if (!changed) ext = ext_before;
        FUZZ_CHECK(new_ext == ext,
                   "USER.EXT differs from the lines' at byte %zu (%zu vs %zu bytes)",
                   first_difference(new_ext, ext), new_ext.size(), ext.size());
        check_records(board, new_board, record_size, offsets_of(users));
        return 0;
    }
    if (import && code_out == MT_OK) check_sound(new_ext, new_board, record_size, users.size());
    std::vector<uint32_t> offsets;
    Bytes want = model_pack(ext, users, named, &offsets);
    FUZZ_CHECK(new_ext == want, "packed USER.EXT differs at byte %zu (%zu vs %zu bytes)",
               first_difference(new_ext, want), new_ext.size(), want.size());
    check_records(board, new_board, record_size, offsets);
    return 0;
}
