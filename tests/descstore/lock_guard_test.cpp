// lock_guard_test.cpp - the USER.EXT lock: the names the tools create, a missing USER.EXT, a
// second run that waits for the first, and a switch finished or waited for when the file opens.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/descstore/recovery_fixture.h"

namespace {

// The names the tools create take the case of USER.BBS as it is spelled on disk: lower case only
// when it is all lower case; upper case for any other spelling, or none.
// Host rule 1.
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

// Store invariant 1.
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

// Lock order 1: a missing USER.EXT without create is told.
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
