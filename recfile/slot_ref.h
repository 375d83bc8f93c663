// slot_ref.h - what the record-file layer's own sources share: the slot table, the checked slot
// lookup and the joining of a slot's directory and file name. Not part of the layer's interface
// (the layer's own tests look inside through it).
#pragma once

#include "recfile/recfile.h"

struct RecordFileSlot {
    char dir[RF_DIR_SIZE];
    char file_name[RF_NAME_SIZE];
    char area_file[RF_NAME_SIZE];
    int16_t record_size;
    int16_t record_count;
    int16_t last_record;
    int16_t open_mode;
    int16_t buffer_mode;
    int16_t last_op;
    Stream *stream;
    char *large_buffer;
    int16_t *record_map;
    uint8_t *work_buffer;
    int16_t map_enabled;
    int16_t reserved;
    uint8_t used_bits[RF_USED_BITS_BYTES];
    int16_t used_bits_ready;
    // Non-zero when the last failed rf_read/rf_write/rf_measure failed through an I/O error
    // (a failed seek, read or write reported by the OS), not through a number out of range or a
    // transfer cut short at the end of the file. Cleared by every access that succeeds.
    int16_t io_error;
    int16_t layout; // RF_LAYOUT_DOS or RF_LAYOUT_UNIX, as rf_measure found it
    // Why the last rf_measure refused the file, when it did so for what the file holds (empty
    // otherwise): the layer prints nothing, the tools show it.
    char reason[RF_REASON_SIZE];
};

extern RecordFileSlot rf_slots[RF_SLOT_COUNT];

// The slot for a number, or null for a number other than 0 and 1.
inline RecordFileSlot *rf_slot_ref(int16_t slot) {
    return (slot >= 0 && slot < RF_SLOT_COUNT) ? &rf_slots[slot] : nullptr;
}

// Sets layout and record_size, and *count, from the first 240 bytes of a file of `length` bytes
// (at least 240), reading the whole file once through the stream (the layout rules atop
// layout.cpp). 0 when the file is refused (reason set; the DOS layout and the size the first
// record names are left) or a read failed (io_error set); the stream is left anywhere.
int rf_find_layout(RecordFileSlot *s, const uint8_t *first, int64_t length, int64_t *count);

// dir + name into a buffer of RF_PATH_SIZE; 0 when the path would not fit.
int rf_join_path(char *out, const char *dir, const char *name);
