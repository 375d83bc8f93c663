// boardgen_test.cpp - the sample board generator: same seed same bytes, a full-size board that
// the record-file layer reads as a valid board, recipes, and the mkboard command line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "recfile/recfile.h"
#include "tests/support/testutil.h"
#include "tools/boardgen.h"

namespace {

namespace fs = std::filesystem;

// Every file under a directory, by relative path, with its bytes.
std::map<std::string, Bytes> snapshot(const std::string &dir) {
    // Keyed by path relative to the directory, so two boards in different places compare equal
    // when their files have the same names and bytes. Directories get no entry of their own: an
    // empty one leaves no trace here.
    std::map<std::string, Bytes> files;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[fs::relative(e.path(), dir).string()] = read_bytes(e.path().string());
    return files;
}

// Layout and file names are left at BoardRecipe's defaults. A test that needs other task or area
// counts changes them on the returned copy.
BoardRecipe recipe(int users, int size, uint32_t seed) {
    BoardRecipe r;
    r.users = users;
    r.record_size = size;
    r.seed = seed;
    r.tasks = 3;
    r.areas = 3;
    r.desc_percent = 60;
    r.released_percent = 25;
    return r;
}

// Board generator rule 1.
TEST(BoardGen, SameSeedSameBytesOtherSeedOtherBoard) {
    TempDir a, b, c;
    std::string error;
    ASSERT_EQ(bg_make_board(a.path.c_str(), recipe(200, 460, 42), &error), 1) << error;
    ASSERT_EQ(bg_make_board(b.path.c_str(), recipe(200, 460, 42), &error), 1) << error;
    ASSERT_EQ(bg_make_board(c.path.c_str(), recipe(200, 460, 43), &error), 1) << error;
    auto sa = snapshot(a.path), sb = snapshot(b.path), sc = snapshot(c.path);
    // AREA.DAT names each area by the board directory's own path; the rest must agree.
    for (auto *s : {&sa, &sb, &sc}) {
        // The loop variable points at one of the three local maps, so comparing addresses tells
        // which board's directory to look for.
        const std::string &dir = s == &sa ? a.path : s == &sb ? b.path : c.path;
        std::string dat = as_string((*s)["AREA.DAT"]);
        // The search starts over from the front after each replacement and ends when no copy of
        // the path is left.
        for (size_t at; (at = dat.find(dir)) != std::string::npos;)
            dat.replace(at, dir.size(), "DIR");
        (*s)["AREA.DAT"] = Bytes(dat.begin(), dat.end());
    }
    // Shows that the replacement took place and that the rest of an area's path is written with
    // backslashes, whatever the host's separator.
    EXPECT_NE(as_string(sa["AREA.DAT"]).find("DIR\\MSG\\AREA001"), std::string::npos);
    EXPECT_EQ(sa.size(), 9u); // USER.BBS, USER.EXT, AREA.DAT, 3 current-user files, 3 lastread
    // Looking a name up with [] yields empty bytes when the other board lacks that file, so a
    // missing file shows up as a difference in content.
    for (const auto &[name, bytes] : sa) {
        EXPECT_EQ(bytes, sb[name]) << name;
        // AREA.DAT has to agree for equal seeds but is not required to change with the seed.
        if (name != "AREA.DAT") {
            EXPECT_NE(bytes, sc[name]) << name;
        }
    }
    EXPECT_EQ(bg_user_name(42, 17), bg_user_name(42, 17));
}

// Board generator rule 4.
TEST(BoardGen, NamesFitTheFieldAndSomeFillIt) {
    // Starts above the 35-character limit, so the first name replaces it.
    size_t shortest = 99;
    for (uint32_t seed : {1u, 99u}) {
        for (int n = 0; n < 3000; ++n) {
            std::string name = bg_user_name(seed, n);
            // Must come before the check of the last character, since back() on an empty string is
            // undefined.
            ASSERT_FALSE(name.empty());
            ASSERT_LE(name.size(), 35u) << n;
            ASSERT_NE(name.back(), ' ') << n;
            ASSERT_EQ(name.find('\0'), std::string::npos);
            // Numbers 1, 98, 195 and so on must fill the field completely, so a board of two users
            // already has a name of the full width.
            if (n % 97 == 1) {
                ASSERT_EQ(name.size(), 35u) << n;
            }
            shortest = std::min(shortest, name.size());
        }
    }
    EXPECT_EQ(bg_user_name(1, 1).size(), 35u);
    // The other extreme: among the 6000 names at least one has three characters or fewer.
    EXPECT_LE(shortest, 3u);
}

// Walks USER.EXT: every block from offset 2 to the end, by offset.
struct Block {
    uint16_t key, state, length;
    std::string text;
};
// A block is a four-byte header, its key and then a word with the state in the top 4 bits and the
// length in the low 12, followed by the text. With the word 0x8003 a block at offset 2 has state 8
// and length 3, and the next one starts at 2 + 4 + 3 = 9. Offsets therefore begin at 2, which
// leaves 0 free to mean that a record has no block.
std::map<uint32_t, Block> blocks_of(const Bytes &ext) {
    std::map<uint32_t, Block> blocks;
    size_t at = 2;
    // One to three stray bytes at the end are too few for a header. They end the walk with the
    // offset short of the file size, and the check after the loop reports it.
    while (at + 4 <= ext.size()) {
        Block b;
        b.key = get16(ext, at);
        uint16_t word = get16(ext, at + 2);
        b.state = uint16_t(word >> 12);
        b.length = uint16_t(word & 0x0FFF);
        // A length that runs past the end stops the walk before the copy would read outside the
        // buffer. The offset stays at the bad block, so the check below fails.
        if (at + 4 + b.length > ext.size()) break;
        b.text.assign(ext.begin() + long(at + 4), ext.begin() + long(at + 4 + b.length));
        blocks[uint32_t(at)] = b;
        at += 4 + b.length;
    }
    EXPECT_EQ(at, ext.size()) << "blocks must cover USER.EXT without a gap";
    return blocks;
}

// Every record as the recipe made it, and its offset naming a live block of its own key: the
// offsets of the records that have one.
std::set<uint32_t> check_records(const std::string &dir, const std::map<uint32_t, Block> &blocks) {
    // This function returns a value, and gtest's ASSERT macros work only in functions returning
    // void. Hence the EXPECTs, and the explicit null test and break in the loop.
    std::set<uint32_t> pointed;
    EXPECT_EQ(rf_setup(SLOT_USERS, dir.c_str(), "USER.BBS"), 1);
    EXPECT_EQ(rf_open(SLOT_USERS, RF_READ_ONLY, 1), 1);
    EXPECT_EQ(rf_measure(SLOT_USERS), 1);
    EXPECT_EQ(rf_record_size(SLOT_USERS), 240);
    EXPECT_EQ(rf_record_count(SLOT_USERS), 32767);
    uint8_t *rec = nullptr;
    EXPECT_EQ(rf_alloc_record(SLOT_USERS, &rec), 1);
    std::set<uint16_t> keys;
    // The last index read is 32766. The counter ends at 32767, the largest int16_t, so it does not
    // overflow.
    for (int16_t n = 0; rec && n < 32767; ++n) {
        if (rf_read(SLOT_USERS, n, rec) != 1) {
            ADD_FAILURE() << "record " << n;
            break;
        }
        // Room for the 35 characters a name may have and the closing NUL.
        char name[36];
        rf_get_name(SLOT_USERS, rec, name);
        EXPECT_EQ(std::string(name), bg_user_name(5, n)) << n;
        uint16_t key = rf_get_lastread_slot(SLOT_USERS, rec);
        // insert reports false for a value already in the set. Keys must be unique because the key
        // is what ties a block to its one owner in the check further down.
        EXPECT_TRUE(keys.insert(key).second) << "key " << key << " repeated at " << n;
        // The mark is a twentieth of the record size here: 240 / 20 = 12, just as the 460-byte
        // boards below carry 23.
        EXPECT_EQ(rec[DOS_LAYOUT.size_mark], 12) << n;
        uint32_t off = rf_get_desc_offset(SLOT_USERS, rec);
        if (!off) continue;
        // Only exact block starts are in the map, so an offset into the middle of a block is
        // reported as naming none.
        auto it = blocks.find(off);
        if (it == blocks.end()) {
            ADD_FAILURE() << "record " << n << " names no block";
            continue;
        }
        const Block &b = it->second;
        EXPECT_EQ(b.key, key);
        EXPECT_EQ(b.state, 0);
        // The length counts the closing NUL, so 11 to 166 bytes means 10 to 165 characters of
        // text. The first NUL has to be the last byte: a block is exactly as long as its text
        // needs.
        EXPECT_GE(b.length, 11);
        EXPECT_LE(b.length, 166);
        EXPECT_EQ(b.text.find('\0'), size_t(b.length - 1));
        pointed.insert(off);
    }
    rf_free_record(rec);
    rf_close(SLOT_USERS);
    return pointed;
}

// Live blocks are the ones the records name, released ones none, in the recipe's shares.
void check_blocks(const std::map<uint32_t, Block> &blocks, const std::set<uint32_t> &pointed) {
    // Checks the link from the other side: check_records went from records to blocks, this goes
    // from blocks to records. Both are needed, as a live block without an owner cannot be seen
    // from the records.
    size_t live = 0, released = 0;
    for (const auto &[off, b] : blocks) {
        if (b.state == 0) {
            ++live;
            EXPECT_TRUE(pointed.count(off)) << "live block at " << off << " belongs to no user";
        } else {
            ++released;
            EXPECT_EQ(b.state, 8);
            EXPECT_FALSE(pointed.count(off));
        }
    }
    // Each live block was found among the named offsets, so equal counts also rule out a named
    // offset that is not live.
    EXPECT_EQ(live, pointed.size());
    // The recipe's shares, give or take a little.
    EXPECT_NEAR(double(live + released) / 32767, 0.60, 0.02);
    // The released share is taken of the blocks, not of the users: 60 percent of 32767 users gives
    // about 19660 blocks, and a quarter of those, about 4915, are released.
    EXPECT_NEAR(double(released) / double(live + released), 0.25, 0.02);
}

// Each current-user file is one record: a copy of some user's record.
void check_current_user_files(const TempDir &dir) {
    Bytes users = read_bytes(dir.file("USER.BBS"));
    for (const char *name : {"LASTUSER.BBS", "LASTUS01.BBS", "LASTUS02.BBS"}) {
        Bytes last = read_bytes(dir.file(name));
        // Must hold before the search, which compares as many bytes as this file has at each step
        // and would otherwise run past a 240-byte record.
        ASSERT_EQ(last.size(), 240u) << name;
        bool found = false;
        for (size_t at = 0; at < users.size() && !found; at += 240)
            found = std::equal(last.begin(), last.end(), users.begin() + long(at));
        EXPECT_TRUE(found) << name;
    }
    // Three tasks are numbered 0 to 2, and task 0's file has no number in its name, so a fourth
    // file would be 03.
    EXPECT_FALSE(file_exists(dir.file("LASTUS03.BBS")));
}

// Board generator rules 2-4, on a board of the most records there may be.
TEST(BoardGen, FullSizeBoardIsValid) {
    TempDir dir;
    std::string error;
    BoardRecipe r = recipe(32767, 240, 5);
    r.areas = 2;
    ASSERT_EQ(bg_make_board(dir.path.c_str(), r, &error), 1) << error;
    Bytes ext = read_bytes(dir.file("USER.EXT"));
    // Guards the two signature bytes read next and the walk in blocks_of, which starts right after
    // them.
    ASSERT_GE(ext.size(), 2u);
    EXPECT_EQ(ext[0], 'M');
    EXPECT_EQ(ext[1], '!');
    std::map<uint32_t, Block> blocks = blocks_of(ext);
    // The order matters: the blocks are needed to check the records, and the offsets gathered
    // there are needed to check the blocks.
    std::set<uint32_t> pointed = check_records(dir.path, blocks);
    check_blocks(blocks, pointed);
    check_current_user_files(dir);
}

// Board generator rule 7.
TEST(BoardGen, BoardBytesOutsideTheUsedFieldsCarryNoise) {
    TempDir dir;
    std::string error;
    ASSERT_EQ(bg_make_board(dir.path.c_str(), recipe(20, 460, 9), &error), 1) << error;
    Bytes users = read_bytes(dir.file("USER.BBS"));
    ASSERT_EQ(users.size(), 20u * 460);
    size_t zeros = 0, differs = 0;
    // Runs over bytes 240 to 459 of the first record, while 460 + i is the same place in the
    // second. Evenly random bytes would give about one zero in these 220 and about 219
    // differences, so the limits of 10 and 200 leave ample room.
    for (size_t i = 240; i < 460; ++i) {
        zeros += users[i] == 0;
        differs += users[i] != users[460 + i];
    }
    EXPECT_LT(zeros, 10u);
    EXPECT_GT(differs, 200u);
    // The blank-record bytes stay as the blank record has them.
    for (size_t r = 0; r < 20; ++r) {
        EXPECT_EQ(users[r * 460 + 130], 6);
        EXPECT_EQ(users[r * 460 + DOS_LAYOUT.size_mark], 23);
        EXPECT_EQ(users[r * 460 + 201], 255);
    }
}

// Layout rule 5: a packed board of a few records whose first carried 23 at 163 would read as one
// Unix record as well, and the tools would refuse it; no seed makes such a board.
TEST(BoardGen, SmallPackedBoardsReadAsOneLayoutOnly) {
    for (uint32_t seed = 800; seed < 1200; ++seed) { // 813, 823 and 1118 made such boards
        TempDir dir;
        // The seed also picks the shape: two or three records, of 180 bytes when it is divisible
        // by 3 and of 240 otherwise. Seed 813 gives 3 x 180 = 540 bytes, 823 gives 3 x 240 = 720
        // and 1118 gives 2 x 240 = 480, each long enough to hold a 468-byte Unix record.
        BoardRecipe r = recipe(2 + int(seed % 2), seed % 3 ? 240 : 180, seed);
        r.tasks = 0;
        r.areas = 0;
        std::string error;
        ASSERT_EQ(bg_make_board(dir.path.c_str(), r, &error), 1) << error;
        ASSERT_EQ(rf_setup(SLOT_USERS, dir.path.c_str(), "USER.BBS"), 1);
        ASSERT_EQ(rf_open(SLOT_USERS, RF_READ_ONLY, 0), 1);
        EXPECT_EQ(rf_measure(SLOT_USERS), 1)
            << "seed " << seed << ": " << rf_measure_reason(SLOT_USERS);
        EXPECT_EQ(rf_layout(SLOT_USERS), RF_LAYOUT_DOS);
        // Each round uses the same slot, so it is closed before the next board is set up in it.
        rf_close(SLOT_USERS);
    }
}

// Board generator rule 3.
TEST(BoardGen, ShortRecordBoardsHoldNoOffsets) {
    TempDir dir;
    std::string error;
    ASSERT_EQ(bg_make_board(dir.path.c_str(), recipe(30, 180, 3), &error), 1) << error;
    Bytes users = read_bytes(dir.file("USER.BBS"));
    ASSERT_EQ(users.size(), 30u * 180);
    // The mark stays 0 at this size instead of following the record size as it does on the longer
    // boards.
    EXPECT_EQ(users[DOS_LAYOUT.size_mark], 0);
    // The recipe asks for descriptions for 60 percent of the users, yet USER.EXT holds its
    // signature alone, since these records have no offset to point at a block.
    EXPECT_EQ(read_bytes(dir.file("USER.EXT")), Bytes({'M', '!'}));
    ASSERT_EQ(rf_setup(SLOT_USERS, dir.path.c_str(), "USER.BBS"), 1);
    ASSERT_EQ(rf_open(SLOT_USERS, RF_READ_ONLY, 0), 1);
    ASSERT_EQ(rf_measure(SLOT_USERS), 1);
    EXPECT_EQ(rf_record_size(SLOT_USERS), 180);
    EXPECT_EQ(rf_record_count(SLOT_USERS), 30);
    rf_close(SLOT_USERS);
}

// Board generator rule 5.
TEST(BoardGen, BadRecipesAreRefused) {
    TempDir dir;
    const struct {
        void (*spoil)(BoardRecipe &);
        const char *field;
    } cases[] = {
        {[](BoardRecipe &r) { r.users = 32768; }, "users"},
        {[](BoardRecipe &r) { r.users = -1; }, "users"},
        {[](BoardRecipe &r) { r.record_size = 190; }, "record_size"},
        {[](BoardRecipe &r) { r.record_size = 160; }, "record_size"},
        {[](BoardRecipe &r) { r.record_size = 5120; }, "record_size"},
        {[](BoardRecipe &r) { r.tasks = 257; }, "tasks"},
        {[](BoardRecipe &r) { r.desc_percent = 101; }, "desc_percent"},
        {[](BoardRecipe &r) { r.released_percent = -1; }, "released_percent"},
    };
    for (const auto &c : cases) {
        // A fresh default recipe for each case, so the spoiled field is the only one that can
        // cause the refusal and be named in the message.
        BoardRecipe r;
        c.spoil(r);
        std::string error;
        EXPECT_EQ(bg_make_board(dir.path.c_str(), r, &error), 0) << c.field;
        EXPECT_NE(error.find(c.field), std::string::npos) << error;
    }
    // A refused recipe leaves nothing behind, not even a first file.
    EXPECT_TRUE(fs::is_empty(dir.path));
    std::string error;
    // bg_make_board needs an existing directory. mkboard, tested below, does create the one it is
    // given.
    EXPECT_EQ(bg_make_board((dir.path + "/missing").c_str(), BoardRecipe(), &error), 0);
    EXPECT_FALSE(error.empty());
}

// Board generator rule 5.
TEST(BoardGen, RecipeFilesSetTheirKeys) {
    TempDir dir;
    // Mixes the forms the reader has to accept: a comment line, a CR LF ending, leading blanks, no
    // blanks around the equals sign, a comment after a value and an empty line. The seed is above
    // 2147483647, so it would not fit a signed 32-bit number.
    write_text(dir.file("ok.board"), "# a board\nusers = 7\r\n  record_size=460 # big\n\n"
                                     "seed = 4000000000\ntasks = 0\nareas = 2\n"
                                     "desc_percent = 10\nreleased_percent = 5\n");
    BoardRecipe r;
    std::string error;
    ASSERT_EQ(bg_read_recipe(dir.file("ok.board").c_str(), &r, &error), 1) << error;
    EXPECT_EQ(r.users, 7);
    EXPECT_EQ(r.record_size, 460);
    EXPECT_EQ(r.seed, 4000000000u);
    EXPECT_EQ(r.tasks, 0);
    EXPECT_EQ(r.areas, 2);
    EXPECT_EQ(r.desc_percent, 10);
    EXPECT_EQ(r.released_percent, 5);
    EXPECT_FALSE(r.unix_layout);
    const struct {
        const char *text;
        bool unix_layout;
    } layouts[] = {{"layout = unix\n", true}, {"layout = dos # packed\n", false}};
    // The recipe from above is reused on purpose. Reading sets just the keys present in the file,
    // so record_size is still 460, and the dos case has to turn off the flag the unix case left
    // on.
    for (const auto &l : layouts) {
        write_text(dir.file("layout.board"), l.text);
        ASSERT_EQ(bg_read_recipe(dir.file("layout.board").c_str(), &r, &error), 1) << error;
        EXPECT_EQ(r.unix_layout, l.unix_layout) << l.text;
        // With the Unix layout the size comes from the layout and the recipe's 460 is passed over;
        // with the packed one it counts again.
        EXPECT_EQ(bg_record_size(r), l.unix_layout ? int(UNIX_LAYOUT.record_size) : 460);
    }

    // The number in each message is the line of the offending key, so the unknown key after a good
    // first line is reported at 2.
    const struct {
        const char *text, *message;
    } bad[] = {
        {"users = 5\ncolour = blue\n", ":2: unknown key colour"},
        {"users = many\n", ":1: bad value for users"},
        {"users 5\n", ":1: expected key = value"},
        {"users = -3\n", ":1: bad value for users"},
        {"layout = amiga\n", ":1: layout must be dos or unix"},
    };
    for (const auto &b : bad) {
        write_text(dir.file("bad.board"), b.text);
        EXPECT_EQ(bg_read_recipe(dir.file("bad.board").c_str(), &r, &error), 0) << b.text;
        EXPECT_NE(error.find(b.message), std::string::npos) << error;
    }
    EXPECT_EQ(bg_read_recipe(dir.file("none.board").c_str(), &r, &error), 0);
    EXPECT_NE(error.find("none.board"), std::string::npos);

    BoardRecipe sample;
    // Climbs from this source file through tests/tools and tests to the root of the tree. If this
    // test moves to another depth, the number of steps has to change with it.
    std::string sample_path =
        (fs::path(__FILE__).parent_path().parent_path().parent_path() / "tools/sample.board")
            .string();
    ASSERT_EQ(bg_read_recipe(sample_path.c_str(), &sample, &error), 1) << error;
    EXPECT_EQ(sample.users, 12);
    EXPECT_EQ(sample.tasks, 2);
}

// Board generator rule 5: mkboard makes the board and says so on one line.
TEST(Mkboard, MakesTheBoardAndSaysSoOnOneLine) {
    TempDir dir;
    // Neither new nor board exists yet, so mkboard has to create both levels.
    std::string board = dir.file("new/board");
    // The options below override record_size and tasks, while users comes from the file alone. The
    // summary line therefore shows 50 users, 240 bytes and 2 files.
    write_text(dir.file("r.board"), "users = 50\nrecord_size = 180\ntasks = 1\n");
    RunResult r =
        run_program(mkboard_bin(), {"--recipe", dir.file("r.board"), "--record-size", "240",
                                    "--desc-percent", "50", "--tasks", "2", "--seed", "8", board});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    EXPECT_NE(r.out.find("50 users of 240 bytes, 2 current-user files"), std::string::npos)
        << r.out;

    // The same recipe made through the library. AREA.DAT is compared without replacing the
    // directory, so this relies on the default recipe naming no areas, whose paths would differ
    // between the two boards.
    TempDir same;
    BoardRecipe expect;
    expect.users = 50;
    expect.record_size = 240;
    expect.tasks = 2;
    expect.seed = 8;
    expect.desc_percent = 50;
    std::string error;
    ASSERT_EQ(bg_make_board(same.path.c_str(), expect, &error), 1);
    EXPECT_EQ(snapshot(board), snapshot(same.path));
}

// Board generator rule 2.
// The Unix layout whatever the record size says, from the command line or the recipe alike.
TEST(Mkboard, LayoutUnixMakesTheUnixBuildsRecords) {
    TempDir dir;
    // This recipe says 240 and the second command line says 300, yet both boards must come out
    // with 468-byte records and identical files.
    write_text(dir.file("r.board"), "users = 9\nrecord_size = 240\nlayout = unix\n");
    RunResult a = run_program(mkboard_bin(), {"--recipe", dir.file("r.board"), dir.file("a")});
    RunResult b = run_program(
        mkboard_bin(), {"--users", "9", "--record-size", "300", "--layout", "unix", dir.file("b")});
    for (const RunResult *r : {&a, &b}) {
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_NE(r->out.find("9 users of 468 bytes"), std::string::npos) << r->out;
    }
    EXPECT_EQ(snapshot(dir.file("a")), snapshot(dir.file("b")));
    Bytes users = read_bytes(dir.file("a/user.bbs")); // the Unix build's names, in lower case
    ASSERT_EQ(users.size(), 9u * UNIX_LAYOUT.record_size);
    for (size_t n = 0; n < 9; ++n)
        EXPECT_EQ(users[n * UNIX_LAYOUT.record_size + UNIX_LAYOUT.size_mark], 23) << n;
    // Asks for the upper-case name although the file on disk is user.bbs, so this also needs the
    // record layer to find the file in either case.
    ASSERT_EQ(rf_setup(SLOT_USERS, dir.file("a").c_str(), "USER.BBS"), 1);
    ASSERT_EQ(rf_open(SLOT_USERS, RF_READ_ONLY, 0), 1);
    ASSERT_EQ(rf_measure(SLOT_USERS), 1);
    EXPECT_EQ(rf_layout(SLOT_USERS), RF_LAYOUT_UNIX);
    EXPECT_EQ(rf_record_count(SLOT_USERS), 9);
    rf_close(SLOT_USERS);
    // --layout dos undoes the recipe's unix.
    RunResult c = run_program(mkboard_bin(),
                              {"--recipe", dir.file("r.board"), "--layout", "dos", dir.file("c")});
    // The recipe's record_size of 240, unused under the Unix layout, takes effect again.
    EXPECT_NE(c.out.find("9 users of 240 bytes"), std::string::npos) << c.out;
}

// Board generator rule 5.
TEST(Mkboard, RefusesBadArgumentsAndAnExistingBoard) {
    TempDir dir;
    // In order: no arguments, an option without its value, a value that is no number, one above
    // 32767, an unknown option, a size, a layout and a naming that do not exist, a recipe file
    // that is not there, and two directories.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--users"},
        {"--users", "x", dir.path},
        {"--users", "40000", dir.path},
        {"--frobnicate", "1", dir.path},
        {"--record-size", "190", dir.path},
        {"--layout", "vms", dir.path},
        {"--names", "mixed", dir.path},
        {"--recipe", dir.file("missing.board"), dir.path},
        {dir.path, dir.path},
    };
    for (const auto &args : bad) {
        RunResult r = run_program(mkboard_bin(), args);
        EXPECT_EQ(r.status, 1) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("mkboard: "), std::string::npos);
    }
    // Most of the cases name this directory as their target, so its being empty shows that
    // arguments are checked before anything is written.
    EXPECT_TRUE(fs::is_empty(dir.path));

    // An existing but empty directory is accepted; what the next run is refused for is the board
    // in it.
    ASSERT_EQ(run_program(mkboard_bin(), {"--users", "3", dir.path}).status, 0);
    Bytes before = read_bytes(dir.file("USER.BBS"));
    // Asks for 9 users instead of 3, so that overwriting would show as a change in USER.BBS.
    RunResult again = run_program(mkboard_bin(), {"--users", "9", dir.path});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already holds a board"), std::string::npos) << again.err;
    EXPECT_EQ(read_bytes(dir.file("USER.BBS")), before);
}

// Board generator rule 6.
// The board's file names: lower case as the Unix build has them by default with the unix layout,
// upper case with the dos one; --names, or the recipe's names key, says otherwise. The bytes are
// the same whatever the names.
TEST(Mkboard, NamesFollowTheLayoutUnlessTold) {
    TempDir dir;
    write_text(dir.file("lower.board"), "names = lower\n");
    write_text(dir.file("unix.board"), "layout = unix\n");
    const struct {
        std::vector<std::string> args;
        bool lower;
    } cases[] = {
        {{"--layout", "unix"}, true},
        {{"--recipe", dir.file("unix.board")}, true},
        {{"--layout", "unix", "--names", "upper"}, false},
        {{}, false},
        {{"--layout", "dos"}, false},
        {{"--names", "lower"}, true},
        {{"--recipe", dir.file("lower.board")}, true},
        {{"--recipe", dir.file("lower.board"), "--names", "upper"}, false},
    };
    // One map for each case, by position in the table. The comparisons at the end use fixed
    // indices, so a case added or moved above them shifts what they compare.
    std::map<std::string, Bytes> by_lower_name[std::size(cases)];
    int n = 0;
    for (const auto &c : cases) {
        std::string board = dir.file("b" + std::to_string(n++));
        std::vector<std::string> args = c.args;
        // Two tasks make the second current-user file and two areas the lastread files, so that
        // each kind of name is there to be checked. The board's path has to follow as the last
        // argument.
        for (const char *opt : {"--tasks", "2", "--areas", "2", "--desc-percent", "50"})
            args.push_back(opt);
        args.push_back(board);
        RunResult r = run_program(mkboard_bin(), args);
        SCOPED_TRACE(board);
        ASSERT_EQ(r.status, 0) << r.err;
        std::set<std::string> names;
        // Takes the top level only and skips directories, so MSG is not among the names.
        for (const auto &e : fs::directory_iterator(board))
            if (e.is_regular_file()) names.insert(e.path().filename().string());
        std::set<std::string> want = {"USER.BBS", "LASTUSER.BBS", "LASTUS01.BBS", "USER.EXT",
                                      "AREA.DAT"};
        if (c.lower) want = {"user.bbs", "lastuser.bbs", "lastus01.bbs", "user.ext", "area.dat"};
        EXPECT_EQ(names, want);
        // The directories MSG and AREA000 stay in upper case either way; only the name of the file
        // inside changes.
        EXPECT_TRUE(file_exists(
            board + (c.lower ? "/MSG/AREA000/lastread.bbs" : "/MSG/AREA000/LASTREAD.BBS")));
        // The counter was already raised when the board's path was built, so this case's index is
        // n - 1.
        std::map<std::string, Bytes> &mine = by_lower_name[n - 1];
        for (const auto &e : fs::directory_iterator(board)) {
            std::string name = e.path().filename().string();
            // Lower-cased names as keys let an upper-case board and a lower-case one be compared
            // directly. tolower is defined only for unsigned char values and EOF, hence the cast.
            for (char &ch : name)
                ch = char(std::tolower(static_cast<unsigned char>(ch)));
            if (e.is_regular_file() && name != "area.dat") // that holds the board's own path
                mine[name] = read_bytes(e.path().string());
        }
    }
    EXPECT_EQ(by_lower_name[3], by_lower_name[5]); // the same dos board, upper and lower case
    EXPECT_EQ(by_lower_name[0], by_lower_name[2]); // the same unix board
}

} // namespace
