// maint.cpp - the maintenance operations neither tool calls, kept as part of the record layer's
// contract: adding and removing users (creating and deleting a record file, appending a record,
// the blank user record with its DOS date/time stamp, free record numbers from the slot's
// bitmap) and resetting given lastread entries in every message area listed in AREA.DAT.

#include "recfile/le.h"
#include "recfile/slot_ref.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t AREA_RECORD_SIZE = 1120;
constexpr size_t AREA_LENGTH = 4;
constexpr size_t AREA_TYPE = 48;
constexpr size_t AREA_PATH = 50;
constexpr int16_t AREA_TYPE_DIR = 0;
constexpr int16_t AREA_TYPE_BASE = 1;
constexpr int RF_USED_BITS = int(RF_USED_BITS_BYTES * 8);

int bit_is_set(const RecordFileSlot *s, int i) {
    return (s->used_bits[i / 8] >> (i % 8)) & 1;
}

// The lastread file of one area, or 0 when the area has none (empty path, another type) or its
// name would not fit the path buffer.
int lastread_path(const uint8_t *area, char *out, int *entry_width) {
    const char *stem = reinterpret_cast<const char *>(area + AREA_PATH);
    size_t room = AREA_RECORD_SIZE - AREA_PATH;
    size_t len = strnlen(stem, room);
    if (len == 0 || len == room) return 0;
    int16_t type = int16_t(rf_get_le16(area + AREA_TYPE));
    int n;
    if (type == AREA_TYPE_DIR) {
        char dir[RF_PATH_SIZE];
        if (len + 2 > sizeof dir) return 0;
        std::memcpy(dir, stem, len + 1);
        path_add_slash(dir);
        n = std::snprintf(out, RF_PATH_SIZE, "%sLASTREAD.BBS", dir);
        *entry_width = 2;
    } else if (type == AREA_TYPE_BASE) {
        n = std::snprintf(out, RF_PATH_SIZE, "%.*s.SQL", int(len), stem);
        *entry_width = 4;
    } else {
        return 0;
    }
    return n > 0 && size_t(n) < RF_PATH_SIZE;
}

// Writes a zero entry for each listed entry number. An entry whose position cannot be reached is
// left alone rather than zeroing whatever the stream happens to stand on. 0 when a position, a
// write or the close (which writes what the stream holds) was refused; a file that cannot be
// opened (locked by the board, missing) is passed over.
bool reset_entries(const char *path, int width, int16_t count, const int16_t *list) {
    Stream *f = open_shared_deny_write(path, "r+b");
    if (!f) return true;
    const uint8_t zero[4] = {0, 0, 0, 0};
    bool ok = true;
    for (int16_t i = 0; i < count; ++i) {
        if (list[i] < 0) continue;
        if (!stream_seek(f, int64_t(list[i]) * width, STREAM_FROM_START) ||
            stream_write(f, zero, size_t(width)) != size_t(width))
            ok = false;
    }
    return stream_close(f) && ok;
}

} // namespace

int rf_append(int16_t slot, const uint8_t *buffer) {
    RecordFileSlot *s = rf_slot_ref(slot);
    return s && rf_write(slot, s->record_count, buffer);
}

int rf_create(int16_t slot, int16_t large, int16_t size) {
    RecordFileSlot *s = rf_slot_ref(slot);
    if (!s || s->open_mode != RF_CLOSED || size <= 0) return 0;
    char path[RF_PATH_SIZE];
    if (!rf_join_path(path, s->dir, s->file_name)) return 0;
    Stream *f = open_shared(path, "wb");
    if (!f) return 0;
    stream_close(f);
    s->record_size = size;
    s->record_count = 0;
    // 468 bytes is no multiple of 20: only the board's Unix build has records of that size.
    s->layout = RF_LAYOUT_DOS;
    for (int16_t i = 0; i < RF_LAYOUT_COUNT; ++i)
        if (RF_LAYOUTS[i].record_size == size_t(size)) s->layout = i;
    return rf_open(slot, RF_READ_WRITE, large);
}

void rf_delete(int16_t slot) {
    RecordFileSlot *s = rf_slot_ref(slot);
    if (!s || s->open_mode != RF_CLOSED) return;
    char path[RF_PATH_SIZE];
    if (rf_join_path(path, s->dir, s->file_name)) host_remove(path);
}

void rf_blank_user(int16_t slot, uint8_t *record) {
    RecordFileSlot *s = rf_slot_ref(slot);
    if (!s || !record) return;
    int16_t size = s->record_size;
    // The whole buffer, also the spare bytes behind a 180-byte record, starts from zero.
    std::memset(record, 0, size < RF_MIN_RECORD_SIZE ? size_t(RF_MIN_RECORD_SIZE) : size_t(size));
    const RfLayout &layout = rf_layout_of(slot);
    rf_set_name(slot, record, "Record created by Vexil");
    record[layout.size_mark] = rf_code_of_size(size_t(size));
    if (layout.record_size) {
        // The board's defaults lie elsewhere in the aligned record; only its size code is known.
        return;
    }
    for (size_t at : RF_BLANK_ONES)
        std::memcpy(record + at, "1", 2);
    for (const RfBlankByte &b : RF_BLANK_BYTES)
        record[b.offset] = b.value;
    rf_stamp_date(record + USER_CREATED_STAMP);
}

void rf_pack_stamp(uint8_t *stamp, const HostTime &t) {
    uint16_t date =
        uint16_t((t.day & 0x1F) | (t.month & 0x0F) << 5 | ((t.year - 1980) & 0x7F) << 9);
    uint16_t time =
        uint16_t(((t.second / 2) & 0x1F) | (t.minute & 0x3F) << 5 | (t.hour & 0x1F) << 11);
    rf_put_le16(stamp, date);
    rf_put_le16(stamp + 2, time);
}

void rf_stamp_date(uint8_t *stamp) {
    HostTime t{};
    host_local_time(&t);
    if (!stamp) return;
    rf_pack_stamp(stamp, t);
}

int16_t rf_take_free_record(int16_t slot) {
    RecordFileSlot *s = rf_slot_ref(slot);
    if (!s || s->open_mode == RF_CLOSED || !s->used_bits_ready) return -1;
    int i = 0;
    while (i < s->record_count && i < RF_USED_BITS && bit_is_set(s, i))
        ++i;
    // Numbers past the 16,400 bits have nowhere to be marked.
    if (i >= RF_USED_BITS) return -1;
    s->used_bits[i / 8] = uint8_t(s->used_bits[i / 8] | 1 << (i % 8));
    return int16_t(i);
}

int rf_reset_lastread(int16_t slot, int16_t count, const int16_t *const *list) {
    RecordFileSlot *s = rf_slot_ref(slot);
    if (!s) return -1;
    char path[RF_PATH_SIZE];
    if (!rf_join_path(path, s->dir, s->area_file)) return -1;
    Stream *areas = open_shared(path, "rb");
    if (!areas) return -1;
    const int16_t *entries = list ? *list : nullptr;
    if (!entries) count = 0;

    bool ok = true; // every lastread file that opened took its zeros
    uint8_t area[AREA_RECORD_SIZE];
    if (stream_read(areas, area, sizeof area) == sizeof area && std::memcmp(area, "ADAT", 4) == 0) {
        int16_t area_length = int16_t(rf_get_le16(area + AREA_LENGTH));
        for (int64_t k = 1;; ++k) {
            char lastread[RF_PATH_SIZE];
            int width = 0;
            if (lastread_path(area, lastread, &width) &&
                !reset_entries(lastread, width, count, entries))
                ok = false;
            // A length of 0 or less names no next record; stop rather than read one forever.
            if (area_length <= 0) break;
            if (area_length != int16_t(AREA_RECORD_SIZE) &&
                !stream_seek(areas, k * area_length, STREAM_FROM_START))
                break;
            if (stream_read(areas, area, sizeof area) != sizeof area) break;
        }
    }
    return stream_close(areas) && ok ? 0 : -1;
}
