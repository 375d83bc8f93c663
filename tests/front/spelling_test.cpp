// spelling_test.cpp - the board's files by their spelling on disk: two spellings of one file in a
// directory that tells case apart are refused with both named and nothing touched, and the lines
// that name USER.E$T and USER.EJ$ spell them as the board does (lower case on a lower-case board).

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>

#include "tests/veldra/veldra_board.h"

namespace {

namespace fs = std::filesystem;

// Five users and two tasks' current-user files; user 1 online on task 0. `lower`: the names as
// the Unix build spells them.
struct Board {
    TempDir tmp;
    std::string dir;
    bool lower;
    explicit Board(bool lower_names = false) : lower(lower_names) {
        BoardRecipe r;
        r.users = 5;
        r.tasks = 2;
        r.desc_percent = 60;
        r.lower_names = lower_names;
        dir = fs::canonical(tmp.path).string();
        std::string error;
        if (!bg_make_board(dir.c_str(), r, &error)) throw std::runtime_error(error);
        put_online(dir, named("LASTUSER.BBS"), r.record_size, 1);
        write_text(file("desc.txt"), "A description");
    }
    std::string named(std::string name) const {
        if (lower)
            for (char &c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
        return name;
    }
    std::string file(const std::string &name) const { return dir + "/" + named(name); }
    // A file as the tools' lines name it: as the board spells it where the file system tells
    // case apart; where it does not (Windows), in upper case, as the tools create it there.
    std::string shown(const std::string &name) const {
        return SYSTEM_MATCHES_NAMES_IGNORING_CASE ? name : named(name);
    }
    std::string shown_dir() const { return native_path(dir + "/"); }
    std::map<std::string, Bytes> snapshot() const {
        std::map<std::string, Bytes> all;
        for (const auto &e : fs::recursive_directory_iterator(dir))
            all[e.path().string()] = e.is_regular_file() ? read_bytes(e.path().string()) : Bytes();
        return all;
    }
    RunResult run(bool veldra, std::vector<std::string> args,
                  const std::vector<std::string> &prefix = {}) const {
        args.insert(args.begin(), "-U" + dir);
        for (std::string &a : args)
            if (a == "-F@") a = "-F" + dir + "/desc.txt";
        return run_program(veldra ? veldra_bin() : quorbin_bin(), args, dir, prefix);
    }
};

std::string both(const char *first, const char *second) {
    return std::string("both ") + first + " and " + second +
           " are there, and which of them is the board's cannot be told; keep the one the board "
           "uses and move the other away";
}

// Reason-line rule 3.
// Two spellings of USER.EXT, USER.BBS or a current-user file: the run cannot tell which one is
// the board's, so it refuses with the code of that file before it opens anything; not even the
// stale leftovers of an earlier pack, which any run that writes would remove, are touched.
TEST(BoardSpelling, TwoSpellingsOfAFileAreRefused) {
    if (SYSTEM_MATCHES_NAMES_IGNORING_CASE)
        GTEST_SKIP() << "the file system takes both spellings for one file";
    struct Case {
        bool veldra;
        std::vector<std::string> args;
        const char *file, *twin; // the board's file and the second spelling put beside it
        int code;
    } cases[] = {
        {true, {"-R1", "-F@"}, "USER.EXT", "user.ext", 2},
        {true, {"-R1", "-F@"}, "USER.BBS", "User.Bbs", 3},
        {true, {"-R1", "-F@"}, "LASTUSER.BBS", "lastuser.bbs", 4},
        {true, {"-L", "-N1", "-F@"}, "LASTUS01.BBS", "lastus01.bbs", 4},
        {false, {}, "USER.EXT", "user.ext", 2},
        {false, {}, "USER.BBS", "user.bbs", 3},
        {false, {"-C"}, "USER.EXT", "User.ext", 2},
        {false, {"-C"}, "USER.BBS", "user.bbs", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.veldra ? "veldra " : "quorbin ") + c.twin);
        Board b;
        fs::copy_file(b.file(c.file), b.file(c.twin));
        write_text(b.file("USER.E$T"), "stale copy"); // a pack that stopped before its switch
        auto before = b.snapshot();
        RunResult r = b.run(c.veldra, c.args);
        EXPECT_EQ(r.status, c.code);
        EXPECT_NE(r.out.find("Done! (" + std::to_string(c.code) + " - "), std::string::npos);
        const char *first = std::string(c.file) < c.twin ? c.file : c.twin;
        const char *second = first == c.file ? c.twin : c.file;
        EXPECT_EQ(r.err, std::string(c.veldra ? "veldra: " : "quorbin: ") + "cannot open " +
                             c.file + " in " + b.shown_dir() + ": " + both(first, second) + "\n");
        EXPECT_EQ(b.snapshot(), before);
    }
}

// Reason-line rule 3.
// One spelling, whatever it is, is the board's file: a lower-case board runs as ever.
TEST(BoardSpelling, OneSpellingInAnyCaseIsTheBoardsFile) {
    for (bool lower : {false, true}) {
        SCOPED_TRACE(lower ? "lower case" : "upper case");
        Board b(lower);
        EXPECT_EQ(b.run(true, {"-R1", "-F@"}).status, 0);
        RunResult r = b.run(false, {});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(file_exists(b.file("USER.EXT")));
    }
}

// Reason-line rule 2.
// The check's leftover lines name the pack's two files as the board spells them.
TEST(BoardSpelling, LeftoverLinesSpellThePacksFilesAsTheBoard) {
    for (bool lower : {false, true}) {
        SCOPED_TRACE(lower ? "lower case" : "upper case");
        Board b(lower);
        write_text(b.file("USER.E$T"), "stale copy");
        RunResult r = b.run(false, {"-C"});
        const std::string copy = b.shown("USER.E$T");
        EXPECT_NE(r.out.find("Leftover: " + copy +
                             ", the copy of a pack that stopped before its "
                             "switch; the next run that writes removes it\n"),
                  std::string::npos)
            << r.out;
        write_text(b.file("USER.EJ$"), "journal");
        r = b.run(false, {"-C"});
        EXPECT_NE(r.out.find("Leftover: " + b.shown("USER.EJ$") +
                             ", the journal of an "
                             "interrupted pack; the next run that writes finishes that pack\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Leftover: " + copy + ", the new file of that pack\n"),
                  std::string::npos)
            << r.out;
    }
}

// Reason-line rule 2.
// A reason line names USER.E$T and USER.EJ$ as the board spells them, in the file's place and in
// the words of the step ("rename USER.E$T over USER.EXT").
TEST(BoardSpelling, ReasonLinesSpellThePacksFilesAsTheBoard) {
    for (bool lower : {false, true}) {
        SCOPED_TRACE(lower ? "lower case" : "upper case");
        Board b(lower);
        fs::create_directory(b.file("USER.E$T"));
        write_text(b.file("USER.E$T") + "/keep", "x");
        RunResult r = b.run(false, {});
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.err, "quorbin: cannot remove " + b.shown("USER.E$T") + " in " + b.shown_dir() +
                             ": " + system_reason(REASON_DIRECTORY_OPENED) + "\n");
    }
}

// Reason-line rule 2.
TEST(BoardSpelling, RefusedCreateAndRenameSpellThePacksFilesAsTheBoard) {
    SKIP_WITHOUT_TOOL("strace");
    struct Case {
        const char *inject, *words; // "@" the copy's name, "%" USER.EXT's
        const char *reason;
    } cases[] = {
        {"inject=openat:error=EACCES", "cannot create @", "Permission denied"},
        {"inject=rename:error=EIO", "cannot rename @ over %", "Input/output error"},
    };
    for (const Case &c : cases) {
        for (bool lower : {false, true}) {
            SCOPED_TRACE(std::string(c.inject) + (lower ? ", lower case" : ", upper case"));
            Board b(lower);
            std::string want = c.words;
            want.replace(want.find('@'), 1, b.named("USER.E$T"));
            if (want.find('%') != std::string::npos)
                want.replace(want.find('%'), 1, b.named("USER.EXT"));
            RunResult r = b.run(false, {},
                                under({"strace", "-qq", "-o", "/dev/null", "-P", b.file("USER.E$T"),
                                       "-e", c.inject}));
            EXPECT_EQ(r.status, 5);
            EXPECT_EQ(r.err, "quorbin: " + want + " in " + b.shown_dir() + ": " + c.reason + "\n");
        }
    }
}

} // namespace
