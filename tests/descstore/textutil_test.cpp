// textutil_test.cpp - the four text helpers against tables of inputs and results, with bytes
// from 0x80 up and control bytes to show that the classes stay fixed whatever the locale.

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "descstore/textutil.h"

namespace {

// The helpers edit their argument in place, so each loop copies the input into a local string
// first and keeps the original for the failure message.
struct Case {
    std::string in, out;
};

// Text helpers: title case.
TEST(TextHelpers, TitleCase) {
    const Case cases[] = {
        {"C:\\MAX\\USER.BBS", "C:\\Max\\User.Bbs"},
        {"c:\\max\\user.bbs", "C:\\Max\\User.Bbs"},
        {"NODE2LOG.TXT", "Node2Log.Txt"},
        {"2ND", "2Nd"},
        {"O'NEIL", "O'Neil"},
        {"M\x9aLLER", "M\x9aLler"},
        {"\xe4\xf6x", "\xe4\xf6X"},
        {"mIxEd cAsE_wOrDs", "Mixed Case_Words"},
        {"a", "A"},
        {"", ""},
    };
    for (const Case &c : cases) {
        std::string s = c.in;
        EXPECT_EQ(txt_title_case(&s[0]), &s[0]);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

// Text helpers: the line end taken off.
TEST(TextHelpers, StripEol) {
    const Case cases[] = {
        {"line\r\n", "line"}, {"line \r\n", "line "}, {"\r\n\n\r", ""},   {"", ""},
        {"a\nb", "a\nb"},     {"tab\t\n", "tab\t"},   {"two\n\n", "two"}, {"\n", ""},
        {"no end", "no end"},
    };
    for (const Case &c : cases) {
        std::string s = c.in;
        txt_strip_eol(&s[0]);
        // The text is cut by a NUL written into the buffer while s keeps its old size, so the
        // comparison must stop at that NUL.
        EXPECT_EQ(std::string(s.c_str()), c.out) << c.in;
    }
}

// Text helpers: trailing blanks taken off.
TEST(TextHelpers, TrimRight) {
    const Case cases[] = {
        {"text  \t\r\n", "text"},
        {" \t\n\v\f\r", ""},
        {"", ""},
        {"keep\xff", "keep\xff"},
        {"keep\x7f", "keep\x7f"},
        {"keep\xa0", "keep\xa0"}, // a no-break space in some code pages, but not white space
        {"  inner  space ", "  inner  space"},
        {"x\x1f", "x\x1f"},
    };
    for (const Case &c : cases) {
        std::string s = c.in;
        EXPECT_EQ(txt_trim_right(&s[0]), &s[0]);
        EXPECT_EQ(std::string(s.c_str()), c.out) << c.in;
    }
}

// Text helpers: what counts as blank.
TEST(TextHelpers, IsBlank) {
    const struct {
        std::string text;
        int blank;
    } cases[] = {
        {"", 1},      {" ", 1},    {"\t\n\v\f\r ", 1}, {"  x  ", 0}, {" 7 ", 0},
        {" \x7f", 0}, {"\x80", 0}, {" \xa0 ", 0},      {"\x1f", 0},  {".", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(txt_is_blank(c.text.c_str()), c.blank) << c.text;
}

// Text helpers: the same answers whatever the locale.
TEST(TextHelpers, LocaleChangesNothing) {
    // setlocale returns null where this locale is not installed; the checks then run under the
    // current one.
    const char *set = std::setlocale(LC_ALL, "C.UTF-8");
    std::string s = "\xc4rger \xe9t\xe9";
    EXPECT_STREQ(txt_title_case(&s[0]), "\xc4Rger \xe9T\xe9");
    EXPECT_EQ(txt_is_blank("\xa0\x85"), 0);
    // The locale is process-wide, so it is put back for later tests.
    if (set) std::setlocale(LC_ALL, "C");
}

} // namespace
