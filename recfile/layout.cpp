// layout.cpp - telling a user file's record layout and size from its bytes: the Unix build's
// aligned 468-byte records first, then the size code at byte 161. A size that the file's own
// records contradict is refused with a reason, so that no record is ever written out of place.

#include "recfile/slot_ref.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Where the first record names a size, the records after it are the check: the board writes
// the size code into every record it updates.
enum Probe { PROBE_OK, PROBE_MISMATCH, PROBE_FAILED };

// The byte at `at`, read through the slot's stream. A byte inside the measured length that does
// not come is an I/O error, or a file cut short under the measure.
int byte_at(RecordFileSlot *s, int64_t at, uint8_t *out) {
    host_clear_error(s->stream);
    if (host_seek(s->stream, at, HOST_SEEK_SET) && host_read(s->stream, out, 1) == 1) return 1;
    if (host_error(s->stream) || !host_seek(s->stream, 0, HOST_SEEK_SET))
        s->io_error = 1;
    else
        std::snprintf(s->reason, sizeof s->reason, "the file grew shorter while it was measured");
    return 0;
}

void set_reason(RecordFileSlot *s, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(s->reason, sizeof s->reason, format, args);
    va_end(args);
}

int64_t size_of_code(uint8_t code) {
    return code ? int64_t(code) * 20 : 180;
}

// Compares the size code at `offset` of the second and of the last whole record of `size`
// bytes with the first's; the one that differs is named in *which, its code in *found.
Probe agree(RecordFileSlot *s, int64_t length, int64_t size, size_t offset, uint8_t first,
            const char **which, uint8_t *found) {
    int64_t count = length / size;
    const int64_t checked[] = {1, count - 1};
    const char *names[] = {"the second", "the last"};
    for (int i = 0; i < 2; ++i) {
        if (checked[i] < 1 || checked[i] >= count) continue;
        if (!byte_at(s, checked[i] * size + int64_t(offset), found)) return PROBE_FAILED;
        if (*found != first) {
            *which = names[i];
            return PROBE_MISMATCH;
        }
    }
    return PROBE_OK;
}

} // namespace

int rf_find_layout(RecordFileSlot *s, const uint8_t *first, int64_t length) {
    const char *which = nullptr;
    uint8_t found = 0;
    const int64_t unix_size = int64_t(USER_UNIX_RECORD_SIZE);
    uint8_t unix_code = uint8_t(USER_UNIX_RECORD_SIZE / 20);
    bool unix_first = length >= unix_size && first[USER_UNIX_SIZE_CODE] == unix_code;
    // What the Unix reading found, for a reason that must tell both readings.
    char not_unix[96] = "";
    if (unix_first) {
        Probe p = agree(s, length, unix_size, USER_UNIX_SIZE_CODE, unix_code, &which, &found);
        if (p == PROBE_FAILED) return 0;
        if (p == PROBE_OK) {
            s->layout = RF_LAYOUT_UNIX;
            s->record_size = int16_t(unix_size);
            return 1;
        }
        std::snprintf(not_unix, sizeof not_unix,
                      "; nor are they the Unix build's 468-byte records (%s says %u at byte 163)",
                      which, unsigned(found));
    }
    // Not the Unix build's records: the size code at 161 rules, as on the DOS, OS/2 and NT builds.
    s->layout = RF_LAYOUT_DOS;
    uint8_t code = first[USER_SIZE_CODE];
    int64_t size = size_of_code(code);
    s->record_size = int16_t(size);
    if (size <= int64_t(USER_SIZE_CODE)) {
        // No user record of the board is that short: such a record could not hold its own size.
        set_reason(s, "its first record says %lld-byte records, too short to hold a size code%s",
                   static_cast<long long>(size), not_unix);
        return 0;
    }
    if (length < size) {
        set_reason(s, "its first record says %lld-byte records, but the file holds %lld bytes%s",
                   static_cast<long long>(size), static_cast<long long>(length), not_unix);
        return 0;
    }
    Probe p = agree(s, length, size, USER_SIZE_CODE, code, &which, &found);
    if (p == PROBE_FAILED) return 0;
    if (p == PROBE_MISMATCH) {
        set_reason(s,
                   "its first record says %lld-byte records (size code %u at byte 161); %s says "
                   "%u (%lld-byte records)%s",
                   static_cast<long long>(size), unsigned(code), which, unsigned(found),
                   static_cast<long long>(size_of_code(found)), not_unix);
        return 0;
    }
    return 1;
}
