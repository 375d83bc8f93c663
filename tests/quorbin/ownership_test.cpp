// ownership_test.cpp - whose a block is when the record's key is not the block's: a board whose
// users the board's own tools renumbered (lastread_slot given anew, as cvtusr -l does) keeps
// every text through a pack, an export and an import; a record that shares a block with another
// of the same key (a clone) keeps it when the other is imported; a stale offset stays harmless.

#include <gtest/gtest.h>

#include <algorithm>

#include "tools/boardgen.h"
#include "tests/quorbin/qsupport.h"

namespace {

std::string fixed(unsigned n, const std::string &name, const std::string &rest) {
    char num[24];
    std::snprintf(num, sizeof num, "%05u", n);
    return std::string(num) + " " + pad(name, 35) + rest + "\r\n";
}

// Each user's text as the block format gives it under `key_of(n)`, "" for none.
// A user file of the Unix build (468-byte records, size code 23 at 163) keeps desc_offset at 244.
bool unix_layout(const Bytes &users) {
    const size_t size = UNIX_LAYOUT.record_size;
    return users.size() >= size && users.size() % size == 0 && users[UNIX_LAYOUT.size_mark] == 23;
}

std::vector<std::string> texts(const Bytes &users, const Bytes &ext, bool own_keys) {
    bool unix = unix_layout(users);
    const RfLayout &layout = unix ? UNIX_LAYOUT : DOS_LAYOUT;
    size_t size = unix ? layout.record_size : record_size_of(users), desc_at = layout.desc_at;
    std::vector<std::string> out;
    for (size_t n = 0; n * size < users.size(); ++n) {
        std::string text;
        uint32_t offset = get32(users, n * size + desc_at);
        uint16_t key =
            own_keys ? get16(users, n * size + layout.lastread_at) : model_read_key(users, ext, n);
        out.push_back(offset && model_read(ext, offset, key, &text) ? text : "");
    }
    return out;
}

// Every user's lastread_slot given anew in record order from `first`, as cvtusr -l numbers them;
// with keys below `first` before, every key changes.
Bytes renumbered(Bytes users, uint16_t first) {
    size_t size = unix_layout(users) ? UNIX_LAYOUT.record_size : record_size_of(users);
    for (size_t n = 0; n * size < users.size(); ++n)
        put16(users, n * size + DOS_LAYOUT.lastread_at, uint16_t(first + n));
    return users;
}

struct Renumbered {
    TempDir dir;
    Bytes before, users, ext;
    explicit Renumbered(int record_size, bool unix = false) {
        BoardRecipe recipe;
        recipe.users = 60;
        recipe.record_size = record_size;
        recipe.unix_layout = unix;
        recipe.seed = 18;
        recipe.desc_percent = 90;
        recipe.released_percent = 20;
        recipe.moved_percent = 30;
        std::string error;
        EXPECT_TRUE(bg_make_board(dir.path.c_str(), recipe, &error)) << error;
        before = read_bytes(dir.file("USER.BBS"));
        ext = read_bytes(dir.file("USER.EXT"));
        users = renumbered(before, 1000);
        write_bytes(dir.file("USER.BBS"), users);
    }
    size_t described() const {
        size_t k = 0;
        for (const std::string &t : texts(before, ext, true))
            k += !t.empty();
        return k;
    }
};

// Store invariant 11.
// Without the sysop's word a renumbered user's block cannot be told from a stale offset's find:
// every plain pack keeps each block as it is, under its old key, the record following it, and
// shows it as nobody's; one run with -K then gives every user the text the old key gave, now in a
// block of the new key. No byte of USER.BBS but desc_offset changes; both counts are told on
// stderr.
TEST(QuorbinOwnership, RenumberedBoardKeepsEveryTextUntilMinusKGivesThemBack) {
    for (int size : {240, 460}) {
        SCOPED_TRACE(size);
        Renumbered b(size);
        const std::vector<std::string> had = texts(b.before, b.ext, true);
        const std::string count = std::to_string(b.described());
        ASSERT_GT(b.described(), 30u);
        PackModel kept = model_pack(b.users, b.ext);
        for (int night = 0; night < 2; ++night) {
            RunResult r = quorbin(b.dir, {});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_bytes(b.dir.file("USER.BBS")), kept.users);
            EXPECT_EQ(read_bytes(b.dir.file("USER.EXT")), kept.ext);
            EXPECT_NE(r.err.find("quorbin: " + count + " descriptions kept as they are,"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("quorbin -K gives each to its record"), std::string::npos);
            EXPECT_EQ(r.err.find("dropped"), std::string::npos) << r.err;
        }
        for (const std::string &t : texts(kept.users, kept.ext, true))
            EXPECT_EQ(t, ""); // no user reads a kept block under the user's own key
        RunResult k = quorbin(b.dir, {"-K"});
        EXPECT_EQ(k.status, 0) << k.err;
        Bytes users = read_bytes(b.dir.file("USER.BBS")), ext = read_bytes(b.dir.file("USER.EXT"));
        EXPECT_EQ(texts(users, ext, true), had);
        PackModel m = model_pack(kept.users, kept.ext, true);
        EXPECT_EQ(users, m.users);
        EXPECT_EQ(ext, m.ext);
        EXPECT_NE(k.err.find("quorbin: " + count + " descriptions given to their records"),
                  std::string::npos)
            << k.err;
        RunResult again = quorbin(b.dir, {"-K"}); // nothing is left to re-key
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(read_bytes(b.dir.file("USER.EXT")), ext);
    }
}

// Store invariant 11.
// The same on a board of the board's Unix build, with -K: every text kept, no byte of USER.BBS
// changed but the description dword at 244.
TEST(QuorbinOwnership, PackOfARenumberedUnixBoardKeepsEveryText) {
    Renumbered b(240, true);
    ASSERT_TRUE(unix_layout(b.users));
    const std::vector<std::string> had = texts(b.before, b.ext, true);
    ASSERT_GT(b.described(), 30u);
    RunResult r = quorbin(b.dir, {"-K"});
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes users = read_bytes(b.dir.file("USER.BBS"));
    EXPECT_EQ(texts(users, read_bytes(b.dir.file("USER.EXT")), true), had);
    ASSERT_EQ(users.size(), b.users.size());
    Bytes outside = users, was = b.users; // every byte but the dwords
    for (size_t at = UNIX_LAYOUT.desc_at; at + 4 <= users.size(); at += UNIX_LAYOUT.record_size)
        for (size_t k = 0; k < 4; ++k)
            outside[at + k] = was[at + k] = 0;
    EXPECT_EQ(outside, was);
}

// Store invariant 11.
// The export shows a renumbered user's text, as it was before the renumbering, only with -K;
// without it, no user's line shows a block of another key.
TEST(QuorbinOwnership, ExportOfARenumberedBoardShowsTextsOnlyWithMinusK) {
    for (bool rekey : {false, true}) {
        for (bool ascii : {false, true}) {
            Renumbered b(240);
            std::vector<std::string> args = {"-E", "-FREPORT.TXT"};
            if (ascii) args.push_back("-A");
            if (rekey) args.push_back("-K");
            RunResult r = quorbin(b.dir, args);
            EXPECT_EQ(r.status, 0);
            Bytes none = b.before; // every record with no text to show
            for (size_t n = 0; n * REC < none.size(); ++n)
                put32(none, n * REC + 236, 0);
            EXPECT_EQ(as_string(read_bytes(b.dir.file("REPORT.TXT"))),
                      model_report(rekey ? b.before : none, b.ext, ascii));
        }
    }
}

// Store invariant 11.
// An import on a renumbered board, of the report an export would have written with three lines
// edited and VELDRA's user left out: the edited users get their new texts, every other user keeps
// the old one. VELDRA, run
// for a renumbered user before it, stores that user's text as a new block (its rule: the block
// the record names carries another key), and the pack keeps that one.
TEST(QuorbinOwnership, ImportAndVeldraOnARenumberedBoard) {
    Renumbered b(240);
    std::vector<std::string> want = texts(b.before, b.ext, true);
    size_t online = 1; // VELDRA's user, who is online: the current-user file holds that record
    while (online < want.size() && want[online].empty())
        ++online;
    ASSERT_LT(online, 7u);
    write_bytes(b.dir.file("LASTUSER.BBS"), Bytes(b.users.begin() + long(online * REC),
                                                  b.users.begin() + long(online * REC + REC)));
    std::string report = model_report(b.before, b.ext, false), edited;
    std::vector<size_t> edit = {0, 7, 21};
    size_t n = 0, from = 0;
    for (size_t at; (at = report.find("\r\n", from)) != std::string::npos; from = at + 2) {
        std::string line = report.substr(from, at - from);
        bool user = !line.empty() && line[0] != ';' && line[0] != '|';
        if (user && std::find(edit.begin(), edit.end(), n) != edit.end()) {
            line = line.substr(0, 41) + " Edited line " + std::to_string(n);
            want[n] = "Edited line " + std::to_string(n);
        }
        if (!user || n != online) edited += line + "\r\n"; // VELDRA's user is not in the report
        n += user;
    }
    write_text(b.dir.file("IN.TXT"), edited);
    write_text(b.dir.file("DESC.TXT"), "Written by VELDRA");
    RunResult v = run_program(veldra_bin(), {"-U" + b.dir.path, "-R" + std::to_string(online),
                                             "-F" + b.dir.file("DESC.TXT")});
    ASSERT_EQ(v.status, 0) << v.out << v.err;
    want[online] = "Written by VELDRA";
    RunResult r = quorbin(b.dir, {"-I", "-FIN.TXT"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(texts(read_bytes(b.dir.file("USER.BBS")), read_bytes(b.dir.file("USER.EXT")), true),
              want);
}

// With -K the import takes a renumbered user's block as the user's own: rewritten in place (Ann),
// moved and released (Bob), released by a blank line (Cy); Di, not in the report, keeps hers
// through the pack. Fay and Gus name one block of a third key: -K gives it to neither, so Fay's
// line stores her text anew and the block is neither written nor released, nor given to Gus: the
// pack keeps it under its own key, Gus's offset following it.
// Store invariant 11: the one other key a caller may vouch for.
TEST(QuorbinOwnership, ImportTakesARenumberedUsersBlockAsHisOwn) {
    std::vector<Bytes> blocks = {block(1, 0, 20, "Ann's old text"), block(2, 0, 10, "Bob old"),
                                 block(3, 0, 12, "Cy old"), block(4, 0, 12, "Di old"),
                                 block(6, 0, 12, "Whose?")};
    auto at = block_offsets(blocks);
    Bytes ext = ext_file(blocks);
    Bytes users = users_file({{"Ann", 11, at[0]},
                              {"Bob", 12, at[1]},
                              {"Cy", 13, at[2]},
                              {"Di", 14, at[3]},
                              {"Fay", 16, at[4]},
                              {"Gus", 17, at[4]}});
    const std::string bob = "Bob's text, now longer";
    const std::string report = fixed(1, "Ann", " Ann new") + fixed(2, "Bob", " " + bob) +
                               fixed(3, "Cy", "") + fixed(5, "Fay", " Fay new");
    TempDir in_process, run;
    for (const TempDir *dir : {&in_process, &run}) {
        write_bytes(dir->file("USER.BBS"), users);
        write_bytes(dir->file("USER.EXT"), ext);
        write_text(dir->file("IN.TXT"), report);
    }

    import_only(in_process, "IN.TXT", true);
    uint32_t end = uint32_t(ext.size());
    EXPECT_EQ(read_bytes(in_process.file("USER.EXT")),
              ext_file({block(11, 0, 20, "Ann new"), block(16, 0, 10, "Fay new"),
                        block(3, 8, 12, "Cy old"), block(4, 0, 12, "Di old"),
                        block(6, 0, 12, "Whose?"), block(12, 0, 23, bob)}));
    EXPECT_EQ(read_bytes(in_process.file("USER.BBS")), users_file({{"Ann", 11, at[0]},
                                                                   {"Bob", 12, end},
                                                                   {"Cy", 13, 0},
                                                                   {"Di", 14, at[3]},
                                                                   {"Fay", 16, at[1]},
                                                                   {"Gus", 17, at[4]}}));

    RunResult r = quorbin(run, {"-I", "-FIN.TXT", "-K"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        read_bytes(run.file("USER.EXT")),
        ext_file({block(11, 0, 8, "Ann new"), block(12, 0, 23, bob), block(14, 0, 7, "Di old"),
                  block(16, 0, 8, "Fay new"), block(6, 0, 7, "Whose?")}));
    EXPECT_EQ(read_bytes(run.file("USER.BBS")), users_file({{"Ann", 11, 2},
                                                            {"Bob", 12, 14},
                                                            {"Cy", 13, 0},
                                                            {"Di", 14, 41},
                                                            {"Fay", 16, 52},
                                                            {"Gus", 17, 64}}));
    EXPECT_NE(r.err.find("quorbin: 3 descriptions given to their records"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("quorbin: 1 description kept as it is,"), std::string::npos) << r.err;
}

// USER.EXT made anew leaves Yolanda's old offset 2 stale; VELDRA -L then gives Xavier, online,
// the block at 2; Xavier is purged, or a script zeroes his dword. Yolanda's record now names a
// block of another key that no other record names, which the bytes cannot tell from a renumbered
// user's text: without -K no run shows it on her line or stores it under her key. Plain packs
// keep it as it is (Xavier's key, his text), her offset following it; -C names -K; VELDRA and
// the import store her text anew and leave Xavier's block as it is.
struct StaleAfterNewFile {
    TempDir dir;
    Bytes ext; // after VELDRA's run: Xavier's block at 2
    const std::string note = "Xavier's private note: call me at 555-0199";
    explicit StaleAfterNewFile(bool purged) {
        std::vector<User> users = {{"Wendy", 3, 0}, {"Xavier", 7, 0}, {"Yolanda", 9, 2}};
        write_bytes(dir.file("USER.BBS"), users_file(users));
        write_bytes(dir.file("USER.EXT"), ext_file({}));
        write_bytes(dir.file("LASTUSER.BBS"), users_file({users[1]}));
        write_text(dir.file("DESC.TXT"), note);
        RunResult v =
            run_program(veldra_bin(), {"-U" + dir.path, "-N0", "-L", "-F" + dir.file("DESC.TXT")});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        ext = read_bytes(dir.file("USER.EXT"));
        EXPECT_EQ(ext, ext_file({block(7, 0, uint16_t(note.size() + 1), note)}));
        users[1].offset = purged ? 99 : 0;
        if (purged) users.erase(users.begin() + 1);
        write_bytes(dir.file("USER.BBS"), users_file(users));
    }
    size_t yolanda() const { return read_bytes(dir.file("USER.BBS")).size() / REC - 1; }
};

// Store invariant 11.
TEST(QuorbinOwnership, StaleOffsetNeverShowsAnotherUsersText) {
    for (bool purged : {true, false}) {
        SCOPED_TRACE(purged ? "Xavier purged" : "Xavier's dword zeroed");
        StaleAfterNewFile b(purged);
        const size_t y = b.yolanda();
        for (bool ascii : {false, true}) {
            std::vector<std::string> args = {"-E", "-FREPORT.TXT"};
            if (ascii) args.push_back("-A");
            RunResult r = quorbin(b.dir, args);
            EXPECT_EQ(r.status, 0) << r.err;
            std::string report = as_string(read_bytes(b.dir.file("REPORT.TXT")));
            EXPECT_EQ(report.find("555-0199"), std::string::npos) << report;
            // The pack kept the block as it was, Yolanda's offset following it.
            EXPECT_EQ(read_bytes(b.dir.file("USER.EXT")), b.ext);
            EXPECT_EQ(get32(read_bytes(b.dir.file("USER.BBS")), y * REC + 236), 2u);
            EXPECT_NE(r.err.find("quorbin: 1 description kept as it is"), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("quorbin -K gives each to its record"), std::string::npos);
        }
        RunResult c = quorbin(b.dir, {"-C"});
        EXPECT_EQ(c.status, 5);
        EXPECT_NE(c.out.find("Re-keyed: record 0000" + std::to_string(y + 1) +
                             " \"Yolanda\" (key 9) names 2, a block of key 7 that no other "
                             "record names: a pack keeps it under key 7, as no user's; if the "
                             "board's tools renumbered its users, quorbin -K gives it to the "
                             "record\n"),
                  std::string::npos)
            << c.out;

        // VELDRA for Yolanda, online, stores her text anew; the pack then drops Xavier's block,
        // which no record names any more, and says so.
        Bytes users = read_bytes(b.dir.file("USER.BBS"));
        write_bytes(b.dir.file("LASTUSER.BBS"),
                    Bytes(users.begin() + long(y * REC), users.begin() + long(y * REC + REC)));
        write_text(b.dir.file("DESC.TXT"), "Yolanda's own");
        RunResult v = run_program(veldra_bin(),
                                  {"-U" + b.dir.path, "-N0", "-L", "-F" + b.dir.file("DESC.TXT")});
        EXPECT_EQ(v.status, 0) << v.err;
        Bytes after = read_bytes(b.dir.file("USER.EXT"));
        EXPECT_EQ(Bytes(after.begin(), after.begin() + long(b.ext.size())), b.ext);
        RunResult p = quorbin(b.dir, {});
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(read_bytes(b.dir.file("USER.EXT")), ext_file({block(9, 0, 14, "Yolanda's own")}));
        EXPECT_NE(p.err.find("quorbin: 1 description of USER.EXT dropped by the pack: 1 that no "
                             "record names (key 7)"),
                  std::string::npos)
            << p.err;
    }
}

// Store invariant 11.
// The import of a line for Yolanda stores her text anew and never writes or releases Xavier's
// block; a blank line for her (her line showed no text) leaves the block named and kept.
TEST(QuorbinOwnership, ImportTakesAStaleOffsetAsStale) {
    for (bool blank : {false, true}) {
        StaleAfterNewFile b(true);
        write_text(b.dir.file("IN.TXT"), fixed(2, "Yolanda", blank ? "" : " Mine"));
        TempDir in_process;
        for (const char *f : {"USER.BBS", "USER.EXT", "IN.TXT"})
            write_bytes(in_process.file(f), read_bytes(b.dir.file(f)));
        import_only(in_process, "IN.TXT");
        Bytes now = read_bytes(in_process.file("USER.EXT"));
        EXPECT_EQ(Bytes(now.begin(), now.begin() + long(b.ext.size())), b.ext);
        RunResult r = quorbin(b.dir, {"-I", "-FIN.TXT"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_bytes(b.dir.file("USER.EXT")),
                  blank ? b.ext : ext_file({block(9, 0, 5, "Mine")}));
        EXPECT_EQ(get32(read_bytes(b.dir.file("USER.BBS")), REC + 236), 2u);
    }
}

// A cloned record (two records of one key naming one block): a line for either stores its text
// anew and leaves the block to the other, whether it rewrites, moves or blanks the text; the
// pack then gives each its own copy. A stale record of another key naming the block changes
// nothing of this.
// Store invariant 11: a block another record names is never vouched for.
TEST(QuorbinOwnership, ImportLeavesACloneItsBlock) {
    struct Case {
        const char *what;
        std::string line;              // for Ann, record 1
        std::vector<std::string> want; // Ann, Ann's clone, Cy after the import and pack
    };
    const std::vector<Case> cases = {
        {"a text that fits", " Short", {"Short", "Shared text", ""}},
        {"a text that does not fit",
         " " + std::string(40, 'L'),
         {std::string(40, 'L'), "Shared text", ""}},
        {"a blank line", "", {"", "Shared text", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> blocks = {block(1, 0, 20, "Shared text")};
        Bytes ext = ext_file(blocks);
        Bytes users = users_file({{"Ann", 1, 2}, {"Ann", 1, 2}, {"Cy", 3, 2}});
        TempDir in_process, run;
        for (const TempDir *dir : {&in_process, &run}) {
            write_bytes(dir->file("USER.BBS"), users);
            write_bytes(dir->file("USER.EXT"), ext);
            write_text(dir->file("IN.TXT"), fixed(1, "Ann", c.line));
        }
        import_only(in_process, "IN.TXT");
        Bytes now = read_bytes(in_process.file("USER.EXT"));
        EXPECT_EQ(Bytes(now.begin(), now.begin() + long(ext.size())), ext); // the block as it was
        std::string text;
        EXPECT_TRUE(model_read(now, 2, 1, &text));
        EXPECT_EQ(text, "Shared text");

        RunResult r = quorbin(run, {"-I", "-FIN.TXT"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(texts(read_bytes(run.file("USER.BBS")), read_bytes(run.file("USER.EXT")), true),
                  c.want);
    }
}

} // namespace
