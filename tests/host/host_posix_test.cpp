// host_posix_test.cpp - what only the POSIX backend meets: special files in a directory (a FIFO
// that would hold an open forever, character devices a sysop names on purpose) and a name the
// system cannot look up.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

#include "stream/stream.h"
#include "tests/support/testutil.h"

namespace {

// Host rule 2.
// Every mode refuses a FIFO with no peer, and at once: a reader or writer alone would wait for
// the other end, and r+ would get a stream no offset can be read or written in.
TEST(HostPosix, FifoIsRefusedAtOnce) {
    TempDir tmp;
    std::string fifo = tmp.file("USER.EJ$"), why;
    ASSERT_TRUE(make_fifo(fifo, &why)) << why;
    for (const char *mode : {"rb", "r+b", "wb", "ab", "w+b"}) {
        SCOPED_TRACE(mode);
        host_clear_last_error();
        auto opening =
            std::async(std::launch::async, [&] { return open_shared(fifo.c_str(), mode); });
        if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            int peer = open(fifo.c_str(), O_RDWR | O_NONBLOCK); // lets the waiting open go
            Stream *f = opening.get();
            close(peer);
            stream_close(f);
            FAIL() << "the open waited for the FIFO's other end";
        }
        Stream *f = opening.get();
        EXPECT_EQ(f, nullptr);
        stream_close(f);
        EXPECT_STRNE(host_last_error(), "Unknown error");
    }
}

// Host rule 2.
// A report may go to a character device; it opens, takes the bytes, and leaves the descriptor
// blocking as the stream expects.
TEST(HostPosix, CharacterDeviceStillOpens) {
    Stream *f = open_shared("/dev/null", "wb");
    ASSERT_NE(f, nullptr) << host_last_error();
    EXPECT_EQ(stream_write(f, "report\n", 7), 7u);
    EXPECT_EQ(stream_close(f), 1);
}

// Host rule 4.
// A name the system cannot look up (a loop of links) is no answer about the file: the result is
// 0 and the reason is there for the tool's reason line.
TEST(HostPosix, SameFileNotesWhyItCannotTell) {
    TempDir tmp;
    write_bytes(tmp.file("USER.EXT"), Bytes{'M', '!'});
    std::string why;
    ASSERT_TRUE(make_symlink(tmp.file("loop"), tmp.file("loop"), &why)) << why;
    Stream *f = open_shared(tmp.file("USER.EXT").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(stream_same_file(f, tmp.file("USER.EXT").c_str()), 1);
    host_clear_last_error();
    EXPECT_EQ(stream_same_file(f, tmp.file("gone").c_str()), 0);
    EXPECT_STREQ(host_last_error(), "Unknown error") << "a missing name is a plain no";
    EXPECT_EQ(stream_same_file(f, tmp.file("loop").c_str()), 0);
    EXPECT_STREQ(host_last_error(), std::strerror(ELOOP));
    stream_close(f);
}

} // namespace

namespace {

// Host rule 8.
// A FIFO, which open_shared refuses among the board's files, is a sysop-named input like a file:
// its bytes are read as its writer gives them, to its end.
TEST(HostInputPosix, FifoIsReadAsAStream) {
    TempDir tmp;
    std::string why;
    if (!make_fifo(tmp.file("FIFO"), &why)) GTEST_SKIP() << why;
    EXPECT_EQ(open_shared(tmp.file("FIFO").c_str(), "r"), nullptr);
    std::thread writer([&] {
        std::ofstream out(tmp.file("FIFO"), std::ios::binary);
        out << "first line\r\n";
        out.flush();
        out << "second\r\n";
    });
    HostInput *in = host_open_input(tmp.file("FIFO").c_str());
    ASSERT_NE(in, nullptr);
    std::string got;
    char buf[64];
    while (size_t n = host_input_read(in, buf, sizeof buf))
        got.append(buf, n);
    writer.join();
    EXPECT_EQ(got, "first line\r\nsecond\r\n");
    EXPECT_EQ(host_input_error(in), 0);
    host_close_input(in);
}

} // namespace
