// fault_import_test.cpp - the import under failure: a fault injected at every call of each kind
// through a whole import and pack, a refused rename, flush or removal, and a text the store
// refuses. Every user ends with the old or the new text, and a run that ends with 0 did it all.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/quorbin/fault_support.h"

namespace {

// An import and pack with a fault at every call: every user ends with the old or the new text,
// never with none where one of them was a text, and a run that ended with 0 did it all.
// No fault loses a description.
TEST(QuorbinFaults, ImportAtEveryCall) {
    TempDir dir;
    make_board(dir, 200, 9);
    Snapshot before = snap(dir);
    std::vector<std::string> old_texts = texts(before);
    std::vector<std::string> new_texts = write_import_report(dir, before);
    std::vector<std::string> args = {"-I", "-F" + dir.file("IN.TXT")};

    restore(dir, before);
    ASSERT_EQ(run_faulted(dir, args, HOST_OP_WRITE, 0).status, 0);
    Snapshot done_ok = snap(dir);
    ASSERT_EQ(texts(done_ok), new_texts);
    PackModel packed = model_pack(before.users, before.ext);
    const Snapshot plain = {packed.users, packed.ext};

    for (HostOp op : {HOST_OP_WRITE, HOST_OP_SYNC, HOST_OP_RENAME, HOST_OP_READ, HOST_OP_OPEN,
                      HOST_OP_CLOSE, HOST_OP_LENGTH, HOST_OP_LOCK, HOST_OP_FILE_ID,
                      HOST_OP_KEEP_OWNER, HOST_OP_EXISTS, HOST_OP_LIST_DIR}) {
        int tried = 0;
        for (int nth = 1;; ++nth) {
            restore(dir, before);
            Outcome o = run_faulted(dir, args, op, nth);
            if (!o.fired) break;
            ++tried;
            Snapshot after = snap(dir);
            if (o.status == 0) {
                // A report that cannot be opened is passed over, like a missing one.
                bool passed_over = o.out.find("Reading input file") == std::string::npos;
                const Snapshot &want = passed_over ? plain : done_ok;
                EXPECT_EQ(after.users, want.users) << op_name(op) << " " << nth;
                EXPECT_EQ(after.ext, want.ext) << op_name(op) << " " << nth;
                continue;
            }
            if (o.status != 5) { // the files could not be opened or measured: nothing done
                EXPECT_TRUE(o.status == 2 || o.status == 3) << op_name(op) << " " << nth;
                EXPECT_EQ(after.users, before.users) << op_name(op) << " " << nth;
                EXPECT_EQ(after.ext, before.ext) << op_name(op) << " " << nth;
                continue;
            }
            std::vector<std::string> now = texts(after);
            for (size_t n = 0; n < now.size(); ++n) {
                EXPECT_TRUE(now[n] == old_texts[n] || now[n] == new_texts[n])
                    << op_name(op) << " " << nth << " user " << n;
                if (!old_texts[n].empty() && !new_texts[n].empty()) {
                    EXPECT_FALSE(now[n].empty()) << op_name(op) << " " << nth << " user " << n;
                }
            }
        }
        std::printf("[ faults   ] import, %s: %d injection points\n", op_name(op), tried);
    }
}

// An import whose pack's rename is refused after the old USER.EXT was closed for it: the run
// takes USER.EXT back while its journal keeps other runs away, writes the lines' changes there
// round by round, and ends with 5, every line's text in place and no leftover. With each open of
// the run refused as well, in turn, a run that carried the lines out either did the same or,
// unable to take USER.EXT back, left the journal and the copy: the next run rolls them forward
// to the same texts.
// No fault loses a description.
TEST(QuorbinFaults, ImportWhoseRenameIsRefusedKeepsItsLines) {
    TempDir dir;
    make_board(dir, 200, 9);
    Snapshot before = snap(dir);
    std::vector<std::string> new_texts = write_import_report(dir, before);
    std::vector<std::string> args = {"-I", "-F" + dir.file("IN.TXT")};

    Outcome o = run_faulted(dir, args, HOST_OP_RENAME, 1);
    EXPECT_TRUE(o.fired);
    EXPECT_EQ(o.status, 5);
    EXPECT_EQ(texts(snap(dir)), new_texts);
    EXPECT_FALSE(file_exists(dir.file("USER.E$T")));
    EXPECT_FALSE(file_exists(dir.file("USER.EJ$")));

    int rolled_forward = 0;
    for (int nth = 1;; ++nth) {
        restore(dir, before);
        o = run_faulted(dir, args, HOST_OP_OPEN, nth, HOST_OP_RENAME, 1);
        if (!o.fired) break;
        bool carried_out = o.out.find("Reading input file") != std::string::npos;
        if (o.status != 5 || !carried_out) continue; // nothing of the report was carried out
        if (file_exists(dir.file("USER.EJ$"))) ++rolled_forward;
        EXPECT_EQ(run_faulted(dir, {}, HOST_OP_WRITE, 0).status, 0) << "open " << nth;
        EXPECT_EQ(texts(snap(dir)), new_texts) << "open " << nth;
        EXPECT_FALSE(file_exists(dir.file("USER.E$T"))) << "open " << nth;
        EXPECT_FALSE(file_exists(dir.file("USER.EJ$"))) << "open " << nth;
    }
    EXPECT_GT(rolled_forward, 0);
}

// A description the store refuses (a USER.EXT shorter than its signature holds no block): the
// line is shown, nothing is stored for it, the pack still runs, and the run ends with 5.
// The exit codes: a text the store refuses is 5 after the pack.
TEST(QuorbinFaults, UnstorableDescriptionEndsWith5AfterThePack) {
    TempDir dir;
    Bytes users = users_file({{"Ann", 1, 0}, {"Bob", 2, 0}});
    write_bytes(dir.file("USER.BBS"), users);
    write_bytes(dir.file("USER.EXT"), Bytes{'M'});
    char line[64];
    std::snprintf(line, sizeof line, "00002 %-35s New for Bob\r\n", "Bob");
    write_text(dir.file("IN.TXT"), line);
    Outcome o = run_faulted(dir, {"-I", "-F" + dir.file("IN.TXT")}, HOST_OP_WRITE, 0);
    EXPECT_EQ(o.status, 5);
    EXPECT_NE(o.out.find("Importing 00002 Bob"), std::string::npos);
    EXPECT_NE(o.out.find("Writing  "), std::string::npos);
    EXPECT_EQ(read_bytes(dir.file("USER.EXT")), (Bytes{'M', '!'}));
    EXPECT_EQ(read_bytes(dir.file("USER.BBS")), users);
}

// The import's lines are carried out on a copy of USER.EXT that the pack reads; when the pack
// cannot run (its first write is refused), what the lines stored is written to USER.EXT and
// USER.BBS themselves, and the run ends with 5.
// No fault loses a description.
TEST(QuorbinFaults, RefusedPackLeavesTheImportStored) {
    TempDir dir;
    Bytes users = users_file({{"Ann", 1, 2}, {"Bob", 2, 0}});
    write_bytes(dir.file("USER.BBS"), users);
    write_bytes(dir.file("USER.EXT"), ext_file({block(1, 0, 20, "Old text of Ann")}));
    char line1[64], line2[64];
    std::snprintf(line1, sizeof line1, "00002 %-35s New for Bob\r\n", "Bob");
    std::snprintf(line2, sizeof line2, "00001 %-35s Ann now\r\n", "Ann");
    write_text(dir.file("IN.TXT"), std::string(line1) + line2);
    Outcome o = run_faulted(dir, {"-I", "-F" + dir.file("IN.TXT")}, HOST_OP_WRITE, 1);
    EXPECT_TRUE(o.fired);
    EXPECT_EQ(o.status, 5);
    EXPECT_EQ(read_bytes(dir.file("USER.EXT")),
              ext_file({block(1, 0, 20, "Ann now"), block(2, 0, 12, "New for Bob")}));
    EXPECT_EQ(read_bytes(dir.file("USER.BBS")), users_file({{"Ann", 1, 2}, {"Bob", 2, 26}}));
    EXPECT_FALSE(file_exists(dir.file("USER.E$T")));
}

// A journal that could not be written whole and then not removed either: the copy, which holds
// the import's lines, stays beside it, so the next run rolls the switch forward and no line is
// lost. Every flush of the run is refused in turn together with each of its first removals.
// Leftover invariant 3.
TEST(QuorbinFaults, ImportWhoseJournalCannotBeWrittenOrRemovedKeepsItsLines) {
    TempDir dir;
    make_board(dir, 60, 11);
    Snapshot before = snap(dir);
    std::vector<std::string> new_texts = write_import_report(dir, before);
    std::vector<std::string> args = {"-I", "-F" + dir.file("IN.TXT")};
    int tried = 0;
    for (int sync = 1;; ++sync) {
        bool fired = false;
        for (int remove = 1; remove <= 3; ++remove) {
            restore(dir, before);
            std::remove(dir.file("USER.EJ$").c_str());
            Outcome o = run_faulted(dir, args, HOST_OP_SYNC, sync, HOST_OP_REMOVE, remove);
            if (!o.fired) break;
            fired = true;
            ++tried;
            ASSERT_EQ(run_faulted(dir, {}, HOST_OP_WRITE, 0).status, 0) << sync << " " << remove;
            EXPECT_EQ(texts(snap(dir)), new_texts) << "sync " << sync << ", remove " << remove;
        }
        if (!fired) break;
    }
    EXPECT_GT(tried, 3);
}

} // namespace
