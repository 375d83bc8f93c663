// recovery_test.cpp - the pack journal: every state an interrupted switch can leave behind is
// recovered to a consistent board, and a switch rewrites a record only while it holds the offset
// the step starts from.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/descstore/recovery_fixture.h"

namespace {

// The switch's one rule.
TEST(Recovery, WholeJournalWithCopyRollsForward) {
    Board b;
    Bytes copy = {'M', '!', 1, 2, 3};
    leave_interrupted_switch(b, copy);
    ASSERT_TRUE(ext_recover(b.dos_dir.c_str(), SLOT_USERS));
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(b.offset_of(n), uint32_t(100 + n));
    EXPECT_EQ(read_bytes(b.tmp.file("USER.EXT")), copy);
    EXPECT_FALSE(file_exists(b.tmp.file("USER.E$T")));
    EXPECT_FALSE(file_exists(b.tmp.file("USER.EJ$")));
}

// Recovery runs under USER.EXT's lock like every other change: while another run holds it,
// nothing is judged or changed, and the failure names the lock.
// Leftover invariant 4.
TEST(Recovery, RecoveryWaitsForNoOneAndChangesNothingWhileTheLockIsHeld) {
    Board b;
    leave_interrupted_switch(b, {'M', '!', 4});
    std::vector<std::string> names = {"USER.BBS", "USER.EXT", "USER.E$T", "USER.EJ$"};
    std::vector<Bytes> before;
    for (const std::string &n : names)
        before.push_back(read_bytes(b.tmp.file(n)));
    Stream *other = open_shared(b.tmp.file("USER.EXT").c_str(), "r+b");
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(stream_try_lock(other), 1);
    ExtFailure failure;
    EXPECT_EQ(ext_recover(b.dos_dir.c_str(), SLOT_USERS, &failure), 0);
    EXPECT_STREQ(failure.file, "USER.EXT");
    EXPECT_STREQ(failure.action, "lock");
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(read_bytes(b.tmp.file(names[i])), before[i]) << names[i];
    stream_close(other);
    EXPECT_EQ(ext_recover(b.dos_dir.c_str(), SLOT_USERS), 1);
    EXPECT_EQ(b.offset_of(1), 101u);
}

// What a switch left, told without changing anything: each state of the journal and the copy.
// Leftover invariants 2 and 3.
TEST(Recovery, LeftoversAreToldWithoutChangingAnything) {
    struct Case {
        const char *what;
        bool journal, torn, copy;
        ExtJournalState state;
        size_t entries;
        int has_copy;
    } cases[] = {{"nothing", false, false, false, EXT_JOURNAL_NONE, 0, 0},
                 {"copy alone", false, false, true, EXT_JOURNAL_NONE, 0, 1},
                 {"whole journal and copy", true, false, true, EXT_JOURNAL_WHOLE, 6, 1},
                 {"whole journal alone", true, false, false, EXT_JOURNAL_WHOLE, 6, 0},
                 {"torn journal", true, true, false, EXT_JOURNAL_TORN, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        auto e = entries_for(b);
        if (c.copy) write_bytes(b.tmp.file("USER.E$T"), {'M', '!'});
        if (c.journal) {
            ASSERT_TRUE(ext_journal_write(b.dos_dir.c_str(), e.data(), e.size()));
        }
        if (c.torn) {
            Bytes j = read_bytes(b.tmp.file("USER.EJ$"));
            j[12] ^= 1;
            write_bytes(b.tmp.file("USER.EJ$"), j);
        }
        Bytes journal = read_bytes(b.tmp.file("USER.EJ$"));
        ExtLeftovers found;
        EXPECT_EQ(ext_find_leftovers(b.dos_dir.c_str(), &found), 1);
        EXPECT_EQ(found.journal, c.state);
        EXPECT_EQ(found.entries, c.entries);
        EXPECT_EQ(found.copy, c.has_copy);
        EXPECT_EQ(file_exists(b.tmp.file("USER.E$T")), c.copy);
        EXPECT_EQ(read_bytes(b.tmp.file("USER.EJ$")), journal);
    }
}

// The switch's one rule.
TEST(Recovery, RollForwardCanBeRepeated) {
    Board b;
    auto e = entries_for(b);
    write_bytes(b.tmp.file("USER.E$T"), {'M', '!'});
    ASSERT_TRUE(ext_journal_write(b.dos_dir.c_str(), e.data(), e.size()));
    // The first half of the records were already rewritten when the run stopped.
    ASSERT_TRUE(apply(e, 3, 1));
    ASSERT_TRUE(ext_recover(b.dos_dir.c_str(), SLOT_USERS));
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(b.offset_of(n), uint32_t(100 + n));
}

// A roll forward that cannot finish before its rename (the records' flush or the rename
// refused) puts back the records it rewrote: the run ends with no change of its own, the journal
// and the copy stay, and the next run finishes the switch.
// The switch's one rule (journal.cpp) run backwards.
TEST(Recovery, RollForwardThatFailsBeforeItsRenamePutsTheRecordsBack) {
    for (HostOp op : {HOST_OP_RENAME, HOST_OP_SYNC}) {
        SCOPED_TRACE(op);
        Board b;
        auto e = entries_for(b);
        std::vector<uint32_t> before;
        for (int n = 0; n < 6; ++n)
            before.push_back(b.offset_of(n));
        Bytes ext = read_bytes(b.tmp.file("USER.EXT"));
        Bytes copy = {'M', '!', 1, 2, 3};
        write_bytes(b.tmp.file("USER.E$T"), copy);
        ASSERT_TRUE(ext_journal_write(b.dos_dir.c_str(), e.data(), e.size()));
        ASSERT_TRUE(apply(e, 3, 1)); // the pack stopped after rewriting half the records
        host_fault_reset();
        host_fault_arm(op, 1);
        EXPECT_EQ(ext_recover(b.dos_dir.c_str(), SLOT_USERS), 0);
        host_fault_reset();
        for (int n = 0; n < 6; ++n) // as the interrupted pack left them
            EXPECT_EQ(b.offset_of(n), n < 3 ? uint32_t(100 + n) : before[size_t(n)]) << n;
        EXPECT_EQ(read_bytes(b.tmp.file("USER.EXT")), ext);
        EXPECT_EQ(read_bytes(b.tmp.file("USER.E$T")), copy);
        EXPECT_TRUE(file_exists(b.tmp.file("USER.EJ$")));
        ASSERT_TRUE(ext_recover(b.dos_dir.c_str(), SLOT_USERS));
        for (int n = 0; n < 6; ++n)
            EXPECT_EQ(b.offset_of(n), uint32_t(100 + n));
        EXPECT_EQ(read_bytes(b.tmp.file("USER.EXT")), copy);
    }
}

// The switch's one rule.
TEST(Recovery, RollBackPutsOldOffsetsBack) {
    Board b;
    auto e = entries_for(b);
    std::vector<uint32_t> before;
    for (int n = 0; n < 6; ++n)
        before.push_back(b.offset_of(n));
    ASSERT_TRUE(apply(e, 4, 1));
    ASSERT_TRUE(apply(e, e.size(), 0));
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(b.offset_of(n), before[size_t(n)]);
}

// The one rule of a switch, for the live pack, its roll back and a roll forward alike: a record
// gets the other offset only while it holds the one the step starts from. A record the board
// changed since the scan keeps what the board wrote.
// The switch's one rule (journal.cpp).
TEST(Recovery, ARecordIsRewrittenOnlyWhileItHoldsTheOffsetTheStepStartsFrom) {
    struct Case {
        int forward;
        uint32_t holds, after;
    } cases[] = {{1, 50, 100}, {1, 100, 100}, {1, 77, 77}, {1, 0, 0},
                 {0, 100, 50}, {0, 50, 50},   {0, 77, 77}, {0, 0, 0}};
    for (const Case &c : cases) {
        Board b;
        Bytes users = read_bytes(b.tmp.file("USER.BBS"));
        put32(users, 2 * 240 + DOS_LAYOUT.desc_at, c.holds);
        write_bytes(b.tmp.file("USER.BBS"), users);
        std::vector<ExtJournalEntry> e = {{2, 50, 100}};
        EXPECT_TRUE(apply(e, 1, c.forward));
        EXPECT_EQ(b.offset_of(2), c.after) << c.forward << " " << c.holds;
    }
}

// A roll back goes on past a record it cannot set: every other record is put back, the records
// are synced, and the failure is told with the entry it met first. The records go in one batch
// (one write call): that call refused, the roll back goes on with the records after the first.
// The switch's one rule.
TEST(Recovery, RollBackGoesOnPastARecordItCannotSet) {
    Board b;
    auto e = entries_for(b);
    std::vector<uint32_t> before;
    for (int n = 0; n < 6; ++n)
        before.push_back(b.offset_of(n));
    ASSERT_TRUE(apply(e, e.size(), 1));
    size_t failed = e.size();
    EXPECT_FALSE(apply(e, e.size(), 0, 1, &failed, HOST_OP_WRITE));
    ASSERT_LT(failed, e.size() - 1) << "the failure must come before the last record";
    for (size_t n = 0; n < 6; ++n)
        EXPECT_EQ(b.offset_of(int(n)), n == failed ? uint32_t(100 + n) : before[n]) << n;
}

struct Leftover {
    const char *what;
    bool journal, torn, copy;
};

class RecoveryLeavesOldState : public ::testing::TestWithParam<Leftover> {};

// Leftover invariants 2-3.
TEST_P(RecoveryLeavesOldState, RecordsAndFileUntouched) {
    Board b;
    const Leftover &l = GetParam();
    Bytes users = read_bytes(b.tmp.file("USER.BBS"));
    Bytes ext = read_bytes(b.tmp.file("USER.EXT"));
    auto e = entries_for(b);
    if (l.copy) write_bytes(b.tmp.file("USER.E$T"), {'M', '!', 9});
    if (l.journal) {
        ASSERT_TRUE(ext_journal_write(b.dos_dir.c_str(), e.data(), e.size()));
        if (l.torn) {
            Bytes j = read_bytes(b.tmp.file("USER.EJ$"));
            j.pop_back();
            write_bytes(b.tmp.file("USER.EJ$"), j);
        }
    }
    ASSERT_TRUE(ext_recover(b.dos_dir.c_str(), SLOT_USERS));
    EXPECT_EQ(read_bytes(b.tmp.file("USER.BBS")), users);
    EXPECT_EQ(read_bytes(b.tmp.file("USER.EXT")), ext);
    EXPECT_FALSE(file_exists(b.tmp.file("USER.E$T")));
    EXPECT_FALSE(file_exists(b.tmp.file("USER.EJ$")));
}

INSTANTIATE_TEST_SUITE_P(Leftovers, RecoveryLeavesOldState,
                         ::testing::Values(Leftover{"copy alone", false, false, true},
                                           Leftover{"torn journal and copy", true, true, true},
                                           Leftover{"torn journal alone", true, true, false},
                                           Leftover{"journal after the rename", true, false, false},
                                           Leftover{"nothing", false, false, false}),
                         [](const auto &info) {
                             std::string s = info.param.what;
                             for (char &c : s)
                                 if (c == ' ') c = '_';
                             return s;
                         });

} // namespace
