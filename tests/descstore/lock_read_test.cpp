// lock_read_test.cpp - USER.EXT opened for a run that only reads it (-C): it takes the lock every
// run takes and waits as they do, for a held lock and for a pack's live switch, and finishes no
// interrupted pack: the journal and copy it meets stay as they are, and nothing is written.

#include <gtest/gtest.h>

#include "descstore/descstore.h"
#include "tests/support/testutil.h"

namespace {

struct Board {
    TempDir t;
    std::string dir = t.path + "\\";
    Board() { write_text(t.file("USER.EXT"), "M!"); }
    Stream *open_read(int wait_ms, ExtOpenResult *why) const {
        return ext_open_guarded_read(dir.c_str(), wait_ms, why);
    }
};

// A file held by another run's lock is not read: the run gives up busy once its wait is over,
// and opens it once the lock is let go; the handle it gets cannot write.
// Lock order 1 (lock.cpp).
TEST(GuardRead, WaitsForTheLockAndCannotWrite) {
    Board b;
    Stream *other = open_shared(b.t.file("USER.EXT").c_str(), "r+b");
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(stream_lock(other, 0));
    ExtOpenResult why = EXT_OPEN_OK;
    EXPECT_EQ(b.open_read(0, &why), nullptr);
    EXPECT_EQ(why, EXT_OPEN_BUSY);
    stream_close(other);
    Stream *f = b.open_read(0, &why);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(why, EXT_OPEN_OK);
    EXPECT_EQ(stream_write(f, "xx", 2) == 2 && stream_flush(f), false);
    Stream *third = open_shared(b.t.file("USER.EXT").c_str(), "rb");
    EXPECT_EQ(stream_try_lock(third), 0) << "the read-only run holds the lock while it reads";
    stream_close(third);
    stream_close(f);
    EXPECT_EQ(as_string(read_bytes(b.t.file("USER.EXT"))), "M!");
}

// A journal beside a USER.E$T another run holds locked is a pack switching: waited for. Beside a
// USER.E$T nobody holds, it is an interrupted pack, which this run leaves for the next that
// writes: both files stay, byte for byte.
// Lock order 2 (lock.cpp).
TEST(GuardRead, WaitsForALiveSwitchAndFinishesNoInterruptedOne) {
    Board b;
    write_text(b.t.file("USER.EJ$"), "journal bytes");
    write_text(b.t.file("USER.E$T"), "M!copy");
    Stream *copy = open_shared(b.t.file("USER.E$T").c_str(), "rb");
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(stream_lock(copy, 0));
    ExtOpenResult why = EXT_OPEN_OK;
    EXPECT_EQ(b.open_read(0, &why), nullptr);
    EXPECT_EQ(why, EXT_OPEN_BUSY);
    stream_close(copy);
    Stream *f = b.open_read(0, &why);
    EXPECT_NE(f, nullptr);
    stream_close(f);
    EXPECT_EQ(as_string(read_bytes(b.t.file("USER.EJ$"))), "journal bytes");
    EXPECT_EQ(as_string(read_bytes(b.t.file("USER.E$T"))), "M!copy");
    EXPECT_EQ(as_string(read_bytes(b.t.file("USER.EXT"))), "M!");
}

// Lock order 1, the reading open: a missing USER.EXT is told, never created.
TEST(GuardRead, MissingFileIsReportedAndNotCreated) {
    TempDir t;
    std::string dir = t.path + "\\";
    ExtOpenResult why = EXT_OPEN_OK;
    EXPECT_EQ(ext_open_guarded_read(dir.c_str(), 0, &why), nullptr);
    EXPECT_EQ(why, EXT_OPEN_MISSING);
    EXPECT_FALSE(file_exists(t.file("USER.EXT")));
}

} // namespace
