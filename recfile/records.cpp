// records.cpp - reading and writing whole records by number, and runs of them in order for the
// passes over every record (adding one after the last is a maintenance operation, in maint.cpp).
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
    if (!stream_seek(s->stream, int64_t(m) * s->record_size, STREAM_FROM_START)) {
        s->io_error = 1;
        return 0;
    }
    s->last_op = op;
    return 1;
}

} // namespace

namespace {

// rf_read and rf_read_fresh: a fresh read always positions and takes the record from the file.
int read_record_into(int16_t slot, int16_t n, uint8_t *buffer, bool fresh) {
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
    return read_record_into(slot, n, buffer, false);
}

int rf_read_fresh(int16_t slot, int16_t n, uint8_t *buffer) {
    return read_record_into(slot, n, buffer, true);
}

int16_t rf_record_stride(int16_t slot) {
    RecordFileSlot *s = rf_slot_ref(slot);
    if (!s || s->record_size <= 0) return 0;
    return s->record_size < RF_MIN_RECORD_SIZE ? RF_MIN_RECORD_SIZE : s->record_size;
}

namespace {

// How many of the numbers first.. stand for consecutive records of the file, from translate(first).
int16_t mapped_run(const RecordFileSlot *s, int16_t first, int16_t count) {
    int16_t k = 1;
    while (k < count && translate(s, int16_t(first + k)) == translate(s, first) + k)
        ++k;
    return k;
}

// Copies records m.. from where the stream's windows hold them, as many as a look shows, so a run
// costs a look and a seek (two where it crosses a window's end), not a read, a seek check and an
// error reset per record.
// The position is then past the last record copied; 0 copied at the end of the file or on error.
size_t copy_run(RecordFileSlot *s, int16_t want, uint8_t *buffer, size_t stride) {
    size_t size = size_t(s->record_size), done = 0;
    while (done < size_t(want)) {
        const uint8_t *p = nullptr;
        // One record's need: the window in hand is used to its end before another is read.
        size_t k = stream_peek(s->stream, size, &p) / size;
        if (k > size_t(want) - done) k = size_t(want) - done;
        if (!k) break;
        for (size_t i = 0; i < k; ++i) {
            uint8_t *out = buffer + (done + i) * stride;
            std::memcpy(out, p + i * size, size);
            if (stride > size) std::memset(out + size, 0, stride - size); // a short record's tail
        }
        done += k;
        if (!stream_seek(s->stream, int64_t(k * size), STREAM_FROM_HERE)) {
            s->io_error = 1;
            s->last_op = RF_OP_NONE;
            break;
        }
    }
    return done;
}

} // namespace

int16_t rf_read_run(int16_t slot, int16_t first, int16_t count, uint8_t *buffer) {
    RecordFileSlot *s = rf_slot_ref(slot);
    if (!s || s->open_mode == RF_CLOSED || count <= 0) return 0;
    int16_t m = translate(s, first);
    if (m < 0 || m >= s->record_count) {
        s->io_error = 0;
        return 0;
    }
    int16_t want = mapped_run(s, first, count);
    if (want > s->record_count - m) want = int16_t(s->record_count - m);
    if (!position_for(s, m, RF_OP_READ)) return 0;
    stream_clear_error(s->stream);
    s->io_error = 0;
    size_t got = copy_run(s, want, buffer, size_t(rf_record_stride(slot)));
    s->last_record = int16_t(m + int16_t(got) - 1);
    if (got == size_t(want)) return want;
    s->last_op = RF_OP_NONE;
    if (stream_error(s->stream)) s->io_error = 1;
    return int16_t(got);
}

int rf_run_read(RfRun *run, int16_t n, uint8_t *buffer) {
    constexpr int16_t RUN = 128; // 30 to 60 KB: the stream's window holds several
    RecordFileSlot *s = rf_slot_ref(run->slot);
    size_t stride = size_t(rf_record_stride(run->slot));
    if (!s || !stride) return rf_read(run->slot, n, buffer);
    if (n < run->first || n >= run->first + run->got) {
        // The record a run stopped at on an error fails as rf_read would have failed it.
        bool stopped_here = run->stopped && n == run->first + run->got;
        run->stopped = false;
        if (stopped_here) {
            s->io_error = 1;
            return 0;
        }
        run->records.resize(stride * RUN);
        run->first = n;
        run->got = rf_read_run(run->slot, n, RUN, run->records.data());
        if (run->got <= 0) {
            run->got = 0;
            return 0;
        }
        run->stopped = run->got < RUN && s->io_error;
    }
    std::memcpy(buffer, run->records.data() + size_t(n - run->first) * stride, stride);
    return 1;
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
