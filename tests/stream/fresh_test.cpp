// fresh_test.cpp - the stream's freshness rule and what a full disk does to a write: a window
// keeps the bytes it loaded, a fresh read takes them from the file at that moment (the stream's
// own pending bytes included), a truncate leaves no window byte past the new end, and the fault
// seam's cut write puts its first bytes in the file, reports them and fills the disk.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "stream/stream.h"
#include "tests/support/testutil.h"

namespace {

Bytes B(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

struct Fresh : ::testing::Test {
    TempDir tmp;
    std::string path = tmp.file("USER.BBS");
    std::vector<char> buffer = std::vector<char>(16384);
    void SetUp() override {
        host_fault_reset();
        write_bytes(path, B(std::string(1000, 'a')));
    }
    void TearDown() override { host_fault_reset(); }
    // Another process's write, through a handle of its own.
    void other_writes(size_t at, const std::string &bytes) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(at));
        f.write(bytes.data(), std::streamsize(bytes.size()));
    }
};

// The freshness rule (stream.h) and stream rule 10.
TEST_F(Fresh, WindowKeepsWhatItLoadedAndAFreshReadSeesTheFile) {
    Stream *f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    stream_set_buffer(f, buffer.data(), buffer.size());
    char got[4];
    ASSERT_EQ(stream_read(f, got, 4), 4u); // the window holds the whole file now
    other_writes(500, "BORD");
    ASSERT_TRUE(stream_seek(f, 500, STREAM_FROM_START));
    ASSERT_EQ(stream_read(f, got, 4), 4u);
    EXPECT_EQ(std::string(got, 4), "aaaa") << "a window is as fresh as its load";
    ASSERT_TRUE(stream_seek(f, 500, STREAM_FROM_START));
    ASSERT_EQ(stream_read_fresh(f, got, 4), 4u);
    EXPECT_EQ(std::string(got, 4), "BORD");
    EXPECT_EQ(stream_tell(f), 504);
    // The window lost its copy: a plain read there now loads the file as it stands.
    ASSERT_TRUE(stream_seek(f, 500, STREAM_FROM_START));
    ASSERT_EQ(stream_read(f, got, 4), 4u);
    EXPECT_EQ(std::string(got, 4), "BORD");
    EXPECT_TRUE(stream_close(f));
}

// Stream rule 10.
TEST_F(Fresh, FreshReadSeesTheStreamsOwnPendingBytes) {
    Stream *f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(stream_seek(f, 10, STREAM_FROM_START));
    ASSERT_EQ(stream_write(f, "mine", 4), 4u);
    ASSERT_TRUE(stream_seek(f, 8, STREAM_FROM_START));
    char got[8];
    ASSERT_EQ(stream_read_fresh(f, got, 8), 8u);
    EXPECT_EQ(std::string(got, 8), "aamineaa");
    EXPECT_TRUE(stream_close(f));
}

// Stream rule 1: a cut leaves no window byte past the end.
TEST_F(Fresh, TruncateLeavesNoWindowBytePastTheEnd) {
    Stream *f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    stream_set_buffer(f, buffer.data(), buffer.size());
    char got[4];
    ASSERT_EQ(stream_read(f, got, 4), 4u);
    ASSERT_TRUE(stream_truncate(f, 600));
    int64_t length = 0;
    ASSERT_TRUE(stream_length(f, &length));
    EXPECT_EQ(length, 600);
    ASSERT_TRUE(stream_seek(f, 598, STREAM_FROM_START));
    EXPECT_EQ(stream_read(f, got, 4), 2u);
    EXPECT_TRUE(stream_eof(f));
    EXPECT_TRUE(stream_close(f));
    EXPECT_EQ(read_bytes(path).size(), 600u);
}

// Stream rule 5: the cut goes through a refused write-back.
// On a full disk the cut is what takes a failed append away: it goes through even when another
// window's pending bytes are refused, and the next flush reports those.
TEST_F(Fresh, TruncateCutsEvenWhenPendingBytesAreRefused) {
    Stream *f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    stream_set_buffer(f, buffer.data(), buffer.size());
    stream_set_exclusive(f, 1);
    ASSERT_TRUE(stream_seek(f, 10, STREAM_FROM_START));
    ASSERT_EQ(stream_write(f, "abcd", 4), 4u);
    ASSERT_TRUE(stream_seek(f, 0, STREAM_FROM_END));
    ASSERT_EQ(stream_write(f, "tail", 4), 4u);
    host_fault_arm_partial(1, 0); // the disk is full from the next write on
    EXPECT_EQ(stream_truncate(f, 1000), 1);
    EXPECT_EQ(read_bytes(path).size(), 1000u);
    EXPECT_EQ(stream_flush(f), 0) << "the refused bytes are reported";
    stream_close(f);
}

// Stream rule 5.
TEST_F(Fresh, CutWriteKeepsItsFirstBytesAndTheDiskStaysFull) {
    struct Case {
        size_t keep;
        size_t reached;
    } cases[] = {{0, 0}, {1, 1}, {3, 3}, {5, 5}, {HOST_KEEP_HALF, 5}, {40, 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keep);
        write_bytes(path, B("M!"));
        Stream *f = open_shared(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        host_fault_reset();
        host_fault_arm_partial(1, c.keep);
        ASSERT_TRUE(stream_seek(f, 2, STREAM_FROM_START));
        stream_write(f, "0123456789", 10);
        EXPECT_EQ(stream_flush(f), c.reached == 10 ? 1 : 0);
        if (c.reached < 10) {
            EXPECT_STRNE(host_last_error(), "Unknown error");
        }
        EXPECT_EQ(read_bytes(path), B("M!" + std::string("0123456789").substr(0, c.reached)));
        ASSERT_TRUE(stream_seek(f, 0, STREAM_FROM_END));
        stream_write(f, "x", 1);
        EXPECT_EQ(stream_flush(f), 0) << "every later write meets the full disk";
        stream_close(f);
    }
}

} // namespace
