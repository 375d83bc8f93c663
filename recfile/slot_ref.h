// slot_ref.h - what the record-file layer's own sources share: the checked slot lookup and the
// joining of a slot's directory and file name. Not part of the layer's interface.
#pragma once

#include "recfile/recfile.h"

// The slot for a number, or null for a number other than 0 and 1.
inline RecordFileSlot *rf_slot_ref(int16_t slot) {
    return (slot >= 0 && slot < RF_SLOT_COUNT) ? &rf_slots[slot] : nullptr;
}

// dir + name into a buffer of RF_PATH_SIZE; 0 when the path would not fit.
int rf_join_path(char *out, const char *dir, const char *name);
