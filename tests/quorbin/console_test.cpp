// console_test.cpp - what a log of a run shows with both streams in one file (`>>log 2>&1`): no
// line on standard error stands before what standard output printed ahead of it, and the status
// line, after any exit code's path, stands on a line of its own, never behind a record counter.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "host/host.h"
#include "tests/quorbin/qsupport.h"

namespace {

namespace fs = std::filesystem;

// Three users, the middle one's block released: Bob's offset names a released block, a finding
// for the check and nothing a pack drops (a dropped text would add a line of its own at the
// pack's end).
struct Board : ThreeUsers {};

// The run with both streams into one file, read as text (CR LF as LF).
std::string logged(const std::string &program, const std::vector<std::string> &args,
                   const TempDir &dir, int *status) {
    TempDir logs;
    *status = run_program_to_file(program, args, dir.path, logs.file("log"));
    return crlf_as_lf(as_string(read_bytes(logs.file("log"))));
}

// `out` with `err` put in just before `marker` (its last place when `last`), as the lines came.
std::string merged(const std::string &out, const std::string &err, const std::string &marker) {
    size_t at = out.rfind(marker);
    EXPECT_NE(at, std::string::npos) << marker << " in " << out;
    return out.substr(0, at) + err + out.substr(at);
}

// Reason-line rule 4.
// Each line on standard error lands in the log where the run wrote it: the check's reason after
// its findings, the import's count after its own lines and before the scan, the reason of a failed
// pack after the pack's counter, VELDRA's reason after its banner.
TEST(QuorbinConsole, StandardErrorNeverOvertakesStandardOutput) {
    struct Case {
        const char *what;
        bool veldra;
        std::vector<std::string> args;
        std::function<void(const Board &)> setup;
        std::string before; // the stdout text the stderr lines come just before
    };
    auto nothing = [](const Board &) {};
    const Case cases[] = {
        {"a check with findings", false, {"-C"}, nothing, "Done! ("},
        {"an import",
         false,
         {"-I", "-FR.TXT"},
         [](const Board &b) {
             write_text(b.dir.file("R.TXT"), "00001 " + pad("Ann Able", 35) + " New text\r\n");
         },
         "Scanning "},
        {"a pack that cannot create its copy",
         false,
         {},
         [](const Board &b) { fs::create_directory(b.dir.file("USER.E$T")); },
         "Done! ("},
        {"VELDRA refusing a switch", true, {"-X"}, nothing, "Done! ("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        c.setup(b);
        const std::string program = c.veldra ? veldra_bin() : quorbin_bin();
        RunResult apart = run_program(program, c.args, b.dir.path);
        ASSERT_FALSE(apart.err.empty());
        Board again;
        c.setup(again);
        int status = 0;
        std::string log = logged(program, c.args, again.dir, &status);
        EXPECT_EQ(status, apart.status);
        EXPECT_EQ(log, merged(apart.out, apart.err, c.before));
    }
}

// Reason-line rule 4.
// Whatever path a run ends on, its status line starts a line, and so does the reason line before
// it in a log of both streams: the counter of the scan or the pack is ended first. (Code 4 on
// every path: Memory.QuorbinOnAFullBoardEndsWith4.)
TEST(QuorbinConsole, StatusLineStandsOnItsOwnLineOnEveryPath) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::function<void(const Board &)> setup;
        int status;
        // A HostOp whose second call fails, for the faulted program (which prints its own
        // status line and no reason line).
        std::string fault;
    };
    auto nothing = [](const Board &) {};
    const Case cases[] = {
        {"normal", {}, nothing, 0, ""},
        {"bad switch", {"-Q"}, nothing, 1, ""},
        {"USER.EXT missing", {}, [](const Board &b) { fs::remove(b.dir.file("USER.EXT")); }, 2, ""},
        {"USER.BBS missing", {}, [](const Board &b) { fs::remove(b.dir.file("USER.BBS")); }, 3, ""},
        {"the pack's copy cannot be made",
         {},
         [](const Board &b) { fs::create_directory(b.dir.file("USER.E$T")); },
         5,
         ""},
        {"a read of USER.BBS in the scan fails", {}, nothing, 5, std::to_string(int(HOST_OP_READ))},
        {"a read of the export's scan fails",
         {"-E", "-FOUT.TXT"},
         nothing,
         5,
         std::to_string(int(HOST_OP_READ))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        c.setup(b);
        std::vector<std::string> args = c.args;
        std::string program = quorbin_bin();
        if (!c.fault.empty()) {
            args.insert(args.begin(), {c.fault, "2"});
            program = faulted_quorbin_bin();
        }
        int status = 0;
        std::string log = logged(program, args, b.dir, &status);
        EXPECT_EQ(status % 100, c.status) << log;
        size_t done_at = log.rfind("Done! (");
        ASSERT_NE(done_at, std::string::npos) << log;
        EXPECT_EQ(log[done_at - 1], '\n') << log;
        size_t reason_at = log.find("quorbin: ");
        if (c.status && c.fault.empty()) {
            ASSERT_NE(reason_at, std::string::npos) << log;
            EXPECT_EQ(log[reason_at - 1], '\n') << log;
        }
    }
}

} // namespace
