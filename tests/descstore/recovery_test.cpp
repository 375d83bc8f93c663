// recovery_test.cpp - the USER.EXT lock and the pack journal: every state an interrupted switch can
// leave behind is recovered to a consistent board, and a second run waits for the first.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "descstore/descstore.h"
#include "descstore/journal.h"
#include "stream/stream.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"
#include "tools/boardgen.h"

namespace {

struct Board {
    TempDir tmp;
    std::string dos_dir; // with the trailing backslash the tools use
    Board() {
        BoardRecipe r;
        r.users = 6;
        r.desc_percent = 100;
        std::string err;
        EXPECT_TRUE(bg_make_board(tmp.path.c_str(), r, &err)) << err;
        dos_dir = tmp.path + "\\";
        rf_setup(SLOT_USERS, dos_dir.c_str(), "USER.BBS");
    }
    ~Board() { rf_close(SLOT_USERS); }
    uint32_t offset_of(int n) const {
        Bytes b = read_bytes(tmp.file("USER.BBS"));
        return get32(b, size_t(n) * 240 + DOS_LAYOUT.desc_at);
    }
};

// The entries applied as a switch applies them, on USER.BBS opened for it (with the stream's
// small buffer, so that its records are read from the file one window at a time). `fail_read`:
// the read of the file that fails, counted from when the records are measured (0: none).
int apply(const std::vector<ExtJournalEntry> &e, size_t count, int forward, int fail_read = 0,
          size_t *failed = nullptr, HostOp fail_op = HOST_OP_READ) {
    uint8_t *record = nullptr;
    int ok = rf_open(SLOT_USERS, RF_READ_WRITE, 0) && rf_measure(SLOT_USERS) &&
             rf_alloc_record(SLOT_USERS, &record);
    host_fault_reset();
    host_fault_arm(fail_op, fail_read);
    ok = ok && ext_journal_apply(SLOT_USERS, record, e.data(), count, forward, failed);
    host_fault_reset();
    rf_free_record(record);
    rf_close(SLOT_USERS);
    return ok;
}

std::vector<ExtJournalEntry> entries_for(const Board &b) {
    std::vector<ExtJournalEntry> e;
    for (int n = 0; n < 6; ++n)
        e.push_back({int16_t(n), b.offset_of(n), uint32_t(100 + n)});
    return e;
}

// What a pack stopped between its journal and its rename leaves: the complete copy and the
// journal that names every record's new offset (100 + n).
void leave_interrupted_switch(const Board &b, const Bytes &copy) {
    auto e = entries_for(b);
    write_bytes(b.tmp.file("USER.E$T"), copy);
    ASSERT_TRUE(ext_journal_write(b.dos_dir.c_str(), e.data(), e.size()));
}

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

// The previous format of the journal ("EJN1"): count, entries and checksum, naming no file.
Bytes old_format_journal(const std::vector<ExtJournalEntry> &e) {
    Bytes j = {'E', 'J', 'N', '1', 0, 0, 0, 0};
    put32(j, 4, uint32_t(e.size()));
    for (const ExtJournalEntry &x : e) {
        j.resize(j.size() + 10);
        put16(j, j.size() - 10, uint16_t(x.record));
        put32(j, j.size() - 8, x.old_offset);
        put32(j, j.size() - 4, x.new_offset);
    }
    uint32_t h = 2166136261u;
    for (uint8_t c : j)
        h = (h ^ c) * 16777619u;
    j.resize(j.size() + 4);
    put32(j, j.size() - 4, h);
    return j;
}

// A roll forward runs only on the board its journal was written on: USER.EXT and USER.E$T are the
// files it names and every record it lists holds its old or its new offset. Otherwise nothing is
// renamed or written, the journal and the copy stay, and the reason says what does not match; a
// report of the board (ext_judge_switch) tells the same without changing anything. A record the
// board changed between the crash and the run is such a mismatch: what the switch would give its
// user cannot be told from what is there.
// Leftover invariant 5.
TEST(Recovery, AJournalThatIsNotThisBoardsIsNotRolledForward) {
    struct Case {
        const char *what;
        std::function<void(const Board &)> after; // changes the board once the journal is there
        ExtJournalFit fit;
        const char *why;
    } cases[] = {
        {"a copy of another length",
         [](const Board &b) {
             write_bytes(b.tmp.file("USER.E$T"), {'M', '!', 1, 2, 3, 4});
         },
         EXT_JOURNAL_OTHER_FILE, "USER.E$T is 6 bytes, not the 5 it names"},
        {"a copy of other bytes",
         [](const Board &b) {
             write_bytes(b.tmp.file("USER.E$T"), {'M', '!', 1, 2, 4});
         },
         EXT_JOURNAL_OTHER_FILE, "USER.E$T holds other bytes than it names"},
        {"another USER.EXT",
         [](const Board &b) {
             Bytes ext = read_bytes(b.tmp.file("USER.EXT"));
             ext.push_back(0);
             write_bytes(b.tmp.file("USER.EXT"), ext);
         },
         EXT_JOURNAL_OTHER_FILE, "USER.EXT is "},
        {"a record holding neither offset",
         [](const Board &b) {
             Bytes users = read_bytes(b.tmp.file("USER.BBS"));
             put32(users, 3 * 240 + DOS_LAYOUT.desc_at, 77);
             write_bytes(b.tmp.file("USER.BBS"), users);
         },
         EXT_JOURNAL_OTHER_RECORD, "record 3 of USER.BBS holds 77, not "},
        {"a record the file does not hold",
         [](const Board &b) {
             Bytes users = read_bytes(b.tmp.file("USER.BBS"));
             users.resize(5 * 240);
             write_bytes(b.tmp.file("USER.BBS"), users);
         },
         EXT_JOURNAL_OTHER_RECORD, "it lists record 5; USER.BBS has 5 records"},
        {"the previous format",
         [](const Board &b) {
             write_bytes(b.tmp.file("USER.EJ$"), old_format_journal(entries_for(b)));
         },
         EXT_JOURNAL_UNTIED, "older version, which names no USER.E$T"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        leave_interrupted_switch(b, {'M', '!', 1, 2, 3});
        ASSERT_TRUE(apply(entries_for(b), 2, 1)); // stopped after rewriting two records
        c.after(b);
        std::vector<std::string> names = {"USER.BBS", "USER.EXT", "USER.E$T", "USER.EJ$"};
        std::vector<Bytes> before;
        for (const std::string &n : names)
            before.push_back(read_bytes(b.tmp.file(n)));

        ExtPendingSwitch pending;
        Stream *ext = open_shared(b.tmp.file("USER.EXT").c_str(), "rb");
        ASSERT_TRUE(rf_open(SLOT_USERS, RF_READ_ONLY, 0) && rf_measure(SLOT_USERS));
        EXPECT_EQ(ext_judge_switch(b.dos_dir.c_str(), SLOT_USERS, ext, &pending), 1);
        rf_close(SLOT_USERS);
        stream_close(ext);
        EXPECT_EQ(pending.pending, 1);
        EXPECT_EQ(pending.match.fit, c.fit);
        EXPECT_NE(std::string(pending.match.why).find(c.why), std::string::npos)
            << pending.match.why;

        ExtFailure failure;
        EXPECT_EQ(ext_recover(b.dos_dir.c_str(), SLOT_USERS, &failure), 0);
        EXPECT_STREQ(failure.action, "roll forward");
        EXPECT_STREQ(failure.file, "USER.EJ$");
        EXPECT_NE(std::string(failure.reason).find(c.why), std::string::npos) << failure.reason;
        EXPECT_NE(std::string(failure.reason).find("it and USER.E$T are kept"), std::string::npos);
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(read_bytes(b.tmp.file(names[i])), before[i]) << names[i];
    }
}

// The same judgement of a journal that is this board's: the next run rolls it forward.
TEST(Recovery, AJournalOfThisBoardIsToldAsPending) {
    Board b;
    leave_interrupted_switch(b, {'M', '!', 1, 2, 3});
    ASSERT_TRUE(apply(entries_for(b), 3, 1));
    ExtPendingSwitch pending;
    Stream *ext = open_shared(b.tmp.file("USER.EXT").c_str(), "rb");
    ASSERT_TRUE(rf_open(SLOT_USERS, RF_READ_ONLY, 0) && rf_measure(SLOT_USERS));
    EXPECT_EQ(ext_judge_switch(b.dos_dir.c_str(), SLOT_USERS, ext, &pending), 1);
    rf_close(SLOT_USERS);
    stream_close(ext);
    EXPECT_EQ(pending.pending, 1);
    EXPECT_EQ(pending.match.fit, EXT_JOURNAL_FITS);
    EXPECT_EQ(pending.entries.size(), 6u);
    ASSERT_TRUE(ext_recover(b.dos_dir.c_str(), SLOT_USERS));
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(b.offset_of(n), uint32_t(100 + n));
}

// A roll back goes on past a record it cannot set: every other record is put back, the records
// are synced, and the failure is told with the entry it met first. The records go in one batch
// (one write call): that call refused, the roll back goes on with the records after the first.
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

// The names the tools create take the case of USER.BBS as it is spelled on disk: lower case only
// when it is all lower case; upper case for any other spelling, or none.
TEST(Guard, CreatedNamesFollowTheSpellingOfUserBbs) {
    if (SYSTEM_MATCHES_NAMES_IGNORING_CASE) GTEST_SKIP() << "the file system ignores case";
    struct Case {
        const char *users; // USER.BBS as on disk; null: none
        const char *ext, *temp, *journal;
    } cases[] = {{"user.bbs", "user.ext", "user.e$t", "user.ej$"},
                 {"USER.BBS", "USER.EXT", "USER.E$T", "USER.EJ$"},
                 {"User.Bbs", "USER.EXT", "USER.E$T", "USER.EJ$"},
                 {nullptr, "USER.EXT", "USER.E$T", "USER.EJ$"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.users ? c.users : "none");
        TempDir t;
        if (c.users) write_bytes(t.file(c.users), Bytes(240, 0));
        std::string dir = t.path + "\\";
        EXPECT_EQ(ext_board_path(dir.c_str(), EXT_FILE_NAME), dir + c.ext);
        EXPECT_EQ(ext_board_path(dir.c_str(), EXT_TEMP_NAME), dir + c.temp);
        EXPECT_EQ(ext_board_path(dir.c_str(), EXT_JOURNAL_NAME), dir + c.journal);
    }
}

TEST(Guard, CreatesMissingFileWithSignature) {
    TempDir t;
    std::string dir = t.path + "\\";
    rf_setup(SLOT_USERS, dir.c_str(), "USER.BBS");
    ExtOpenResult why;
    Stream *f = ext_open_guarded(dir.c_str(), SLOT_USERS, 1, 1000, &why);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(why, EXT_OPEN_OK);
    stream_close(f);
    EXPECT_EQ(as_string(read_bytes(t.file("USER.EXT"))), "M!");
    Stream *again = ext_open_guarded(dir.c_str(), SLOT_USERS, 0, 1000, &why);
    EXPECT_NE(again, nullptr);
    stream_close(again);
}

TEST(Guard, MissingFileWithoutCreateIsReported) {
    TempDir t;
    std::string dir = t.path + "\\";
    ExtOpenResult why;
    EXPECT_EQ(ext_open_guarded(dir.c_str(), SLOT_USERS, 0, 1000, &why), nullptr);
    EXPECT_EQ(why, EXT_OPEN_MISSING);
    EXPECT_FALSE(file_exists(t.file("USER.EXT")));
}

// A run that finds the board busy waits its whole time, then gives up busy.
void expect_busy_after_waiting(const Board &b, int wait_ms) {
    ExtOpenResult why;
    int64_t start = host_monotonic_ms();
    EXPECT_EQ(ext_open_guarded(b.dos_dir.c_str(), SLOT_USERS, 0, wait_ms, &why), nullptr);
    EXPECT_EQ(why, EXT_OPEN_BUSY);
    EXPECT_GE(host_monotonic_ms() - start, wait_ms - 10);
}

// Lock order 1 (lock.cpp).
TEST(Guard, SecondRunWaitsThenGivesUp) {
    Board b;
    ExtOpenResult why;
    Stream *first = ext_open_guarded(b.dos_dir.c_str(), SLOT_USERS, 0, 1000, &why);
    ASSERT_NE(first, nullptr);
    expect_busy_after_waiting(b, 300);
    stream_close(first);
    Stream *second = ext_open_guarded(b.dos_dir.c_str(), SLOT_USERS, 0, 300, &why);
    EXPECT_NE(second, nullptr);
    stream_close(second);
}

// Lock order 3 (lock.cpp).
TEST(Guard, OpeningFinishesAnInterruptedSwitch) {
    Board b;
    Bytes copy = {'M', '!', 7, 7};
    leave_interrupted_switch(b, copy);
    ExtOpenResult why;
    Stream *f = ext_open_guarded(b.dos_dir.c_str(), SLOT_USERS, 0, 1000, &why);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(stream_same_file(f, b.tmp.file("USER.EXT").c_str()));
    stream_close(f);
    EXPECT_EQ(read_bytes(b.tmp.file("USER.EXT")), copy);
    EXPECT_EQ(b.offset_of(5), 105u);
}

// A journal beside a USER.E$T that another run holds locked is a pack between closing the old
// USER.EXT and the end of its run: nothing is judged or rolled forward, the run waits as for a
// held lock and gives up busy; once the copy's lock is let go, the switch is rolled forward.
// Lock order 2 and leftover invariant 4.
TEST(Guard, LiveSwitchIsWaitedForNotRolledForward) {
    Board b;
    Bytes copy = {'M', '!', 5, 5};
    leave_interrupted_switch(b, copy);
    Stream *pack = open_shared(b.tmp.file("USER.E$T").c_str(), "rb");
    ASSERT_NE(pack, nullptr);
    ASSERT_EQ(stream_try_lock(pack), 1);
    std::vector<std::string> names = {"USER.BBS", "USER.EXT", "USER.E$T", "USER.EJ$"};
    std::vector<Bytes> before;
    for (const std::string &n : names)
        before.push_back(read_bytes(b.tmp.file(n)));

    ExtFailure failure;
    EXPECT_EQ(ext_recover(b.dos_dir.c_str(), SLOT_USERS, &failure), 0);
    EXPECT_STREQ(failure.file, "USER.E$T");
    expect_busy_after_waiting(b, 300);
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(read_bytes(b.tmp.file(names[i])), before[i]) << names[i];

    stream_close(pack);
    ExtOpenResult why;
    Stream *f = ext_open_guarded(b.dos_dir.c_str(), SLOT_USERS, 0, 300, &why);
    ASSERT_NE(f, nullptr);
    stream_close(f);
    EXPECT_EQ(read_bytes(b.tmp.file("USER.EXT")), copy);
    EXPECT_EQ(b.offset_of(2), 102u);
    EXPECT_FALSE(file_exists(b.tmp.file("USER.EJ$")));
}

// A USER.E$T alone that another run holds locked is a pack putting its switch back (it removes
// the journal before the copy): it is waited for, not removed from under the pack.
// Leftover invariant 4.
TEST(Guard, CopyAPackHoldsIsNotRemovedFromUnderIt) {
    Board b;
    write_bytes(b.tmp.file("USER.E$T"), {'M', '!'});
    Stream *pack = open_shared(b.tmp.file("USER.E$T").c_str(), "rb");
    ASSERT_NE(pack, nullptr);
    ASSERT_EQ(stream_try_lock(pack), 1);
    expect_busy_after_waiting(b, 200);
    EXPECT_TRUE(file_exists(b.tmp.file("USER.E$T")));
    stream_close(pack);
    ExtOpenResult why;
    Stream *f = ext_open_guarded(b.dos_dir.c_str(), SLOT_USERS, 0, 200, &why);
    EXPECT_NE(f, nullptr);
    stream_close(f);
    EXPECT_FALSE(file_exists(b.tmp.file("USER.E$T")));
}

} // namespace
