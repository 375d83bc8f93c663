// textutil.h - small in-place operations on NUL-terminated 8-bit texts, with one fixed,
// locale-free classification of characters shared by both tools.
#pragma once

// White space: tab, line feed, vertical tab, form feed, carriage return, blank.
inline int txt_is_space(int c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}
// Letters: A to Z and a to z only.
inline int txt_is_letter(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline int txt_is_digit(int c) {
    return c >= '0' && c <= '9';
}
inline int txt_to_upper(int c) {
    return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
}
inline int txt_to_lower(int c) {
    return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
}

char *txt_title_case(char *text);
void txt_strip_eol(char *text);
char *txt_trim_right(char *text);
int txt_is_blank(const char *text);
