// command_line_test.cpp - VELDRA's switches, syntax screen and current-user file names, run end
// to end on a sample board: the exact console output, the exit status and what the files hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>

#include "tests/veldra/veldra_board.h"

namespace {

// Selects how full_args spells the board directory. DIR_LONE and DIR_NONE pass no path at all, so
// those rows find the files only because the test starts the program with the board as its working
// directory.
enum DirForm {
    DIR_PLAIN,      // -U/tmp/x
    DIR_SLASH,      // -U/tmp/x/
    DIR_DOS,        // -U\TMP\X\ : backslashes, another case
    DIR_LOWER_FLAG, // /u/tmp/x
    DIR_LONE,       // -U alone, run in the board directory
    DIR_NONE,       // no -U, run in the board directory
};

enum Effect {
    NOTHING,  // no file touched, no USER.EXT made
    EXT_ONLY, // USER.EXT made holding "M!", no record changed
    STAMP,    // the stamp attached to `record` and to record 0 of `lastuser`
};

// One command line and all that is expected of it. The row's arguments come after the directory
// switch that `dir` selects, so position within `args` matters only among themselves.
struct LineCase {
    const char *name;
    DirForm dir;
    std::vector<std::string> args;
    // Serves as the exit status and as the number in the "Done!" line; any value but 0 also
    // requires a one-line reason on standard error.
    int code;
    // Separate from `code`: "-?" shows the screen and ends with 0, while a bad switch shows it and
    // ends with 1.
    bool syntax;
    Effect effect;
    // The user put online before the run. In STAMP rows it is also the record that must change, so
    // an -R row names the same number here as in its switch.
    int record;
    const char *lastuser; // current-user file expected to change; made as a copy of LASTUSER.BBS
};

// Switches are taken in order: "-?" before "-X" ends with 0, "-X" before "-?" with 1, and the
// later of -L and -R decides the record. Numbers are 16-bit and signed, so 65535 becomes -1. Task
// numbers appear in file names as lower-case hex of at least two digits: 10 gives 0a, 256 gives
// 100 and -1 gives ffff. The board has ten users, 0 to 9, which makes -R10 the first number out of
// range.
const LineCase LINE_CASES[] = {
    {"no arguments", DIR_NONE, {}, 0, true, NOTHING, 0, nullptr},
    {"help", DIR_NONE, {"-?"}, 0, true, NOTHING, 0, nullptr},
    {"help after valid switches", DIR_PLAIN, {"-R1", "-N1", "-?"}, 0, true, NOTHING, 0, nullptr},
    {"help then bad switch", DIR_PLAIN, {"-?", "-X"}, 0, true, NOTHING, 0, nullptr},
    {"bad switch then help", DIR_PLAIN, {"-X", "-?"}, 1, true, NOTHING, 0, nullptr},
    {"bare word", DIR_PLAIN, {"-R1", "5"}, 1, true, NOTHING, 0, nullptr},
    {"lone dash", DIR_PLAIN, {"-R1", "-"}, 1, true, NOTHING, 0, nullptr},
    {"lone slash", DIR_PLAIN, {"-R1", "/"}, 1, true, NOTHING, 0, nullptr},
    {"no record number", DIR_PLAIN, {"-N1"}, 6, false, NOTHING, 0, nullptr},
    {"record -1", DIR_PLAIN, {"-R-1"}, 6, false, NOTHING, 0, nullptr},
    {"record 65535 wraps to -1", DIR_PLAIN, {"-R65535"}, 6, false, NOTHING, 0, nullptr},
    {"record beyond the last", DIR_PLAIN, {"-R10"}, 6, false, NOTHING, 0, nullptr},
    {"-L takes the online user", DIR_PLAIN, {"-L"}, 0, false, STAMP, 6, nullptr},
    {"-L on task 2", DIR_PLAIN, {"-N2", "-Lxyz"}, 0, false, STAMP, 8, "LASTUS02.BBS"},
    {"-R after -L counts", DIR_PLAIN, {"-L", "-R-1"}, 6, false, NOTHING, 3, nullptr},
    {"-L after -R counts", DIR_PLAIN, {"-R-1", "-l"}, 0, false, STAMP, 3, nullptr},
    {"lone -R is record 0", DIR_PLAIN, {"-R"}, 0, false, STAMP, 0, nullptr},
    {"lower-case switch", DIR_PLAIN, {"-r3"}, 0, false, STAMP, 3, nullptr},
    {"slash switch", DIR_PLAIN, {"/R3"}, 0, false, STAMP, 3, nullptr},
    {"digits end at a letter", DIR_PLAIN, {"-R6x"}, 0, false, STAMP, 6, nullptr},
    {"blanks and sign", DIR_PLAIN, {"-R +4"}, 0, false, STAMP, 4, nullptr},
    {"repeated switch", DIR_PLAIN, {"-R2", "-R4"}, 0, false, STAMP, 4, nullptr},
    {"-D", DIR_PLAIN, {"-R2", "-D"}, 0, false, STAMP, 2, nullptr},
    {"/d", DIR_PLAIN, {"/d", "-R2"}, 0, false, STAMP, 2, nullptr},
    {"-Dxyz", DIR_PLAIN, {"-R2", "-Dxyz"}, 0, false, STAMP, 2, nullptr},
    {"lone -F gives the stamp", DIR_PLAIN, {"-R2", "-F"}, 0, false, STAMP, 2, nullptr},
    {"-N0", DIR_PLAIN, {"-R2", "-N0"}, 0, false, STAMP, 2, nullptr},
    {"lone -N", DIR_PLAIN, {"-R2", "-N"}, 0, false, STAMP, 2, nullptr},
    {"task 1", DIR_PLAIN, {"-R2", "-N1"}, 0, false, STAMP, 2, "LASTUS01.BBS"},
    {"task 10", DIR_PLAIN, {"-R2", "-N10"}, 0, false, STAMP, 2, "LASTUS0a.BBS"},
    {"task 255", DIR_PLAIN, {"-R2", "-n255"}, 0, false, STAMP, 2, "LASTUSff.BBS"},
    {"task 256", DIR_PLAIN, {"-R2", "-N256"}, 0, false, STAMP, 2, "LASTUS100.BBS"},
    {"task -1", DIR_PLAIN, {"-R2", "-N-1"}, 0, false, STAMP, 2, "LASTUSffff.BBS"},
    {"-U with a slash", DIR_SLASH, {"-R5"}, 0, false, STAMP, 5, nullptr},
    {"-U in DOS form", DIR_DOS, {"-R5", "-N2"}, 0, false, STAMP, 5, "LASTUS02.BBS"},
    {"/u", DIR_LOWER_FLAG, {"-R5"}, 0, false, STAMP, 5, nullptr},
    {"lone -U", DIR_LONE, {"-R5"}, 0, false, STAMP, 5, nullptr},
    {"no -U", DIR_NONE, {"-R5"}, 0, false, STAMP, 5, nullptr},
};

// Turns "/tmp/ab" into "\TMP\AB\". Where file names are case-sensitive, the DIR_DOS row passes
// only if the program still finds the real directory.
std::string dos_form(const std::string &path) {
    std::string s = path;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (char &c : s)
        c = c == '/' ? '\\' : char(std::toupper(static_cast<unsigned char>(c)));
    return s + "\\";
}

std::vector<std::string> full_args(const LineCase &c, const std::string &dir) {
    std::vector<std::string> args;
    switch (c.dir) {
    case DIR_PLAIN:
        args.push_back("-U" + dir);
        break;
    case DIR_SLASH:
        args.push_back("-U" + dir + "/");
        break;
    case DIR_DOS:
        args.push_back("-U" + dos_form(dir));
        break;
    case DIR_LOWER_FLAG:
        args.push_back("/u" + dir);
        break;
    case DIR_LONE:
        args.push_back("-U");
        break;
    case DIR_NONE:
        break;
    }
    // Appended in the row's own order, since several rows test exactly that order.
    args.insert(args.end(), c.args.begin(), c.args.end());
    return args;
}

// Checks a USER.EXT holding a single stamp block. The date itself depends on the clock, so only
// its fixed lead-in is compared.
void expect_stamp_ext(const Bytes &ext, uint16_t key) {
    // Two bytes of "M!", four of block header, then 42 characters of stamp and a NUL. The
    // assertion leaves this helper on a wrong size, before the reads below could run past the end.
    ASSERT_EQ(ext.size(), 2u + 4u + 43u);
    EXPECT_EQ(as_string(Bytes(ext.begin(), ext.begin() + 2)), "M!");
    EXPECT_EQ(get16(ext, 2), key);
    EXPECT_EQ(get16(ext, 4), 43u);
    EXPECT_EQ(as_string(Bytes(ext.begin() + 6, ext.begin() + 6 + 18)), "* Record Created: ");
    EXPECT_EQ(ext.back(), 0);
}

// VELDRA's switches: each form of the command line.
TEST(VeldraCommandLine, CasesOfTheSwitches) {
    for (const LineCase &c : LINE_CASES) {
        SCOPED_TRACE(c.name);
        // A new board for each row, so no row sees a USER.EXT or changed offsets left by the one
        // before.
        VeldraBoard board(10, 240, 3);
        std::string lastuser = c.lastuser ? c.lastuser : "LASTUSER.BBS";
        // copy_file fails when its target exists, and a board made with three tasks may already
        // have this task's file.
        if (c.lastuser && !file_exists(board.path(lastuser)))
            std::filesystem::copy_file(board.path("LASTUSER.BBS"), board.path(lastuser));
        board.go_online(c.record, lastuser); // VELDRA attaches to the user online on the task
        // Read after go_online, so that whatever it writes belongs to the starting state and not
        // to the run's effect.
        Bytes users = board.bytes("USER.BBS");
        Bytes lu0 = board.bytes("LASTUSER.BBS");
        Bytes lu = board.bytes(lastuser);

        RunResult r = run_program(veldra_bin(), full_args(c, board.dir()), board.dir());

        EXPECT_EQ(r.status, c.code);
        EXPECT_EQ(r.out, BANNER + (c.syntax ? SYNTAX : "") + done_line(c.code));
        if (c.code == 0) {
            EXPECT_EQ(r.err, "");
        } else {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(r.err.rfind("veldra: ", 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        if (c.effect == NOTHING) {
            EXPECT_FALSE(file_exists(board.path("USER.EXT")));
        } else if (c.effect == EXT_ONLY) {
            EXPECT_EQ(as_string(board.bytes("USER.EXT")), "M!");
        } else {
            // The first block lies right after the two bytes of "M!", hence offset 2 in both
            // records. For record 5 it is written at byte 5 * 240 + 236 = 1436 of USER.BBS.
            expect_stamp_ext(board.bytes("USER.EXT"), key_of(users, 240, c.record));
            users = with_offset(users, 240, c.record, 2);
            lu = with_offset(lu, 240, 0, 2);
        }
        EXPECT_EQ(board.bytes("USER.BBS"), users);
        EXPECT_EQ(board.bytes(lastuser), lu);
        // A run for another task must leave task 0's file alone. When both names are the same
        // file, the comparison with `lu` has covered it and `lu0` is out of date.
        if (lastuser != "LASTUSER.BBS") {
            EXPECT_EQ(board.bytes("LASTUSER.BBS"), lu0);
        }
    }
}

// A directory nested deep enough that its path is well over 100 characters (the old cut was 60).
std::string long_dir(const std::string &base) {
    // Four levels of a slash and 30 letters add 124 characters, so the length does not depend on
    // where the temporary directory lies.
    std::string dir = base;
    for (int i = 0; i < 4; ++i)
        dir += "/" + std::string(30, char('a' + i));
    std::filesystem::create_directories(dir);
    return dir;
}

// VELDRA's switches: -U and -F taken whole.
// -U and -F are taken whole, however long, up to what the system takes.
TEST(VeldraCommandLine, LongPathsTakenWhole) {
    TempDir base;
    std::string dir = long_dir(base.path);
    ASSERT_GT(dir.size(), 100u);
    BoardRecipe recipe;
    std::string error;
    ASSERT_TRUE(bg_make_board(dir.c_str(), recipe, &error)) << error;
    // The record size must match the recipe's, and the same 240 is used below to find the key and
    // the offset.
    put_online(dir, "LASTUSER.BBS", 240, 1);
    Bytes users = read_bytes(dir + "/USER.BBS");
    std::string import = dir + "/" + std::string(40, 'd') + ".txt";
    write_text(import, "From a long path");

    // Run from the base directory, not the board, so a shortened -U path cannot find the files by
    // way of the working directory.
    RunResult r = run_program(veldra_bin(), {"-U" + dir, "-R1", "-F" + import}, base.path);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, BANNER + reading_line(import) + done_line(0));
    EXPECT_EQ(read_bytes(dir + "/USER.EXT"), ext_with(key_of(users, 240, 1), "From a long path"));
    EXPECT_EQ(read_bytes(dir + "/USER.BBS"), with_offset(users, 240, 1, 2));
}

// VELDRA's switches: a path too long for the system refused.
// A path longer than the system takes ends the run with the code of the file it names, a reason
// line, and nothing made.
TEST(VeldraCommandLine, PathTooLongForTheSystem) {
    VeldraBoard board;
    board.go_online(1);
    Bytes users = board.bytes("USER.BBS");
    // 5000 letters in one name exceed both the 255-byte name and the 4096-byte path limit usual on
    // Linux.
    const std::string huge = board.dir() + "/" + std::string(5000, 'x');
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int code;
        const char *reason;
    } cases[] = {
        // Windows tells of such a name as missing, so the run tries to create it.
        {"-U", {"-U" + huge, "-R1"}, 2, "veldra: cannot "},
        {"-F", {"-U" + board.dir(), "-R1", "-F" + huge}, 7, "veldra: cannot open the import file "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The working directory is a complete board, so the checks below also show that a failed
        // -U does not fall back to it.
        RunResult r = run_program(veldra_bin(), c.args, board.dir());
        EXPECT_EQ(r.status, c.code);
        EXPECT_EQ(r.out, BANNER + done_line(c.code));
        // The message may repeat the huge path, so only its start is printed on failure.
        EXPECT_EQ(r.err.rfind(c.reason, 0), 0u) << r.err.substr(0, 200);
        if (c.code == 2) {
            // The -U reason stops at "cannot " because the verb after it differs between systems;
            // the file name is checked here instead.
            EXPECT_NE(r.err.find(" USER.EXT in "), std::string::npos);
        }
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
        EXPECT_FALSE(file_exists(board.path("USER.EXT")));
        EXPECT_EQ(board.bytes("USER.BBS"), users);
    }
}

// VELDRA's switches: --help and --version.
// The GNU long options: usage (naming -L) or version on standard output, exit 0, no file
// touched; -? keeps its exact screen.
TEST(VeldraCommandLine, HelpAndVersion) {
    VeldraBoard board;
    Bytes users = board.bytes("USER.BBS");
    // No user is put online here, and -R1 comes first: --help must win over a switch that would
    // otherwise start a run.
    RunResult help = board.run({"-R1", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: veldra ", 0), 0u) << help.out;
    // The blank after -L, -D and -? asks for the bare switch, with no value attached to it.
    for (const char *sw :
         {"-U<dir>", "-F<file>", "-N<task>", "-R<n>", "-L ", "-D ", "-? ", "--help", "--version"})
        EXPECT_NE(help.out.find(sw), std::string::npos) << sw;
    EXPECT_EQ(help.err, "");
    RunResult version = board.run({"--version"});
    EXPECT_EQ(version.status, 0);
    // regex_match covers the whole output, so a banner or a second line would fail.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("veldra [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
    EXPECT_FALSE(file_exists(board.path("USER.EXT")));
    EXPECT_EQ(board.bytes("USER.BBS"), users);
    // SYNTAX does not list -L although --help must, so a switch added to the usage text does not
    // belong on this screen.
    RunResult screen = board.run({"-?"});
    EXPECT_EQ(screen.out, BANNER + SYNTAX + done_line(0));
}

} // namespace
