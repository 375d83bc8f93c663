// userrec.cpp - the few user-record fields the system gives meaning to, where the slot's layout
// puts them (RF_LAYOUTS). Every other byte of a record belongs to the board and is never touched.

#include "recfile/le.h"
#include "recfile/slot_ref.h"

#include <cstring>

int16_t rf_layout(int16_t slot) {
    const RecordFileSlot *s = rf_slot_ref(slot);
    return s ? s->layout : RF_LAYOUT_DOS;
}

const RfLayout &rf_layout_of(int16_t slot) {
    int16_t layout = rf_layout(slot);
    return RF_LAYOUTS[layout >= 0 && layout < RF_LAYOUT_COUNT ? layout : RF_LAYOUT_DOS];
}

size_t rf_desc_at(int16_t slot) {
    return rf_layout_of(slot).desc_at;
}

uint32_t rf_get_desc_offset(int16_t slot, const uint8_t *record) {
    return rf_get_le32(record + rf_desc_at(slot));
}

void rf_set_desc_offset(int16_t slot, uint8_t *record, uint32_t offset) {
    rf_put_le32(record + rf_desc_at(slot), offset);
}

uint16_t rf_get_lastread_slot(int16_t slot, const uint8_t *record) {
    return rf_get_le16(record + rf_layout_of(slot).lastread_at);
}

void rf_set_lastread_slot(int16_t slot, uint8_t *record, uint16_t key) {
    rf_put_le16(record + rf_layout_of(slot).lastread_at, key);
}

void rf_get_name(int16_t slot, const uint8_t *record, char *out) {
    const uint8_t *field = record + rf_layout_of(slot).name_at;
    size_t n = 0;
    // A field without its NUL gives its first 35 bytes, never a run into the next field.
    while (n < USER_NAME_SIZE - 1 && field[n] != 0)
        ++n;
    std::memcpy(out, field, n);
    out[n] = '\0';
}

void rf_set_name(int16_t slot, uint8_t *record, const char *name) {
    uint8_t *field = record + rf_layout_of(slot).name_at;
    size_t n = std::strlen(name);
    if (n > USER_NAME_SIZE - 1) n = USER_NAME_SIZE - 1;
    std::memset(field, 0, USER_NAME_SIZE);
    std::memcpy(field, name, n);
}
