// userrec.cpp - the few user-record fields the system gives meaning to, by byte offset.
// Every other byte of a record belongs to the board and is never touched here.

#include "recfile/le.h"
#include "recfile/slot_ref.h"

#include <cstring>

int16_t rf_layout(int16_t slot) {
    const RecordFileSlot *s = rf_slot_ref(slot);
    return s ? s->layout : RF_LAYOUT_DOS;
}

size_t rf_desc_at(int16_t slot) {
    return rf_layout(slot) == RF_LAYOUT_UNIX ? USER_UNIX_DESC_OFFSET : USER_DESC_OFFSET;
}

uint32_t rf_get_desc_offset(int16_t slot, const uint8_t *record) {
    return rf_get_le32(record + rf_desc_at(slot));
}

void rf_set_desc_offset(int16_t slot, uint8_t *record, uint32_t offset) {
    rf_put_le32(record + rf_desc_at(slot), offset);
}

uint16_t rf_get_lastread_slot(const uint8_t *record) {
    return rf_get_le16(record + USER_LASTREAD_SLOT);
}

void rf_set_lastread_slot(uint8_t *record, uint16_t key) {
    rf_put_le16(record + USER_LASTREAD_SLOT, key);
}

void rf_get_name(const uint8_t *record, char *out) {
    size_t n = 0;
    // A field without its NUL gives its first 35 bytes, never a run into the next field.
    while (n < USER_NAME_SIZE - 1 && record[USER_NAME + n] != 0)
        ++n;
    std::memcpy(out, record + USER_NAME, n);
    out[n] = '\0';
}

void rf_set_name(uint8_t *record, const char *name) {
    size_t n = std::strlen(name);
    if (n > USER_NAME_SIZE - 1) n = USER_NAME_SIZE - 1;
    std::memset(record + USER_NAME, 0, USER_NAME_SIZE);
    std::memcpy(record + USER_NAME, name, n);
}
