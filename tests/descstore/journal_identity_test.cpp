// journal_identity_test.cpp - a pack journal is rolled forward only on the board it was written
// on: a copy, a USER.EXT or a record that is not the one it names keeps the journal and the copy,
// and the reason says what does not match.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/descstore/recovery_fixture.h"

namespace {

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

// A journal that is not this board's: what changes the board once the journal is there, how the
// journal is judged, and what the reason says.
struct ForeignJournal {
    const char *what;
    void (*after)(const Board &);
    ExtJournalFit fit;
    const char *why;
};

const ForeignJournal FOREIGN_JOURNALS[] = {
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

// A roll forward runs only on the board its journal was written on: USER.EXT and USER.E$T are the
// files it names and every record it lists holds its old or its new offset. Otherwise nothing is
// renamed or written, the journal and the copy stay, and the reason says what does not match; a
// report of the board (ext_judge_switch) tells the same without changing anything. A record the
// board changed between the crash and the run is such a mismatch: what the switch would give its
// user cannot be told from what is there.
// Leftover invariant 5.
TEST(Recovery, AJournalThatIsNotThisBoardsIsNotRolledForward) {
    const std::vector<std::string> names = {"USER.BBS", "USER.EXT", "USER.E$T", "USER.EJ$"};
    for (const ForeignJournal &c : FOREIGN_JOURNALS) {
        SCOPED_TRACE(c.what);
        Board b;
        leave_interrupted_switch(b, {'M', '!', 1, 2, 3});
        ASSERT_TRUE(apply(entries_for(b), 2, 1)); // stopped after rewriting two records
        c.after(b);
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
// Leftover invariant 5.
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

} // namespace
