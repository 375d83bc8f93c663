// import_test.cpp - -I end to end in both report forms: which lines are used, the console lines,
// the caps, blank descriptions, the import's own writes when the pack cannot run (called
// in-process), and an export -> edit -> import round trip on a generated board.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>

#include "quorbin/quorbin.h"
#include "recfile/recfile.h"
#include "tools/boardgen.h"
#include "tests/quorbin/qsupport.h"

namespace {

const std::string LONG60 = "Grown text " + std::string(49, 'g'); // 60 characters
const std::string D200 = std::string(150, 'p') + std::string(50, 'q');

struct Six {
    TempDir dir;
    Bytes users, ext;
    Six() {
        std::vector<Bytes> blocks = {block(1, 0, 12, "Hello world"), block(3, 0, 27, "x"),
                                     block(4, 0, 10, "Remove me"), block(6, 0, 5, "Keep")};
        auto at = block_offsets(blocks);
        users = users_file({{"Ann Able", 1, at[0]},
                            {"Bob Best", 2, 0},
                            {"Cy Cole", 3, at[1]},
                            {"Di Dunn", 4, at[2]},
                            {"Ed Eel", 5, 0},
                            {"Fay Fox", 6, at[3]}});
        ext = ext_file(blocks);
        write_bytes(dir.file("USER.BBS"), users);
        write_bytes(dir.file("USER.EXT"), ext);
    }
    // The board after the import and pack below: one compact block per user left with text.
    void expect_result() const {
        Bytes ext = ext_file({block(1, 0, 3, "Hi"), block(2, 0, 17, "New text for Bob"),
                              block(3, 0, 61, LONG60), block(6, 0, 166, D200.substr(0, 165))});
        EXPECT_EQ(read_bytes(dir.file("USER.EXT")), ext);
        Bytes expected = users;
        const uint32_t now[6] = {2, 9, 30, 0, 0, 95};
        for (size_t n = 0; n < 6; ++n)
            put32(expected, n * REC + DOS_LAYOUT.desc_at, now[n]);
        EXPECT_EQ(read_bytes(dir.file("USER.BBS")), expected);
    }
};

std::string shown(const char *label, unsigned n, const std::string &name, const std::string &d) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s %05u %-31.31s %.24s\n", label, n, name.c_str(), d.c_str());
    return buf;
}

std::string fixed(unsigned n, const std::string &name, const std::string &rest) {
    char num[24];
    std::snprintf(num, sizeof num, "%05u", n);
    return std::string(num) + " " + pad(name, 35) + rest + "\r\n";
}

const std::string CONSOLE_LINES =
    shown("Importing", 1, "ANN ABLE", "Hi") +
    shown("Importing", 2, "bob best", "New text for Bob") +
    shown("Importing", 3, "Cy Cole", LONG60) + shown("Importing", 4, "Di Dunn", "") +
    shown("Importing", 5, "Ed Eel", "    ") + shown("Mismatch ", 6, "Wrong Name", "x") +
    shown("Mismatch ", 1, "Ed E", "") + shown("Importing", 6, "Fay Fox", D200);

// Each user's readable text after a run, "" for none.
std::vector<std::string> texts_of(const TempDir &dir) {
    Bytes users = read_bytes(dir.file("USER.BBS")), ext = read_bytes(dir.file("USER.EXT"));
    std::vector<std::string> out;
    for (size_t n = 0; n * REC < users.size(); ++n) {
        std::string text;
        uint32_t offset = get32(users, n * REC + DOS_LAYOUT.desc_at);
        out.push_back(
            offset && model_read(ext, offset, get16(users, n * REC + DOS_LAYOUT.lastread_at), &text)
                ? text
                : "");
    }
    return out;
}

// The report file a run was given in lower case, named as the system resolves it.
std::string as_resolved(const std::string &upper) {
    if (!SYSTEM_MATCHES_NAMES_IGNORING_CASE) return upper;
    std::string lower = upper;
    for (char &c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

TEST(QuorbinImport, FixedForm) {
    Six b;
    write_text(b.dir.file("IMPORT.TXT"),
               ";Quorbin v1.00 - Maximus-CBCS Utility  whatever notice\r\n"
               "|Rec| |_Name__35_characters_____________| |_Description__165_characters__>\r\n"
               "; a comment line\r\n" +
                   fixed(1, "ANN ABLE", " Hi") + fixed(2, "bob best", " New text for Bob") +
                   fixed(3, "Cy Cole", " " + LONG60) + fixed(4, "Di Dunn", "") +
                   fixed(5, "Ed Eel", "     ") + fixed(6, "Wrong Name", " x") +
                   fixed(0, "Zero", " x") + fixed(7, "Past", " x") + fixed(65535, "Far", " x") +
                   "12345\r\n"  // five characters and the line end: too short
                   "1 Ed E\r\n" // six and the line end: parsed, and a mismatch
                   + fixed(6, "Fay Fox", " " + D200));
    RunResult r = quorbin(b.dir, {"-I", "-Fimport.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + "Reading input file \"Import.Txt\"\n\n" + CONSOLE_LINES + "\n" +
                         scan_line("User.Bbs", 6) + pack_line("User.Ext", 6) + done(0));
    EXPECT_EQ(r.err, "quorbin: imported from the report file " + as_resolved("IMPORT.TXT") +
                         ": 15 lines read, 5 changed, 1 unchanged, 2 mismatched, 7 skipped\n");
    b.expect_result();
}

TEST(QuorbinImport, AsciiForm) {
    Six b;
    write_text(b.dir.file("IMPORT.CSV"), "; comment lines are skipped in this form too\n"
                                         "\"00001\",\"ANN ABLE\",\"Hi\"\n"
                                         "\"00002\",\"bob best\",\"New text for Bob\"\n"
                                         "\"00003\",\"  Cy Cole \",\"" +
                                             LONG60 +
                                             "\"\n"
                                             "\"00004\",\"Di Dunn\",\"\"\n"
                                             "\"00005\",\"Ed Eel\",\"    \"\n"
                                             "\"00006\",\"Wrong Name\",\"x\"\n"
                                             "\"00000\",\"Zero\",\"x\"\n"
                                             "\"00007\",\"Past\",\"x\"\n"
                                             "\"1\"\n"
                                             "\"1\",\"Ed E\"\n"
                                             "\"00006\",\"Fay Fox\",\"" +
                                             D200 + "\"\n");
    RunResult r = quorbin(b.dir, {"-A", "-I", "-Fimport.csv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + "Reading input file \"Import.Csv\"\n\n" + CONSOLE_LINES + "\n" +
                         scan_line("User.Bbs", 6) + pack_line("User.Ext", 6) + done(0));
    EXPECT_EQ(r.err, "quorbin: imported from the report file " + as_resolved("IMPORT.CSV") +
                         ": 12 lines read, 5 changed, 1 unchanged, 2 mismatched, 4 skipped\n");
    b.expect_result();
}

// A report in the other form changes nothing; a file of nothing usable prints no closing line.
TEST(QuorbinImport, WrongFormAndNothingHandled) {
    for (bool ascii : {false, true}) {
        Six b;
        write_text(b.dir.file("R.TXT"), ascii ? fixed(1, "Ann Able", " Changed")
                                              : "\"00001\",\"Ann Able\",\"Changed\"\r\n");
        std::vector<std::string> args = {"-I", "-FR.TXT"};
        if (ascii) args.push_back("-A");
        RunResult r = quorbin(b.dir, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, banner() + "Reading input file \"R.Txt\"\n\n" + scan_line("User.Bbs", 6) +
                             pack_line("User.Ext", 6) + done(0));
        EXPECT_EQ(r.err, std::string("quorbin: no line of the report file R.TXT is in ") +
                             (ascii ? "the ASCII delimited form of -A; lines in the fixed form: "
                                      "1 (leave out -A)\n"
                                    : "the fixed form; lines in the ASCII delimited form: 1 "
                                      "(give -A)\n") +
                             "quorbin: imported from the report file R.TXT: 1 lines read, 0 "
                             "changed, 0 unchanged, 0 mismatched, 1 skipped\n");
        PackModel m = model_pack(b.users, b.ext);
        EXPECT_EQ(read_bytes(b.dir.file("USER.EXT")), m.ext);
        EXPECT_EQ(read_bytes(b.dir.file("USER.BBS")), m.users);
    }
}

// The import's own writes, when the pack cannot run: a text that fits is rewritten in place (the
// block keeps its length), a moved text goes to the first released block long enough (else to
// the end) and its old block is released, a blank text releases the block; records name the new
// places.
TEST(QuorbinImport, WritesOfTheImportWhenThePackCannotRun) {
    TempDir dir;
    std::vector<Bytes> blocks = {block(1, 0, 30, "Thirty long"), block(9, 8, 8, "free8"),
                                 block(9, 8, 20, "free20"), block(3, 0, 4, "abc"),
                                 block(4, 0, 6, "gone")};
    auto at = block_offsets(blocks);
    Bytes users = users_file(
        {{"Ann", 1, at[0]}, {"Bob", 2, 0}, {"Cy", 3, at[3]}, {"Di", 4, at[4]}, {"Ed", 5, 0}});
    write_bytes(dir.file("USER.BBS"), users);
    write_bytes(dir.file("USER.EXT"), ext_file(blocks));
    write_text(dir.file("IN.TXT"), fixed(1, "Ann", " Short") + fixed(2, "Bob", " ten chars!") +
                                       fixed(3, "Cy", " moved out") + fixed(4, "Di", "") +
                                       fixed(5, "Ed", " appended at the end"));
    import_only(dir, "IN.TXT");

    // Bob's 11 bytes pass over the 8-byte released block and take the 20-byte one; Cy's moved
    // text then finds nothing free and goes to the end, and his old block is released after.
    std::vector<Bytes> now = {block(1, 0, 30, "Short"),
                              block(9, 8, 8, "free8"),
                              block(2, 0, 20, "ten chars!"),
                              block(3, 8, 4, "abc"),
                              block(4, 8, 6, "gone"),
                              block(3, 0, 10, "moved out"),
                              block(5, 0, 20, "appended at the end")};
    auto now_at = block_offsets(now);
    EXPECT_EQ(read_bytes(dir.file("USER.EXT")), ext_file(now));
    Bytes expected = users;
    const uint32_t off[5] = {now_at[0], now_at[2], now_at[5], 0, now_at[6]};
    for (size_t n = 0; n < 5; ++n)
        put32(expected, n * REC + DOS_LAYOUT.desc_at, off[n]);
    EXPECT_EQ(read_bytes(dir.file("USER.BBS")), expected);
}

// Two records naming one block: the first line moves its text and the block is to be released,
// the second fits its text into that block. The second line sees the block released, as it would
// had the first been carried out alone, so both users keep their new texts.
TEST(QuorbinImport, SharedBlockReleasedBeforeTheNextLineUsesIt) {
    TempDir dir;
    write_bytes(dir.file("USER.EXT"), ext_file({block(1, 0, 16, "Old text of Ann")}));
    write_bytes(dir.file("USER.BBS"), users_file({{"Ann", 1, 2}, {"Bob", 1, 2}}));
    const std::string ann = "A much longer text than before";
    write_text(dir.file("IN.TXT"), fixed(1, "Ann", " " + ann) + fixed(2, "Bob", " Bob"));
    RunResult r = quorbin(dir, {"-I", "-FIN.TXT"});
    EXPECT_EQ(r.status, 0) << r.out;
    uint16_t ann_length = uint16_t(ann.size() + 1);
    EXPECT_EQ(read_bytes(dir.file("USER.EXT")),
              ext_file({block(1, 0, ann_length, ann), block(1, 0, 4, "Bob")}));
    EXPECT_EQ(read_bytes(dir.file("USER.BBS")),
              users_file({{"Ann", 1, 2}, {"Bob", 1, uint32_t(2 + 4 + ann_length)}}));
}

// Two records name one block and both lines blank it; the next line's text takes the block the
// first blank line released. The second blank line's release must not take that text away.
TEST(QuorbinImport, BlockReleasedTwiceThenReusedKeepsTheNewText) {
    TempDir dir;
    write_bytes(dir.file("USER.EXT"), ext_file({block(1, 0, 14, "Old text")}));
    write_bytes(dir.file("USER.BBS"), users_file({{"Ann", 1, 2}, {"Bob", 2, 2}, {"Cy", 3, 0}}));
    write_text(dir.file("IN.TXT"),
               fixed(1, "Ann", "") + fixed(2, "Bob", "") + fixed(3, "Cy", " New text"));
    RunResult r = quorbin(dir, {"-I", "-FIN.TXT"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_bytes(dir.file("USER.EXT")), ext_file({block(3, 0, 9, "New text")}));
    EXPECT_EQ(read_bytes(dir.file("USER.BBS")),
              users_file({{"Ann", 1, 0}, {"Bob", 2, 0}, {"Cy", 3, 2}}));
}

// Records whose desc_offset no longer names their own block: one names another user's block,
// one points 10 bytes into it, one past the end of the file, and one names it with a blank line.
// Eve's block is neither written nor released; each text goes to a block of its own. Bob's text
// fits Eve's block, but as a new text it takes the block Ann's move released a line before,
// just as a line-by-line import would.
TEST(QuorbinImport, StaleOffsetsLeaveOtherUsersBlocksAlone) {
    const std::string eve = "Eve's own text", ann = "Ann's text, now 25 chars.";
    Bytes ext = ext_file({block(5, 0, 30, eve), block(1, 0, 20, "Ann's old text")});
    Bytes users = users_file({{"Ann", 1, 36},
                              {"Bob", 2, 2},
                              {"Cy", 3, 12},
                              {"Di", 4, 99999},
                              {"Eve", 5, 2},
                              {"Fay", 6, 2}});
    const std::string report = fixed(1, "Ann", " " + ann) + fixed(2, "Bob", " Bob fits in twenty") +
                               fixed(3, "Cy", " Cy here") + fixed(4, "Di", " Di") +
                               fixed(6, "Fay", "");
    TempDir in_process, run;
    for (const TempDir *dir : {&in_process, &run}) {
        write_bytes(dir->file("USER.BBS"), users);
        write_bytes(dir->file("USER.EXT"), ext);
        write_text(dir->file("IN.TXT"), report);
    }

    import_only(in_process, "IN.TXT");
    EXPECT_EQ(read_bytes(in_process.file("USER.EXT")),
              ext_file({block(5, 0, 30, eve), block(2, 0, 20, "Bob fits in twenty"),
                        block(1, 0, 26, ann), block(3, 0, 8, "Cy here"), block(4, 0, 3, "Di")}));
    const uint32_t now[6] = {60, 36, 90, 102, 2, 0};
    Bytes expected = users;
    for (size_t n = 0; n < 6; ++n)
        put32(expected, n * REC + DOS_LAYOUT.desc_at, now[n]);
    EXPECT_EQ(read_bytes(in_process.file("USER.BBS")), expected);

    RunResult r = quorbin(run, {"-I", "-FIN.TXT"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(texts_of(run),
              (std::vector<std::string>{ann, "Bob fits in twenty", "Cy here", "Di", eve, ""}));
}

// VELDRA keeps a DOS end mark (0x1A) of an import file in the text, and a text may be 165
// characters long. An export, an edit of a line after them and an import keep every such text
// to its last character and apply the later edit, in both report forms.
TEST(QuorbinImport, RoundTripKeepsCtrlZAnd165Characters) {
    std::string full, other(165, 'z');
    for (size_t i = 0; i < 165; ++i)
        full += char('a' + i % 26);
    const std::vector<std::string> texts = {
        "Ends in the DOS mark\x1A", "Mark \x1A inside", full, "Edit me", other, "Last\x1A"};
    std::vector<Bytes> blocks;
    for (size_t n = 0; n < texts.size(); ++n)
        blocks.push_back(block(uint16_t(n + 1), 0, uint16_t(texts[n].size() + 1), texts[n]));
    auto at = block_offsets(blocks);
    std::vector<User> list;
    for (size_t n = 0; n < texts.size(); ++n)
        list.push_back({"User " + std::to_string(n + 1), uint16_t(n + 1), at[n]});
    for (bool ascii : {false, true}) {
        SCOPED_TRACE(ascii ? "ASCII form" : "fixed form");
        TempDir dir;
        write_bytes(dir.file("USER.BBS"), users_file(list));
        write_bytes(dir.file("USER.EXT"), ext_file(blocks));
        std::vector<std::string> form =
            ascii ? std::vector<std::string>{"-A"} : std::vector<std::string>{};
        std::vector<std::string> args = form;
        args.insert(args.end(), {"-E", "-FR.TXT"});
        ASSERT_EQ(quorbin(dir, args).status, 0);
        std::string report = as_string(read_bytes(dir.file("R.TXT")));
        size_t edit = report.find("Edit me");
        ASSERT_NE(edit, std::string::npos);
        write_text(dir.file("R.TXT"), report.replace(edit, 7, "Edited later"));

        args = form;
        args.insert(args.end(), {"-I", "-FR.TXT"});
        RunResult r = quorbin(dir, args);
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> want = texts;
        want[3] = "Edited later";
        EXPECT_EQ(texts_of(dir), want);
    }
}

// A report a DOS editor saved ends in one or more 0x1A; they end the file, and the last line's
// description does not take them in.
TEST(QuorbinImport, TrailingCtrlZEndsTheReport) {
    const struct {
        bool ascii;
        std::string last;
    } cases[] = {
        {false, fixed(1, "Ann Able", " Hi") + "\x1A"},
        {false, "00001 " + pad("Ann Able", 35) + " Hi\x1A"},
        {false, "00001 " + pad("Ann Able", 35) + " Hi\x1A\x1A\x1A"},
        {true, "\"00001\",\"Ann Able\",\"Hi\x1A"},
        {true, "\"00001\",\"Ann Able\",\"Hi\x1A\x1A"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.last);
        Six b;
        write_text(b.dir.file("R.TXT"), c.last);
        std::vector<std::string> args = {"-I", "-FR.TXT"};
        if (c.ascii) args.push_back("-A");
        EXPECT_EQ(quorbin(b.dir, args).status, 0);
        EXPECT_EQ(texts_of(b.dir)[0], "Hi");
    }
}

// Export, edit every third description, blank every seventh, change the case of some names,
// import: every user ends with the text the edited report gives, in a compact file.
TEST(QuorbinImport, ExportEditImportRoundTrip) {
    for (bool ascii : {false, true}) {
        TempDir dir;
        BoardRecipe recipe;
        recipe.users = 400;
        recipe.desc_percent = 80;
        recipe.released_percent = 10;
        recipe.seed = ascii ? 5 : 6;
        std::string error;
        ASSERT_TRUE(bg_make_board(dir.path.c_str(), recipe, &error)) << error;
        std::vector<std::string> form;
        if (ascii) form.push_back("-A");
        std::vector<std::string> args = form;
        args.insert(args.end(), {"-E", "-FR.TXT"});
        ASSERT_EQ(quorbin(dir, args).status, 0);

        std::string report = as_string(read_bytes(dir.file("R.TXT")));
        Bytes users = read_bytes(dir.file("USER.BBS"));
        Bytes before = read_bytes(dir.file("USER.EXT"));
        std::map<size_t, std::string> want;
        std::string edited;
        size_t pos = ascii ? 0 : report.find("\r\n", report.find("\r\n") + 2) + 2;
        edited = report.substr(0, pos);
        for (size_t n = 0; n < 400; ++n) {
            std::string name = name_of(users, n);
            std::string text;
            model_read(before, get32(users, n * REC + DOS_LAYOUT.desc_at),
                       get16(users, n * REC + DOS_LAYOUT.lastread_at), &text);
            if (!get32(users, n * REC + DOS_LAYOUT.desc_at)) text.clear();
            if (n % 3 == 0)
                text = "Edited text number " + std::to_string(n) + std::string(n % 150, '+');
            if (n % 7 == 0) text = "";
            if (n % 5 == 0) {
                for (char &c : name)
                    if (c >= 'a' && c <= 'z') c = char(c - 32);
            }
            want[n] = text.substr(0, 165); // and the pack drops trailing blanks
            while (!want[n].empty() && want[n].back() == ' ')
                want[n].pop_back();
            char num[24];
            std::snprintf(num, sizeof num, "%05zu", n + 1);
            if (ascii)
                edited += std::string("\"") + num + "\",\"" + name + "\",\"" + text + "\"\r\n";
            else
                edited += std::string(num) + " " + pad(name, 35) + " " + text + "\r\n";
        }
        write_text(dir.file("R.TXT"), edited);
        args = form;
        args.insert(args.end(), {"-I", "-FR.TXT"});
        RunResult r = quorbin(dir, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find("Mismatch"), std::string::npos);

        Bytes ext = read_bytes(dir.file("USER.EXT"));
        users = read_bytes(dir.file("USER.BBS"));
        for (size_t n = 0; n < 400; ++n) {
            std::string text;
            uint32_t offset = get32(users, n * REC + DOS_LAYOUT.desc_at);
            if (want[n].empty()) {
                EXPECT_EQ(offset, 0u) << n;
                continue;
            }
            ASSERT_TRUE(
                model_read(ext, offset, get16(users, n * REC + DOS_LAYOUT.lastread_at), &text))
                << n;
            EXPECT_EQ(text, want[n]) << n;
        }
        PackModel again = model_pack(users, ext);
        EXPECT_EQ(again.ext, ext);
        EXPECT_EQ(again.users, users);
    }
}

} // namespace

namespace {

// Records of 180 and 220 bytes end before desc_offset: no record can name a block. A line stores
// nothing (its block would be named by nobody), and every byte of USER.BBS stays. A USER.EXT that
// holds texts all the same is named by no record: the pack refuses to drop them (5, nothing
// written); one of its signature alone is packed as it is.
TEST(QuorbinImport, RecordsTooShortForAnOffsetKeepNoBlock) {
    for (size_t size : {size_t(180), size_t(220)}) {
        for (bool old_text : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (old_text ? " with a text" : ""));
            TempDir dir;
            Bytes users = users_file({{"Ann", 1, 0}, {"Bob", 2, 0}}, size);
            Bytes ext = old_text ? ext_file({block(1, 0, 9, "Old text")}) : ext_file({});
            write_bytes(dir.file("USER.BBS"), users);
            write_bytes(dir.file("USER.EXT"), ext);
            write_text(dir.file("IN.TXT"), fixed(1, "Ann", " First text of Ann") +
                                               fixed(2, "Bob", " Bob") +
                                               fixed(1, "Ann", " Second") + fixed(2, "Bob", ""));
            RunResult r = quorbin(dir, {"-I", "-FIN.TXT"});
            EXPECT_EQ(r.status, old_text ? 5 : 0) << r.err;
            EXPECT_EQ(read_bytes(dir.file("USER.EXT")), ext);
            EXPECT_EQ(read_bytes(dir.file("USER.BBS")), users);
        }
    }
}

} // namespace

namespace {

// A report saved with CR alone ending its lines (an old Mac editor) is read line by line; in a
// report with line feeds a lone CR stays a character of the text.
TEST(QuorbinImport, ReportWithCarriageReturnsAlone) {
    Six b;
    write_text(b.dir.file("R.TXT"), "00001 " + pad("Ann Able", 35) + " Hi\r00002 " +
                                        pad("Bob Best", 35) + " New text for Bob\r00003 " +
                                        pad("Cy Cole", 35) + " " + LONG60 + "\r");
    RunResult r = quorbin(b.dir, {"-I", "-FR.TXT"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> now = texts_of(b.dir);
    EXPECT_EQ(now[0], "Hi");
    EXPECT_EQ(now[1], "New text for Bob");
    EXPECT_EQ(now[2], LONG60);
    EXPECT_EQ(now[3], "Remove me");
}

// A NUL in a line (here in the name's padding) would end the line there and take the user's
// description as blank: the line is skipped with a notice, and the description stays.
TEST(QuorbinImport, LineHoldingANulIsSkippedNeverARemoval) {
    Six b;
    std::string line = "00001 Ann Able" + std::string(1, '\0') + std::string(26, ' ') + " New\r\n";
    write_text(b.dir.file("R.TXT"), line + fixed(3, "Cy Cole", ""));
    RunResult r = quorbin(b.dir, {"-I", "-FR.TXT"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> now = texts_of(b.dir);
    EXPECT_EQ(now[0], "Hello world");
    EXPECT_EQ(now[2], "");
    EXPECT_EQ(r.err, "quorbin: line 1 of the report file R.TXT holds a NUL byte; skipped, the "
                     "user's description is left as it is\n"
                     "quorbin: imported from the report file R.TXT: 2 lines read, 1 changed, 0 "
                     "unchanged, 0 mismatched, 1 skipped\n");
}

// The report the sysop names may come through a pipe or a FIFO: it is read as a stream, as the
// same bytes in a file would be.
TEST(QuorbinImport, ReportFromAPipeOrAFifo) {
    std::string why = tool_missing("sh");
    if (!why.empty()) GTEST_SKIP() << "the pipes are set up by a POSIX shell: " << why;
    const struct {
        const char *what;
        std::string command;
        bool fifo;
    } cases[] = {
        {"standard input", "cat R.TXT | exec '" + quorbin_bin() + "' -I -F/dev/stdin", false},
        // The writer goes when the run ends, so a run that never reads the FIFO cannot hang.
        {"a FIFO its writer opens later",
         "(sleep 0.2; exec cat R.TXT > FIFO) & w=$!; '" + quorbin_bin() +
             "' -I -FFIFO; s=$?; kill $w 2>/dev/null; exit $s",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Six b;
        if (c.fifo && !make_fifo(b.dir.file("FIFO"), &why)) GTEST_SKIP() << why;
        write_text(b.dir.file("R.TXT"),
                   fixed(1, "Ann Able", " Piped in") + fixed(2, "Bob Best", " Bob too"));
        RunResult r = run_program("sh", {"-c", c.command}, b.dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Reading input file"), std::string::npos);
        std::vector<std::string> now = texts_of(b.dir);
        EXPECT_EQ(now[0], "Piped in");
        EXPECT_EQ(now[1], "Bob too");
    }
}

// Each user's readable text, "" for none, on a board of `size`-byte records.
std::vector<std::string> texts_at(const TempDir &dir, size_t size) {
    Bytes users = read_bytes(dir.file("USER.BBS")), ext = read_bytes(dir.file("USER.EXT"));
    std::vector<std::string> out;
    for (size_t n = 0; n * size < users.size(); ++n) {
        std::string text;
        uint32_t offset = get32(users, n * size + DOS_LAYOUT.desc_at);
        out.push_back(offset && model_read(ext, offset, get16(users, n * size + 108), &text) ? text
                                                                                             : "");
    }
    return out;
}

// An export and an import of the report as it was written give every user back the same bytes,
// whatever the texts hold: quotes and commas anywhere, leading blanks and tabs, a lone CR,
// 165 characters, the DOS end mark; on boards of 240- and 460-byte records, in both forms.
TEST(QuorbinImport, UneditedRoundTripChangesNoByte) {
    std::string full;
    for (size_t i = 0; i < 165; ++i)
        full += "ab,\"c"[i % 5];
    const std::vector<std::string> texts = {
        "Fan of \"Star Trek\" since 1979",
        "\"Quoted at both ends\"",
        "a, b, \"c\", d",
        "x\",\"y",
        "\"",
        "\"\"",
        "   >>> ASCII art <<<",
        "\tTab first",
        "mid\ttab and \t\t two",
        " \t mixed lead",
        "Line\rwith a CR",
        full,
        std::string(164, ' ') + "z",
        "Ends in the DOS mark\x1A",
        "Mark \x1A inside",
        ",lead comma",
        "end quote\"",
        "plain",
    };
    for (size_t size : {size_t(240), size_t(460)}) {
        std::vector<Bytes> blocks;
        for (size_t n = 0; n < texts.size(); ++n)
            blocks.push_back(block(uint16_t(n + 1), 0, uint16_t(texts[n].size() + 1), texts[n]));
        auto at = block_offsets(blocks);
        std::vector<User> list;
        for (size_t n = 0; n < texts.size(); ++n)
            list.push_back({"User " + std::to_string(n + 1), uint16_t(n + 1), at[n]});
        list.push_back({"No Text", 99, 0});
        for (bool ascii : {false, true}) {
            SCOPED_TRACE(std::to_string(size) +
                         (ascii ? "-byte records, ASCII form" : "-byte records, fixed form"));
            TempDir dir;
            write_bytes(dir.file("USER.BBS"), users_file(list, size));
            write_bytes(dir.file("USER.EXT"), ext_file(blocks));
            std::vector<std::string> form;
            if (ascii) form.push_back("-A");
            std::vector<std::string> args = form;
            args.insert(args.end(), {"-E", "-FR.TXT"});
            ASSERT_EQ(quorbin(dir, args).status, 0);
            Bytes users = read_bytes(dir.file("USER.BBS")), ext = read_bytes(dir.file("USER.EXT"));
            std::vector<std::string> want = texts;
            want.push_back("");
            ASSERT_EQ(texts_at(dir, size), want);

            args = form;
            args.insert(args.end(), {"-I", "-FR.TXT"});
            RunResult r = quorbin(dir, args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(texts_at(dir, size), want);
            EXPECT_EQ(read_bytes(dir.file("USER.EXT")), ext);
            EXPECT_EQ(read_bytes(dir.file("USER.BBS")), users);
            EXPECT_NE(r.err.find(" 0 changed, 19 unchanged, 0 mismatched"), std::string::npos)
                << r.err;
        }
    }
}

} // namespace
