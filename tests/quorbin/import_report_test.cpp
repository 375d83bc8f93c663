// import_report_test.cpp - the import's report as its bytes come: a DOS end mark, CR alone
// ending lines, a NUL inside a line, and a report through a pipe or a FIFO.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>

#include "quorbin/quorbin.h"
#include "recfile/recfile.h"
#include "tools/boardgen.h"
#include "tests/quorbin/import_support.h"

namespace {

// Report rule 6.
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

// Report rule 6.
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

// Quorbin's import: a line holding a NUL is skipped, never a removal.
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

// Host rule 8; Report rule 6.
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

} // namespace
