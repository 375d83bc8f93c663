// tail.cpp - a torn tail of USER.EXT met by a later run: what a full disk or a killed run left
// past the last whole block. It is cut off when nothing can name it, and kept (the store then
// writes nothing past it) when a record does, for a pack to mend; either way no write of the run
// lands inside the torn block's extent.

#include <cstdlib>

#include "descstore/descstore.h"
#include "recfile/recfile.h"

namespace {

// The first record of the slots naming an offset at or beyond `start`; false when none does or a
// read failed (*failed tells).
bool first_naming(const int16_t *slots, int slot_count, uint32_t start, ExtTail *tail,
                  bool *failed) {
    *failed = false;
    for (int i = 0; i < slot_count; ++i) {
        int16_t slot = slots[i];
        uint8_t *record = nullptr;
        tail->slot = slot;
        tail->record = -1;
        if (!rf_alloc_record(slot, &record)) {
            *failed = true;
            return false;
        }
        for (int16_t n = 0; n < rf_record_count(slot); ++n) {
            if (!rf_read(slot, n, record)) {
                *failed = rf_last_io_error(slot) != 0;
                tail->record = n;
                if (*failed) break;
                continue;
            }
            uint32_t offset = rf_get_desc_offset(slot, record);
            if (offset < start) continue;
            tail->slot = slot;
            tail->record = n;
            tail->named = offset;
            rf_free_record(record);
            return true;
        }
        rf_free_record(record);
        if (*failed) return false;
    }
    return false;
}

} // namespace

ExtTailResult ext_settle_tail(ExtStore *st, const int16_t *slots, int slot_count, ExtTail *tail) {
    *tail = ExtTail{};
    int64_t length = 0;
    uint32_t end = 0;
    if (!ext_chain_end(st, &end) || !stream_length(st->ext_stream, &length)) {
        st->io_error = 1;
        return tail->result = EXT_TAIL_FAILED;
    }
    tail->start = end;
    tail->length = uint32_t(length);
    // A file shorter than its signature has no tail to cut: the store gives it no block at all.
    if (length < int64_t(EXT_FIRST_BLOCK) || int64_t(end) >= length)
        return tail->result = EXT_TAIL_NONE;
    bool failed = false;
    if (first_naming(slots, slot_count, end, tail, &failed)) return tail->result = EXT_TAIL_KEPT;
    if (failed) {
        tail->failed = EXT_TAIL_READ_RECORD;
        return tail->result = EXT_TAIL_FAILED;
    }
    tail->slot = tail->record = -1;
    if (!ext_cut_tail(st, end)) {
        tail->failed = EXT_TAIL_CUT_EXT;
        return tail->result = EXT_TAIL_FAILED;
    }
    return tail->result = EXT_TAIL_CUT;
}
