// reportlines.cpp - the import's report cut into lines as DOS text mode reads them, from bytes
// handed over as they arrive, so that a report piped in reads as the same file would; the line
// end (line feed, or carriage return in a report that has no line feed) is learnt from the report
// itself. Then what the import tells of its report on standard error, which stdout leaves out.

#include "quorbin/quorbin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr char END_MARK = 0x1A;

// Once a report's line end is known, bytes handed out are dropped now and then, so that what is
// held stays about one read's worth however long the report is.
void drop_handed_out(MtReportLines *r) {
    if (r->at < 65536 || r->at * 2 < r->held.size()) return;
    r->held.erase(r->held.begin(), r->held.begin() + long(r->at));
    r->marks_from -= std::min(r->marks_from, r->at);
    r->marks_to -= std::min(r->marks_to, r->at);
    r->scanned -= std::min(r->scanned, r->at);
    r->at = 0;
}

void decide(MtReportLines *r) {
    if (r->ends) return;
    const char *p = r->held.data();
    for (; r->scanned < r->held.size(); ++r->scanned) {
        if (p[r->scanned] == '\n') {
            r->ends = 1;
            return;
        }
        if (p[r->scanned] == '\r') r->any_cr = true;
    }
    if (r->finished || r->held.size() >= MT_LINES_DECIDE_BY) r->ends = r->any_cr ? 2 : 1;
}

// 1 when the 0x1A at `i` starts a run that ends the report, 0 when it is a character, -1 when
// what follows has not arrived yet. The run is looked at once, however many reads it spans.
int ends_report(MtReportLines *r, size_t i) {
    if (r->marks_from != i || r->marks_to < i) r->marks_from = r->marks_to = i;
    size_t j = r->marks_to;
    while (j < r->held.size() && r->held[j] == END_MARK)
        ++j;
    r->marks_to = j;
    if (j < r->held.size()) return 0;
    return r->finished ? 1 : -1;
}

// The first byte from `from` before `to` that needs a look of its own: a line end or an end mark.
// The bytes before it go over in one copy, so a report is not walked a byte at a time.
size_t next_special(const char *p, size_t from, size_t to) {
    size_t end = to;
    for (char c : {'\n', '\r', END_MARK}) {
        const void *hit = std::memchr(p + from, c, end - from);
        if (hit) end = size_t(static_cast<const char *>(hit) - p);
    }
    return end;
}

} // namespace

void mt_lines_add(MtReportLines *r, const void *bytes, size_t n) {
    const char *p = static_cast<const char *>(bytes);
    r->held.insert(r->held.end(), p, p + n);
}

void mt_lines_finish(MtReportLines *r) {
    r->finished = true;
}

MtLineResult mt_lines_next(MtReportLines *r, char *line, size_t *length) {
    *length = 0;
    line[0] = '\0';
    decide(r);
    if (!r->ends) return MT_LINE_NEEDS_MORE;
    const char *p = r->held.data();
    const size_t size = r->held.size();
    size_t i = r->at, n = 0;
    bool ended = false;
    while (n < MT_LINE_SIZE - 1) {
        if (i == size) {
            if (!r->finished) return MT_LINE_NEEDS_MORE;
            break;
        }
        size_t plain = next_special(p, i, std::min(size, i + (MT_LINE_SIZE - 1 - n)));
        if (plain > i) {
            std::memcpy(line + n, p + i, plain - i);
            n += plain - i;
            i = plain;
            continue;
        }
        char c = p[i];
        if (c == END_MARK) {
            int end = ends_report(r, i);
            if (end < 0) return MT_LINE_NEEDS_MORE;
            if (end) {
                i = size;
                ended = true;
                break;
            }
        }
        if (c == '\r' && r->ends == 2) c = '\n';
        if (c == '\r' && i + 1 == size && !r->finished) return MT_LINE_NEEDS_MORE;
        if (c == '\r' && i + 1 < size && p[i + 1] == '\n') {
            c = '\n';
            ++i;
        }
        line[n++] = c;
        ++i;
        if (c == '\n') break;
    }
    r->at = i;
    line[n] = '\0';
    *length = n;
    drop_handed_out(r);
    if (n == 0 && (ended || r->finished)) return MT_LINE_END;
    return MT_LINE_READY;
}

// ---- what the import tells of its report, on standard error ----

namespace {

// The report as the reason lines name a file outside the board directory: resolved.
const char *shown_report(const char *path, char *out, size_t size) {
    if (!host_resolve(path, out, size)) std::snprintf(out, size, "%s", path);
    return out;
}

} // namespace

void mt_tell_report_unopened(const char *path, const char *reason) {
    char shown[1024];
    // The system's reason stands last, as in every reason line, so that only its words differ
    // between systems.
    if (!path[0])
        front_tell("quorbin: nothing was imported, cannot open the report file: -F gave "
                   "no name\n");
    else
        front_tell("quorbin: nothing was imported, cannot open the report file %s: %s\n",
                   shown_report(path, shown, sizeof shown), reason ? reason : host_last_error());
}

void mt_tell_line_with_nul(const char *path, unsigned line_number) {
    char shown[1024];
    front_tell("quorbin: line %u of the report file %s holds a NUL byte; skipped, the user's "
               "description is left as it is\n",
               line_number, shown_report(path, shown, sizeof shown));
}

void mt_tell_doubled_quotes(const char *path, unsigned line_number) {
    char shown[1024];
    front_tell("quorbin: line %u of the report file %s holds doubled quotes (\"\") in its "
               "description, as a spreadsheet saves a quote; stored as the line holds them\n",
               line_number, shown_report(path, shown, sizeof shown));
}

void mt_tell_import(const char *path, int ascii, const MtImportTally &t) {
    char shown[1024];
    shown_report(path, shown, sizeof shown);
    if (t.usable && !(t.mismatched + t.changed + t.unchanged + t.failed)) {
        const char *form = ascii ? "the ASCII delimited form of -A" : "the fixed form";
        const char *other = ascii ? "the fixed form" : "the ASCII delimited form";
        const char *hint = ascii ? "leave out -A" : "give -A";
        if (t.in_other_form)
            front_tell("quorbin: no line of the report file %s is in %s; lines in %s: %u (%s)\n",
                       shown, form, other, t.in_other_form, hint);
        else
            front_tell("quorbin: no line of the report file %s is in %s\n", shown, form);
    }
    front_tell("quorbin: imported from the report file %s: %u lines read, %u changed, %u "
               "unchanged, %u mismatched, %u skipped",
               shown, t.read, t.changed, t.unchanged, t.mismatched, t.skipped);
    if (t.failed) front_tell(", %u failed", t.failed);
    front_tell("\n");
}
