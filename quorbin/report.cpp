// report.cpp - the report file's two forms: writing a user's line (fixed columns or ASCII
// delimited) and taking a line apart again for the import. The parsers do no I/O, so they can be
// fed any bytes.
//
// Report rules, the forms an export writes and an import reads:
//  1. The fixed form is the two header lines, then per record "%05u %-35s %s": the record
//     number, the name padded to 35, and the description when there is one.
//  2. The ASCII form is "\"%05u\",\"%s\",\"%s\"" per record, with no header; its description
//     is the last field and runs to the line's last quote, quotes and commas inside kept.
//  3. A fixed line starts with a digit and a blank or tab after the number; the name column ends
//     with its separator blank, and the description is what follows as it was written, its own
//     blanks, tabs, quotes and commas included. Any other line is no record.
//  4. A record number is kept modulo 65536; a name is kept to 35 characters, a description to
//     165.
//  5. Names match letter for letter without regard to case of A to Z only.
//  6. The report is read as DOS text mode reads it, however its bytes arrive: CR LF is one line
//     end (CR alone where the report has no line feed), a trailing run of 0x1A ends it.

#include "quorbin/quorbin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "descstore/textutil.h"

namespace {

bool is_blank_or_tab(char c) {
    return c == ' ' || c == '\t';
}

const char *skip_blanks(const char *p) {
    while (is_blank_or_tab(*p))
        ++p;
    return p;
}

// Stops at the next quote, or at the end of the line when there is none.
const char *to_quote(const char *p) {
    while (*p && *p != '"')
        ++p;
    return p;
}

const char *skip_quotes(const char *p) {
    while (*p == '"')
        ++p;
    return p;
}

const char *next_field(const char *p) {
    return skip_quotes(to_quote(p));
}

// Optional white space, an optional sign, decimal digits; the value is kept modulo 65536.
uint16_t read_number(const char *p) {
    while (txt_is_space(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    uint16_t value = 0;
    while (txt_is_digit(static_cast<unsigned char>(*p)))
        value = uint16_t(value * 10u + unsigned(*p++ - '0'));
    return negative ? uint16_t(0u - value) : value;
}

// Copies up to `limit` characters, stopping at `stop` (0: only the end of the line). When the
// limit was reached the last character is dropped. Returns the position after what was copied.
const char *copy_field(const char *p, char stop, size_t limit, char *out) {
    size_t n = strnlen(p, limit);
    if (const void *at = stop ? std::memchr(p, stop, n) : nullptr)
        n = size_t(static_cast<const char *>(at) - p);
    size_t keep = n == limit ? n - 1 : n;
    std::memcpy(out, p, keep);
    out[keep] = '\0';
    return p + n;
}

// The description is written unescaped and is the line's last field, so it runs from just after
// its opening quote to the line's last quote, quotes and commas inside it kept; a line whose last
// quote is the opening one (a field left open) runs to its end.
void copy_description(const char *line, const char *start, char *out) {
    const char *end = start + std::strlen(start);
    const char *last = std::strrchr(line, '"');
    if (last && last >= start) end = last;
    size_t n = std::min(size_t(end - start), MT_IMPORT_KEEP);
    std::memcpy(out, start, n);
    out[n] = '\0';
}

void clear(MtImportLine *out) {
    std::memset(out, 0, sizeof *out);
}

} // namespace

int mt_parse_fixed_line(const char *line, MtImportLine *out) {
    clear(out);
    if (!txt_is_digit(static_cast<unsigned char>(line[0]))) return 0;
    out->record_number = read_number(line);
    const char *p = line;
    while (*p && !is_blank_or_tab(*p))
        ++p;
    if (!*p) return 0;
    p = copy_field(skip_blanks(p), '\0', MT_NAME_KEEP + 1, out->name);
    txt_trim_right(out->name);
    // The name column ends with its separator blank: what follows is the description as it was
    // written, its own leading blanks and tabs included.
    if (*p) copy_field(p, '\0', MT_IMPORT_KEEP + 1, out->description);
    return 1;
}

int mt_parse_ascii_line(const char *line, MtImportLine *out) {
    clear(out);
    const char *p = next_field(line);
    out->record_number = read_number(p);
    p = next_field(next_field(p));
    if (!*p) return 0;
    p = copy_field(skip_blanks(p), '"', MT_NAME_KEEP + 1, out->name);
    txt_trim_right(out->name);
    p = to_quote(next_field(p)); // the description's opening quote
    if (*p) copy_description(line, p + 1, out->description);
    return 1;
}

int mt_names_match(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if (txt_to_upper(static_cast<unsigned char>(*a)) !=
            txt_to_upper(static_cast<unsigned char>(*b)))
            return 0;
    return *a == *b;
}

int mt_write_report_header(Stream *f) {
    return stream_puts(f, ";Quorbin v1.00 - Maximus-CBCS Utility  "
                          "Edit descriptions only; keep record numbers and names\n") &&
           stream_puts(f, "|Rec| |_Name__35_characters_____________| "
                          "|_Description__165_characters_______>\n");
}

namespace {

// `v` as "%05u" puts it; the count of characters.
size_t put_number(char *out, unsigned v) {
    char digits[12];
    size_t count = 0;
    for (; v || count < 5; v /= 10)
        digits[count++] = char('0' + v % 10);
    for (size_t i = 0; i < count; ++i)
        out[i] = digits[count - 1 - i];
    return count;
}

size_t put_text(char *out, const char *text, size_t length) {
    std::memcpy(out, text, length);
    return length;
}

} // namespace

// "\"%05u\",\"%s\",\"%s\"\n", or "%05u %-35s %s\n" (without a text "%05u %-35s\n"), put together
// by hand: a full board's export writes 32,767 of them, and printf took more than all the rest.
int mt_write_report_line(Stream *f, int ascii, unsigned record_number, const char *name,
                         const char *text) {
    size_t name_length = std::strlen(name), text_length = text ? std::strlen(text) : 0;
    char line[512];
    if (name_length + text_length + 32 > sizeof line) { // longer than a board's fields allow
        if (ascii)
            return stream_printf(f, "\"%05u\",\"%s\",\"%s\"\n", record_number, name,
                                 text ? text : "");
        if (text) return stream_printf(f, "%05u %-35s %s\n", record_number, name, text);
        return stream_printf(f, "%05u %-35s\n", record_number, name);
    }
    size_t n = ascii ? put_text(line, "\"", 1) : 0;
    n += put_number(line + n, record_number);
    n += put_text(line + n, ascii ? "\",\"" : " ", ascii ? 3 : 1);
    n += put_text(line + n, name, name_length);
    for (; !ascii && name_length < 35; ++name_length)
        line[n++] = ' ';
    if (ascii) n += put_text(line + n, "\",\"", 3);
    if (!ascii && text) line[n++] = ' ';
    n += put_text(line + n, text ? text : "", text_length);
    if (ascii) line[n++] = '"';
    line[n++] = '\n';
    return stream_write(f, line, n) == n;
}

// "%s %05u %-31.31s %.24s\n", put together by hand: the import shows one line per report line.
void mt_show_import_line(const char *label, unsigned record_number, const char *name,
                         const char *description) {
    char line[128];
    size_t n = strnlen(label, 32);
    std::memcpy(line, label, n);
    char digits[12];
    size_t count = 0;
    for (unsigned v = record_number; v || count < 5; v /= 10)
        digits[count++] = char('0' + v % 10);
    line[n++] = ' ';
    while (count)
        line[n++] = digits[--count];
    line[n++] = ' ';
    size_t name_length = strnlen(name, 31);
    std::memcpy(line + n, name, name_length);
    std::memset(line + n + name_length, ' ', 31 - name_length);
    n += 31;
    line[n++] = ' ';
    size_t text_length = strnlen(description, 24);
    std::memcpy(line + n, description, text_length);
    n += text_length;
    line[n++] = '\n';
    std::fwrite(line, 1, n, stdout);
}
