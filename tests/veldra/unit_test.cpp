// unit_test.cpp - VELDRA's small rules called directly: the stamp's form from a given time, the
// numbers of the switches, the current-user file names and the exit routine's messages.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "tests/veldra/veldra_board.h"
#include "veldra/veldra.h"

namespace {

// VELDRA's output: the stamp's fixed form.
TEST(VeldraUnit, StampFromAGivenTime) {
    struct Case {
        HostTime t;
        const char *want;
    } cases[] = {
        {{1991, 3, 5, 14, 7, 9, 2}, "* Record Created: Tue Mar 05 14:07:09 1991"},
        {{2000, 1, 1, 0, 0, 0, 6}, "* Record Created: Sat Jan 01 00:00:00 2000"},
        {{2024, 12, 31, 23, 59, 59, 0}, "* Record Created: Sun Dec 31 23:59:59 2024"},
    };
    for (const Case &c : cases) {
        char text[TEXT_BUFFER_SIZE];
        std::memset(text, 'x', sizeof text);
        ot_format_stamp(&c.t, text, OT_STAMP_SIZE);
        EXPECT_STREQ(text, c.want);
        EXPECT_EQ(std::strlen(text), 42u);
    }
}

// VELDRA's switches: numbers read modulo 65536 as the DOS tool read them.
TEST(VeldraUnit, SwitchNumbers) {
    struct Case {
        const char *text;
        int16_t want;
    } cases[] = {
        {"", 0},           {"12x", 12},       {"  -5", -5},      {"\t+7", 7},
        {"-", 0},          {"x5", 0},         {"65535", -1},     {"65536", 0},
        {"4294967297", 1}, {"32768", -32768}, {"-32769", 32767},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ot_read_number(c.text), c.want) << '"' << c.text << '"';
}

// VELDRA's current user: the current-user file of each task.
TEST(VeldraUnit, CurrentUserFileNames) {
    struct Case {
        int16_t task;
        const char *name;
    } cases[] = {
        {0, "LASTUSER.BBS"},   {1, "LASTUS01.BBS"},    {10, "LASTUS0a.BBS"},
        {255, "LASTUSff.BBS"}, {256, "LASTUS100.BBS"}, {-1, "LASTUSffff.BBS"},
    };
    for (const Case &c : cases) {
        char name[32] = "";
        EXPECT_EQ(ot_lastuser_name(c.task, name, sizeof name), 1) << c.task;
        EXPECT_STREQ(name, c.name);
    }
}

// VELDRA's output: the status line and the exit code.
// The exit routine prints the status line and ends the process with the code; a code above 8
// is shown and returned as 8.
TEST(VeldraUnit, ExitRoutine) {
    struct Case {
        int16_t code;
        int status;
        const char *line;
    } cases[] = {
        {0, 0, "Done! (0 - Normal Exit)\n"},      {5, 5, "Done! (5 - Error; Out of memory)\n"},
        {8, 8, "Done! (8 - Error; Unknown)\n"},   {9, 8, "Done! (8 - Error; Unknown)\n"},
        {300, 8, "Done! (8 - Error; Unknown)\n"},
    };
    for (const Case &c : cases) {
        // Beside the test program: a death test's child on Windows runs the test again from its
        // start, and must find the same name (it would make a temporary directory of its own).
        std::string out = this_program_path() + ".exit-" + std::to_string(c.code) + ".out";
        EXPECT_EXIT(
            {
                if (!std::freopen(out.c_str(), "w", stdout)) std::abort();
                ot_finish(c.code);
            },
            ::testing::ExitedWithCode(c.status), "");
        EXPECT_EQ(crlf_as_lf(as_string(read_bytes(out))), c.line); // stdout is text on Windows
        std::remove(out.c_str());
    }
}

} // namespace
