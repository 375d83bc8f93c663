// drops_test.cpp - what a pack leaves out is never left out in silence: every live text of
// USER.EXT the new file does not hold is counted on standard error by reason (no record names
// it, unreadable as any record's, cut short) with its first keys, and a pack that would drop
// every text while no record names any writes nothing and ends with 5.

#include <gtest/gtest.h>

#include "tests/quorbin/qsupport.h"

namespace {

struct DropCase {
    const char *what;
    Bytes ext;
    std::vector<User> users;
    std::string told; // the drop line's words after "quorbin: "; "" for none
    Bytes ext_after;
};

// Quorbin's pack: every text it drops told, with its reason and keys.
// Each reason on its own, then all of them in one line; a key list is cut after five keys.
TEST(QuorbinDrops, EveryDroppedTextIsToldWithItsReasonAndKeys) {
    Bytes ann = block(1, 0, 4, "Ann");
    Bytes torn = block(2, 0, 40, "Torn"); // says 40 bytes; the file ends 30 bytes early
    torn.resize(torn.size() - 30);
    Bytes stray = ext_file({ann, block(5, 0, 6, "Other")});
    stray.insert(stray.end(), {1, 2}); // bytes too few for a header: the chain covers no file
    std::vector<Bytes> seven = {ann};  // Ann's, then seven that no record names
    for (uint16_t k = 10; k < 17; ++k)
        seven.push_back(block(k, 0, 3, "zz"));
    Bytes orphans = ext_file(seven);
    const std::vector<DropCase> cases = {
        {"a text no record names",
         ext_file({ann, block(5, 0, 6, "Gone")}),
         {{"Ann", 1, 2}, {"Bob", 5, 0}},
         "1 description of USER.EXT dropped by the pack: 1 that no record names (key 5)",
         ext_file({ann})},
        {"a text cut short",
         cat({ext_file({ann}), torn}),
         {{"Ann", 1, 2}, {"Cy", 2, 10}},
         "1 description of USER.EXT dropped by the pack: 1 cut short by the end of the file "
         "(key 2)",
         ext_file({ann})},
        {"another key's block where the chain does not cover the file",
         stray,
         {{"Ann", 1, 2}, {"Dan", 6, 10}},
         "1 description of USER.EXT dropped by the pack: 1 unreadable as any record's (key 5)",
         ext_file({ann})},
        {"seven orphans",
         orphans,
         {{"Ann", 1, 2}},
         "7 descriptions of USER.EXT dropped by the pack: 7 that no record names (keys 10, 11, "
         "12, 13, 14, ...)",
         ext_file({ann})},
        {"records naming their blocks out of order, one block named twice",
         ext_file({ann, block(5, 0, 4, "Bob"), block(7, 0, 6, "Gone")}),
         {{"Bob", 5, 10}, {"Ann", 1, 2}, {"Bo2", 6, 10}},
         "1 description of USER.EXT dropped by the pack: 1 that no record names (key 7)",
         ext_file({block(5, 0, 4, "Bob"), ann})},
        {"nothing dropped",
         ext_file({ann, block(5, 8, 6, "Freed")}),
         {{"Ann", 1, 2}},
         "",
         ext_file({ann})},
    };
    for (const DropCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_bytes(dir.file("USER.BBS"), users_file(c.users));
        write_bytes(dir.file("USER.EXT"), c.ext);
        RunResult r = quorbin(dir, {});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_bytes(dir.file("USER.EXT")), c.ext_after);
        if (c.told.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_EQ(r.err, "quorbin: " + c.told + "; quorbin -C before a pack lists them\n");
    }
}

// Quorbin's pack: a pack that would drop every text writes nothing.
// USER.BBS empty, every dword zeroed, or a layout that holds no offset: no record names any of
// USER.EXT's texts, so the pack writes nothing (no USER.E$T, no byte of either file) and ends
// with 5 and a reason. A USER.EXT holding nothing live still packs.
TEST(QuorbinDrops, PackThatWouldDropEveryTextNoRecordNamesIsRefused) {
    const Bytes ext = ext_file({block(1, 0, 4, "Ann"), block(2, 0, 4, "Bob")});
    struct Case {
        const char *what;
        Bytes users, ext;
        int status;
    };
    const std::vector<Case> cases = {
        {"no record", Bytes(), ext, 5},
        {"every dword zeroed", users_file({{"Ann", 1, 0}, {"Bob", 2, 0}}), ext, 5},
        {"records of 180 bytes", users_file({{"Ann", 1, 0}, {"Bob", 2, 0}}, 180), ext, 5},
        {"nothing live", users_file({{"Ann", 1, 0}}), ext_file({block(1, 8, 4, "Ann")}), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_bytes(dir.file("USER.BBS"), c.users);
        write_bytes(dir.file("USER.EXT"), c.ext);
        RunResult r = quorbin(dir, {});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(read_bytes(dir.file("USER.BBS")), c.users);
        EXPECT_FALSE(file_exists(dir.file("USER.E$T")));
        EXPECT_FALSE(file_exists(dir.file("USER.EJ$")));
        if (c.status) {
            EXPECT_EQ(read_bytes(dir.file("USER.EXT")), c.ext);
            EXPECT_EQ(r.err, "quorbin: cannot pack USER.EXT in the current directory: it holds 2 "
                             "descriptions and no user record names any of them (USER.BBS empty "
                             "or misread, or its description offsets zeroed); nothing was "
                             "written\n");
        } else {
            EXPECT_EQ(read_bytes(dir.file("USER.EXT")), ext_file({}));
        }
    }
}

} // namespace
