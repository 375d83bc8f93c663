// recfile.h - the record-file layer: two numbered slots over the board's files of fixed-size
// records (USER.BBS, the current-user files), record access by number, the user-record fields
// the system uses, path helpers and the maintenance operations neither tool calls.
//
// How a tool sets a record's desc_offset (rf_swap_offsets, offsets.cpp): only where the field
// still holds the value the run expects, and only its four bytes reach the file, so no other
// byte of the board's is ever written, not even with the value just read. Many records go in
// one call. On Linux (and other POSIX systems) the file is mapped shared and each field is
// compared and set by one atomic instruction in the page cache the board's own reads and
// writes go through: no moment lies between compare and set, and the call costs a few system
// calls however many records it sets (a file cut short under the map is measured again, and
// records past its new end are passed over). Its limit: a board write of the whole record
// that lands just after the set puts its own copy back, as it would after any write of ours.
// On Windows, whose mapped views are not promised coherence with ReadFile and WriteFile, and
// on a POSIX file system that maps nothing, the records are read a stretch (256 KB) at a time in
// one call and each field that holds the expected value is written alone, 4 bytes in one call
// each: a board write to that field between the stretch's read and that write is overwritten.
// The set is flushed to the disk by rf_sync like any write (fsync covers a shared map on Linux).
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/stream.h"

constexpr int16_t SLOT_USERS = 0;
constexpr int16_t SLOT_LASTUSER = 1;
constexpr int RF_SLOT_COUNT = 2;

constexpr int16_t RF_CLOSED = 0;
constexpr int16_t RF_READ_ONLY = 1;
constexpr int16_t RF_READ_WRITE = 2;

constexpr int16_t RF_OP_NONE = 0;
constexpr int16_t RF_OP_READ = 1;
constexpr int16_t RF_OP_WRITE = 2;

// A directory as long as the system takes, its added backslash and the NUL.
constexpr size_t RF_DIR_KEEP = HOST_PATH_KEEP;
constexpr size_t RF_DIR_SIZE = RF_DIR_KEEP + 2;
constexpr size_t RF_NAME_SIZE = 16; // 8.3 names, and "LASTUSffff.BBS" of task numbers above 255
constexpr size_t RF_PATH_SIZE = RF_DIR_SIZE + RF_NAME_SIZE;
constexpr size_t RF_LARGE_BUFFER_SIZE = size_t(1) << 19; // a board of 32,767 users in few reads
constexpr int RF_MAP_ENTRIES = 16384;
constexpr size_t RF_WORK_BUFFER_SIZE = 36;
constexpr size_t RF_USED_BITS_BYTES = 2050; // 16,400 bits
constexpr int16_t RF_MIN_RECORD_SIZE = 240; // every field the system uses lies below 240
constexpr int16_t RF_MAX_RECORD_COUNT = 32767;

// Slots (setup, open, buffering, measure, record buffers, close). The slot table itself is
// private to the layer; callers see a slot through the accessors below.
int rf_setup(int16_t slot, const char *dir, const char *file_name);
int rf_open(int16_t slot, int16_t mode, int16_t large);
// 1, or 0 when the pending output could not be flushed before the switch.
int rf_set_buffering(int16_t slot, int16_t large);
// Finds the layout, record_size and record_count by the layout rules (atop layout.cpp): a file is
// taken only under the one layout whose marks every record carries and whose records fit its
// length, and refused with 0 when both layouts or neither explain it (the reason names what each
// found). A file shorter than 240 bytes has 240-byte records and none of them. A trailing partial
// record is not counted; trailing all-zero records are.
int rf_measure(int16_t slot);
// 0 when the slot's records are of another layout than those of `like` (both measured): a
// current-user file must be read as the user file is. The slot's measure reason then says why.
// A slot without a whole record passes.
int rf_check_same_layout(int16_t slot, int16_t like);
constexpr size_t RF_REASON_SIZE = 400;
// Why the last rf_measure of the slot refused its file, when what the file holds was the cause
// (what each layout found of a file that no layout or both explain, a current-user file of another
// layout); "" otherwise, also after an I/O error.
const char *rf_measure_reason(int16_t slot);
// A zero-filled buffer of max(record_size, 240) bytes; release it with rf_free_record.
int rf_alloc_record(int16_t slot, uint8_t **record);
void rf_free_record(uint8_t *record);
// Closes the slot's file; 1 when everything written reached the OS (or the slot was closed).
int rf_close(int16_t slot);

// What a caller may know of a slot.
Stream *rf_stream(int16_t slot);       // the open stream, or null
int rf_flush(int16_t slot);            // pending records to the OS; 1/0 (0 when closed)
int rf_sync(int16_t slot);             // flushed and on the disk; 1/0
int16_t rf_record_count(int16_t slot); // as measured, or as records were added since
int16_t rf_record_size(int16_t slot);  // as measured (0 before)
// Non-zero when the slot's last failed read, write or measure failed through an I/O error (the
// OS refused a seek, read or write), not through a number out of range or the end of the file.
int rf_last_io_error(int16_t slot);

// Record access. A read clears the buffer from the record's end up to 240 bytes, so fields beyond
// a short (180-byte) record always read 0.
// How fresh: rf_read may hand back the record as the slot's stream window held it when it was
// loaded (a run of reads in record order costs few system calls), which can be older than a write
// the board made since. rf_read_fresh takes it from the file at the moment of the call, never
// from a window; every record a tool writes back is read so just before (otherwise the whole
// record, the board's later changes with it, would go back as it was).
int rf_read(int16_t slot, int16_t n, uint8_t *buffer);
int rf_read_fresh(int16_t slot, int16_t n, uint8_t *buffer);
int rf_write(int16_t slot, int16_t n, const uint8_t *buffer);
// desc_offset set where it still holds `expected` (see the top): each item's result is
// RF_SWAP_SET (it held `expected`, now `value`), RF_SWAP_KEPT (it held another value, which
// stays) or RF_SWAP_GONE (no such record in the file: out of range, or cut off since). In a
// record shorter than the field's end (a 180-byte one) the field reads 0 and writes nothing.
// Returns how many items got their result, in their order: `count`, or fewer when the system
// refused item [return] (rf_last_io_error set; nothing of it written).
constexpr int8_t RF_SWAP_KEPT = 0;
constexpr int8_t RF_SWAP_SET = 1;
constexpr int8_t RF_SWAP_GONE = 2;
struct RfOffsetSwap {
    int16_t record;
    uint32_t expected, value;
    int8_t result; // filled by the call
};
size_t rf_swap_offsets(int16_t slot, RfOffsetSwap *items, size_t count);

// User record fields the layouts do not move: the name's size, and the creation stamp of a blank
// record (the DOS builds' last-call date).
constexpr size_t USER_NAME_SIZE = 36;
constexpr size_t USER_CREATED_STAMP = 192;
// What a blank record holds beside its name, size code and stamp: a few bytes of the board's own
// defaults, and the text "1" at two places. Every other byte is 0.
struct RfBlankByte {
    size_t offset;
    uint8_t value;
};
constexpr RfBlankByte RF_BLANK_BYTES[] = {{130, 6}, {174, 80}, {175, 25}, {201, 255}};
constexpr size_t RF_BLANK_ONES[] = {214, 224}; // "1" and its NUL

// Layouts of a user record, told apart by rf_measure: the DOS, OS/2 and NT builds of the board
// pack the record; its Unix build aligns every field to its size, which moves the size code and
// desc_offset and makes the record 468 bytes. A slot that was never measured has the DOS layout.
constexpr int16_t RF_LAYOUT_DOS = 0;
constexpr int16_t RF_LAYOUT_UNIX = 1;
constexpr int RF_LAYOUT_COUNT = 2;

// One layout: how its records tell their size, and where the fields the system uses lie.
struct RfLayout {
    const char *name;   // as the tools tell it: "DOS", "Unix"
    size_t record_size; // the size of every record, or 0 when the size code names it
    size_t size_mark;   // where every record carries its size code
    size_t name_at;     // the 36-byte name
    size_t lastread_at; // lastread_ptr, the 16-bit key of the user's text
    size_t desc_at;     // desc_offset, the 32-bit place of the user's text in USER.EXT
};
inline constexpr RfLayout RF_LAYOUTS[RF_LAYOUT_COUNT] = {
    {"DOS", 0, 161, 0, 108, 236},
    {"Unix", 468, 163, 0, 108, 244},
};

// The record size a size code names, and back: code x 20 bytes, with 0 for the 180-byte records
// of old. A fixed-size layout's records carry size / 20 (468 bytes: 23), which names no size.
constexpr int64_t rf_size_of_code(uint8_t code) {
    return code ? int64_t(code) * 20 : 180;
}
constexpr uint8_t rf_code_of_size(size_t size) {
    return size == 180 ? 0 : uint8_t(size / 20);
}

int16_t rf_layout(int16_t slot);
const RfLayout &rf_layout_of(int16_t slot); // the slot's layout from the table
size_t rf_desc_at(int16_t slot);            // where desc_offset lies in the slot's records
// The fields of a record read from (or to be written to) the slot's file, where its layout has
// them. In a record shorter than a field's end (desc_offset of a 180-byte one) the field lies in
// the buffer's spare bytes only.
uint32_t rf_get_desc_offset(int16_t slot, const uint8_t *record);
void rf_set_desc_offset(int16_t slot, uint8_t *record, uint32_t offset);
uint16_t rf_get_lastread_slot(int16_t slot, const uint8_t *record);
void rf_set_lastread_slot(int16_t slot, uint8_t *record, uint16_t key);
// The name as a text of at most 35 characters: up to the field's NUL, or its first 35 bytes
// when the 36-byte field holds none. `out` has room for 36 bytes.
void rf_get_name(int16_t slot, const uint8_t *record, char *out);
// Puts a name (cut to 35 characters) into the field, NUL-padded to 36 bytes.
void rf_set_name(int16_t slot, uint8_t *record, const char *name);

// Path helper: a non-empty path that does not end in a backslash gains one. The buffer must have
// room for one more character.
void path_add_slash(char *path);

// Maintenance operations: adding and removing users and their files, part of the layer's
// contract though neither tool calls them (the sample-board generator does); all in maint.cpp.
int rf_append(int16_t slot, const uint8_t *buffer); // a record after the last one
// A size of 468 bytes makes a file of the Unix build's layout; every other size the DOS layout.
int rf_create(int16_t slot, int16_t large, int16_t size);
void rf_delete(int16_t slot);
// In a slot of the Unix layout a blank record holds only the name and the size code (23 at 163).
void rf_blank_user(int16_t slot, uint8_t *record);
void rf_stamp_date(uint8_t *stamp);
// Packs a given time into the four stamp bytes (date word, time word).
void rf_pack_stamp(uint8_t *stamp, const HostTime &t);
int16_t rf_take_free_record(int16_t slot);
// -1 when AREA.DAT cannot be opened or closed, or when a lastread file that opened refused a
// position, a write or its close (the other areas are reset all the same); 0 otherwise. A
// lastread file that cannot be opened is passed over.
int rf_reset_lastread(int16_t slot, int16_t count, const int16_t *const *list);
