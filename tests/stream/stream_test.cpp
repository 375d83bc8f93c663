// stream_test.cpp - the buffered stream over the OS seam: the mode strings with DOS text
// translation, seeks, reads, writes and lengths, the caller's buffer, how its windows reach the
// file (stream rules 3 to 5 of stream/windows.cpp) and memory streams.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "stream/stream.h"
#include "tests/support/host_fixture.h"
#include "tests/support/testutil.h"

namespace {

// The stream's cases run on the seam's fixture: a fresh directory, the fault seam reset.
struct StreamTest : HostTest {};

// The stream's DOS text mode: LF written as CR LF.
TEST_F(StreamTest, TextModeWritesCrLf) {
    write_all(tmp.file("t.txt"), "w", "one\ntwo\n\nend");
    EXPECT_EQ(read_bytes(tmp.file("t.txt")), B("one\r\ntwo\r\n\r\nend"));
    write_all(tmp.file("b.bin"), "wb", "one\ntwo\r\n");
    EXPECT_EQ(read_bytes(tmp.file("b.bin")), B("one\ntwo\r\n"));
}

// The stream's DOS text mode: CR LF read as LF, a trailing 0x1A run the end.
// A 0x1A ends a text stream only where nothing but 0x1A bytes follow it (a DOS editor's end mark);
// one inside the file is a character, so a description holding one keeps every later line.
TEST_F(StreamTest, TextModeReadsCrLfAsLineFeedAndEndsAtTrailingCtrlZ) {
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
    Stream *f = open_shared(tmp.file("t.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64];
    for (const char *want : {"first\n",
                             "sec\x1A"
                             "ond\n",
                             "third\n"}) {
        ASSERT_NE(stream_gets(line, sizeof line, f), nullptr);
        EXPECT_STREQ(line, want);
    }
    EXPECT_EQ(stream_gets(line, sizeof line, f), nullptr);
    EXPECT_FALSE(stream_error(f));
    stream_close(f);
}

// The stream's DOS text mode: a run of 0x1A looked at once.
// A long run of marks followed by text is looked at once, not once per mark.
TEST_F(StreamTest, TextModeLongRunOfCtrlZBeforeTextIsRead) {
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

// The stream's modes: access, creation and translation.
TEST_F(StreamTest, ModeStringsChooseAccessCreationAndTranslation) {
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
        Stream *f = open_shared(path.c_str(), c.mode);
        EXPECT_EQ(f != nullptr, c.opens_missing);
        if (f) {
            stream_close(f);
            EXPECT_EQ(read_bytes(path).size(), 0u);
        }

        write_bytes(path, B("0123456789"));
        f = open_shared(path.c_str(), c.mode);
        ASSERT_NE(f, nullptr);
        char buf[4] = {};
        EXPECT_EQ(stream_read(f, buf, 3) == 3, c.reads && !c.cuts);
        stream_clear_error(f);
        EXPECT_EQ(stream_seek(f, 0, STREAM_FROM_START), 1);
        EXPECT_EQ(stream_write(f, "\n", 1) == 1, c.writes);
        stream_close(f);
        Bytes after = read_bytes(path);
        std::string nl = c.text ? "\r\n" : "\n";
        std::string expect = !c.writes          ? "0123456789"
                             : c.cuts           ? nl
                             : c.mode[0] == 'a' ? "0123456789" + nl
                                                : nl + std::string("0123456789").substr(nl.size());
        EXPECT_EQ(as_string(after), expect);
    }
}

// The stream's modes: a bad mode opens nothing.
TEST_F(StreamTest, BadModesOpenNothing) {
    write_bytes(tmp.file("keep.dat"), B("keep"));
    for (const char *mode : {"", "x", "+r", "b", "R", "W"}) {
        EXPECT_EQ(open_shared(tmp.file("keep.dat").c_str(), mode), nullptr) << mode;
        EXPECT_EQ(open_shared(tmp.file("new.dat").c_str(), mode), nullptr) << mode;
    }
    EXPECT_EQ(open_shared(tmp.file("keep.dat").c_str(), nullptr), nullptr);
    EXPECT_EQ(read_bytes(tmp.file("keep.dat")), B("keep"));
    EXPECT_FALSE(file_exists(tmp.file("new.dat")));
}

// Stream rule 1.
TEST_F(StreamTest, StreamsSeekReadWriteAndMeasure) {
    std::string path = tmp.file("s.dat");
    write_bytes(path, B("abcdefghij"));
    Stream *f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    int64_t len = 0;
    EXPECT_EQ(stream_length(f, &len), 1);
    EXPECT_EQ(len, 10);
    EXPECT_EQ(stream_seek(f, 4, STREAM_FROM_START), 1);
    EXPECT_EQ(stream_write(f, "XY", 2), 2u);
    EXPECT_EQ(stream_tell(f), 6);
    EXPECT_EQ(stream_seek(f, -1, STREAM_FROM_END), 1);
    EXPECT_EQ(stream_getc(f), 'j');
    EXPECT_EQ(stream_getc(f), -1);
    EXPECT_EQ(stream_eof(f), 1);
    EXPECT_EQ(stream_error(f), 0);
    EXPECT_EQ(stream_seek(f, 12, STREAM_FROM_START), 1);
    EXPECT_EQ(stream_write(f, "Z", 1), 1u);
    EXPECT_EQ(stream_length(f, &len), 1);
    EXPECT_EQ(len, 13);
    EXPECT_EQ(stream_seek(f, -1, STREAM_FROM_START), 0);
    stream_rewind(f);
    char buf[13];
    EXPECT_EQ(stream_read(f, buf, sizeof buf), 13u);
    EXPECT_EQ(std::string(buf, 13), std::string("abcdXYghij\0\0Z", 13));
    EXPECT_EQ(stream_close(f), 1);
}

// A file of 40,000 bytes read through the buffer `use` gives the stream, 100 bytes a call, in at
// most three reads of the file; a byte written then reaches the file once `switch_away` takes the
// stream off that buffer. The stream is left open.
Stream *read_through(const std::string &path, const std::function<void(Stream *)> &use,
                     const std::function<void(Stream *)> &switch_away) {
    Bytes data(40000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13);
    write_bytes(path, data);
    Stream *f = open_shared(path.c_str(), "r+b");
    EXPECT_NE(f, nullptr);
    if (!f) return nullptr;
    use(f);
    Bytes got(data.size());
    host_fault_reset();
    for (size_t at = 0; at < got.size(); at += 100)
        EXPECT_EQ(stream_read(f, &got[at], 100), 100u);
    EXPECT_EQ(got, data);
    EXPECT_LE(host_fault_calls(HOST_OP_READ), 3);
    EXPECT_EQ(stream_seek(f, 100, STREAM_FROM_START), 1);
    EXPECT_EQ(stream_write(f, "W", 1), 1u);
    switch_away(f); // pending output is flushed first
    EXPECT_EQ(read_bytes(path)[100], 'W');
    return f;
}

// Stream rule 1.
TEST_F(StreamTest, CallersBufferServesUntilSwitchedBack) {
    static char large[16384];
    Stream *f = read_through(
        tmp.file("big.dat"), [](Stream *s) { stream_set_buffer(s, large, sizeof large); },
        [](Stream *s) { stream_set_buffer(s, nullptr, 0); });
    stream_close(f);
}

// Stream rule 1: a buffer the stream owns serves as a caller's does; a switch away from it flushes
// what is pending first, and a second one of another size replaces it (the sanitizers' leak check
// sees it go with the stream).
TEST_F(StreamTest, OwnedBufferServesLikeACallersAndGoesWithTheStream) {
    std::string path = tmp.file("owned.dat");
    Stream *f = read_through(
        path, [](Stream *s) { stream_own_buffer(s, 16384); },
        [](Stream *s) { stream_own_buffer(s, 4096); });
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(stream_seek(f, 200, STREAM_FROM_START), 1);
    EXPECT_EQ(stream_write(f, "V", 1), 1u);
    EXPECT_EQ(stream_close(f), 1);
    EXPECT_EQ(read_bytes(path)[200], 'V');
}

// Stream rule 5.
TEST_F(StreamTest, RefusedWriteIsNotReadBackFromTheBuffer) {
    std::string path = tmp.file("r.dat");
    write_bytes(path, Bytes(100, 'a'));
    Stream *f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    char buf[4];
    EXPECT_EQ(stream_read(f, buf, 4), 4u); // the window now mirrors the file
    stream_seek(f, 10, STREAM_FROM_START);
    EXPECT_EQ(stream_write(f, "ZZZZ", 4), 4u);
    host_fault_arm(HOST_OP_WRITE, 1);
    EXPECT_EQ(stream_flush(f), 0);
    stream_clear_error(f);
    stream_seek(f, 10, STREAM_FROM_START);
    ASSERT_EQ(stream_read(f, buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "aaaa"); // what the file holds, not what was refused
    stream_close(f);
}

// A journal larger than the window goes out in one write, not in window-sized pieces, and after the
// bytes still pending before it, so none of those can land on top of it later.
// Stream rule 4.
TEST_F(StreamTest, WriteLargerThanTheWindowReachesTheFileInOneCall) {
    std::string path = tmp.file("big.dat");
    write_bytes(path, Bytes(8000, 'a'));
    Stream *f = open_shared(path.c_str(), "r+b"); // one 512-byte window
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(stream_seek(f, 100, STREAM_FROM_START), 1);
    ASSERT_EQ(stream_write(f, "PP", 2), 2u); // pending in the window, inside the big write's range
    host_fault_reset();
    ASSERT_EQ(stream_seek(f, 50, STREAM_FROM_START), 1);
    std::string journal(5000, 'J');
    ASSERT_EQ(stream_write(f, journal.data(), journal.size()), journal.size());
    EXPECT_EQ(host_fault_calls(HOST_OP_WRITE), 2); // the pending pair, then the journal
    char c = 0;
    ASSERT_EQ(stream_seek(f, 101, STREAM_FROM_START), 1);
    ASSERT_EQ(stream_read(f, &c, 1), 1u);
    EXPECT_EQ(c, 'J');
    ASSERT_EQ(stream_flush(f), 1);
    EXPECT_EQ(host_fault_calls(HOST_OP_WRITE), 2);
    stream_close(f);
    Bytes now = read_bytes(path);
    EXPECT_EQ(as_string(Bytes(now.begin() + 50, now.begin() + 5050)), journal);
    EXPECT_EQ(now[49], 'a');
    EXPECT_EQ(now[5050], 'a');

    // Refused, it comes up short and marks nothing for the next flush: the caller was told.
    f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    host_fault_arm(HOST_OP_WRITE, 1);
    EXPECT_EQ(stream_write(f, journal.data(), journal.size()), 0u);
    stream_clear_error(f);
    EXPECT_EQ(stream_flush(f), 1);
    stream_close(f);
}

// Stream rule 3.
TEST_F(StreamTest, WriteThatFitsAWindowReachesTheFileInOneCall) {
    std::string path = tmp.file("one.dat");
    write_bytes(path, Bytes(10000, 'a'));
    Stream *f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    static char buffer[4096];
    stream_set_buffer(f, buffer, sizeof buffer);
    char c;
    ASSERT_EQ(stream_read(f, &c, 1), 1u); // the window now holds bytes 0 to 4095
    host_fault_reset();
    stream_seek(f, 4000, STREAM_FROM_START);
    std::string block(200, 'B'); // would straddle the window's end
    ASSERT_EQ(stream_write(f, block.data(), block.size()), block.size());
    ASSERT_EQ(stream_flush(f), 1);
    EXPECT_EQ(host_fault_calls(HOST_OP_WRITE), 1);
    stream_close(f);
    Bytes now = read_bytes(path);
    EXPECT_EQ(as_string(Bytes(now.begin() + 4000, now.begin() + 4200)), block);
    EXPECT_EQ(now[3999], 'a');
    EXPECT_EQ(now[4200], 'a');
}

// A write-back refused while the stream made room for a read stays marked until a flush reports
// it, also when a later write comes up short in between: otherwise that flush would pass and the
// caller would point a record at bytes the file never took.
// Stream rule 5.
TEST_F(StreamTest, RefusedWriteBackIsReportedByTheFlushAfterAShortWrite) {
    std::string path = tmp.file("lost.dat");
    write_bytes(path, Bytes(4000, 'a'));
    Stream *f = open_shared(path.c_str(), "r+b"); // one 512-byte window
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(stream_write(f, "ZZZZ", 4), 4u); // pending in the window
    host_fault_arm(HOST_OP_WRITE, 1);
    char c;
    stream_seek(f, 3000, STREAM_FROM_START);
    EXPECT_EQ(stream_read(f, &c, 1), 0u); // the window's write-back was refused
    stream_clear_error(f);
    host_fault_arm(HOST_OP_WRITE, 1);
    stream_seek(f, 1000, STREAM_FROM_START);
    std::string big(1500, 'B'); // fills the window, whose write-back is refused
    EXPECT_LT(stream_write(f, big.data(), big.size()), big.size());
    stream_clear_error(f);
    EXPECT_EQ(stream_flush(f), 0);
    EXPECT_EQ(stream_flush(f), 1); // reported once
    stream_close(f);
    EXPECT_EQ(read_bytes(path)[0], 'a');
}

// Stream rule 9.
// A memory stream written where no block of memory can reach refuses the write whole and marks
// the error, rather than growing to a size that wraps around or that no vector may have.
TEST(Stream, MemoryWritePastWhatMemoryAddressesIsRefused) {
    Stream *m = stream_open_memory();
    ASSERT_EQ(stream_write(m, "M!", 2), 2u);
    ASSERT_EQ(stream_seek(m, INT64_MAX - 1, STREAM_FROM_START), 1);
    EXPECT_EQ(stream_write(m, "abcd", 4), 0u);
    EXPECT_NE(stream_error(m), 0);
    int64_t length = 0;
    ASSERT_EQ(stream_length(m, &length), 1);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(stream_close(m), 0) << "the refused write is reported";
}

} // namespace
