// layout.cpp - telling a user file's record layout and size from its bytes, in one pass through
// the file: a file is taken only under the one layout that explains it, and refused with a reason
// naming what each layout found otherwise, so that no record is ever written out of place.
//
// Layout rules:
//  1. A file shorter than 240 bytes holds no record: 240-byte DOS records, none of them.
//  2. Each layout is a reading of the file: the Unix build's reads 468-byte records, each carrying
//     23 at byte 163; the DOS builds' reads records of the size the code at byte 161 of the first
//     record names (code x 20 bytes, 0 for 180), each carrying that code, and none shorter than
//     162 bytes (such a record could not hold its own code).
//  3. A reading explains the file when it gives 1 to 32,767 whole records, the first of them not
//     all zeros, and every whole record carries its mark but for a run of all-zero records at the
//     end: a crash can leave appended records unwritten, so such a run contradicts no reading,
//     and it is evidence for none. The run is counted as records; an all-zero record before a
//     record that is not all zeros must carry the mark like any other.
//  4. The bytes after the last whole record, a partial record, are no evidence for a reading:
//     the DOS reading that leaves some is refused when the first record carries the Unix mark.
//  5. The file is taken under the reading that explains it only when the other does not. When both
//     or neither do, it is refused before anything is written, with what each reading found; no
//     reading is ever taken because another failed.
//  6. Every whole record's mark is checked, so that one odd record anywhere refuses a reading; the
//     pass reads the file once from its start in large reads, never a record at a time, and only
//     as far as the marks and the all-zero questions of rule 3 need.

#include "recfile/slot_ref.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>

namespace {

// As large as the stream's largest window, so that the pass's reads past the first window go
// straight from the file into the chunk, not through the window and a second copy; on the heap
// for the measure alone, so that a run's later peak of memory does not hold it.
constexpr size_t CHUNK = RF_LARGE_BUFFER_SIZE;

enum Verdict { FITS, SHORT_CODE, NO_RECORD, TOO_MANY, LEFT_OVER, FIRST_BLANK, MISMATCH };

// One reading of the file: a layout, the records it gives and what the pass found of them.
struct Reading {
    const RfLayout *layout = nullptr;
    int64_t size = 0, count = 0, left = 0; // record size, whole records, bytes after them
    uint8_t mark = 0;
    Verdict verdict = FITS;
    int64_t bad = -1; // the first whole record without the mark
    uint8_t bad_value = 0;
    int64_t last_live = -1; // the last whole record with a byte that is not 0
};

void set_reason(RecordFileSlot *s, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(s->reason, sizeof s->reason, format, args);
    va_end(args);
}

// A fixed-size layout's mark in the first record: evidence that a partial record is no record.
bool carries_fixed_mark(const uint8_t *first) {
    for (const RfLayout &l : RF_LAYOUTS)
        if (l.record_size && first[l.size_mark] == rf_code_of_size(l.record_size)) return true;
    return false;
}

// What the first record and the length say of a reading, before any later record is read.
Reading reading_of(int16_t layout, const uint8_t *first, int64_t length) {
    Reading r;
    r.layout = &RF_LAYOUTS[layout];
    size_t fixed = r.layout->record_size;
    r.mark = fixed ? rf_code_of_size(fixed) : first[r.layout->size_mark];
    r.size = fixed ? int64_t(fixed) : rf_size_of_code(r.mark);
    r.count = length / r.size;
    r.left = length % r.size;
    if (r.size <= int64_t(r.layout->size_mark))
        r.verdict = SHORT_CODE;
    else if (r.count == 0)
        r.verdict = NO_RECORD;
    else if (r.count > RF_MAX_RECORD_COUNT)
        r.verdict = TOO_MANY;
    else if (!fixed && r.left && carries_fixed_mark(first))
        r.verdict = LEFT_OVER;
    return r;
}

// The marks of the records that begin their mark in this chunk, and the last byte that is not 0
// among the reading's whole records. `next` is the next record whose mark is to be seen.
void note(Reading &r, const uint8_t *chunk, int64_t at, size_t got, int64_t &next) {
    if (r.verdict != FITS) return;
    int64_t end = at + int64_t(got);
    int64_t mark_at = int64_t(r.layout->size_mark);
    for (; next < r.count && next * r.size + mark_at < end; ++next) {
        uint8_t v = chunk[next * r.size + mark_at - at];
        if (v != r.mark && r.bad < 0) {
            r.bad = next;
            r.bad_value = v;
        }
    }
    for (int64_t i = std::min(end, r.count * r.size) - 1; i >= at; --i)
        if (chunk[i - at]) {
            r.last_live = i / r.size;
            break;
        }
}

// How far the pass must read for the readings not yet decided: up to the last mark, through the
// first record while no byte that is not 0 has come, and, once a record lacks the mark, to the end
// of the whole records while every byte from that record on has been 0 (a run of zeros at the
// end). A reading with a record that lacks the mark before a byte that is not 0 is decided.
int64_t needed(const Reading *r, int64_t first_live) {
    int64_t end = 0;
    for (int i = 0; i < RF_LAYOUT_COUNT; ++i) {
        const Reading &x = r[i];
        if (x.verdict != FITS || (x.bad >= 0 && x.last_live >= x.bad)) continue; // decided
        if (x.bad >= 0)
            end = std::max(end, x.count * x.size);
        else
            end = std::max(end, (x.count - 1) * x.size + int64_t(x.layout->size_mark) + 1);
        if (first_live < 0) end = std::max(end, x.size);
    }
    return end;
}

// Reads the file from its start once, in large reads, as far as the readings need;
// *first_live is where the first byte that is not 0 lies (-1: none yet, as the first record's
// first bytes said). 0 on a failed read.
int pass(RecordFileSlot *s, Reading *r, int64_t *first_live) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[CHUNK]);
    uint8_t *const chunk = buffer.get();
    int64_t next[RF_LAYOUT_COUNT] = {};
    stream_rewind(s->stream); // no seek of its own: the measure's reads are its only calls
    for (int64_t at = 0, end; (end = needed(r, *first_live)) > at;) {
        size_t want = size_t(std::min<int64_t>(int64_t(CHUNK), end - at));
        size_t got = stream_read(s->stream, chunk, want);
        if (got != want) {
            if (stream_error(s->stream))
                s->io_error = 1;
            else
                set_reason(s, "the file grew shorter while it was measured");
            return 0;
        }
        for (int i = 0; i < RF_LAYOUT_COUNT; ++i)
            note(r[i], chunk, at, got, next[i]);
        for (size_t i = 0; *first_live < 0 && i < got; ++i)
            if (chunk[i]) *first_live = at + int64_t(i);
        at += int64_t(got);
    }
    return 1;
}

// A reading that fit its length: its first record must hold a byte that is not 0, and every
// record without the mark must lie in the all-zero run at the end.
void judge(Reading &r, int64_t first_live) {
    if (r.verdict != FITS) return;
    if (first_live < 0 || first_live >= r.size)
        r.verdict = FIRST_BLANK;
    else if (r.bad >= 0 && r.bad <= r.last_live)
        r.verdict = MISMATCH;
}

// What one reading found, for the reason: "the size code 12 at byte 161 names 240-byte records,
// but record 3 has 7 there", "468-byte records carry 23 at byte 163, but record 0 has 0 there".
void tell(const Reading &r, char *out, size_t size) {
    unsigned at = unsigned(r.layout->size_mark);
    int n = r.layout->record_size
                ? std::snprintf(out, size, "%lld-byte records carry %u at byte %u",
                                static_cast<long long>(r.size), unsigned(r.mark), at)
                : std::snprintf(out, size, "the size code %u at byte %u names %lld-byte records",
                                unsigned(r.mark), at, static_cast<long long>(r.size));
    if (n < 0 || size_t(n) >= size) return;
    out += n;
    size -= size_t(n);
    const RfLayout &fixed = RF_LAYOUTS[RF_LAYOUT_UNIX];
    switch (r.verdict) {
    case FITS:
        std::snprintf(out, size, ", and none of its %lld contradicts it",
                      static_cast<long long>(r.count));
        break;
    case SHORT_CODE:
        std::snprintf(out, size, ", too short to hold the code");
        break;
    case NO_RECORD:
        std::snprintf(out, size, ", but the file holds %lld bytes", static_cast<long long>(r.left));
        break;
    case TOO_MANY:
        std::snprintf(out, size, ", more than 32,767 of them");
        break;
    case LEFT_OVER:
        std::snprintf(out, size,
                      ", with %lld bytes left over, while the first carries %u at byte %u",
                      static_cast<long long>(r.left), unsigned(rf_code_of_size(fixed.record_size)),
                      unsigned(fixed.size_mark));
        break;
    case FIRST_BLANK:
        std::snprintf(out, size, ", but the first is all zeros");
        break;
    case MISMATCH:
        std::snprintf(out, size, ", but record %lld has %u there", static_cast<long long>(r.bad),
                      unsigned(r.bad_value));
        break;
    }
}

// The reason of a refusal: what each reading found.
void explain(RecordFileSlot *s, const Reading *r, int fitting) {
    char found[RF_LAYOUT_COUNT][RF_REASON_SIZE / 2];
    for (int i = 0; i < RF_LAYOUT_COUNT; ++i)
        tell(r[i], found[i], sizeof found[i]);
    set_reason(s, "%s layout explains it: as %s records, %s; as %s records, %s",
               fitting ? "more than one" : "no", r[RF_LAYOUT_DOS].layout->name,
               found[RF_LAYOUT_DOS], r[RF_LAYOUT_UNIX].layout->name, found[RF_LAYOUT_UNIX]);
}

} // namespace

int rf_find_layout(RecordFileSlot *s, const uint8_t *first, int64_t length, int64_t *count) {
    Reading r[RF_LAYOUT_COUNT];
    for (int16_t i = 0; i < RF_LAYOUT_COUNT; ++i)
        r[i] = reading_of(i, first, length);
    // A refused file keeps the size its first record names, as the DOS builds read it.
    s->layout = RF_LAYOUT_DOS;
    s->record_size = int16_t(r[RF_LAYOUT_DOS].size);
    int64_t first_live = -1;
    for (int64_t i = 0; first_live < 0 && i < int64_t(RF_MIN_RECORD_SIZE); ++i)
        if (first[i]) first_live = i;
    if (!pass(s, r, &first_live)) return 0;
    int fitting = 0;
    int16_t fits = RF_LAYOUT_DOS;
    for (int16_t i = 0; i < RF_LAYOUT_COUNT; ++i) {
        judge(r[i], first_live);
        if (r[i].verdict == FITS) {
            fits = i;
            ++fitting;
        }
    }
    if (fitting != 1) {
        explain(s, r, fitting);
        return 0;
    }
    s->layout = fits;
    s->record_size = int16_t(r[fits].size);
    *count = r[fits].count;
    return 1;
}

int rf_check_same_layout(int16_t slot, int16_t like) {
    RecordFileSlot *s = rf_slot_ref(slot);
    const RecordFileSlot *l = rf_slot_ref(like);
    if (!s || !l) return 0;
    // A file without a whole record says nothing of a layout, and none of its records is written.
    if (s->layout == l->layout || s->record_count == 0) return 1;
    s->io_error = 0;
    set_reason(s, "its records are %s records of %d bytes, but %s holds %s records of %d bytes",
               rf_layout_of(slot).name, int(s->record_size), l->file_name, rf_layout_of(like).name,
               int(l->record_size));
    return 0;
}
