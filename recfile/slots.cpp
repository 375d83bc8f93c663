// slots.cpp - the slot table: preparing a slot, opening and closing its file, its stream
// buffering, finding record size and count, and record buffers that fit the slot.
// The table lives for the whole process; each slot owns its stream and 16 KB buffer while open.

#include "recfile/slot_ref.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

RecordFileSlot rf_slots[RF_SLOT_COUNT];

int rf_join_path(char *out, const char *dir, const char *name) {
    int n = std::snprintf(out, RF_PATH_SIZE, "%s%s", dir, name);
    return n >= 0 && size_t(n) < RF_PATH_SIZE;
}

int rf_setup(int16_t slot, const char *dir, const char *file_name) {
    RecordFileSlot *s = rf_slot_ref(slot);
    if (!s) return 0;
    // A slot prepared a second time while open would lose its stream: close it first.
    rf_close(slot);
    std::strncpy(s->dir, dir ? dir : "", RF_DIR_KEEP);
    s->dir[RF_DIR_KEEP] = '\0';
    path_add_slash(s->dir);
    std::snprintf(s->file_name, RF_NAME_SIZE, "%s", file_name ? file_name : "");
    std::snprintf(s->area_file, RF_NAME_SIZE, "%s", "AREA.DAT");

    s->record_size = 0;
    s->record_count = 0;
    s->last_record = -1;
    s->open_mode = RF_CLOSED;
    s->buffer_mode = 0;
    s->last_op = RF_OP_NONE;
    s->stream = nullptr;
    s->large_buffer = nullptr;
    s->io_error = 0;
    s->layout = RF_LAYOUT_DOS;
    s->reason[0] = '\0';

    // The map and the work area are made once and kept for the life of the process.
    if (!s->record_map) {
        s->record_map = static_cast<int16_t *>(std::malloc(RF_MAP_ENTRIES * sizeof(int16_t)));
        if (!s->record_map) return 0;
    }
    for (int i = 0; i < RF_MAP_ENTRIES; ++i)
        s->record_map[i] = int16_t(i);
    if (!s->work_buffer) {
        s->work_buffer = static_cast<uint8_t *>(std::malloc(RF_WORK_BUFFER_SIZE));
        if (!s->work_buffer) return 0;
    }
    std::memset(s->work_buffer, 0, RF_WORK_BUFFER_SIZE);

    s->map_enabled = 1;
    s->reserved = 0;
    std::memset(s->used_bits, 0, sizeof s->used_bits);
    s->used_bits_ready = 0;
    return 1;
}

int rf_open(int16_t slot, int16_t mode, int16_t large) {
    RecordFileSlot *s = rf_slot_ref(slot);
    if (!s || s->open_mode != RF_CLOSED) return 0;
    if (mode != RF_READ_ONLY && mode != RF_READ_WRITE) return 0;
    char path[RF_PATH_SIZE];
    if (!rf_join_path(path, s->dir, s->file_name)) return 0;

    s->stream = open_shared(path, mode == RF_READ_ONLY ? "rb" : "r+b");
    if (!s->stream) return 0;
    s->open_mode = mode;
    s->last_record = -1;
    s->last_op = RF_OP_NONE;
    s->io_error = 0;
    rf_set_buffering(slot, large);
    return 1;
}

namespace {

// The part of the 16 KB buffer the stream uses: whole records once their size is known, so that
// no record of a run in order lies across the end of a window, where a write back would cost a
// reload of both windows.
size_t large_window(const RecordFileSlot *s) {
    size_t size = size_t(s->record_size);
    return size > 0 && size <= RF_LARGE_BUFFER_SIZE ? RF_LARGE_BUFFER_SIZE / size * size
                                                    : RF_LARGE_BUFFER_SIZE;
}

} // namespace

int rf_set_buffering(int16_t slot, int16_t large) {
    RecordFileSlot *s = rf_slot_ref(slot);
    if (!s || s->open_mode == RF_CLOSED || s->buffer_mode == large) return 1;
    int ok = stream_flush(s->stream);
    if (large == 0) {
        stream_set_buffer(s->stream, nullptr, 0);
    } else {
        if (!s->large_buffer)
            s->large_buffer = static_cast<char *>(std::malloc(RF_LARGE_BUFFER_SIZE));
        // Without the 16 KB buffer the stream simply keeps what it had.
        if (s->large_buffer) stream_set_buffer(s->stream, s->large_buffer, large_window(s));
    }
    s->buffer_mode = large;
    return ok;
}

int rf_measure(int16_t slot) {
    RecordFileSlot *s = rf_slot_ref(slot);
    if (!s || s->open_mode == RF_CLOSED) return 0;
    if (s->last_record != -1) stream_rewind(s->stream);
    s->reason[0] = '\0';

    uint8_t block[RF_MIN_RECORD_SIZE];
    stream_clear_error(s->stream);
    size_t got = stream_read(s->stream, block, sizeof block);
    // A first block cut short by a read error would give a wrong record size, and every record
    // written back afterwards would land out of place: that is a failure, not a short file.
    int ok = got == sizeof block || !stream_error(s->stream);
    s->io_error = ok ? 0 : 1;
    s->layout = RF_LAYOUT_DOS;
    s->record_size = RF_MIN_RECORD_SIZE;
    int64_t length = 0;
    if (ok && !stream_length(s->stream, &length)) {
        // The size the first record names stays, as a failed measure always left it.
        if (got == sizeof block)
            s->record_size = int16_t(rf_size_of_code(block[RF_LAYOUTS[RF_LAYOUT_DOS].size_mark]));
        s->io_error = 1;
        ok = 0;
    }
    int64_t count = 0;
    if (ok && got == sizeof block) ok = rf_find_layout(s, block, length, &count);
    stream_rewind(s->stream);
    if (s->buffer_mode && s->large_buffer)
        stream_set_buffer(s->stream, s->large_buffer, large_window(s));
    s->last_record = -1;
    if (!ok) return 0;
    s->record_count = int16_t(count);
    return 1;
}

const char *rf_measure_reason(int16_t slot) {
    RecordFileSlot *s = rf_slot_ref(slot);
    return s ? s->reason : "";
}

int rf_alloc_record(int16_t slot, uint8_t **record) {
    RecordFileSlot *s = rf_slot_ref(slot);
    if (!record) return 0;
    *record = nullptr;
    if (!s) return 0;
    size_t size =
        s->record_size < RF_MIN_RECORD_SIZE ? size_t(RF_MIN_RECORD_SIZE) : size_t(s->record_size);
    *record = static_cast<uint8_t *>(std::calloc(1, size));
    return *record != nullptr;
}

void rf_free_record(uint8_t *record) {
    std::free(record);
}

int rf_close(int16_t slot) {
    RecordFileSlot *s = rf_slot_ref(slot);
    if (!s || s->open_mode == RF_CLOSED) return 1;
    int ok = 1;
    if (s->stream) {
        ok = stream_close(s->stream);
        s->stream = nullptr;
    }
    // The stream is closed before the buffer it may still be using is released.
    std::free(s->large_buffer);
    s->large_buffer = nullptr;
    s->open_mode = RF_CLOSED;
    s->buffer_mode = 0;
    return ok;
}

Stream *rf_stream(int16_t slot) {
    RecordFileSlot *s = rf_slot_ref(slot);
    return s && s->open_mode != RF_CLOSED ? s->stream : nullptr;
}

int rf_flush(int16_t slot) {
    Stream *f = rf_stream(slot);
    return f && stream_flush(f);
}

int rf_sync(int16_t slot) {
    Stream *f = rf_stream(slot);
    return f && stream_sync(f);
}

int16_t rf_record_count(int16_t slot) {
    RecordFileSlot *s = rf_slot_ref(slot);
    return s ? s->record_count : 0;
}

int16_t rf_record_size(int16_t slot) {
    RecordFileSlot *s = rf_slot_ref(slot);
    return s ? s->record_size : 0;
}

int rf_last_io_error(int16_t slot) {
    RecordFileSlot *s = rf_slot_ref(slot);
    return s && s->io_error;
}
