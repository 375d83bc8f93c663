// host_fixture.h - the fixture of the OS seam's and the stream's tests: a fresh directory, the
// fault seam reset around each case, and whole files read and written through a stream.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "stream/stream.h"
#include "tests/support/testutil.h"

inline Bytes B(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

struct HostTest : ::testing::Test {
    TempDir tmp;
    void SetUp() override { host_fault_reset(); }
    void TearDown() override { host_fault_reset(); }
    std::string dos(const std::string &rel) const { return tmp.path + "\\" + rel; }

    std::string read_all(const std::string &path, const char *mode) {
        Stream *f = open_shared(path.c_str(), mode);
        EXPECT_NE(f, nullptr) << path << " " << mode;
        if (!f) return "";
        std::string out;
        char buf[7]; // small on purpose: reads that straddle a CR LF pair
        size_t n;
        while ((n = stream_read(f, buf, sizeof buf)) > 0)
            out.append(buf, n);
        stream_close(f);
        return out;
    }
    void write_all(const std::string &path, const char *mode, const std::string &data) {
        Stream *f = open_shared(path.c_str(), mode);
        ASSERT_NE(f, nullptr) << path << " " << mode;
        EXPECT_EQ(stream_write(f, data.data(), data.size()), data.size());
        EXPECT_EQ(stream_close(f), 1);
    }
};
