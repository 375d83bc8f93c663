// cli_test.cpp - the quorbin program's command line end to end: switches, the syntax screen, the
// exit codes and their status lines, which files a run touches, and paths kept as given.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <regex>
#include <set>

#include "descstore/textutil.h"
#include "host/host.h"
#include "tests/quorbin/qsupport.h"

namespace {

const std::string SYNTAX = "    Syntax:  Quorbin [-switch -switch ... ]\n\n"
                           "\t -U<path>  Path to Maximus-CBCS User files\n"
                           "\t -E        Export records to report file\n"
                           "\t -I        Import records from report file\n"
                           "\t -A        Ascii delimited format for Export/Import\n"
                           "\t -F<name>  Export/Import file path & name\n"
                           "\t -?        Program help screen\n\n";

// Three users; the middle one's block is released, so a pack changes both files.
struct Board : ThreeUsers {
    std::set<std::string> files() const {
        std::set<std::string> names;
        DIR *d = opendir(dir.path.c_str());
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.insert(e->d_name);
        closedir(d);
        return names;
    }
};

const std::string SCAN_AND_PACK = scan_line("User.Bbs", 3) + pack_line("User.Ext", 3);

struct CliCase {
    const char *what;
    std::vector<std::string> args;
    int status;
    std::string out_after_banner;
    bool packed;     // the board was packed (else both files are untouched)
    std::string err; // standard error of a run that ends with 0
};

std::string unopened(const std::string &shown) {
    return "quorbin: nothing was imported, cannot open the report file " + shown + ": " +
           system_reason(REASON_NOT_FOUND) + "\n";
}

// Switch rules 1 and 5; Quorbin's output: the syntax screen and the status line.
TEST(QuorbinCli, Table) {
    const CliCase cases[] = {
        {"no arguments", {}, 0, SCAN_AND_PACK + done(0), true, ""},
        {"help", {"-?"}, 0, SYNTAX + done(0), false, ""},
        {"unknown letter", {"-X"}, 1, SYNTAX + done(1), false, ""},
        {"lone dash", {"-"}, 1, SYNTAX + done(1), false, ""},
        {"bare word", {"REPORT.TXT"}, 1, SYNTAX + done(1), false, ""},
        {"bad then help", {"-X", "-?"}, 1, SYNTAX + done(1), false, ""},
        {"help then bad", {"-?", "-X"}, 0, SYNTAX + done(0), false, ""},
        {"valid then bad", {"-E", "/Q"}, 1, SYNTAX + done(1), false, ""},
        {"export to an empty name", {"-E", "-F"}, 5, done(5), false, ""},
        {"import from an empty name",
         {"-I", "-F"},
         0,
         SCAN_AND_PACK + done(0),
         true,
         "quorbin: nothing was imported, cannot open the report file: -F gave no name\n"},
        {"import of a missing report",
         {"-I", "-FNONE.TXT"},
         0,
         SCAN_AND_PACK + done(0),
         true,
         unopened("NONE.TXT")},
        {"slash switches",
         {"/a", "/i", "/fnone.txt"},
         0,
         SCAN_AND_PACK + done(0),
         true,
         unopened("none.txt")},
    };
    for (const CliCase &c : cases) {
        Board b;
        PackModel m = model_pack(b.users, b.ext);
        RunResult r = quorbin(b.dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, banner() + c.out_after_banner) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(r.err, c.err) << c.what;
        } else {
            EXPECT_EQ(r.err.rfind("quorbin: cannot ", 0), 0u) << c.what << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what;
        }
        EXPECT_EQ(read_bytes(b.dir.file("USER.BBS")), c.packed ? m.users : b.users) << c.what;
        EXPECT_EQ(read_bytes(b.dir.file("USER.EXT")), c.packed ? m.ext : b.ext) << c.what;
        EXPECT_EQ(b.files(), (std::set<std::string>{"USER.BBS", "USER.EXT"})) << c.what;
    }
}

// The exit codes: each missing file its code.
TEST(QuorbinCli, MissingFilesGiveTheirCodes) {
    {
        Board b;
        std::remove(b.dir.file("USER.EXT").c_str());
        RunResult r = quorbin(b.dir, {"-E", "-FOUT.TXT"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, banner() + done(2));
        EXPECT_EQ(read_bytes(b.dir.file("USER.BBS")), b.users);
        EXPECT_FALSE(file_exists(b.dir.file("OUT.TXT")));
    }
    {
        Board b;
        std::remove(b.dir.file("USER.BBS").c_str());
        RunResult r = quorbin(b.dir, {});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, banner() + done(3));
        EXPECT_EQ(read_bytes(b.dir.file("USER.EXT")), b.ext);
    }
}

// Layout rule 3.
TEST(QuorbinCli, MoreThan32767RecordsAreRefused) {
    Board b;
    Bytes big = b.users;
    big.resize(32768 * REC, 0);
    write_bytes(b.dir.file("USER.BBS"), big);
    RunResult r = quorbin(b.dir, {});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, banner() + done(3));
    EXPECT_EQ(read_bytes(b.dir.file("USER.BBS")), big);
    EXPECT_EQ(read_bytes(b.dir.file("USER.EXT")), b.ext);
}

// Quorbin's pack: a pack that would drop every text writes nothing.
// A USER.BBS without a record names none of USER.EXT's texts: the export writes its header, and
// the pack, which would drop every text, writes nothing and ends with 5.
TEST(QuorbinCli, EmptyUserFile) {
    for (bool ascii : {false, true}) {
        Board b;
        write_bytes(b.dir.file("USER.BBS"), {});
        std::vector<std::string> args = {"-E", "-FOUT.TXT"};
        if (ascii) args.push_back("-A");
        RunResult r = quorbin(b.dir, args);
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.out, banner() + "Writing output file \"Out.Txt\"\n\n" + "Scanning " +
                             pad("User.Bbs", 34) + "  -  00001\b\b\b\b\b00000\n" + "Writing  " +
                             pad("User.Ext", 34) + "  -  00001\n" + done(5));
        EXPECT_NE(r.err.find("no user record names any of them"), std::string::npos) << r.err;
        EXPECT_EQ(as_string(read_bytes(b.dir.file("OUT.TXT"))), model_report({}, b.ext, ascii));
        EXPECT_EQ(read_bytes(b.dir.file("USER.EXT")), b.ext);
    }
}

// Quorbin's console: paths opened as given, shown title-cased.
// -U names the board from elsewhere; the console shows the title-cased path, while the files are
// opened by the path as given. (A second spelling of a file beside them is refused: see
// BoardSpelling.TwoSpellingsOfAFileAreRefused.)
TEST(QuorbinCli, PathsAreOpenedAsGivenAndShownTitleCased) {
    Board b;
    PackModel m = model_pack(b.users, b.ext);
    TempDir elsewhere;
    std::string shown_bbs = b.dir.path + "\\User.Bbs";
    std::string shown_ext = b.dir.path + "\\USER.EXT";
    txt_title_case(&shown_bbs[0]);
    txt_title_case(&shown_ext[0]);
    RunResult r = run_program(quorbin_bin(), {"-U" + b.dir.path}, elsewhere.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + scan_line(shown_bbs, 3) + pack_line(shown_ext, 3) + done(0));
    EXPECT_EQ(read_bytes(b.dir.file("USER.BBS")), m.users);
    EXPECT_EQ(read_bytes(b.dir.file("USER.EXT")), m.ext);
}

// Host rule 1: the pack keeps the board's spelling.
// A board whose files are spelled in lower case keeps that spelling after the pack.
TEST(QuorbinCli, PackKeepsTheExistingSpelling) {
    Board b;
    PackModel m = model_pack(b.users, b.ext);
    for (const char *name : {"USER.EXT", "USER.BBS"})
        std::remove(b.dir.file(name).c_str()); // made anew: not every system renames by case
    write_bytes(b.dir.file("user.ext"), b.ext);
    write_bytes(b.dir.file("user.bbs"), b.users);
    RunResult r = quorbin(b.dir, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(b.files(), (std::set<std::string>{"user.bbs", "user.ext"}));
    EXPECT_EQ(read_bytes(b.dir.file("user.ext")), m.ext);
    EXPECT_EQ(read_bytes(b.dir.file("user.bbs")), m.users);
}

// Switch rule 3.
// Without -F the report is Quorbin.Txt in the board directory, never beside the program: a
// program installed system-wide must not write into /usr/bin. (Windows keeps it beside the
// program, as under DOS.)
TEST(QuorbinCli, DefaultReportLiesInTheBoardDirectory) {
    if (host_report_beside_program()) GTEST_SKIP() << "this system keeps it beside the program";
    std::string program_dir = quorbin_bin().substr(0, quorbin_bin().find_last_of("/\\") + 1);
    std::remove((program_dir + "Quorbin.Txt").c_str());
    Board b;
    TempDir elsewhere;
    std::string shown = b.dir.path + "\\Quorbin.Txt";
    txt_title_case(&shown[0]);
    RunResult r = run_program(quorbin_bin(), {"-U" + b.dir.path, "-E"}, elsewhere.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Writing output file \"" + shown + "\""), std::string::npos) << r.out;
    EXPECT_EQ(as_string(read_bytes(b.dir.file("Quorbin.Txt"))),
              model_report(b.users, b.ext, false));
    EXPECT_FALSE(file_exists(program_dir + "Quorbin.Txt"));
    EXPECT_FALSE(file_exists(elsewhere.file("Quorbin.Txt")));
    // Without -U the board directory is the current one.
    RunResult here = quorbin(b.dir, {"-E", "-A"});
    EXPECT_EQ(here.status, 0) << here.err;
    EXPECT_EQ(
        as_string(read_bytes(b.dir.file("Quorbin.Txt"))),
        model_report(read_bytes(b.dir.file("USER.BBS")), read_bytes(b.dir.file("USER.EXT")), true));
    EXPECT_FALSE(file_exists(program_dir + "Quorbin.Txt"));
}

// Switch rule 2.
// -U and -F are taken whole however long (the old cut was at 60 and 78 characters); a path the
// system refuses as too long ends the run with its file's code and a reason line.
TEST(QuorbinCli, LongPathsTakenWholeAndTooLongOnesRefused) {
    Board b;
    std::string dir = b.dir.path;
    for (int i = 0; i < 4; ++i)
        dir += "/" + std::string(30, char('a' + i));
    ASSERT_TRUE(std::filesystem::create_directories(dir));
    for (const char *name : {"USER.BBS", "USER.EXT"})
        std::filesystem::rename(b.dir.file(name), dir + "/" + name);
    std::string report = dir + "/" + std::string(40, 'r') + ".txt";
    RunResult r = run_program(quorbin_bin(), {"-U" + dir, "-E", "-F" + report}, b.dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(as_string(read_bytes(report)), model_report(b.users, b.ext, false));

    const std::string huge = dir + "/" + std::string(5000, 'x');
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *reason;
    } cases[] = {{{"-U" + huge}, 2, "quorbin: cannot open USER.EXT in "},
                 {{"-U" + dir, "-E", "-F" + huge}, 5, "quorbin: cannot create the report file "}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0].substr(0, 2) + " " + std::to_string(c.code));
        Bytes users = read_bytes(dir + "/USER.BBS"), ext = read_bytes(dir + "/USER.EXT");
        RunResult t = run_program(quorbin_bin(), c.args, b.dir.path);
        EXPECT_EQ(t.status, c.code);
        EXPECT_EQ(t.out.substr(t.out.rfind("Done! (")), done(c.code));
        EXPECT_EQ(t.err.rfind(c.reason, 0), 0u) << t.err.substr(0, 200);
        EXPECT_EQ(std::count(t.err.begin(), t.err.end(), '\n'), 1);
        EXPECT_EQ(read_bytes(dir + "/USER.BBS"), users);
        EXPECT_EQ(read_bytes(dir + "/USER.EXT"), ext);
    }
}

// Switch rule 5.
// The GNU long options: usage or version on standard output, exit 0, nothing else done; -? keeps
// its exact screen.
TEST(QuorbinCli, HelpAndVersion) {
    Board b;
    RunResult help = quorbin(b.dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: quorbin ", 0), 0u) << help.out;
    for (const char *sw :
         {"-U<dir>", "-E ", "-I ", "-K ", "-A ", "-F<file>", "-? ", "--help", "--version"})
        EXPECT_NE(help.out.find(sw), std::string::npos) << sw;
    EXPECT_EQ(help.err, "");
    RunResult version = quorbin(b.dir, {"-E", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("quorbin [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
    EXPECT_EQ(b.files(), (std::set<std::string>{"USER.BBS", "USER.EXT"}));
    EXPECT_EQ(read_bytes(b.dir.file("USER.EXT")), b.ext);
}

} // namespace
