// report_file_test.cpp - the report file end to end where a sysop's slip or tool meets it: a
// report that is one of the board's own files (by name in any spelling, or by a link) is refused
// before anything is written; -E, -I and -K take nothing after their letter but the rest of their
// word; -C -E exports from a board it never writes; a -A report re-saved by a spreadsheet.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "tests/quorbin/qsupport.h"

namespace {

namespace fs = std::filesystem;

// Three users, the middle one's block released: a pack changes both files, so a run that packs
// shows. A current-user file of task 1 lies beside them.
struct Board : ThreeUsers {
    Board() : ThreeUsers(true) {}
    // Every file of the directory with its bytes.
    std::map<std::string, Bytes> files() const {
        std::map<std::string, Bytes> all;
        for (const auto &e : fs::directory_iterator(dir.path))
            all[e.path().filename().string()] = read_bytes(e.path().string());
        return all;
    }
};

size_t lines_in(const std::string &s) {
    return size_t(std::count(s.begin(), s.end(), '\n'));
}

// Switch rule 4.
// A report that is a board file, named in any case or through a DOS path, or reached through a
// hard or symbolic link, is refused before it is opened: -E ends with 5 and changes no byte of any
// file (no pack either); -I passes the import over as for a report it cannot open, and packs.
TEST(QuorbinReportFile, ABoardFileIsNeverTheReport) {
    struct Case {
        const char *what;
        std::string report;     // "@" the board directory, "%" a directory outside it
        std::string link_to;    // the report is made a hard ("H") or symbolic ("S") link to this
        std::string board_name; // as the reason names it
    };
    const Case cases[] = {
        {"USER.EXT in lower case", "@/user.ext", "", "USER.EXT"},
        {"USER.BBS", "@/USER.BBS", "", "USER.BBS"},
        {"a current-user file", "@/lastus01.bbs", "", "LASTUS01.BBS"},
        {"LASTUSER.BBS not there yet", "@/LastUser.Bbs", "", "LASTUSER.BBS"},
        {"the pack's copy, a DOS path", "@\\User.E$T", "", "USER.E$T"},
        {"the pack's journal", "@/user.ej$", "", "USER.EJ$"},
        {"a name Windows ends at its dots", "@/USER.EXT. .", "", "USER.EXT;"},
        {"a hard link to USER.EXT", "%/report.txt", "HUSER.EXT", "USER.EXT"},
        {"a symbolic link to LASTUS01.BBS", "%/report.txt", "SLASTUS01.BBS", "LASTUS01.BBS"},
    };
    for (const Case &c : cases) {
        for (const char *direction : {"-E", "-I"}) {
            SCOPED_TRACE(std::string(c.what) + " " + direction);
            Board b;
            TempDir outside;
            std::string report = c.report;
            report.replace(0, 1, c.report[0] == '@' ? b.dir.path : outside.path);
            if (!c.link_to.empty()) {
                std::string target = b.dir.file(c.link_to.substr(1)), why;
                if (c.link_to[0] == 'H') {
                    fs::create_hard_link(target, report);
                } else if (!make_symlink(target, report, &why)) {
                    std::printf("[ skipped  ] %s: %s\n", c.what, why.c_str());
                    continue; // the other cases still run on a system without such links
                }
            }
            auto before = b.files();
            RunResult r = run_program(quorbin_bin(), {"-U" + b.dir.path, direction, "-F" + report});
            std::string why = ": it is the board's " + c.board_name;
            if (direction[1] == 'E') {
                EXPECT_EQ(r.status, 5);
                EXPECT_EQ(r.out, banner() + done(5));
                EXPECT_EQ(r.err.rfind("quorbin: cannot create the report file ", 0), 0u) << r.err;
                EXPECT_EQ(lines_in(r.err), 1u) << r.err;
                EXPECT_EQ(b.files(), before);
            } else {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out.find("Reading input file"), std::string::npos) << r.out;
                EXPECT_EQ(
                    r.err.rfind("quorbin: nothing was imported, cannot open the report file ", 0),
                    0u)
                    << r.err;
                PackModel m = model_pack(b.users, b.ext);
                EXPECT_EQ(read_bytes(b.dir.file("USER.EXT")), m.ext);
                EXPECT_EQ(read_bytes(b.dir.file("USER.BBS")), m.users);
                EXPECT_EQ(read_bytes(b.dir.file("LASTUS01.BBS")), before["LASTUS01.BBS"]);
            }
            EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("-F must name a file of its own"), std::string::npos) << r.err;
        }
    }
}

// Switch rule 4.
// The board's names in another directory are reports like any other, and so is a file of the
// board directory under a name of its own: the refusal takes nothing from a sysop's reports.
TEST(QuorbinReportFile, BoardNamesElsewhereAreReports) {
    Board b;
    TempDir outside;
    RunResult r =
        run_program(quorbin_bin(), {"-U" + b.dir.path, "-E", "-F" + outside.file("USER.EXT")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(as_string(read_bytes(outside.file("USER.EXT"))), model_report(b.users, b.ext, false));
    RunResult own = quorbin(b.dir, {"-E", "-FUSERS.TXT"});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_TRUE(file_exists(b.dir.file("USERS.TXT")));
}

// Switch rule 2.
// After -E, -I and -K only the rest of the word may follow, in any case: a path typed after -I
// where -F was meant ends the run with 1, naming -F, before anything is read or written (the
// default report, an old export, is not imported).
TEST(QuorbinReportFile, SwitchesTakeOnlyTheRestOfTheirWord) {
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"-I/bbs/edited.txt"}, 1}, {{"-Ireport.txt"}, 1}, {{"-Ejunk"}, 1},
        {{"/EXPORTS"}, 1},          {{"-Kx"}, 1},          {{"-Keys2"}, 1},
        {{"-iMpOrT"}, 0},           {{"-Exp"}, 0},         {{"/keys"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Board b;
        write_text(b.dir.file("Quorbin.Txt"), "00001 " + pad("Ann Able", 35) + " Old export\r\n");
        auto before = b.files();
        RunResult r = quorbin(b.dir, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 1) {
            EXPECT_EQ(b.files(), before);
            EXPECT_EQ(r.err.rfind("quorbin: cannot read the command line: \"" + c.args[0] +
                                      "\" is -" + char(std::toupper(c.args[0][1])),
                                  0),
                      0u)
                << r.err;
            EXPECT_NE(r.err.find("a report file is named with -F<name>"), std::string::npos);
        }
    }
}

// Switch rule 1.
// The reason line of an unknown switch names every switch there is.
TEST(QuorbinReportFile, UnknownSwitchNamesEverySwitch) {
    Board b;
    RunResult r = quorbin(b.dir, {"-Z"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorbin: cannot read the command line: \"-Z\" is none of the switches -U -E "
                     "-I -A -C -K -F -?\n");
}

// Quorbin's check: -C -E writes the report and nothing else.
// -C -E writes the report, in either form, from a board it opens for reading only: no byte of
// any file changes and a pack's leftover that a writing run would remove stays. Where the system
// has permission bits, the board's files and directory are read-only, as on a backup or a
// read-only mount (which keeps out a run that is not root's).
TEST(QuorbinReportFile, CheckWithExportWritesOnlyTheReport) {
    for (bool ascii : {false, true}) {
        Board b;
        TempDir outside;
        write_bytes(b.dir.file("USER.E$T"), {'M', '!'}); // no journal: a writing run removes it
        auto before = b.files();
        std::string why;
        bool modes = set_mode(b.dir.path, 0555, &why);
        for (const auto &f : before)
            if (modes) set_mode(b.dir.file(f.first), 0444, &why);
        std::vector<std::string> args = {"-C", "-E", "-F" + outside.file("out.txt")};
        if (ascii) args.push_back("-A");
        RunResult r = quorbin(b.dir, args);
        if (modes) set_mode(b.dir.path, 0755, &why);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(banner() + "Writing output file \"", 0), 0u) << r.out;
        std::string tail = "\"\n\n" + scan_line("User.Bbs", 3) + done(0);
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
        EXPECT_EQ(as_string(read_bytes(outside.file("out.txt"))),
                  model_report(b.users, b.ext, ascii));
        EXPECT_EQ(b.files(), before);
    }
}

// Quorbin's check: -C -E opens no board file for writing.
// Under strace, where it is there: the board's files are opened, none of them for writing.
TEST(QuorbinReportFile, CheckWithExportOpensNoBoardFileForWriting) {
    SKIP_WITHOUT_TOOL("strace");
    Board b;
    TempDir outside;
    RunResult r =
        run_program("env", {"ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-e",
                            "trace=open,openat,creat", "-o", outside.file("trace"), quorbin_bin(),
                            "-U" + b.dir.path, "-C", "-E", "-F" + outside.file("out.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string trace = as_string(read_bytes(outside.file("trace")));
    size_t board_opens = 0;
    for (size_t at = 0, end; at < trace.size(); at = end + 1) {
        end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        std::string line = trace.substr(at, end - at);
        if (line.find(b.dir.path + "/") == std::string::npos) continue;
        ++board_opens;
        for (const char *flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC"})
            EXPECT_EQ(line.find(flag), std::string::npos) << line;
    }
    EXPECT_GE(board_opens, 2u) << trace;
}

// Quorbin's check: -C -E exports nothing beside a journal.
// Beside the journal of an interrupted pack, whose records may name blocks of two files, -C -E
// exports nothing and says that a run without -C finishes the pack first.
TEST(QuorbinReportFile, CheckWithExportRefusesAHalfSwitchedBoard) {
    Board b;
    write_bytes(b.dir.file("USER.EJ$"), {1, 2, 3});
    auto before = b.files();
    RunResult r = quorbin(b.dir, {"-C", "-E", "-FOUT.TXT"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, banner() + done(5));
    EXPECT_NE(r.err.find("a run without -C finishes that pack first"), std::string::npos) << r.err;
    EXPECT_EQ(b.files(), before);
}

// Switch rule 4.
// A board file named as the report of -C -E is refused as for -E.
TEST(QuorbinReportFile, CheckWithExportRefusesABoardFile) {
    Board b;
    auto before = b.files();
    RunResult r = quorbin(b.dir, {"-C", "-E", "-FUSER.EXT"});
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("it is the board's USER.EXT"), std::string::npos) << r.err;
    EXPECT_EQ(b.files(), before);
}

// Report rule 2.
// A -A report saved by a spreadsheet: every quote inside a field doubled, and fields quoted only
// where they need it. A description with doubled quotes is stored as the line holds it, with a
// notice naming the line; lines the fixed form only mistakes for records (each would be a
// mismatch there) bring no hint to leave out -A.
TEST(QuorbinReportFile, SpreadsheetReportsAreTold) {
    {
        Board b;
        write_text(b.dir.file("R.CSV"), "\"00001\",\"Ann Able\",\"Fan of \"\"Star Trek\"\"\"\r\n"
                                        "\"00003\",\"Cy Cole\",\"Plain\"\r\n");
        RunResult r = quorbin(b.dir, {"-A", "-I", "-FR.CSV"});
        EXPECT_EQ(r.status, 0);
        std::string shown = r.err.substr(0, r.err.find(" holds"));
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
                  shown + " holds doubled quotes (\"\") in its description, as a spreadsheet "
                          "saves a quote; stored as the line holds them\n");
        EXPECT_EQ(shown.rfind("quorbin: line 1 of the report file ", 0), 0u) << r.err;
        EXPECT_EQ(lines_in(r.err), 2u) << r.err; // the notice, then the import's own line
        RunResult e = quorbin(b.dir, {"-A", "-E", "-FOUT.CSV"});
        EXPECT_NE(as_string(read_bytes(b.dir.file("OUT.CSV")))
                      .find("\"00001\",\"Ann Able\",\"Fan of \"\"Star Trek\"\"\"\r\n"),
                  std::string::npos);
    }
    {
        Board b;
        write_text(b.dir.file("R.CSV"),
                   "00001,Ann Able,Hello\r\n"
                   "00002,Bob Best,\"Fan of \"\"Star Trek\"\", since 1979\"\r\n"
                   "00003,Cy Cole,\r\n");
        RunResult r = quorbin(b.dir, {"-A", "-I", "-FR.CSV"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.find("leave out -A"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" is in the ASCII delimited form of -A\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("3 lines read, 0 changed, 0 unchanged, 0 mismatched, 3 skipped"),
                  std::string::npos)
            << r.err;
    }
}

} // namespace
