// fuzz_report_line.cpp - the report-line parsers of both forms over any bytes, and the name
// comparison on what they give. Each field must end in its NUL within its size (name at most 35
// characters, description at most 165 and zero-filled after its text), and the parsers must agree
// with a plain reading of the line layout written out again here.
//
// Input: the line (up to its first NUL); the bytes after that NUL are a second name to compare.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzutil.h"
#include "quorbin/quorbin.h"

namespace {

struct Parsed {
    bool ok = false;
    uint16_t number = 0;
    std::string name, description;
};

bool space(char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

bool blank_or_tab(char c) {
    return c == ' ' || c == '\t';
}

uint16_t number_at(const std::string &s, size_t i) {
    while (i < s.size() && space(s[i]))
        ++i;
    bool minus = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    unsigned v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        v = (v * 10 + unsigned(s[i] - '0')) & 0xFFFF;
    return uint16_t(minus ? (0x10000 - v) & 0xFFFF : v);
}

// Up to `limit` characters before `stop` (or the end); when the limit was reached the last one
// is dropped. *i moves past everything taken.
std::string field(const std::string &s, size_t *i, char stop, size_t limit) {
    size_t start = *i, n = 0;
    while (n < limit && start + n < s.size() && s[start + n] != stop)
        ++n;
    *i = start + n;
    return s.substr(start, n == limit ? n - 1 : n);
}

void trim(std::string *s) {
    while (!s->empty() && space(s->back()))
        s->pop_back();
}

size_t skip_blanks(const std::string &s, size_t i) {
    while (i < s.size() && blank_or_tab(s[i]))
        ++i;
    return i;
}

size_t next_field(const std::string &s, size_t i) {
    while (i < s.size() && s[i] != '"')
        ++i;
    while (i < s.size() && s[i] == '"')
        ++i;
    return i;
}

Parsed fixed_form(const std::string &s) {
    Parsed p;
    if (s.empty() || s[0] < '0' || s[0] > '9') return p;
    p.number = number_at(s, 0);
    size_t i = 0;
    while (i < s.size() && !blank_or_tab(s[i]))
        ++i;
    if (i == s.size()) return p;
    i = skip_blanks(s, i);
    p.name = field(s, &i, '\0', 36);
    trim(&p.name);
    if (i < s.size()) p.description = field(s, &i, '\0', 166); // its own leading blanks kept
    p.ok = true;
    return p;
}

Parsed ascii_form(const std::string &s) {
    Parsed p;
    size_t i = next_field(s, 0);
    p.number = number_at(s, i);
    i = next_field(s, next_field(s, i));
    if (i == s.size()) return p;
    i = skip_blanks(s, i);
    p.name = field(s, &i, '"', 36);
    trim(&p.name);
    // The description: after its opening quote (one), to the line's last quote at or after that.
    i = next_field(s, i);
    while (i < s.size() && s[i] != '"')
        ++i;
    if (i < s.size()) {
        size_t start = i + 1, last = s.rfind('"');
        size_t end = last != std::string::npos && last >= start ? last : s.size();
        p.description = s.substr(start, std::min(end - start, size_t(165)));
    }
    p.ok = true;
    return p;
}

// A field of `size` bytes with its NUL inside (and zeros after it where `zeroed`); the text is
// returned. The name is trimmed in place, so only the description promises the zeros.
std::string checked_field(const char *f, size_t size, size_t most, const char *what, bool zeroed) {
    const void *nul = std::memchr(f, 0, size);
    FUZZ_CHECK(nul, "%s has no NUL within its %zu bytes", what, size);
    size_t n = size_t(static_cast<const char *>(nul) - f);
    FUZZ_CHECK(n <= most, "%s holds %zu characters, at most %zu allowed", what, n, most);
    for (size_t k = n; zeroed && k < size; ++k)
        FUZZ_CHECK(f[k] == 0, "%s is not zero-filled after its text (byte %zu)", what, k);
    return std::string(f, n);
}

void check_parser(int (*parse)(const char *, MtImportLine *), const char *line, const Parsed &want,
                  const char *form) {
    auto *out = static_cast<MtImportLine *>(std::malloc(sizeof(MtImportLine)));
    std::memset(out, 0xA5, sizeof *out);
    int ok = parse(line, out);
    FUZZ_CHECK(!!ok == want.ok, "%s parser %s a line the layout %s", form, ok ? "took" : "rejected",
               want.ok ? "accepts" : "rejects");
    std::string name = checked_field(out->name, sizeof out->name, MT_NAME_KEEP, "name", false);
    std::string text = checked_field(out->description, sizeof out->description, MT_IMPORT_KEEP,
                                     "description", true);
    if (ok) {
        FUZZ_CHECK(out->record_number == want.number, "%s record number %u, layout says %u", form,
                   out->record_number, want.number);
        FUZZ_CHECK(name == want.name, "%s name \"%s\", layout says \"%s\"", form, name.c_str(),
                   want.name.c_str());
        FUZZ_CHECK(text == want.description, "%s description differs from the layout", form);
        FUZZ_CHECK(name.empty() || !space(name.back()), "%s name keeps trailing white space", form);
    }
    std::free(out);
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 32) : c;
}

bool same_name(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// Heap copies of exactly their length, so any read past a NUL is seen.
char *heap_text(const std::string &s) {
    auto *p = static_cast<char *>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

void check_names(const std::string &a, const std::string &b) {
    char *x = heap_text(a), *y = heap_text(b);
    FUZZ_CHECK(!!mt_names_match(x, y) == same_name(a, b), "mt_names_match(\"%s\", \"%s\")", x, y);
    FUZZ_CHECK(mt_names_match(x, x) == 1, "a name does not match itself");
    FUZZ_CHECK(mt_names_match(x, y) == mt_names_match(y, x), "mt_names_match is not symmetric");
    std::free(x);
    std::free(y);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *begin = reinterpret_cast<const char *>(data);
    const char *nul = static_cast<const char *>(std::memchr(data, 0, size));
    std::string line(begin, nul ? size_t(nul - begin) : size);
    std::string other = nul ? std::string(nul + 1, begin + size) : std::string();
    other = other.substr(0, std::strlen(other.c_str()));

    char *text = heap_text(line);
    Parsed fixed = fixed_form(line), ascii = ascii_form(line);
    check_parser(mt_parse_fixed_line, text, fixed, "fixed-form");
    check_parser(mt_parse_ascii_line, text, ascii, "ASCII");
    FUZZ_CHECK(std::string(text) == line, "a parser changed the line it was given");
    std::free(text);

    check_names(fixed.name, other);
    check_names(ascii.name, fixed.name);
    check_names(line.substr(0, 64), other);
    return 0;
}
