// journal_board_test.cpp - the journal of an interrupted pack end to end: leftovers that are not
// this board's (copied from another board, a swapped copy, records that hold neither offset) are
// rolled forward by neither tool and told by -C, and -C on a pack killed at its rename tells the
// board as the next run's roll forward leaves it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "descstore/journal.h"
#include "tests/quorbin/qsupport.h"
#include "tools/boardgen.h"

namespace {

namespace fs = std::filesystem;

const char *const BOARD_FILES[] = {"USER.BBS", "USER.EXT", "USER.E$T", "USER.EJ$", "LASTUSER.BBS"};

struct SampleBoard {
    TempDir dir;
    explicit SampleBoard(uint32_t seed, int users = 20) {
        BoardRecipe r;
        r.users = users;
        r.seed = seed;
        r.desc_percent = 90;
        r.released_percent = 20;
        r.moved_percent = 30;
        std::string error;
        EXPECT_TRUE(bg_make_board(dir.path.c_str(), r, &error)) << error;
    }
    std::string arg() const { return "-U" + native_path(dir.path); }
    std::vector<Bytes> files() const {
        std::vector<Bytes> out;
        for (const char *name : BOARD_FILES)
            out.push_back(read_bytes(dir.file(name)));
        return out;
    }
};

// What a pack stopped between its journal and its rename leaves in `b`: USER.E$T (the pack of a
// copy of the board) beside the journal that names it, no record rewritten yet.
void plant_interrupted_pack(const SampleBoard &b) {
    TempDir copy;
    for (const char *name : {"USER.BBS", "USER.EXT"})
        fs::copy_file(b.dir.file(name), copy.file(name));
    ASSERT_EQ(run_program(quorbin_bin(), {"-U" + native_path(copy.path)}).status, 0);
    Bytes before = read_bytes(b.dir.file("USER.BBS")), after = read_bytes(copy.file("USER.BBS"));
    std::vector<ExtJournalEntry> entries;
    for (size_t n = 0; n * REC < before.size(); ++n) {
        uint32_t old_offset = get32(before, n * REC + 236),
                 new_offset = get32(after, n * REC + 236);
        if (old_offset || new_offset) entries.push_back({int16_t(n), old_offset, new_offset});
    }
    fs::copy_file(copy.file("USER.EXT"), b.dir.file("USER.E$T"));
    std::string user_dir = b.dir.path + "/";
    ASSERT_EQ(ext_journal_write(user_dir.c_str(), entries.data(), entries.size()), 1);
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// VELDRA, a pack and a check beside leftovers that are not the board's: each refuses with `why`
// and leaves every file as it was.
void expect_no_run_rolls_forward(const SampleBoard &b, const char *why) {
    std::vector<Bytes> before = b.files();
    write_text(b.dir.file("empty.txt"), "");

    RunResult veldra = run_program(
        veldra_bin(), {b.arg(), "-N0", "-R0", "-F" + native_path(b.dir.file("empty.txt"))});
    EXPECT_EQ(veldra.status, 2) << veldra.out << veldra.err;
    EXPECT_TRUE(has(veldra.err, "cannot roll forward USER.EJ$")) << veldra.err;
    EXPECT_TRUE(has(veldra.err, why)) << veldra.err;
    EXPECT_EQ(b.files(), before) << "VELDRA";

    RunResult pack = run_program(quorbin_bin(), {b.arg()});
    EXPECT_EQ(pack.status, 5) << pack.out << pack.err;
    EXPECT_TRUE(has(pack.err, why)) << pack.err;
    EXPECT_TRUE(has(pack.err, "it and USER.E$T are kept")) << pack.err;
    EXPECT_EQ(b.files(), before) << "pack";

    RunResult check = run_program(quorbin_bin(), {b.arg(), "-C"});
    EXPECT_EQ(check.status, 5) << check.out << check.err;
    EXPECT_TRUE(has(check.out, "Leftover: USER.EJ$, the journal of a pack that is not this "
                               "board's: "))
        << check.out;
    EXPECT_TRUE(has(check.out, "Leftover: USER.E$T, the copy that journal names\n")) << check.out;
    EXPECT_FALSE(has(check.err, "interrupted at its switch")) << check.err;
    EXPECT_EQ(b.files(), before) << "-C";
}

// A journal and USER.E$T that are not this board's are rolled forward by no run: VELDRA with
// nothing to attach ends with 2, a pack with 5, each with the reason; -C tells the leftovers as
// not this board's; no byte of any file changes and the leftovers stay for the sysop.
// Leftover invariant 5 (descstore/recovery.cpp).
TEST(JournalBoard, LeftoversThatAreNotThisBoardsAreRolledForwardByNoRun) {
    struct Case {
        const char *what;
        std::function<void(const SampleBoard &)> leave;
        const char *why;
    } cases[] = {
        {"copied from another board",
         [](const SampleBoard &b) {
             SampleBoard other(99, 24);
             plant_interrupted_pack(other);
             for (const char *name : {"USER.EJ$", "USER.E$T"})
                 fs::copy_file(other.dir.file(name), b.dir.file(name));
         },
         "is not this board's: USER.EXT is "},
        {"a copy swapped for another file",
         [](const SampleBoard &b) {
             plant_interrupted_pack(b);
             Bytes copy = read_bytes(b.dir.file("USER.E$T"));
             copy.resize(copy.size() - 7);
             write_bytes(b.dir.file("USER.E$T"), copy);
         },
         "is not this board's: USER.E$T is "},
        {"a record holding neither offset",
         [](const SampleBoard &b) {
             plant_interrupted_pack(b);
             Bytes users = read_bytes(b.dir.file("USER.BBS"));
             put32(users, 4 * REC + 236, 3);
             write_bytes(b.dir.file("USER.BBS"), users);
         },
         "is not this board's: record 4 of USER.BBS holds 3, not "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SampleBoard b(7);
        c.leave(b);
        expect_no_run_rolls_forward(b, c.why);
    }
}

// The lines of a check of a board that a clean pack left, with the two leftover lines of an
// interrupted one before the count, and the count with them.
std::string with_leftovers(const std::string &clean) {
    size_t at = clean.find("\nFound: 0 (");
    EXPECT_NE(at, std::string::npos) << clean;
    std::string found = clean.substr(at);
    found.replace(found.find("Found: 0"), 8, "Found: 2");
    found.replace(found.find("leftover 0"), 10, "leftover 2");
    found.replace(found.find("Done! (0 - Normal Exit)"), 23,
                  "Done! (5 - Error; Processing problem)");
    return clean.substr(0, at) +
           "Leftover: USER.EJ$, the journal of an interrupted pack; the next run that writes "
           "finishes that pack\nLeftover: USER.E$T, the new file of that pack\n" +
           found;
}

// Leftover invariant 5.
// A pack killed as it renames USER.E$T over USER.EXT: every record already names its block in
// USER.E$T. -C tells the board as the roll forward of the next run leaves it, the report of a
// board packed without a crash and the two leftovers, and says on standard error that a pack
// was interrupted and the next run finishes it; the pack that follows rolls it forward.
TEST(JournalBoard, CheckOfAPackKilledAtItsRenameTellsTheBoardTheRollForwardLeaves) {
    SKIP_WITHOUT_TOOL("strace");
    SampleBoard b(11, 30), clean(11, 30);
    ASSERT_EQ(run_program(quorbin_bin(), {clean.arg()}).status, 0);
    RunResult clean_check = run_program(quorbin_bin(), {clean.arg(), "-C"});
    ASSERT_EQ(clean_check.status, 0) << clean_check.out;

    RunResult killed = run_program(
        quorbin_bin(), {b.arg()}, "",
        {"strace", "-qq", "-o", "/dev/null", "-e", "inject=rename:signal=SIGKILL:when=1"});
    ASSERT_EQ(killed.signal, 9) << killed.out << killed.err;
    ASSERT_TRUE(file_exists(b.dir.file("USER.EJ$")));
    ASSERT_TRUE(file_exists(b.dir.file("USER.E$T")));
    std::vector<Bytes> before = b.files();

    RunResult check = run_program(quorbin_bin(), {b.arg(), "-C"});
    EXPECT_EQ(check.status, 5) << check.err;
    auto shown = [](const std::string &out) { // the path names the board's own directory
        size_t from = out.find("Checking "), to = out.find('\n', from);
        return out.substr(0, from) + out.substr(to);
    };
    std::string expected = with_leftovers(shown(clean_check.out));
    EXPECT_EQ(shown(check.out), expected);
    EXPECT_TRUE(has(check.err, "quorbin: a pack was interrupted at its switch, and the next run "
                               "that writes finishes it"))
        << check.err;
    EXPECT_EQ(b.files(), before) << "-C wrote";

    EXPECT_EQ(run_program(quorbin_bin(), {b.arg()}).status, 0);
    EXPECT_FALSE(file_exists(b.dir.file("USER.EJ$")));
    EXPECT_EQ(read_bytes(b.dir.file("USER.EXT")), read_bytes(clean.dir.file("USER.EXT")));
    EXPECT_EQ(read_bytes(b.dir.file("USER.BBS")), read_bytes(clean.dir.file("USER.BBS")));
}

} // namespace

// Leftover invariant 2.
// A journal beside USER.E$T that cannot be read (a directory of that name) cannot be judged: -C
// checks the board as it is, its lines as for any leftover, and says why on standard error.
TEST(JournalBoard, CheckBesideAJournalThatCannotBeReadTellsTheBoardAsItIs) {
    SampleBoard b(5, 8);
    fs::create_directory(b.dir.file("USER.EJ$"));
    write_text(b.dir.file("USER.E$T"), "copy");
    RunResult check = run_program(quorbin_bin(), {b.arg(), "-C"});
    EXPECT_EQ(check.status, 5);
    EXPECT_TRUE(has(check.out, "Leftover: USER.EJ$, the journal of an interrupted pack; the next "
                               "run that writes finishes that pack\nLeftover: USER.E$T, the new "
                               "file of that pack\n"))
        << check.out;
    EXPECT_TRUE(has(check.err, "whether the journal of the interrupted pack is this board's "
                               "cannot be told (cannot read USER.EJ$: "))
        << check.err;
    EXPECT_EQ(as_string(read_bytes(b.dir.file("USER.E$T"))), "copy");
}
