// unix_board_test.cpp - both tools on boards of the board's Unix build, made by mkboard: 468-byte
// records with desc_offset at 244 and a data phone over byte 161. Every run changes no byte
// outside the description dwords and keeps every text; a user file whose records contradict
// the size they name is refused before anything is written.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "descstore/descstore.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"
#include "tools/boardgen.h"

namespace {

constexpr const RfLayout &DOS = DOS_LAYOUT;
constexpr size_t UNIX = UNIX_LAYOUT.record_size;
constexpr size_t AT = UNIX_LAYOUT.desc_at;
constexpr size_t MARK = UNIX_LAYOUT.size_mark;
constexpr int USERS = 50;
// Goes to mkboard and again to bg_user_name, which works out the names the tests expect; both need
// the same seed, or the name checks fail.
constexpr uint32_t SEED = 7;
const char *const BOARD_FILES[] = {"USER.BBS", "USER.EXT", "LASTUSER.BBS", "LASTUS01.BBS"};

struct Board {
    TempDir tmp;
    explicit Board(const std::vector<std::string> &extra = {"--layout", "unix"},
                   int users = USERS) {
        std::vector<std::string> args = {
            "--users", std::to_string(users), "--seed", std::to_string(SEED), "--tasks",
            "2",       "--desc-percent",      "70",     "--released-percent", "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(tmp.path);
        RunResult r = run_program(mkboard_bin(), args);
        if (r.status != 0) throw std::runtime_error("mkboard failed: " + r.err);
        lower = file_exists(tmp.file("user.bbs")); // mkboard names a Unix board's files so
    }
    bool lower = false;
    // A board file by its name in upper case, as the board spells it.
    std::string file(std::string name) const {
        if (lower)
            for (char &c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
        return tmp.file(name);
    }
    Bytes bytes(const std::string &name) const { return read_bytes(file(name)); }
    std::map<std::string, Bytes> files() const {
        std::map<std::string, Bytes> all;
        for (const char *name : BOARD_FILES)
            all[name] = bytes(name);
        return all;
    }
    RunResult veldra(const std::vector<std::string> &args) const {
        std::vector<std::string> all = {"-U" + tmp.path};
        all.insert(all.end(), args.begin(), args.end());
        return run_program(veldra_bin(), all, tmp.path);
    }
    RunResult quorbin(const std::vector<std::string> &args) const {
        std::vector<std::string> all = {"-U" + tmp.path};
        all.insert(all.end(), args.begin(), args.end());
        return run_program(quorbin_bin(), all, tmp.path);
    }
};

// The text of the live block at `offset` owned by `key`, or "" when there is none.
std::string text_at(const Bytes &ext, uint32_t offset, uint16_t key) {
    // Offsets below 2 count as no text. The sum is made in 64 bits, since a garbage dword near 4
    // GB would wrap round in 32 bits and pass the check.
    if (offset < 2 || uint64_t(offset) + EXT_HEADER_SIZE > ext.size()) return "";
    uint16_t owner, state, length;
    ext_decode_header(ext.data() + offset, &owner, &state, &length);
    size_t from = offset + EXT_HEADER_SIZE;
    if (owner != key || state != BLOCK_LIVE || from + length > ext.size()) return "";
    std::string text(ext.begin() + long(from), ext.begin() + long(from + length));
    // The text ends at its first NUL; without one, find gives npos and substr keeps the whole
    // block.
    return text.substr(0, text.find('\0'));
}

// Every user's text, read through the record's own dword at 244 and key at 108.
std::vector<std::string> texts(const Board &b) {
    Bytes users = b.bytes("USER.BBS"), ext = b.bytes("USER.EXT");
    std::vector<std::string> out;
    for (size_t at = 0; at + UNIX <= users.size(); at += UNIX)
        out.push_back(
            text_at(ext, get32(users, at + AT), get16(users, at + UNIX_LAYOUT.lastread_at)));
    return out;
}

// The record numbers whose bytes differ anywhere but in the dword at 244; the lengths must agree.
std::vector<size_t> changed_outside_dword(const Bytes &before, const Bytes &after) {
    std::vector<size_t> changed;
    // No real record has this number, so a changed length can never compare equal to the empty
    // list the tests expect.
    if (before.size() != after.size()) return {size_t(-1)};
    for (size_t i = 0; i < before.size(); ++i) {
        size_t in = i % UNIX;
        bool dword = in >= AT && in < AT + 4;
        // The bytes are walked in order, so looking at the last entry is enough to list a record
        // once. Byte 4841 is byte 161 of record 10 and is compared; bytes 244 to 247 of a record
        // are skipped.
        if (!dword && before[i] != after[i] && (changed.empty() || changed.back() != i / UNIX))
            changed.push_back(i / UNIX);
    }
    return changed;
}

// The records whose dword changed.
std::vector<size_t> changed_dwords(const Bytes &before, const Bytes &after) {
    std::vector<size_t> changed;
    for (size_t at = 0; at + UNIX <= before.size() && at + UNIX <= after.size(); at += UNIX)
        if (get32(before, at + AT) != get32(after, at + AT)) changed.push_back(at / UNIX);
    return changed;
}

// Board generator rule 2; Layout rule 2.
TEST(UnixBoard, MkboardMakesTheUnixBuildsRecords) {
    Board b;
    Bytes users = b.bytes("USER.BBS");
    ASSERT_EQ(users.size(), size_t(USERS) * UNIX);
    for (size_t n = 0; n < size_t(USERS); ++n) {
        EXPECT_EQ(users[n * UNIX + MARK], 23) << n;
        char name[USER_NAME_SIZE];
        rf_get_name(SLOT_USERS, users.data() + n * UNIX, name);
        EXPECT_EQ(std::string(name), bg_user_name(SEED, int(n)));
    }
    // Every third user has an 18-digit data phone, whose last digit is byte 161.
    EXPECT_NE(users[10 * UNIX + DOS.size_mark], 0);
    EXPECT_EQ(users[10 * UNIX + 162], 0);
    for (const char *name : {"LASTUSER.BBS", "LASTUS01.BBS"}) {
        Bytes lu = b.bytes(name);
        ASSERT_EQ(lu.size(), UNIX) << name;
        EXPECT_EQ(lu[MARK], 23) << name;
    }
    size_t described = 0;
    for (const std::string &t : texts(b))
        described += !t.empty();
    EXPECT_GT(described, 20u);
}

// VELDRA's writes on the Unix layout: the user's dword and the current user's, nothing else.
// VELDRA on records 2, 5 and 10 (10 with a full data phone, so the packed rule would read
// 20 x its 18th digit): only the user's dword and the current user's change.
TEST(UnixBoard, VeldraChangesOnlyTheUsersDwordAndTheCurrentUsers) {
    for (int record : {2, 5, 10}) {
        SCOPED_TRACE("record " + std::to_string(record));
        Board b;
        put_online(b.tmp.path, b.lower ? "lastuser.bbs" : "LASTUSER.BBS", int(UNIX),
                   record); // VELDRA's user is online
        auto before = b.files();
        std::vector<std::string> old_texts = texts(b);
        std::string text = "Unix board user " + std::to_string(record);
        write_text(b.file("desc.txt"), text);
        RunResult r = b.veldra({"-R" + std::to_string(record), "-F" + b.file("desc.txt")});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        Bytes users = b.bytes("USER.BBS"), lu = b.bytes("LASTUSER.BBS");
        EXPECT_EQ(changed_outside_dword(before["USER.BBS"], users), std::vector<size_t>());
        // A text that fits is rewritten in place: the dword may keep its value.
        std::vector<size_t> dwords = changed_dwords(before["USER.BBS"], users);
        EXPECT_TRUE(dwords.empty() || dwords == std::vector<size_t>{size_t(record)});
        EXPECT_EQ(changed_outside_dword(before["LASTUSER.BBS"], lu), std::vector<size_t>());
        uint32_t offset = get32(users, size_t(record) * UNIX + AT);
        EXPECT_EQ(get32(lu, AT), offset);
        EXPECT_EQ(b.bytes("LASTUS01.BBS"), before["LASTUS01.BBS"]);
        std::vector<std::string> now = texts(b);
        old_texts[size_t(record)] = text;
        EXPECT_EQ(now, old_texts);
    }
}

struct ReportLine {
    unsigned number;
    std::string name, text;
};

// The user lines of a fixed-column report: number, name in 35 columns, a blank, the text.
std::vector<ReportLine> read_report(const std::string &path) {
    std::vector<ReportLine> lines;
    std::istringstream in(as_string(read_bytes(path)));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Number, blank and name take 5 + 1 + 35 = 41 columns; shorter lines and those not
        // starting with a digit are headings or the like. The leading digit also means stoul
        // always finds a number to convert.
        if (line.size() < 41 || line[0] < '0' || line[0] > '9') continue;
        ReportLine l{unsigned(std::stoul(line.substr(0, 5))), line.substr(6, 35),
                     line.size() > 42 ? line.substr(42) : ""};
        // For a name of blanks only, find_last_not_of gives npos, and npos + 1 is 0, so the whole
        // field is erased.
        l.name.erase(l.name.find_last_not_of(' ') + 1);
        lines.push_back(l);
    }
    return lines;
}

// Quorbin's pack on the Unix layout: every byte kept but the dwords, every text kept.
TEST(UnixBoard, QuorbinExportAndPackKeepEveryByteButTheDwordsAndEveryText) {
    // No arguments means a plain pack; -E writes the report as well. Both are held to the same
    // checks on the board files.
    const std::vector<std::string> runs[] = {{}, {"-E", "-Freport.txt"}};
    for (const auto &args : runs) {
        SCOPED_TRACE(args.empty() ? "pack" : "export");
        Board b;
        auto before = b.files();
        std::vector<std::string> old_texts = texts(b);
        RunResult r = b.quorbin(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(changed_outside_dword(before["USER.BBS"], b.bytes("USER.BBS")),
                  std::vector<size_t>());
        EXPECT_EQ(texts(b), old_texts);
        EXPECT_LT(b.bytes("USER.EXT").size(), before["USER.EXT"].size()); // released blocks gone
        // No put_online call comes before this run, unlike in the VELDRA test, and the
        // current-user file must come back whole, its dword included.
        EXPECT_EQ(b.bytes("LASTUSER.BBS"), before["LASTUSER.BBS"]);
        if (args.empty()) continue;
        std::vector<ReportLine> lines = read_report(b.file("report.txt"));
        // A user without a description still gets a line, whose text reads back as "" and matches
        // the empty entry in old_texts.
        ASSERT_EQ(lines.size(), size_t(USERS));
        for (size_t n = 0; n < lines.size(); ++n) {
            // The report numbers users from 1, while records and old_texts count from 0.
            EXPECT_EQ(lines[n].number, n + 1);
            EXPECT_EQ(lines[n].name, bg_user_name(SEED, int(n)));
            EXPECT_EQ(lines[n].text, old_texts[n]);
        }
    }
}

// Quorbin's import on the Unix layout: only the dwords of the users it changes.
TEST(UnixBoard, QuorbinImportRewritesOnlyTheDwordsOfTheUsersItChanges) {
    Board b;
    // The export also drops the released blocks, so the snapshot and texts taken after it show
    // only what the import does.
    ASSERT_EQ(b.quorbin({"-E", "-Freport.txt"}).status, 0);
    auto before = b.files();
    std::vector<std::string> want = texts(b);
    std::string report;
    for (int n : {0, 3, 10, 11}) {
        // The padding gives each text a length of its own: 22 characters for user 0 and 34 for
        // user 11. Users not listed keep their old entry in want, so the import must leave their
        // texts alone.
        want[size_t(n)] = "Imported text number " + std::to_string(n) + std::string(size_t(n), 'x');
        char line[256];
        // The same columns as read_report takes apart, with the text starting at column 42. The
        // longest line here is 42 + 34 + 2 = 78 characters, well inside the buffer.
        std::snprintf(line, sizeof line, "%05d %-35s %s\r\n", n + 1, bg_user_name(SEED, n).c_str(),
                      want[size_t(n)].c_str());
        report += line;
    }
    write_text(b.file("import.txt"), report);
    RunResult r = b.quorbin({"-I", "-Fimport.txt"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(changed_outside_dword(before["USER.BBS"], b.bytes("USER.BBS")),
              std::vector<size_t>());
    EXPECT_EQ(texts(b), want);
    EXPECT_EQ(b.bytes("LASTUSER.BBS"), before["LASTUSER.BBS"]);
}

// ---- refusals ------------------------------------------------------------------------------

void put(Bytes &b, size_t at, uint8_t v) {
    b[at] = v;
}

// The Unix board whose second record lost its size code: the packed rule reads its first record
// as 980 bytes ('1' at 161), and the second 980-byte record says 7.
void unix_second_lost(Bytes &u) {
    put(u, 161, '1');
    put(u, UNIX + MARK, 0);
    put(u, 980 + 161, 7);
}

// Both readings are told: the packed one that the first record's data phone suggests, and what
// broke the Unix one.
const std::string UNIX_980 =
    "no layout explains it: as DOS records, the size code 49 at byte 161 names 980-byte records, "
    "with 860 bytes left over, while the first carries 23 at byte 163; as Unix records, 468-byte "
    "records carry 23 at byte 163, but record ";

struct Refusal {
    const char *what;
    bool unix_board;
    const char *file;
    std::function<void(Bytes &)> spoil;
    int veldra_code, quorbin_code; // quorbin -1: it does not read the file
    std::string reason;            // a part of the reason line
    int users = USERS;
};

// Runs both tools on the spoilt board: each ends with its code, names the file and the reason on
// standard error, and leaves every file as it was.
void expect_refused(const Refusal &c, const std::vector<std::string> &veldra_args) {
    Board b(c.unix_board ? std::vector<std::string>{"--layout", "unix"}
                         : std::vector<std::string>{},
            c.users);
    Bytes spoilt = b.bytes(c.file);
    c.spoil(spoilt);
    write_bytes(b.file(c.file), spoilt);
    put_online(b.tmp.path, b.lower ? "lastuser.bbs" : "LASTUSER.BBS",
               c.unix_board ? int(UNIX) : 240, 1);
    write_text(b.file("desc.txt"), "A text that must not be stored");
    auto before = b.files();
    struct Tool {
        const char *name;
        int code;
    } tools[] = {{"veldra", c.veldra_code}, {"quorbin", c.quorbin_code}};
    for (const Tool &t : tools) {
        if (t.code < 0) continue;
        SCOPED_TRACE(t.name);
        bool v = std::strcmp(t.name, "veldra") == 0;
        std::vector<std::string> args = veldra_args;
        args.push_back("-F" + b.file("desc.txt"));
        RunResult r = v ? b.veldra(args) : b.quorbin({});
        EXPECT_EQ(r.status, t.code) << r.out;
        std::string head = std::string(t.name) + ": cannot measure " + c.file + " in ";
        EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
        EXPECT_NE(crlf_as_lf(r.err).find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(b.files(), before);
    }
}

// Files that no layout or both layouts explain: the code each tool ends with and a part of the
// reason line, which names what each layout found.
const Refusal REFUSALS[] = {
    {"Unix board, second record lost its size code", true, "USER.BBS", unix_second_lost, 3, 3,
     UNIX_980 + "1 has 0 there\n"},
    {"Unix board, last record lost its size code", true, "USER.BBS",
     [](Bytes &u) {
         put(u, 161, '1');
         put(u, 980 + 161, 7);
         put(u, (USERS - 1) * UNIX + MARK, 0);
     },
     3, 3, UNIX_980 + "49 has 0 there\n"},
    {"Unix board, a middle record lost its size code", true, "USER.BBS",
     [](Bytes &u) { put(u, 20 * UNIX + MARK, 7); }, 3, 3, "but record 20 has 7 there\n"},
    {"packed board, second record disagrees", false, "USER.BBS",
     [](Bytes &u) { put(u, 240 + 161, 7); }, 3, 3,
     "no layout explains it: as DOS records, the size code 12 at byte 161 names 240-byte "
     "records, but record 1 has 7 there; as Unix records,"},
    {"packed board, a middle record disagrees", false, "USER.BBS",
     [](Bytes &u) { put(u, 25 * 240 + 161, 13); }, 3, 3,
     "names 240-byte records, but record 25 has 13 there; as Unix records,"},
    {"packed board, the last whole record before a partial one disagrees", false, "USER.BBS",
     [](Bytes &u) {
         put(u, (USERS - 1) * 240 + 161, 49);
         u.insert(u.end(), 100, 0x20);
     },
     3, 3, "names 240-byte records, but record 49 has 49 there; as Unix records,"},
    {"one-user file of the Unix build that lost its size code", true, "USER.BBS",
     [](Bytes &u) {
         u.resize(UNIX);
         put(u, 161, '1');
         put(u, MARK, 0);
     },
     3, 3,
     "no layout explains it: as DOS records, the size code 49 at byte 161 names 980-byte "
     "records, but the file holds 468 bytes; as Unix records, 468-byte records carry 23 at "
     "byte 163, but record 0 has 0 there\n"},
    {"current-user file of the Unix build that lost its size code", true, "LASTUSER.BBS",
     [](Bytes &u) {
         put(u, 161, '1');
         put(u, MARK, 0);
     },
     4, -1, "but the file holds 468 bytes; as Unix records"},
    // The issue's shape: one 468-byte record by the Unix rule, two or three by the code, where
    // VELDRA wrote into the second user's name.
    {"packed board of 2 users, 23 at 163 of the first", false, "USER.BBS",
     [](Bytes &u) { put(u, MARK, 23); }, 3, 3,
     "more than one layout explains it: as DOS records, the size code 12 at byte 161 names "
     "240-byte records, and none of its 2 contradicts it; as Unix records, 468-byte records "
     "carry 23 at byte 163, and none of its 1 contradicts it\n",
     2},
    {"packed board of 3 users, 23 at 163 of the first", false, "USER.BBS",
     [](Bytes &u) { put(u, MARK, 23); }, 3, 3,
     "and none of its 3 contradicts it; as Unix records, 468-byte records carry 23 at byte "
     "163, and none of its 1 contradicts it\n",
     3},
};

// Layout rules 5 and 6, end to end: a user file whose records no layout or both layouts explain
// is refused before anything is written.
TEST(UnixBoard, ARecordFileNoOrBothLayoutsExplainIsRefusedUntouched) {
    for (const Refusal &c : REFUSALS) {
        SCOPED_TRACE(c.what);
        expect_refused(c, {"-R1"});
        if (c.users < 4) expect_refused(c, {"-N0", "-L"});
    }
}

// Layout rule 5: a current-user file read by USER.BBS's layout.
// A current-user file is read by USER.BBS's layout: one of the other layout is refused (VELDRA's
// 4) before anything is written, with both layouts named. A current-user file of the same layout
// but another record size is read as before.
TEST(UnixBoard, ACurrentUserFileOfAnotherLayoutIsRefusedUntouched) {
    // The online user's record in the other layout: name, key and size code where it has them.
    auto other_layout = [](const Bytes &lu, bool to_unix) {
        const RfLayout &from = to_unix ? DOS : UNIX_LAYOUT, &to = to_unix ? UNIX_LAYOUT : DOS;
        Bytes out(to_unix ? UNIX : 240, 0);
        std::copy(lu.begin() + long(from.name_at), lu.begin() + long(from.name_at + 36),
                  out.begin() + long(to.name_at));
        put16(out, to.lastread_at, get16(lu, from.lastread_at));
        out[to.size_mark] = to_unix ? 23 : 12;
        return out;
    };
    for (bool unix_board : {true, false}) {
        SCOPED_TRACE(unix_board ? "Unix board, DOS current-user file"
                                : "DOS board, Unix current-user file");
        Board b(unix_board ? std::vector<std::string>{"--layout", "unix"}
                           : std::vector<std::string>{});
        put_online(b.tmp.path, b.lower ? "lastuser.bbs" : "LASTUSER.BBS",
                   unix_board ? int(UNIX) : 240, 3);
        Bytes lu = other_layout(b.bytes("LASTUSER.BBS"), !unix_board);
        ASSERT_EQ(std::string(reinterpret_cast<const char *>(lu.data())), bg_user_name(SEED, 3));
        write_bytes(b.file("LASTUSER.BBS"), lu);
        write_text(b.file("desc.txt"), "A text that must not be stored");
        auto before = b.files();
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"-N0", "-L"}, std::vector<std::string>{"-R3"}}) {
            std::vector<std::string> all = args;
            all.push_back("-F" + b.file("desc.txt"));
            RunResult r = b.veldra(all);
            EXPECT_EQ(r.status, 4) << r.out << r.err;
            std::string want = unix_board ? "its records are DOS records of 240 bytes, but "
                                            "USER.BBS holds Unix records of 468 bytes\n"
                                          : "its records are Unix records of 468 bytes, but "
                                            "USER.BBS holds DOS records of 240 bytes\n";
            std::string err = crlf_as_lf(r.err);
            EXPECT_EQ(err.substr(0, 36), "veldra: cannot measure LASTUSER.BBS ") << err;
            EXPECT_NE(err.find(want), std::string::npos) << err;
            EXPECT_EQ(b.files(), before);
        }
    }
}

// Layout rule 3, end to end: a Unix board whose last record a crash left all zeros is still read
// as the Unix build's records. Its records hold zeros outside the fields the board and the tools
// fill, as a young board's do, so that the packed rule would find 180-byte records (code 0 at
// 161) and lose every text.
TEST(UnixBoard, AUnixBoardWhoseLastRecordIsAllZerosKeepsEveryText) {
    Board b;
    Bytes users = b.bytes("USER.BBS");
    const std::pair<size_t, size_t> fields[] = {{UNIX_LAYOUT.name_at, 36},
                                                {UNIX_LAYOUT.lastread_at, 2},
                                                {144, 19}, // the data phone
                                                {MARK, 1},
                                                {AT, 4}};
    for (size_t i = 0; i < users.size(); ++i) {
        size_t in = i % UNIX;
        bool kept = false;
        for (const auto &[at, n] : fields)
            kept = kept || (in >= at && in < at + n);
        if (!kept || i >= (USERS - 1) * UNIX) users[i] = 0;
    }
    write_bytes(b.file("USER.BBS"), users);
    std::vector<std::string> want = texts(b);
    ASSERT_GT(
        std::count_if(want.begin(), want.end(), [](const std::string &t) { return !t.empty(); }),
        20);
    RunResult check = b.quorbin({"-C"});
    EXPECT_NE(check.out.find("\nLayout: Unix records of 468 bytes, 50 records\n"),
              std::string::npos)
        << check.out;
    RunResult pack = b.quorbin({});
    ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
    EXPECT_EQ(texts(b), want);
    EXPECT_EQ(changed_outside_dword(users, b.bytes("USER.BBS")), std::vector<size_t>());
}

} // namespace
