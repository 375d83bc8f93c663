// import_test.cpp - -I end to end in both report forms: which lines are used, the console lines,
// the caps, blank descriptions, and the import's own writes when the pack cannot run (called
// in-process). The report's bytes are in import_report_test.cpp, round trips in roundtrip_test.cpp.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>

#include "quorbin/quorbin.h"
#include "recfile/recfile.h"
#include "tools/boardgen.h"
#include "tests/quorbin/import_support.h"

namespace {

std::string shown(const char *label, unsigned n, const std::string &name, const std::string &d) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s %05u %-31.31s %.24s\n", label, n, name.c_str(), d.c_str());
    return buf;
}

const std::string CONSOLE_LINES =
    shown("Importing", 1, "ANN ABLE", "Hi") +
    shown("Importing", 2, "bob best", "New text for Bob") +
    shown("Importing", 3, "Cy Cole", LONG60) + shown("Importing", 4, "Di Dunn", "") +
    shown("Importing", 5, "Ed Eel", "    ") + shown("Mismatch ", 6, "Wrong Name", "x") +
    shown("Mismatch ", 1, "Ed E", "") + shown("Importing", 6, "Fay Fox", D200);

// The report file a run was given in lower case, named as the system resolves it.
std::string as_resolved(const std::string &upper) {
    if (!SYSTEM_MATCHES_NAMES_IGNORING_CASE) return upper;
    std::string lower = upper;
    for (char &c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Report rules 3 and 4; Quorbin's import: its console lines and counts.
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

// Report rules 2 and 4; Quorbin's import: its console lines and counts.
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

// Report rule 3.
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

// Store invariants 4 and 12.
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

// Store invariant 12.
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

// Store invariant 12.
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

// Store invariant 11.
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

// Quorbin's import: records too short for an offset keep no block.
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
