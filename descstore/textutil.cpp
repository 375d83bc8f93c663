// textutil.cpp - the in-place text helpers both tools share. They classify bytes only
// through textutil.h's fixed classes, so no locale or code page ever changes a result.

#include "descstore/textutil.h"

#include <cstring>

namespace {

int is_line_end(int c) {
    return c == '\r' || c == '\n';
}

// Cuts off the trailing run of line ends (or of all white space), never looking before the
// text's start.
void cut_trailing(char *text, bool line_ends_only) {
    size_t n = std::strlen(text);
    if (line_ends_only)
        while (n > 0 && is_line_end(static_cast<unsigned char>(text[n - 1])))
            --n;
    else
        while (n > 0 && txt_is_space(static_cast<unsigned char>(text[n - 1])))
            --n;
    text[n] = '\0';
}

} // namespace

char *txt_title_case(char *text) {
    if (!text) return text;
    int in_word = 0;
    for (char *p = text; *p; ++p) {
        int c = static_cast<unsigned char>(*p);
        if (!txt_is_letter(c)) {
            in_word = 0;
            continue;
        }
        *p = static_cast<char>(in_word ? txt_to_lower(c) : txt_to_upper(c));
        in_word = 1;
    }
    return text;
}

void txt_strip_eol(char *text) {
    if (text) cut_trailing(text, true);
}

char *txt_trim_right(char *text) {
    if (text) cut_trailing(text, false);
    return text;
}

int txt_is_blank(const char *text) {
    if (!text) return 1;
    for (const char *p = text; *p; ++p)
        if (!txt_is_space(static_cast<unsigned char>(*p))) return 0;
    return 1;
}

void txt_copy_cut(char *dst, const char *src, size_t keep) {
    size_t n = std::strlen(src);
    if (n > keep) n = keep;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}
