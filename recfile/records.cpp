// records.cpp - reading and writing whole records by number (adding one after the last is a
// maintenance operation, in maint.cpp).
// The slot's position state lets a run of reads (or writes) over consecutive records cost one
// seek, while a change of direction, a jump or a transfer cut short always seeks first. A record
// that is to be written back is read fresh, from the file at that moment: the board writes its
// records at any time, and a copy a window took earlier would put its old bytes back.

#include "recfile/slot_ref.h"

#include <cstring>

namespace {

// Numbers with a map entry pass through the map; the map is the identity, so a number past it
// (a board of more than 16,384 users) stands for itself, and a negative one stays out of range.
int16_t translate(const RecordFileSlot *s, int16_t n) {
    if (s->map_enabled && n >= 0 && n < RF_MAP_ENTRIES) return s->record_map[n];
    return n;
}

// Positions the stream for record m unless it already stands there after an access of the same
// kind. 0 when the seek failed; the position state is then as it was.
int position_for(RecordFileSlot *s, int16_t m, int16_t op, bool always = false) {
    if (!always && m == int16_t(s->last_record + 1) && s->last_op == op) return 1;
    if (!stream_seek(s->stream, int64_t(m) * s->record_size, STREAM_SEEK_SET)) {
        s->io_error = 1;
        return 0;
    }
    s->last_op = op;
    return 1;
}

} // namespace

namespace {

// rf_read and rf_read_fresh: a fresh read always positions and takes the record from the file.
int read_record(int16_t slot, int16_t n, uint8_t *buffer, bool fresh) {
    RecordFileSlot *s = rf_slot_ref(slot);
    if (!s || s->open_mode == RF_CLOSED) return 0;
    int16_t m = translate(s, n);
    if (m < 0 || m >= s->record_count) {
        s->io_error = 0;
        return 0;
    }
    if (!position_for(s, m, RF_OP_READ, fresh)) return 0;
    s->last_record = m;

    size_t size = size_t(s->record_size);
    // Bytes past a short record must not keep the previous record's values.
    if (size < size_t(RF_MIN_RECORD_SIZE)) std::memset(buffer + size, 0, RF_MIN_RECORD_SIZE - size);
    stream_clear_error(s->stream);
    size_t got =
        fresh ? stream_read_fresh(s->stream, buffer, size) : stream_read(s->stream, buffer, size);
    if (got == size) {
        s->io_error = 0;
        return 1;
    }
    s->last_op = RF_OP_NONE;
    s->io_error = stream_error(s->stream) ? 1 : 0;
    return 0;
}

} // namespace

int rf_read(int16_t slot, int16_t n, uint8_t *buffer) {
    return read_record(slot, n, buffer, false);
}

int rf_read_fresh(int16_t slot, int16_t n, uint8_t *buffer) {
    return read_record(slot, n, buffer, true);
}

int rf_write(int16_t slot, int16_t n, const uint8_t *buffer) {
    RecordFileSlot *s = rf_slot_ref(slot);
    if (!s || s->open_mode != RF_READ_WRITE) {
        if (s) s->io_error = 0;
        return 0;
    }
    int16_t m = translate(s, n);
    // The record after record 32,766 would be one more than a count can hold.
    if (m < 0 || m > s->record_count ||
        (m == s->record_count && s->record_count == RF_MAX_RECORD_COUNT)) {
        s->io_error = 0;
        return 0;
    }
    if (!position_for(s, m, RF_OP_WRITE)) return 0;
    s->last_record = m;

    size_t size = size_t(s->record_size);
    stream_clear_error(s->stream);
    if (stream_write(s->stream, buffer, size) == size) {
        // Counted once written: a record the file never took is not one of its records.
        if (m == s->record_count) ++s->record_count;
        s->io_error = 0;
        return 1;
    }
    // A write has no end of file to run into: coming up short is always the system's refusal.
    s->last_op = RF_OP_NONE;
    s->io_error = 1;
    return 0;
}
