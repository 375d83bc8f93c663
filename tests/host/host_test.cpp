// host_test.cpp - the OS seam: DOS paths (backslashes, names matched without regard to case),
// the mode strings with DOS text translation, refusing directories, the deny-write lock
// convention shared with the board, file operations and the fault seam. The same tests run on
// every system; what one system lacks is skipped with the reason shown.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "stream/stream.h"
#include "tests/support/testutil.h"

namespace {

Bytes B(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

struct HostTest : ::testing::Test {
    TempDir tmp;
    void SetUp() override { host_fault_reset(); }
    void TearDown() override { host_fault_reset(); }
    std::string dos(const std::string &rel) const { return tmp.path + "\\" + rel; }

    std::string read_all(const std::string &path, const char *mode) {
        HostFile *f = open_shared(path.c_str(), mode);
        EXPECT_NE(f, nullptr) << path << " " << mode;
        if (!f) return "";
        std::string out;
        char buf[7]; // small on purpose: reads that straddle a CR LF pair
        size_t n;
        while ((n = host_read(f, buf, sizeof buf)) > 0)
            out.append(buf, n);
        host_close(f);
        return out;
    }
    void write_all(const std::string &path, const char *mode, const std::string &data) {
        HostFile *f = open_shared(path.c_str(), mode);
        ASSERT_NE(f, nullptr) << path << " " << mode;
        EXPECT_EQ(host_write(f, data.data(), data.size()), data.size());
        EXPECT_EQ(host_close(f), 1);
    }
};

TEST_F(HostTest, BackslashesBecomeSlashes) {
    std::filesystem::create_directories(tmp.file("max/data"));
    write_bytes(tmp.file("max/data/USER.BBS"), B("abc"));
    EXPECT_EQ(read_all(dos("max\\data\\USER.BBS"), "rb"), "abc");
    write_all(dos("max\\data\\NEW.DAT"), "wb", "xyz");
    EXPECT_EQ(read_bytes(tmp.file("max/data/NEW.DAT")), B("xyz"));
}

TEST_F(HostTest, NamesMatchWithoutRegardToCaseWhenReading) {
    std::filesystem::create_directories(tmp.file("Max/Msg"));
    write_bytes(tmp.file("Max/Msg/user.bbs"), B("lower"));
    EXPECT_EQ(read_all(dos("MAX\\MSG\\USER.BBS"), "rb"), "lower");
    EXPECT_EQ(read_all(dos("max\\msg\\User.Bbs"), "rb"), "lower");
    EXPECT_EQ(host_exists(dos("MAX\\msg\\USER.bbs").c_str()), 1);
    EXPECT_EQ(host_exists(dos("MAX\\msg\\USER.BAK").c_str()), 0);
    char out[512];
    ASSERT_GT(host_resolve(dos("MAX\\MSG\\USER.BBS").c_str(), out, sizeof out), 0u);
    // Where the file system matches names itself, the path passes as given.
    EXPECT_EQ(std::string(out), SYSTEM_MATCHES_NAMES_IGNORING_CASE
                                    ? native_path(dos("MAX\\MSG\\USER.BBS"))
                                    : tmp.path + "/Max/Msg/user.bbs");
    // The exact spelling wins over a case-insensitive match.
    write_bytes(tmp.file("Max/Msg/USER.BBS"), B("upper"));
    EXPECT_EQ(read_all(dos("Max\\Msg\\USER.BBS"), "rb"), "upper");
}

TEST_F(HostTest, CreatingTakesTheNameOfAnExistingMatch) {
    write_bytes(tmp.file("user.ext"), B("old contents"));
    write_all(dos("USER.EXT"), "wb", "M!");
    EXPECT_EQ(read_bytes(tmp.file("user.ext")), B("M!"));
    if (!SYSTEM_MATCHES_NAMES_IGNORING_CASE) {
        EXPECT_FALSE(file_exists(tmp.file("USER.EXT")));
    }
    // With no match the spelling given is used.
    write_all(dos("Quorbin.Txt"), "w", "report");
    EXPECT_TRUE(file_exists(tmp.file("Quorbin.Txt")));
    // rename and remove find their files the same way.
    EXPECT_EQ(host_rename(dos("QUORBIN.TXT").c_str(), dos("REPORT.TXT").c_str()), 1);
    EXPECT_TRUE(file_exists(tmp.file("REPORT.TXT")));
    EXPECT_EQ(host_remove(dos("report.txt").c_str()), 1);
    EXPECT_FALSE(file_exists(tmp.file("REPORT.TXT")));
    EXPECT_EQ(host_remove(dos("report.txt").c_str()), 0);
}

TEST_F(HostTest, TextModeWritesCrLf) {
    write_all(tmp.file("t.txt"), "w", "one\ntwo\n\nend");
    EXPECT_EQ(read_bytes(tmp.file("t.txt")), B("one\r\ntwo\r\n\r\nend"));
    write_all(tmp.file("b.bin"), "wb", "one\ntwo\r\n");
    EXPECT_EQ(read_bytes(tmp.file("b.bin")), B("one\ntwo\r\n"));
}

// A 0x1A ends a text stream only where nothing but 0x1A bytes follow it (a DOS editor's end mark);
// one inside the file is a character, so a description holding one keeps every later line.
TEST_F(HostTest, TextModeReadsCrLfAsLineFeedAndEndsAtTrailingCtrlZ) {
    const struct {
        std::string file, text;
    } cases[] = {
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\r\nb\x1A"
         "after\r\n",
         "a\nb\x1A"
         "after\n"},
        {"a\r\nb\r\n\x1A", "a\nb\n"},
        {"a\r\nb\r\n\x1A\x1A\x1A", "a\nb\n"},
        {"a\x1A\x1A\x1A"
         "b\x1A",
         "a\x1A\x1A\x1A"
         "b"},
        {"lone\rcr\r", "lone\rcr\r"},
        {"\r\r\n", "\r\n"},
        {"bare\nlf", "bare\nlf"},
        {"\x1A", ""},
    };
    for (const auto &c : cases) {
        write_bytes(tmp.file("t.txt"), B(c.file));
        EXPECT_EQ(read_all(tmp.file("t.txt"), "r"), c.text);
        EXPECT_EQ(read_all(tmp.file("t.txt"), "rt"), c.text);
        EXPECT_EQ(read_all(tmp.file("t.txt"), "rb"), c.file);
    }
    write_bytes(tmp.file("t.txt"), B("first\r\nsec\x1Aond\r\nthird\r\n\x1A\x1A"));
    HostFile *f = open_shared(tmp.file("t.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64];
    for (const char *want : {"first\n",
                             "sec\x1A"
                             "ond\n",
                             "third\n"}) {
        ASSERT_NE(host_gets(line, sizeof line, f), nullptr);
        EXPECT_STREQ(line, want);
    }
    EXPECT_EQ(host_gets(line, sizeof line, f), nullptr);
    EXPECT_FALSE(host_error(f));
    host_close(f);
}

// A long run of marks followed by text is looked at once, not once per mark.
TEST_F(HostTest, TextModeLongRunOfCtrlZBeforeTextIsRead) {
    std::string file(200000, '\x1A');
    file += "x\r\n";
    write_bytes(tmp.file("t.txt"), B(file));
    std::string want(200000, '\x1A');
    want += "x\n";
    EXPECT_EQ(read_all(tmp.file("t.txt"), "r"), want);
}

// What each mode string allows, seen from outside: can the stream read, can it write, is the
// file cut or created, and does a line feed become CR LF.
struct ModeCase {
    const char *mode;
    bool opens_missing; // creates a missing file
    bool cuts;          // an existing file is cut to length 0
    bool reads, writes, text;
};

TEST_F(HostTest, ModeStringsChooseAccessCreationAndTranslation) {
    const ModeCase cases[] = {
        {"rb", false, false, true, false, false}, {"r+b", false, false, true, true, false},
        {"rb+", false, false, true, true, false}, {"r+", false, false, true, true, true},
        {"rt", false, false, true, false, true},  {"r", false, false, true, false, true},
        {"w+b", true, true, true, true, false},   {"wb", true, true, false, true, false},
        {"w+", true, true, true, true, true},     {"w", true, true, false, true, true},
        {"a", true, false, false, true, true},    {"ab", true, false, false, true, false},
    };
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.mode);
        std::string path = tmp.file("m.dat");
        std::filesystem::remove(path);
        HostFile *f = open_shared(path.c_str(), c.mode);
        EXPECT_EQ(f != nullptr, c.opens_missing);
        if (f) {
            host_close(f);
            EXPECT_EQ(read_bytes(path).size(), 0u);
        }

        write_bytes(path, B("0123456789"));
        f = open_shared(path.c_str(), c.mode);
        ASSERT_NE(f, nullptr);
        char buf[4] = {};
        EXPECT_EQ(host_read(f, buf, 3) == 3, c.reads && !c.cuts);
        host_clear_error(f);
        EXPECT_EQ(host_seek(f, 0, HOST_SEEK_SET), 1);
        EXPECT_EQ(host_write(f, "\n", 1) == 1, c.writes);
        host_close(f);
        Bytes after = read_bytes(path);
        std::string nl = c.text ? "\r\n" : "\n";
        std::string expect = !c.writes          ? "0123456789"
                             : c.cuts           ? nl
                             : c.mode[0] == 'a' ? "0123456789" + nl
                                                : nl + std::string("0123456789").substr(nl.size());
        EXPECT_EQ(as_string(after), expect);
    }
}

TEST_F(HostTest, BadModesOpenNothing) {
    write_bytes(tmp.file("keep.dat"), B("keep"));
    for (const char *mode : {"", "x", "+r", "b", "R", "W"}) {
        EXPECT_EQ(open_shared(tmp.file("keep.dat").c_str(), mode), nullptr) << mode;
        EXPECT_EQ(open_shared(tmp.file("new.dat").c_str(), mode), nullptr) << mode;
    }
    EXPECT_EQ(open_shared(tmp.file("keep.dat").c_str(), nullptr), nullptr);
    EXPECT_EQ(read_bytes(tmp.file("keep.dat")), B("keep"));
    EXPECT_FALSE(file_exists(tmp.file("new.dat")));
}

TEST_F(HostTest, DirectoriesAreRefused) {
    std::filesystem::create_directories(tmp.file("USER.BBS"));
    for (const char *mode : {"rb", "r+b", "r"})
        EXPECT_EQ(open_shared(tmp.file("USER.BBS").c_str(), mode), nullptr) << mode;
    EXPECT_EQ(open_shared(tmp.path.c_str(), "rb"), nullptr);
    EXPECT_EQ(open_shared_deny_write(dos("user.bbs").c_str(), "rb"), nullptr);
}

TEST_F(HostTest, MissingFileIsRefusedForReading) {
    EXPECT_EQ(open_shared(tmp.file("none.dat").c_str(), "rb"), nullptr);
    EXPECT_EQ(open_shared(tmp.file("none.dat").c_str(), "r+b"), nullptr);
    EXPECT_EQ(open_shared(dos("nodir\\x.dat").c_str(), "wb"), nullptr);
    EXPECT_FALSE(file_exists(tmp.file("none.dat")));
}

TEST_F(HostTest, DenyWriteHoldsASharedLockWhileOpen) {
    std::string why;
    if (!flock_available(&why)) GTEST_SKIP() << why;
    std::string path = tmp.file("lastread.bbs");
    write_bytes(path, Bytes(8, 0xFF));
    HostFile *f = open_shared_deny_write(dos("LASTREAD.BBS").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(flock_other(path, true), -1); // a writer of the board's kind is kept out
    int reader = flock_other(path, false);  // another deny-write reader is not
    EXPECT_GE(reader, 0);
    flock_release(reader);
    HostFile *plain = open_shared(path.c_str(), "r+b"); // deny-none takes no lock at all
    EXPECT_NE(plain, nullptr);
    host_close(plain);
    host_close(f);
    int writer = flock_other(path, true);
    EXPECT_GE(writer, 0);

    // While the board holds the file exclusively, deny-write opening fails; deny-none does not.
    EXPECT_EQ(open_shared_deny_write(path.c_str(), "r+b"), nullptr);
    plain = open_shared(path.c_str(), "r+b");
    EXPECT_NE(plain, nullptr);
    host_close(plain);
    flock_release(writer);
}

TEST_F(HostTest, DenyNoneTakesNoLock) {
    std::string why;
    if (!flock_available(&why)) GTEST_SKIP() << why;
    std::string path = tmp.file("USER.BBS");
    write_bytes(path, Bytes(480, 1));
    HostFile *f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    int other = flock_other(path, true);
    EXPECT_GE(other, 0);
    flock_release(other);
    host_close(f);
}

TEST_F(HostTest, StreamsSeekReadWriteAndMeasure) {
    std::string path = tmp.file("s.dat");
    write_bytes(path, B("abcdefghij"));
    HostFile *f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    int64_t len = 0;
    EXPECT_EQ(host_length(f, &len), 1);
    EXPECT_EQ(len, 10);
    EXPECT_EQ(host_seek(f, 4, HOST_SEEK_SET), 1);
    EXPECT_EQ(host_write(f, "XY", 2), 2u);
    EXPECT_EQ(host_tell(f), 6);
    EXPECT_EQ(host_seek(f, -1, HOST_SEEK_END), 1);
    EXPECT_EQ(host_getc(f), 'j');
    EXPECT_EQ(host_getc(f), -1);
    EXPECT_EQ(host_eof(f), 1);
    EXPECT_EQ(host_error(f), 0);
    EXPECT_EQ(host_seek(f, 12, HOST_SEEK_SET), 1);
    EXPECT_EQ(host_write(f, "Z", 1), 1u);
    EXPECT_EQ(host_length(f, &len), 1);
    EXPECT_EQ(len, 13);
    EXPECT_EQ(host_seek(f, -1, HOST_SEEK_SET), 0);
    host_rewind(f);
    char buf[13];
    EXPECT_EQ(host_read(f, buf, sizeof buf), 13u);
    EXPECT_EQ(std::string(buf, 13), std::string("abcdXYghij\0\0Z", 13));
    EXPECT_EQ(host_close(f), 1);
}

TEST_F(HostTest, CallersBufferServesUntilSwitchedBack) {
    std::string path = tmp.file("big.dat");
    Bytes data(40000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13);
    write_bytes(path, data);
    HostFile *f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    static char large[16384];
    host_set_buffer(f, large, sizeof large);
    Bytes got(data.size());
    host_fault_reset();
    for (size_t at = 0; at < got.size(); at += 100)
        ASSERT_EQ(host_read(f, &got[at], 100), 100u);
    EXPECT_EQ(got, data);
    EXPECT_LE(host_fault_calls(HOST_OP_READ), 3);
    EXPECT_EQ(host_seek(f, 100, HOST_SEEK_SET), 1);
    EXPECT_EQ(host_write(f, "W", 1), 1u);
    host_set_buffer(f, nullptr, 0); // pending output is flushed first
    EXPECT_EQ(read_bytes(path)[100], 'W');
    host_close(f);
}

TEST_F(HostTest, FaultSeamFailsTheNthCallOfAKind) {
    std::string path = tmp.file("f.dat");
    write_bytes(path, Bytes(2000, 7));
    host_fault_arm(HOST_OP_OPEN, 2);
    HostFile *a = open_shared(path.c_str(), "rb");
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(open_shared(path.c_str(), "rb"), nullptr);
    HostFile *c = open_shared(path.c_str(), "rb");
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(host_fault_calls(HOST_OP_OPEN), 3);
    host_close(c);

    char buf[600];
    host_fault_arm(HOST_OP_READ, 1);
    EXPECT_EQ(host_read(a, buf, sizeof buf), 0u);
    EXPECT_EQ(host_error(a), 1);
    EXPECT_EQ(host_eof(a), 0);
    host_clear_error(a);
    EXPECT_EQ(host_read(a, buf, sizeof buf), sizeof buf);

    host_fault_arm(HOST_OP_SEEK, 1);
    EXPECT_EQ(host_seek(a, 0, HOST_SEEK_SET), 0);
    EXPECT_EQ(host_seek(a, 0, HOST_SEEK_SET), 1);
    host_close(a);

    HostFile *w = open_shared(path.c_str(), "r+b");
    ASSERT_NE(w, nullptr);
    host_fault_arm(HOST_OP_WRITE, 1);
    EXPECT_EQ(host_write(w, buf, 10), 10u); // still in the buffer
    EXPECT_EQ(host_flush(w), 0);            // the OS refuses it
    EXPECT_EQ(host_error(w), 1);
    EXPECT_EQ(host_close(w), 0);

    host_fault_arm(HOST_OP_REMOVE, 1);
    EXPECT_EQ(host_remove(path.c_str()), 0);
    EXPECT_TRUE(file_exists(path));
    host_fault_arm(HOST_OP_RENAME, 1);
    EXPECT_EQ(host_rename(path.c_str(), tmp.file("g.dat").c_str()), 0);
    EXPECT_TRUE(file_exists(path));

    host_fault_arm(HOST_OP_OPEN, 1);
    host_fault_reset(); // disarms and clears the counts
    EXPECT_EQ(host_fault_calls(HOST_OP_OPEN), 0);
    HostFile *d = open_shared(path.c_str(), "rb");
    EXPECT_NE(d, nullptr);
    host_close(d);
}

TEST(Host, ProgramPathAndClock) {
    char path[4096];
    ASSERT_EQ(host_program_path(path, sizeof path), 1);
    std::string p = path;
    EXPECT_EQ(p.substr(p.find_last_of("/\\") + 1), program_file_name("test_host"));
    HostTime t{};
    host_local_time(&t);
    EXPECT_GE(t.year, 2020);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_GE(t.day, 1);
    EXPECT_LE(t.day, 31);
    EXPECT_LE(t.hour, 23);
    EXPECT_LE(t.weekday, 6);
}

} // namespace

TEST_F(HostTest, RefusedWriteIsNotReadBackFromTheBuffer) {
    std::string path = tmp.file("r.dat");
    write_bytes(path, Bytes(100, 'a'));
    HostFile *f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    char buf[4];
    EXPECT_EQ(host_read(f, buf, 4), 4u); // the window now mirrors the file
    host_seek(f, 10, HOST_SEEK_SET);
    EXPECT_EQ(host_write(f, "ZZZZ", 4), 4u);
    host_fault_arm(HOST_OP_WRITE, 1);
    EXPECT_EQ(host_flush(f), 0);
    host_clear_error(f);
    host_seek(f, 10, HOST_SEEK_SET);
    ASSERT_EQ(host_read(f, buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "aaaa"); // what the file holds, not what was refused
    host_close(f);
}

// A journal larger than the window goes out in one write, not in window-sized pieces, and after the
// bytes still pending before it, so none of those can land on top of it later.
TEST_F(HostTest, WriteLargerThanTheWindowReachesTheFileInOneCall) {
    std::string path = tmp.file("big.dat");
    write_bytes(path, Bytes(8000, 'a'));
    HostFile *f = open_shared(path.c_str(), "r+b"); // one 512-byte window
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(host_seek(f, 100, HOST_SEEK_SET), 1);
    ASSERT_EQ(host_write(f, "PP", 2), 2u); // pending in the window, inside the big write's range
    host_fault_reset();
    ASSERT_EQ(host_seek(f, 50, HOST_SEEK_SET), 1);
    std::string journal(5000, 'J');
    ASSERT_EQ(host_write(f, journal.data(), journal.size()), journal.size());
    EXPECT_EQ(host_fault_calls(HOST_OP_WRITE), 2); // the pending pair, then the journal
    char c = 0;
    ASSERT_EQ(host_seek(f, 101, HOST_SEEK_SET), 1);
    ASSERT_EQ(host_read(f, &c, 1), 1u);
    EXPECT_EQ(c, 'J');
    ASSERT_EQ(host_flush(f), 1);
    EXPECT_EQ(host_fault_calls(HOST_OP_WRITE), 2);
    host_close(f);
    Bytes now = read_bytes(path);
    EXPECT_EQ(as_string(Bytes(now.begin() + 50, now.begin() + 5050)), journal);
    EXPECT_EQ(now[49], 'a');
    EXPECT_EQ(now[5050], 'a');

    // Refused, it comes up short and marks nothing for the next flush: the caller was told.
    f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    host_fault_arm(HOST_OP_WRITE, 1);
    EXPECT_EQ(host_write(f, journal.data(), journal.size()), 0u);
    host_clear_error(f);
    EXPECT_EQ(host_flush(f), 1);
    host_close(f);
}

TEST_F(HostTest, WriteThatFitsAWindowReachesTheFileInOneCall) {
    std::string path = tmp.file("one.dat");
    write_bytes(path, Bytes(10000, 'a'));
    HostFile *f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    static char buffer[4096];
    host_set_buffer(f, buffer, sizeof buffer);
    char c;
    ASSERT_EQ(host_read(f, &c, 1), 1u); // the window now holds bytes 0 to 4095
    host_fault_reset();
    host_seek(f, 4000, HOST_SEEK_SET);
    std::string block(200, 'B'); // would straddle the window's end
    ASSERT_EQ(host_write(f, block.data(), block.size()), block.size());
    ASSERT_EQ(host_flush(f), 1);
    EXPECT_EQ(host_fault_calls(HOST_OP_WRITE), 1);
    host_close(f);
    Bytes now = read_bytes(path);
    EXPECT_EQ(as_string(Bytes(now.begin() + 4000, now.begin() + 4200)), block);
    EXPECT_EQ(now[3999], 'a');
    EXPECT_EQ(now[4200], 'a');
}

// A write-back refused while the stream made room for a read stays marked until a flush reports
// it, also when a later write comes up short in between: otherwise that flush would pass and the
// caller would point a record at bytes the file never took.
TEST_F(HostTest, RefusedWriteBackIsReportedByTheFlushAfterAShortWrite) {
    std::string path = tmp.file("lost.dat");
    write_bytes(path, Bytes(4000, 'a'));
    HostFile *f = open_shared(path.c_str(), "r+b"); // one 512-byte window
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(host_write(f, "ZZZZ", 4), 4u); // pending in the window
    host_fault_arm(HOST_OP_WRITE, 1);
    char c;
    host_seek(f, 3000, HOST_SEEK_SET);
    EXPECT_EQ(host_read(f, &c, 1), 0u); // the window's write-back was refused
    host_clear_error(f);
    host_fault_arm(HOST_OP_WRITE, 1);
    host_seek(f, 1000, HOST_SEEK_SET);
    std::string big(1500, 'B'); // fills the window, whose write-back is refused
    EXPECT_LT(host_write(f, big.data(), big.size()), big.size());
    host_clear_error(f);
    EXPECT_EQ(host_flush(f), 0);
    EXPECT_EQ(host_flush(f), 1); // reported once
    host_close(f);
    EXPECT_EQ(read_bytes(path)[0], 'a');
}

TEST_F(HostTest, CreateNewRefusesAnExistingFile) {
    std::string path = tmp.file("NEW.TMP");
    HostFile *f = host_create_new(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(host_write(f, "x", 1), 1u);
    EXPECT_EQ(host_close(f), 1);
    EXPECT_EQ(host_create_new(path.c_str(), "wb"), nullptr);
    EXPECT_EQ(read_bytes(path), B("x"));                                       // not cut short
    EXPECT_EQ(host_create_new(tmp.file("OTHER.TMP").c_str(), "r+b"), nullptr); // only "w" modes
}

TEST_F(HostTest, CreateNewRefusesALinkEvenADanglingOne) {
    std::string outside = tmp.file("outside");
    std::string link = tmp.file("LINK.TMP");
    std::string why;
    if (!make_symlink(outside, link, &why)) GTEST_SKIP() << why;
    EXPECT_EQ(host_create_new(link.c_str(), "wb"), nullptr);
    EXPECT_FALSE(file_exists(outside));
    EXPECT_EQ(host_exists(link.c_str()), 1); // the link itself is there
    EXPECT_EQ(host_remove(link.c_str()), 1); // and goes, never its target
    EXPECT_EQ(host_exists(link.c_str()), 0);
}

TEST_F(HostTest, ExistsTellsAbsentFromCannotTell) {
    EXPECT_EQ(host_exists(tmp.file("none").c_str()), 0);
    EXPECT_EQ(host_exists(tmp.file("none/deeper").c_str()), 0);
    std::filesystem::create_directories(tmp.file("shut"));
    write_bytes(tmp.file("shut/in"), B("x"));
    std::string why;
    ASSERT_TRUE(shut_directory(tmp.file("shut"), true, &why)) << why;
    bool still_readable = std::ifstream(tmp.file("shut/in")).good();
    if (!still_readable) {
        EXPECT_EQ(host_exists(tmp.file("shut/in").c_str()), -1);
    }
    ASSERT_TRUE(shut_directory(tmp.file("shut"), false, &why)) << why;
    if (still_readable) GTEST_SKIP() << "this user passes every permission check (root)";
}

TEST_F(HostTest, KeepOwnerCopiesThePermissionBits) {
    std::string a = tmp.file("a"), b = tmp.file("b");
    write_bytes(a, B("a"));
    write_bytes(b, B("b"));
    std::string why;
    if (!set_mode(a, 0640, &why) || !set_mode(b, 0600, &why)) GTEST_SKIP() << why;
    HostFile *fa = open_shared(a.c_str(), "rb");
    HostFile *fb = open_shared(b.c_str(), "r+b");
    int owner = -1;
    EXPECT_EQ(host_keep_owner(fa, fb, &owner), 1);
    EXPECT_NE(owner, -1);
    host_close(fa);
    host_close(fb);
    EXPECT_EQ(get_mode(b), 0640u);
}

// A memory stream written where no block of memory can reach refuses the write whole and marks
// the error, rather than growing to a size that wraps around or that no vector may have.
TEST(Host, MemoryWritePastWhatMemoryAddressesIsRefused) {
    HostFile *m = host_open_memory();
    ASSERT_EQ(host_write(m, "M!", 2), 2u);
    ASSERT_EQ(host_seek(m, INT64_MAX - 1, HOST_SEEK_SET), 1);
    EXPECT_EQ(host_write(m, "abcd", 4), 0u);
    EXPECT_NE(host_error(m), 0);
    int64_t length = 0;
    ASSERT_EQ(host_length(m, &length), 1);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(host_close(m), 0) << "the refused write is reported";
}

TEST_F(HostTest, LastErrorGivesTheSystemsReason) {
    host_clear_last_error();
    std::filesystem::create_directories(tmp.file("DIR"));
    EXPECT_EQ(open_shared(tmp.file("DIR").c_str(), "r+b"), nullptr);
    EXPECT_EQ(host_last_error(), system_reason(REASON_DIRECTORY_OPENED));
    EXPECT_EQ(open_shared(tmp.file("missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(host_last_error(), system_reason(REASON_NOT_FOUND));
    host_fault_arm(HOST_OP_REMOVE, 1);
    EXPECT_EQ(host_remove(tmp.file("DIR").c_str()), 0);
    EXPECT_EQ(host_last_error(), system_reason(REASON_IO_ERROR));
}

namespace {

// A sysop-named input is read in order, byte for byte, with no text translation; its name is a
// DOS path matched without regard to case; a directory is refused with the system's reason; the
// fault seam fails its open and its reads like any other.
TEST_F(HostTest, InputIsReadInOrderAsItStands) {
    const std::string bytes = "one\r\ntwo\rthree\x1A";
    write_bytes(tmp.file("Report.Txt"), B(bytes));
    HostInput *in = host_open_input(dos("REPORT.TXT").c_str());
    ASSERT_NE(in, nullptr);
    std::string got;
    char buf[5];
    while (size_t n = host_input_read(in, buf, sizeof buf))
        got.append(buf, n);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(host_input_error(in), 0);
    host_close_input(in);

    host_clear_last_error();
    EXPECT_EQ(host_open_input(tmp.path.c_str()), nullptr);
    EXPECT_STRNE(host_last_error(), "Unknown error");
    EXPECT_EQ(host_open_input(tmp.file("none.txt").c_str()), nullptr);

    host_fault_arm(HOST_OP_OPEN, 1);
    EXPECT_EQ(host_open_input(tmp.file("Report.Txt").c_str()), nullptr);
    in = host_open_input(tmp.file("Report.Txt").c_str());
    ASSERT_NE(in, nullptr);
    host_fault_arm(HOST_OP_READ, 2);
    EXPECT_EQ(host_input_read(in, buf, 3), 3u);
    EXPECT_EQ(host_input_read(in, buf, 3), 0u);
    EXPECT_EQ(host_input_error(in), 1);
    host_close_input(in);
}

} // namespace
