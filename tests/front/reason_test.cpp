// reason_test.cpp - the one line a failed run writes on standard error: for each exit code of
// both tools, the line names the tool, what it was doing, the file and the system's reason, and
// standard output is the same as ever; a run that ends with 0 writes nothing there. A run that
// waits for the lock says so once, and again when it gives up.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "stream/stream.h"
#include "tests/faults/board_check.h"
#include "tests/veldra/veldra_board.h"

namespace {

namespace fs = std::filesystem;

// A fresh board for one test, with a second directory outside it for the description and report
// files, so the two kinds of path stay apart in the expected lines. Both directories belong to the
// struct, so a stream opened on a board file has to be closed before the Board goes.
struct Board {
    TempDir tmp;
    TempDir outside;
    std::string dir;
    Board() {
        BoardRecipe r;
        // Expected texts depend on this count: "holds 12 users (records 0 to 11" in the cases, and
        // the 12 unchanged lines of the import tally.
        r.users = 12;
        // The cases rebuild user names with bg_user_name(5, n), so this seed and the 5 given there
        // have to change together.
        r.seed = 5;
        r.desc_percent = 70;
        r.released_percent = 20;
        // Symbolic links are resolved once here, so -U, the working directory, the paths given to
        // strace and the expected lines all start from the same spelling.
        dir = fs::canonical(tmp.path).string();
        std::string error;
        // A constructor returns no value and cannot use ASSERT_TRUE, so a board that could not be
        // made ends the test by an exception.
        if (!bg_make_board(dir.c_str(), r, &error)) throw std::runtime_error(error);
        write_text(outside.file("desc.txt"), "A description");
        // Record 1 is the one online, which is why -R1 gets past the check against LASTUSER.BBS
        // and -R3 ends with 6.
        put_online(dir, "LASTUSER.BBS", r.record_size, 1); // the user the cases attach to
    }
    std::string file(const std::string &name) const { return dir + "/" + name; }
    // The slash goes on before the path is resolved, since the reason lines show a directory with
    // its separator at the end.
    std::string shown_dir() const { return native_path(dir + "/"); } // as the system resolves it
};

// One run and what it must leave behind. The tables fill it by position, so a new field in the
// middle shifts the entries of both EXIT_CODES and REFUSED_CALLS.
struct Case {
    const char *what;
    bool veldra;
    std::vector<std::string> args; // after -U<dir>; "@" stands for the outside directory
    // Called after the board is complete and before the tool starts, to break just the file the
    // case is about.
    std::function<void(const Board &)> setup;
    // Checked twice: as the exit status of the process and as the number in the "Done!" line.
    int code;
    std::string reason; // the line after "<tool>: ", "@" for the board directory, "%" the outside
};

// Puts the board directory in place of each "@". The search starts again from the front after a
// replacement, so the directory itself must contain no "@" or the loop would not end.
std::string with_dirs(std::string s, const Board &b) {
    for (size_t at; (at = s.find('@')) != std::string::npos;)
        s.replace(at, 1, b.shown_dir());
    return s;
}

// The outside directory in an argument, or (shown) in a reason line, resolved as the system does.
std::string in_outside(std::string s, const Board &b, bool shown = false) {
    // The slash is part of the replacement: "%desc.txt" becomes the directory, a slash and
    // desc.txt, while a bare "%" names the directory itself, as the case of a directory given as
    // import file needs.
    std::string outside = b.outside.path + "/";
    if (shown) outside = native_path(outside);
    for (size_t at; (at = s.find('%')) != std::string::npos;)
        s.replace(at, 1, outside);
    return s;
}

// Both constants have to stay above EXIT_CODES: its entries join them into strings while the
// file's globals are initialised, which happens in order of definition.
const std::string IS_A_DIRECTORY = system_reason(REASON_DIRECTORY_OPENED);
const std::string NO_SUCH_FILE = system_reason(REASON_NOT_FOUND);

// Limits strace to calls that touch one board file, so the injected error leaves the program's
// other files alone. The trace goes to /dev/null and -qq silences strace's own messages, because
// the callers compare standard error to the last byte.
std::vector<std::string> strace_on(const Board &b, const char *name, const char *inject) {
    return under({"strace", "-qq", "-o", "/dev/null", "-P", b.file(name), "-e", inject});
}

// Starts the tool in the board directory with -U first. Arguments have only their "%" replaced, by
// the path as written and not as resolved; the resolved form is expected back in the reason line.
RunResult run_case(const Case &c, const Board &b, const std::vector<std::string> &prefix = {}) {
    std::vector<std::string> args = {"-U" + b.dir};
    for (const std::string &a : c.args)
        args.push_back(in_outside(a, b));
    return run_program(c.veldra ? veldra_bin() : quorbin_bin(), args, b.dir, prefix);
}

// Looks at the last "Done! (" on standard output; for code 2 it must go on as "Done! (2 - ". The
// reason line must not appear there as well. The ASSERT leaves only this helper, so the caller
// still goes on to compare standard error.
void expect_status_line(const RunResult &r, int code) {
    std::string line = "Done! (" + std::to_string(code) + " - ";
    size_t at = r.out.rfind("Done! (");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at, line.size()), line);
    EXPECT_EQ(r.out.find("veldra:"), std::string::npos);
    EXPECT_EQ(r.out.find("quorbin:"), std::string::npos);
}

// For cases that need no damage. The tests call setup without testing it first, and an empty
// std::function would throw.
auto nothing = [](const Board &) {};

// Every exit code of both tools, and the reason line each writes.
const Case EXIT_CODES[] = {
    {"bad switch",
     true,
     {"-X"},
     nothing,
     1,
     "cannot read the command line: \"-X\" is none of the switches -U -F -N -R -L -D -?"},
    {"bare word",
     true,
     {"-R1", "5"},
     nothing,
     1,
     "cannot read the command line: \"5\" does not begin with - or /"},
    {"USER.EXT a directory",
     true,
     {"-R1"},
     [](const Board &b) {
         // The file has to go first, as create_directory fails on a name a plain file holds. A
         // directory in its place refuses to be opened for writing even when the tests run as
         // root, which missing permissions would not ensure.
         fs::remove(b.file("USER.EXT"));
         fs::create_directory(b.file("USER.EXT"));
     },
     2,
     "cannot open USER.EXT in @: " + IS_A_DIRECTORY},
    {"journal that cannot be read",
     true,
     {"-R1"},
     [](const Board &b) { fs::create_directory(b.file("USER.EJ$")); },
     2,
     "finishing an interrupted pack, which needs attention, cannot read USER.EJ$ in @: " +
         IS_A_DIRECTORY},
    {"USER.BBS missing",
     true,
     {"-R1"},
     [](const Board &b) { fs::remove(b.file("USER.BBS")); },
     3,
     "cannot open USER.BBS in @: " + NO_SUCH_FILE},
    {"USER.BBS too long",
     true,
     {"-R1"},
     [](const Board &b) { grow_records(b.file("USER.BBS"), 240, 32768); },
     3,
     "cannot measure USER.BBS in @: no layout explains it: as DOS records, the size code 12 "
     "at byte 161 names 240-byte records, more than 32,767 of them; as Unix records, "
     "468-byte records carry 23 at byte 163, but record 0 has 44 there"},
    {"current-user file missing",
     true,
     {"-R1", "-N2"},
     nothing,
     4,
     "cannot open LASTUS02.BBS in @: " + NO_SUCH_FILE},
    {"no record number",
     true,
     {"-F%desc.txt"},
     nothing,
     6,
     "no user record to attach to: give its number with -R (counted from 0), or -L for the "
     "user online on the task"},
    {"record past the last user",
     true,
     {"-R30000", "-F%desc.txt"},
     nothing,
     6,
     "USER.BBS holds 12 users (records 0 to 11, -R counts from 0), so record 30000 is none "
     "of them; nothing was changed"},
    {"a user file without users",
     true,
     {"-R0", "-F%desc.txt"},
     [](const Board &b) { fs::resize_file(b.file("USER.BBS"), 0); },
     6,
     "USER.BBS holds no users, so record 0 is none of them; nothing was changed"},
    {"record not the online user",
     true,
     {"-R3", "-F%desc.txt"},
     nothing,
     6,
     "record 3 of USER.BBS holds \"" + bg_user_name(5, 3) +
         "\" (lastread_ptr 7), but LASTUSER.BBS holds the online user \"" + bg_user_name(5, 1) +
         "\" (lastread_ptr 5), who is in record 1; nothing was changed (-L takes the online "
         "user)"},
    {"no online user for -L",
     true,
     {"-L", "-N1"},
     [](const Board &b) {
         // Leaves a current-user file that exists but has no bytes. Were it missing, the run would
         // end with 4, as the -N2 case does; empty, it opens and the lack of record 0 gives 6.
         fs::copy_file(b.file("LASTUSER.BBS"), b.file("LASTUS01.BBS"));
         fs::resize_file(b.file("LASTUS01.BBS"), 0);
     },
     6,
     "LASTUS01.BBS holds no record 0, so no user is online on task 1; nothing was changed"},
    {"import file missing",
     true,
     {"-R1", "-F%none.txt"},
     nothing,
     7,
     "cannot open the import file %none.txt: " + NO_SUCH_FILE},
    {"import file a directory",
     true,
     {"-R1", "-F%"},
     nothing,
     7,
     "cannot open the import file %: " + IS_A_DIRECTORY},
    {"quorbin bad switch",
     false,
     {"-Q"},
     nothing,
     1,
     "cannot read the command line: \"-Q\" is none of the switches -U -E -I -A -C -K -F -?"},
    {"quorbin USER.EXT missing",
     false,
     {},
     [](const Board &b) { fs::remove(b.file("USER.EXT")); },
     2,
     "cannot open USER.EXT in @: " + NO_SUCH_FILE},
    {"quorbin USER.BBS missing",
     false,
     {},
     [](const Board &b) { fs::remove(b.file("USER.BBS")); },
     3,
     "cannot open USER.BBS in @: " + NO_SUCH_FILE},
    {"report in a missing directory",
     false,
     {"-E", "-F%none/report.txt"},
     nothing,
     5,
     "cannot create the report file %" + native_path("none/report.txt") + ": " +
         system_reason(REASON_PATH_NOT_FOUND)},
    {"report with no name",
     false,
     {"-E", "-F"},
     nothing,
     5,
     "cannot create the report file: -F gave no name"},
    {"stuck USER.E$T",
     false,
     {},
     [](const Board &b) {
         // The file x inside matters: an empty directory could be removed by a plain remove, and
         // the pack would then have nothing in its way.
         fs::create_directory(b.file("USER.E$T"));
         write_text(b.file("USER.E$T") + "/x", "x");
     },
     5,
     "cannot remove USER.E$T in @: " + IS_A_DIRECTORY},
    {"quorbin journal that cannot be read",
     false,
     {},
     [](const Board &b) { fs::create_directory(b.file("USER.EJ$")); },
     5,
     "finishing an interrupted pack, which needs attention, cannot read USER.EJ$ in @: " +
         IS_A_DIRECTORY},
};

// Reason-line rules 1, 2 and 4.
TEST(ReasonLine, EveryExitCodeOfBothTools) {
    // Each case gets its own board, since the setups delete, lengthen or replace files that the
    // next case needs whole.
    for (const Case &c : EXIT_CODES) {
        SCOPED_TRACE(c.what);
        Board b;
        c.setup(b);
        RunResult r = run_case(c, b);
        EXPECT_EQ(r.status, c.code);
        expect_status_line(r, c.code);
        // The whole of standard error is compared, final newline included, so a second line or a
        // stray message fails the case just as a wrong word does.
        std::string want = std::string(c.veldra ? "veldra: " : "quorbin: ") +
                           in_outside(with_dirs(c.reason, b), b, true) + "\n";
        EXPECT_EQ(r.err, want);
    }
}

// A system call refused under strace: the file it is refused on, and what strace injects.
struct Fault {
    // Its reason is matched against the system's words written out literally, as strace ties these
    // cases to Linux.
    Case c;
    // A name within the board; strace_on turns it into the full path that strace filters on.
    const char *name;
    const char *inject;
};

// The injected call follows how each file is written: pwrite64 for USER.EXT and the pack's copy,
// but mmap for the two record files, where a refused mapping is what surfaces as "cannot write
// record".
const Fault REFUSED_CALLS[] = {
    {{"store refused",
      true,
      {"-R1", "-F%desc.txt"},
      nothing,
      2,
      "cannot store the description in USER.EXT in @: No space left on device"},
     "USER.EXT",
     "inject=pwrite64:error=ENOSPC"},
    {{"USER.BBS write refused",
      true,
      {"-R1", "-F%desc.txt"},
      nothing,
      3,
      "cannot write record 1 of USER.BBS in @: Input/output error"},
     "USER.BBS",
     "inject=mmap:error=EIO"},
    {{"current-user write refused",
      true,
      {"-R1", "-F%desc.txt"},
      nothing,
      4,
      "cannot write record 0 of LASTUSER.BBS in @: Input/output error"},
     "LASTUSER.BBS",
     "inject=mmap:error=EIO"},
    {{"pack's copy refused",
      false,
      {},
      nothing,
      5,
      "cannot write USER.E$T in @: No space left on device"},
     "USER.E$T",
     "inject=pwrite64:error=ENOSPC"},
    {{"pack's rename refused",
      false,
      {},
      nothing,
      5,
      "cannot rename USER.E$T over USER.EXT in @: Input/output error"},
     "USER.E$T",
     "inject=rename:error=EIO"},
    {{"journal unreadable",
      true,
      {"-R1"},
      [](const Board &b) { write_text(b.file("USER.EJ$"), "EJN1"); },
      2,
      "finishing an interrupted pack, which needs attention, cannot read USER.EJ$ in @: "
      "Input/output error"},
     "USER.EJ$",
     "inject=openat:error=EIO"},
    {{"journal presence",
      false,
      {},
      nothing,
      5,
      "finishing an interrupted pack, which needs attention, cannot tell whether there is "
      "USER.EJ$ in @: Input/output error"},
     "USER.EJ$",
     "inject=newfstatat,statx,lstat,stat:error=EIO"},
};

// Refused system calls in the middle of the work: the step and the system's words.
// Reason-line rule 1.
TEST(ReasonLine, RefusedCallsNameTheStep) {
    SKIP_WITHOUT_TOOL("strace");
    for (const Fault &f : REFUSED_CALLS) {
        SCOPED_TRACE(f.c.what);
        Board b;
        f.c.setup(b);
        // The setup has already run outside strace, so the injected error meets the tool's calls
        // and not the test's own.
        RunResult r = run_case(f.c, b, strace_on(b, f.name, f.inject));
        EXPECT_EQ(r.status, f.c.code);
        expect_status_line(r, f.c.code);
        std::string want = std::string(f.c.veldra ? "veldra: " : "quorbin: ") +
                           in_outside(with_dirs(f.c.reason, b), b) + "\n";
        EXPECT_EQ(r.err, want);
    }
}

// A run that ends with 0 writes nothing on standard error, but for an import's own lines: the
// tally of its report, or the report it could not open.
// Reason-line rule 5.
TEST(ReasonLine, NothingOnStandardErrorAfterZero) {
    // One board serves all the runs below, in order, so each starts from what the earlier ones
    // left.
    Board b;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-R1", "-F" + b.outside.file("desc.txt")},
          std::vector<std::string>{"-R1"}, std::vector<std::string>{"-L"},
          std::vector<std::string>{"-?"}}) {
        std::vector<std::string> all = {"-U" + b.dir};
        all.insert(all.end(), args.begin(), args.end());
        RunResult r = run_program(veldra_bin(), all, b.dir);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
    // The tool is given the path as written but names it as resolved, so the expected tally needs
    // this second form.
    const std::string report = native_path(b.outside.file("r.txt"));
    // The order counts: the export writes the r.txt that the import after it reads back. Nothing
    // changes in between, so the tally is 0 changed + 12 unchanged + 0 mismatched + 2 skipped = 14
    // lines read. A report that cannot be opened still ends with 0, but is told.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } runs[] = {
        {{}, ""},
        {{"-E", "-F" + b.outside.file("r.txt")}, ""},
        {{"-I", "-F" + b.outside.file("r.txt")},
         "quorbin: imported from the report file " + report +
             ": 14 lines read, 0 changed, 12 unchanged, 0 mismatched, 2 skipped\n"},
        {{"-I", "-F" + b.outside.file("none.txt")},
         "quorbin: nothing was imported, cannot open the report file " +
             native_path(b.outside.file("none.txt")) + ": " + system_reason(REASON_NOT_FOUND) +
             "\n"},
    };
    for (const auto &run : runs) {
        std::vector<std::string> all = {"-U" + b.dir};
        all.insert(all.end(), run.args.begin(), run.args.end());
        RunResult r = run_program(quorbin_bin(), all, b.dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, run.err);
    }
    // No argument at all, not even -U: this too must end with 0 and stay silent.
    RunResult none = run_program(veldra_bin(), {}, b.dir);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.err, "");
}

// Another run holds the lock for the whole wait (the clock made to run thirty times as fast):
// one line when the wait passes a second, one when the run gives up; busy, not "not found".
// Reason-line rule 6; Lock order 1.
TEST(ReasonLine, WaitForTheLockIsTold) {
    SKIP_WITHOUT_TOOL("faketime");
    Board b;
    // Opened for update, which keeps the contents; a mode that creates the file would empty the
    // board's USER.EXT.
    Stream *held = open_shared(b.file("USER.EXT").c_str(), "r+b");
    ASSERT_NE(held, nullptr);
    // The lock must really be held before a tool starts, or the runs would pass straight through
    // and prove nothing about waiting.
    ASSERT_EQ(stream_try_lock(held), 1);
    // At thirty times the speed, the 30 seconds a tool waits by its own clock take about one real
    // second.
    std::vector<std::string> fast = under({"faketime", "-f", "+0 x30"});
    for (bool veldra : {true, false}) {
        SCOPED_TRACE(veldra ? "VELDRA" : "Quorbin");
        std::string tool = veldra ? "veldra" : "quorbin";
        RunResult r = run_program(veldra ? veldra_bin() : quorbin_bin(),
                                  veldra ? std::vector<std::string>{"-U" + b.dir, "-R1"}
                                         : std::vector<std::string>{"-U" + b.dir},
                                  b.dir, fast);
        // Quorbin ends with 2 here as well, the code of USER.EXT, and not with its 5 for a
        // processing problem.
        EXPECT_EQ(r.status, 2);
        expect_status_line(r, 2);
        // Exactly two lines in this order: the notice of waiting must not be repeated however
        // often the lock is tried.
        EXPECT_EQ(r.err, tool + ": waiting for USER.EXT in " + b.shown_dir() +
                             ": another run holds its lock\n" + tool +
                             ": cannot lock USER.EXT in " + b.shown_dir() +
                             ": another run held it for 30 seconds; try again later\n");
    }
    // Released only after both tools have given up; closed any earlier, the second run could get
    // the lock and end with 0.
    stream_close(held);
}

} // namespace
