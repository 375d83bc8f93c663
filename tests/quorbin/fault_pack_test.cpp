// fault_pack_test.cpp - the pack under failure: a fault injected at every call of each kind the
// host's fault seam counts through a whole run (in a program that runs Quorbin's own code), and
// on the built program through strace. Whatever fails, every description stays readable, and a
// pack that ends with 0 did its whole job.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/quorbin/fault_support.h"

namespace {

// A pack with a fault at every call of each kind: a run that failed left both files exactly as
// they were (or, past the rename, exactly packed) and no USER.E$T; a run that ended with 0 left
// exactly the packed board. A refused file identity is asked again (the open's wait), and a
// refused directory listing leaves a missing name as spelled: neither has to fail the run.
// No fault loses a description.
TEST(QuorbinFaults, PackAtEveryCall) {
    struct Sweep {
        HostOp op;
        int users;
        bool some_fail = true;
    } sweeps[] = {{HOST_OP_WRITE, 1000},        {HOST_OP_SYNC, 1000},     {HOST_OP_RENAME, 1000},
                  {HOST_OP_OPEN, 1000},         {HOST_OP_READ, 1000},     {HOST_OP_SEEK, 60},
                  {HOST_OP_CLOSE, 1000},        {HOST_OP_LENGTH, 60},     {HOST_OP_LOCK, 60},
                  {HOST_OP_FILE_ID, 60, false}, {HOST_OP_KEEP_OWNER, 60}, {HOST_OP_EXISTS, 60},
                  {HOST_OP_LIST_DIR, 60, false}};
    for (const Sweep &s : sweeps) {
        TempDir dir;
        make_board(dir, s.users, 7);
        Snapshot before = snap(dir);
        PackModel m = model_pack(before.users, before.ext);
        ASSERT_NE(m.users, before.users) << "the pack must change the records";
        int tried = 0, failed = 0;
        for (int nth = 1;; ++nth) {
            restore(dir, before);
            Outcome o = run_faulted(dir, {}, s.op, nth);
            if (!o.fired) {
                EXPECT_EQ(o.status, 0);
                break;
            }
            ++tried;
            Snapshot after = snap(dir);
            EXPECT_FALSE(file_exists(dir.file("USER.E$T"))) << op_name(s.op) << " " << nth;
            EXPECT_FALSE(file_exists(dir.file("USER.EJ$"))) << op_name(s.op) << " " << nth;
            if (o.status == 0) {
                EXPECT_EQ(after.users, m.users) << op_name(s.op) << " " << nth;
                EXPECT_EQ(after.ext, m.ext) << op_name(s.op) << " " << nth;
            } else {
                ++failed;
                EXPECT_TRUE(o.status == 2 || o.status == 3 || o.status == 5) << o.status;
                // Only a directory flush or a close refused after the rename, or a look for the
                // journal that cannot tell it is gone, leaves the new board: the switch was done,
                // but the run cannot promise it reached the disk.
                bool old_board = after.users == before.users && after.ext == before.ext;
                bool new_board = after.users == m.users && after.ext == m.ext;
                bool after_rename =
                    s.op == HOST_OP_SYNC || s.op == HOST_OP_CLOSE || s.op == HOST_OP_EXISTS;
                EXPECT_TRUE(old_board || (new_board && after_rename))
                    << op_name(s.op) << " " << nth;
            }
        }
        if (s.some_fail) {
            EXPECT_GT(failed, 0) << op_name(s.op);
        }
        EXPECT_GT(tried, 0) << op_name(s.op) << ": the pack makes no such call";
        // Every file the pack wrote (the journal, the new USER.EXT, USER.BBS) must close for the
        // run to end with 0; only the old USER.EXT, which it only read, may fail its close.
        if (s.op == HOST_OP_CLOSE) {
            EXPECT_EQ(tried - failed, 1);
        }
        std::printf("[ faults   ] pack, %s: %d injection points, %d failed runs\n", op_name(s.op),
                    tried, failed);
    }
}

// A block that cannot be read for an I/O error is not a missing description: the run stops
// with 5 and the user keeps the reference.
// Store invariant 9.
TEST(QuorbinFaults, ReadErrorDuringThePackChangesNothing) {
    TempDir dir;
    make_board(dir, 50, 3);
    Snapshot before = snap(dir);
    // USER.BBS (12,000 bytes) comes in with the first read, when it is measured, and the scan
    // reads it from the buffer; the second read of the run is the first load of USER.EXT, where
    // the scan looks up whose each user's block is, before the pack begins.
    Outcome o = run_faulted(dir, {}, HOST_OP_READ, 2);
    EXPECT_TRUE(o.fired);
    EXPECT_EQ(o.status, 5);
    EXPECT_NE(o.out.find("Scanning "), std::string::npos);
    EXPECT_EQ(o.out.find("Writing  "), std::string::npos);
    Snapshot after = snap(dir);
    EXPECT_EQ(after.users, before.users);
    EXPECT_EQ(after.ext, before.ext);
    EXPECT_FALSE(file_exists(dir.file("USER.E$T")));
}

// A pack that failed and then cannot remove its copy says so on standard error, beside its reason
// line, since USER.E$T stays; the next run removes it as a leftover (Leftover invariant 3) and
// packs.
TEST(QuorbinFaults, CopyThatCannotBeRemovedIsTold) {
    TempDir dir;
    make_board(dir, 50, 3);
    Snapshot before = snap(dir);
    RunResult r = run_program(faulted_quorbin_bin(), {std::to_string(int(HOST_OP_WRITE)) + "," +
                                                          std::to_string(int(HOST_OP_REMOVE)),
                                                      "1,1", "-U" + dir.path});
    EXPECT_EQ(r.status, 105) << r.out << r.err;
    EXPECT_NE(r.err.find("quorbin: cannot remove USER.E$T ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the next run removes it"), std::string::npos) << r.err;
    EXPECT_TRUE(file_exists(dir.file("USER.E$T")));
    Snapshot after = snap(dir);
    EXPECT_EQ(after.users, before.users);
    EXPECT_EQ(after.ext, before.ext);

    EXPECT_EQ(run_faulted(dir, {}, HOST_OP_WRITE, 0).status, 0);
    EXPECT_FALSE(file_exists(dir.file("USER.E$T")));
    PackModel m = model_pack(before.users, before.ext);
    EXPECT_EQ(snap(dir).ext, m.ext);
}

// The built program under strace: pwrite64 calls from first to last (every one of the first ten,
// then a sample), the fsync and the rename refused in turn.
// No fault loses a description.
TEST(QuorbinFaults, BinaryUnderStrace) {
    SKIP_WITHOUT_TOOL("strace");
    TempDir dir;
    make_board(dir, 1200, 11);
    Snapshot before = snap(dir);
    PackModel m = model_pack(before.users, before.ext);
    TempDir logs;
    RunResult plain = traced(
        {"-f", "-qq", "-e", "trace=pwrite64", "-o", logs.file("trace"), quorbin_bin()}, dir.path);
    ASSERT_EQ(plain.status, 0);
    int writes = 0;
    for (char c : as_string(read_bytes(logs.file("trace"))))
        writes += c == '\n';
    ASSERT_GT(writes, 1);
    std::vector<std::string> injections;
    for (int k = 1; k <= writes; ++k)
        if (k <= 10 || k % 25 == 0 || k > writes - 3)
            injections.push_back("inject=pwrite64:error=ENOSPC:when=" + std::to_string(k));
    injections.push_back("inject=fsync:error=EIO:when=1");
    injections.push_back("inject=rename:error=EIO:when=1");
    for (const std::string &inject : injections) {
        restore(dir, before);
        RunResult r =
            traced({"-f", "-qq", "-o", "/dev/null", "-e", inject, quorbin_bin()}, dir.path);
        Snapshot after = snap(dir);
        EXPECT_FALSE(file_exists(dir.file("USER.E$T"))) << inject;
        if (r.status == 0) {
            EXPECT_EQ(after.users, m.users) << inject;
            EXPECT_EQ(after.ext, m.ext) << inject;
        } else {
            EXPECT_EQ(r.status, 5) << inject;
            EXPECT_EQ(after.users, before.users) << inject;
            EXPECT_EQ(after.ext, before.ext) << inject;
        }
    }
    std::printf("[ faults   ] binary under strace: %zu injection points\n", injections.size());
}

} // namespace
