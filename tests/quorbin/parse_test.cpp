// parse_test.cpp - Quorbin's pure pieces called directly: both report-line parsers, the name
// comparison, the program's own directory and the switches that do not end the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorbin/quorbin.h"
#include "tests/quorbin/qsupport.h"

namespace {

// Calls Quorbin's parsing functions in-process with tables of inputs and expected results. Lines
// of either report form go through check(), which takes the parser as a function pointer, so both
// forms meet the same assertions. The directory and switch tests read their results from the
// global mt_settings, which the next call overwrites, so a case has to be checked before the
// following one is parsed. The report splitter is instead driven by lines_of(), which feeds it
// bytes in pieces of a chosen size and expects the same lines whatever the size.
struct LineCase {
    const char *what;
    std::string line;
    int accepted;
    unsigned record;
    std::string name;
    std::string description;
};

// For a refused line only the return value is compared, so the zero and the empty strings in the
// refused rows of the tables say nothing about what the parser leaves in its output.
void check(const LineCase &c, int (*parse)(const char *, MtImportLine *)) {
    MtImportLine out;
    EXPECT_EQ(parse(c.line.c_str(), &out), c.accepted) << c.what;
    if (!c.accepted) return;
    EXPECT_EQ(out.record_number, c.record) << c.what;
    EXPECT_EQ(std::string(out.name), c.name) << c.what;
    EXPECT_EQ(std::string(out.description), c.description) << c.what;
}

// Five characters longer than the 35-character name field, which tells the two forms apart: the
// fixed form reads on into the description, the quoted form drops the surplus.
const std::string A40(40, 'A');
// Two different letters make the kept end visible: a cut to 165 must leave 100 x and 65 y, and a
// description taken from the wrong place would show another mix.
const std::string D200 = std::string(100, 'x') + std::string(100, 'y');

// Report rules 3 and 4.
TEST(QuorbinFixedLine, Table) {
    // In a five-digit line the number fills columns 0 to 4, a blank column 5, the name columns 6
    // to 40, a separator column 41, and the text starts at 42. So the 40 letters of A40 give 35 to
    // the name, one is passed over as the separator and four are left as description. Four blanks
    // before the ASCII art leave three, because the first is the separator. Record numbers keep 16
    // bits: 70000 - 65536 = 4464.
    const LineCase cases[] = {
        {"exported line", "00001 " + pad("John Doe", 35) + " Hello world", 1, 1, "John Doe",
         "Hello world"},
        {"no description, padded", "00012 " + pad("Ann Lee", 35), 1, 12, "Ann Lee", ""},
        {"no description, unpadded", "00012 Ann Lee", 1, 12, "Ann Lee", ""},
        {"leading blank", " 00001 Bob", 0, 0, "", ""},
        {"leading letter", "A0001 Bob", 0, 0, "", ""},
        {"no blank after the number", "00001Bob", 0, 0, "", ""},
        {"blank and nothing else", "00003 ", 1, 3, "", ""},
        {"name of 40 characters", "00002 " + A40, 1, 2, std::string(35, 'A'), "AAAA"},
        {"the text's own blanks and tabs kept", "00004 " + pad("Bo", 35) + " \t  text", 1, 4, "Bo",
         "\t  text"},
        {"ASCII art kept as drawn", "00004 " + pad("Bo", 35) + "    >>> ASCII art <<<", 1, 4, "Bo",
         "   >>> ASCII art <<<"},
        {"quotes and commas are text", "00004 " + pad("Bo", 35) + " \"Hi\", he said, \"", 1, 4,
         "Bo", "\"Hi\", he said, \""},
        {"empty name takes the text", "00005 " + std::string(35, ' ') + " Hello there", 1, 5,
         "Hello there", ""},
        {"description cut to 165", "00006 " + pad("Cy", 35) + " " + D200, 1, 6, "Cy",
         D200.substr(0, 165)},
        {"description of 165 kept", "00006 " + pad("Cy", 35) + " " + D200.substr(0, 165), 1, 6,
         "Cy", D200.substr(0, 165)},
        {"description of 166 cut", "00006 " + pad("Cy", 35) + " " + D200.substr(0, 166), 1, 6, "Cy",
         D200.substr(0, 165)},
        {"trailing blanks of the text kept", "00007 " + pad("Di", 35) + " a b  ", 1, 7, "Di",
         "a b  "},
        {"record number modulo 65536", "70000 Ed", 1, 4464, "Ed", ""},
        {"record number zero", "00000 Ed", 1, 0, "Ed", ""},
        {"tab after the number", "8\tFay\tBo", 1, 8, "Fay\tBo", ""},
        {"ASCII line", "\"00001\",\"John\",\"x\"", 0, 0, "", ""},
    };
    for (const LineCase &c : cases)
        check(c, mt_parse_fixed_line);
}

// Report rules 2 and 4.
TEST(QuorbinAsciiLine, Table) {
    // The description runs to the last quote on the line, not the next one, so quotes and
    // field-like runs inside it survive; for the same reason a field left open loses whatever
    // follows a later quote, and "open "end" gives "open ". A number and a name are the least a
    // line needs. An empty name is not refused: the comma after it becomes the name and the
    // description comes out empty. A negative number wraps at 16 bits: 65536 - 3 = 65533.
    const LineCase cases[] = {
        {"exported line", "\"00001\",\"John Doe\",\"Hello world\"", 1, 1, "John Doe",
         "Hello world"},
        {"empty description", "\"00002\",\"Ann\",\"\"", 1, 2, "Ann", ""},
        {"no description field", "\"00003\",\"Bob\"", 1, 3, "Bob", ""},
        {"empty name reads the comma", "\"00004\",\"\",\"text\"", 1, 4, ",", ""},
        {"number only", "\"00005\"", 0, 0, "", ""},
        {"no quotes", "hello there world", 0, 0, "", ""},
        {"quotes inside the description", "\"00006\",\"Bob\",\"say \"hi\" now\"", 1, 6, "Bob",
         "say \"hi\" now"},
        {"a text in quotes", "\"00006\",\"Bob\",\"Fan of \"Star Trek\" since 1979\"", 1, 6, "Bob",
         "Fan of \"Star Trek\" since 1979"},
        {"one opening quote passed", "\"00006\",\"Bob\",\"\"Quoted\"\"", 1, 6, "Bob", "\"Quoted\""},
        {"commas and a field-like run", "\"00006\",\"Bob\",\"a, b\",\"c\"", 1, 6, "Bob",
         "a, b\",\"c"},
        {"bytes after the last quote", "\"00006\",\"Bob\",\"text\"  ", 1, 6, "Bob", "text"},
        {"field left open runs to the end", "\"00006\",\"Bob\",\"open end", 1, 6, "Bob",
         "open end"},
        {"a later quote ends it", "\"00006\",\"Bob\",\"open \"end", 1, 6, "Bob", "open "},
        {"field left open at once", "\"00006\",\"Bob\",\"", 1, 6, "Bob", ""},
        {"name's blanks dropped, the text's kept", "\"00007\",\" \t Bob  \",\"\t  hi \"", 1, 7,
         "Bob", "\t  hi "},
        {"name cut to 35", "\"00008\",\"" + A40 + "\",\"d\"", 1, 8, std::string(35, 'A'), "d"},
        {"description cut to 165", "\"00009\",\"Cy\",\"" + D200 + "\"", 1, 9, "Cy",
         D200.substr(0, 165)},
        {"description of 165 kept", "\"00009\",\"Cy\",\"" + D200.substr(0, 165) + "\"", 1, 9, "Cy",
         D200.substr(0, 165)},
        {"description of 166 cut", "\"00009\",\"Cy\",\"" + D200.substr(0, 166) + "\"", 1, 9, "Cy",
         D200.substr(0, 165)},
        {"negative number", "\"-3\",\"Cy\",\"d\"", 1, 65533, "Cy", "d"},
        {"white space before the number", "\" 12\",\"Cy\",\"d\"", 1, 12, "Cy", "d"},
        {"text before the first quote", "xx\"00013\",\"Cy\",\"d\"", 1, 13, "Cy", "d"},
        {"fixed line", "00001 " + pad("John", 35) + " x", 0, 0, "", ""},
    };
    for (const LineCase &c : cases)
        check(c, mt_parse_ascii_line);
}

// Report rule 5.
TEST(QuorbinNames, OnlyAtoZIgnoreCase) {
    // The pairs 0xF6/0xD6 and [ / { differ by exactly 0x20, just as a and A do, so a comparison
    // that merely ignored that bit would match them wrongly. A trailing blank counts as a
    // difference, so callers have to trim names first if they want it ignored.
    struct {
        const char *a, *b;
        int same;
    } cases[] = {
        {"John Doe", "JOHN DOE", 1},
        {"john doe", "John Doe", 1},
        {"J\xf6hn", "J\xd6hn", 0},
        {"abc", "abcd", 0},
        {"", "", 1},
        {"Bob ", "Bob", 0},
        {"O'Neil", "o'neil", 1},
        {"[x]", "{X}", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mt_names_match(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// Switch rule 3: the program's directory in DOS form.
TEST(QuorbinProgramDir, DirectoryInDosFormWithBackslash) {
    // The directory is what precedes the file name, with slashes turned into backslashes. A bare
    // name gives an empty string rather than a current directory, and a drive letter without a
    // separator gains one: C:QUORBIN.EXE gives C:\.
    struct {
        const char *path, *dir;
    } cases[] = {
        {"/usr/local/bin/quorbin", "\\usr\\local\\bin\\"},
        {"quorbin", ""},
        {"C:\\QUORBIN\\QUORBIN.EXE", "C:\\QUORBIN\\"},
        {"C:QUORBIN.EXE", "C:\\"},
        {"/quorbin", "\\"},
    };
    for (const auto &c : cases) {
        // The result is written to mt_settings, not returned, so each comparison has to come
        // before the next call.
        mt_program_dir(c.path);
        EXPECT_STREQ(mt_settings.program_dir, c.dir) << c.path;
    }
}

// args leaves out the program name, which the test adds. The other members are what mt_settings
// must hold after parsing. An empty report is a literal expectation and differs from "*": -F with
// nothing after it sets an empty path instead of falling back to the default.
struct SwitchCase {
    std::vector<std::string> args;
    int ascii, exp, imp;
    std::string user_dir;
    std::string report; // "*" = the default
};

// Switch rules 1-3.
TEST(QuorbinSwitches, Table) {
    // Lengths that must come through whole, unlike the 5000-character ones below, which are cut to
    // 4096.
    const std::string u70(70, 'u');
    const std::string f100(100, 'f');
    // Longer than any system takes: what is kept is refused by the system as the whole would be.
    const std::string u5000(5000, 'u'), f5000(5000, 'f');
    // A backslash inside the path, at character 60, must not be taken for a closing one: with
    // "more" after it the directory still gets its own backslash at the end.
    const std::string u59 = std::string(59, 'v') + "\\";
    // Export wins over import in whichever order the two are given, and a later -U replaces an
    // earlier one. The 4096-character limit applies before the closing backslash is added, so the
    // longest directory kept has 4097 characters. A report named with -F is not put under the -U
    // directory.
    const SwitchCase cases[] = {
        {{}, 0, 0, 0, "", "*"},
        {{"-e"}, 0, 1, 0, "", "*"},
        {{"/E"}, 0, 1, 0, "", "*"},
        {{"-Export"}, 0, 1, 0, "", "*"},
        {{"-E", "-I"}, 0, 1, 0, "", "*"},
        {{"-i", "/e"}, 0, 1, 0, "", "*"},
        {{"-Imp", "-a"}, 1, 0, 1, "", "*"},
        {{"-IMPORT"}, 0, 0, 1, "", "*"},
        {{"-eXpO"}, 0, 1, 0, "", "*"},
        {{"-UC:\\MAX"}, 0, 0, 0, "C:\\MAX\\", "*"},
        {{"-uC:\\MAX\\"}, 0, 0, 0, "C:\\MAX\\", "*"},
        {{"-U"}, 0, 0, 0, "", "*"},
        {{"-Ufirst", "-Usecond"}, 0, 0, 0, "second\\", "*"},
        {{"-U" + u70}, 0, 0, 0, u70 + "\\", "*"},
        {{"-U" + u5000}, 0, 0, 0, u5000.substr(0, 4096) + "\\", "*"},
        {{"-U" + u59 + "more"}, 0, 0, 0, u59 + "more\\", "*"},
        {{"-Freport.txt"}, 0, 0, 0, "", "report.txt"},
        {{"-F" + f100}, 0, 0, 0, "", f100},
        {{"-F" + f5000}, 0, 0, 0, "", f5000.substr(0, 4096)},
        {{"-Freport.txt", "-Uboard"}, 0, 0, 0, "board\\", "report.txt"},
        {{"-F"}, 0, 0, 0, "", ""},
    };
    for (const SwitchCase &c : cases) {
        // The pointers refer to strings owned by c.args, which outlives the call. No null pointer
        // closes this array, unlike the argv of main, so the count alone tells the parser where to
        // stop.
        std::vector<char *> argv = {const_cast<char *>("quorbin")};
        for (const std::string &a : c.args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // All cases run in one process, so the parser has to start from the defaults on each call:
        // the row with -a sets ascii_format to 1 and the next row expects 0 again.
        mt_parse_switches(int(argv.size()), argv.data());
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(mt_settings.ascii_format, c.ascii) << what;
        EXPECT_EQ(mt_settings.do_export, c.exp) << what;
        EXPECT_EQ(mt_settings.do_import, c.imp) << what;
        EXPECT_EQ(std::string(mt_settings.user_dir), c.user_dir) << what;
        // The default report: beside the program on Windows, in the board directory elsewhere.
        std::string home = host_report_beside_program() ? mt_settings.program_dir : c.user_dir;
        // The default name is joined to the directory without adding a separator, which works
        // because a directory that is not empty already ends in a backslash.
        std::string report = c.report == "*" ? home + "Quorbin.Txt" : c.report;
        EXPECT_EQ(std::string(mt_settings.report_path), report) << what;
    }
    // The program's directory is the running program's, named in DOS form.
    std::string dir = this_program_path();
    // Without a path from the system there is nothing to compare with, and an empty string would
    // be checked as if it were the directory.
    ASSERT_FALSE(dir.empty());
    for (char &ch : dir)
        if (ch == '/') ch = '\\';
    // Keeps everything up to and including the last backslash. If there were none, npos + 1 would
    // be 0 and the result empty, as for a bare program name.
    dir = dir.substr(0, dir.rfind('\\') + 1);
    // The cases passed only "quorbin" as argv[0], which on its own gives an empty directory. A
    // match here shows that the parser took the path of the running program instead. It reads what
    // the last case's call left behind.
    EXPECT_EQ(std::string(mt_settings.program_dir), dir);
}

} // namespace

namespace {

// The lines of `bytes` handed over `step` bytes at a time (0: all at once).
std::vector<std::string> lines_of(const std::string &bytes, size_t step) {
    MtReportLines r;
    std::vector<std::string> out;
    size_t fed = 0;
    char line[MT_LINE_SIZE];
    size_t length = 0;
    // The splitter is asked first and fed only when it has neither a line nor the end to give, so
    // the lines already complete are taken out before more bytes go in.
    for (;;) {
        MtLineResult got = mt_lines_next(&r, line, &length);
        if (got == MT_LINE_END) break;
        if (got == MT_LINE_READY) {
            // The terminator is checked at the reported length, since a line may hold a NUL of its
            // own.
            EXPECT_EQ(line[length], '\0');
            // Built from pointer and length: a plain C string would end at a NUL inside the line.
            out.push_back(std::string(line, length));
            continue;
        }
        size_t n = step ? std::min(step, bytes.size() - fed) : bytes.size() - fed;
        // Nothing is left to feed, which for an empty report is so at once. Only mt_lines_finish
        // can settle what depends on the end of the input, such as whether a 0x1A is trailing or
        // whether a line feed is still to come.
        if (n == 0) {
            mt_lines_finish(&r);
        } else {
            mt_lines_add(&r, bytes.data() + fed, n);
            fed += n;
        }
    }
    return out;
}

// Report rule 6.
// DOS text mode over bytes that come in pieces, as from a pipe: CR LF is one line feed, a lone CR
// a character, except in a report with no line feed at all, where CR ends each line; a trailing
// run of 0x1A ends the report; a NUL is a character like any other; long lines come in 255s.
TEST(QuorbinReportLines, Table) {
    // Comes out as 255 characters and then the other 45 with the line feed.
    const std::string A300(300, 'a');
    // The literal with three marks before a b is split in two because \x1Ab would be read as a
    // single hex escape. Strings with a NUL are given their length, or they would end at it. In
    // the last row 254 letters and a line feed make exactly 255, so CR LF has to become one
    // character before the piece is measured; counting the CR would push the line feed into the
    // next piece.
    const struct {
        const char *what;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"CR LF", "one\r\ntwo\r\n", {"one\n", "two\n"}},
        {"LF, last line open", "one\ntwo", {"one\n", "two"}},
        {"CR only", "one\rtwo\rthree", {"one\n", "two\n", "three"}},
        {"CR only, ending in CR", "one\rtwo\r", {"one\n", "two\n"}},
        {"CR only, empty lines kept", "a\r\rb\r", {"a\n", "\n", "b\n"}},
        {"a lone CR beside line feeds stays", "one\rtwo\nthree\r\n", {"one\rtwo\n", "three\n"}},
        {"CR CR LF", "one\r\r\ntwo", {"one\r\n", "two"}},
        {"end mark", "one\x1A", {"one"}},
        {"run of end marks", "one\r\n\x1A\x1A\x1A", {"one\n"}},
        {"CR-only with an end mark", "one\rtwo\x1A", {"one\n", "two"}},
        {"end mark inside", "a\x1A b\r\n", {"a\x1A b\n"}},
        {"marks then a byte",
         "a\x1A\x1A\x1A"
         "b",
         {"a\x1A\x1A\x1A"
          "b"}},
        {"only marks", "\x1A\x1A", {}},
        {"nothing", "", {}},
        {"a lone CR", "\r", {"\n"}},
        {"NUL kept", std::string("ab\0cd\r\nx", 8), {std::string("ab\0cd\n", 6), "x"}},
        {"long line in pieces", A300 + "\r\n", {A300.substr(0, 255), A300.substr(255) + "\n"}},
        {"CR LF at the piece's end",
         std::string(254, 'b') + "\r\nc",
         {std::string(254, 'b') + "\n", "c"}},
    };
    // Small steps put the breaks in awkward places: at one byte at a time each CR arrives apart
    // from its LF and each end mark apart from what follows it. Lines that differ between steps
    // mean the splitter decided before it had seen enough.
    for (const auto &c : cases)
        for (size_t step : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(7)})
            EXPECT_EQ(lines_of(c.bytes, step), c.lines) << c.what << ", " << step << " at a time";
}

} // namespace
