// offsets.cpp - rf_swap_offsets, the one way a tool sets a record's desc_offset: where it still
// holds what the run expects, its four bytes alone, many records in one batch of the stream's
// (how, for each system, is told atop recfile.h).

#include "recfile/le.h"
#include "recfile/slot_ref.h"

#include <vector>

namespace {

// The file's record for a number, as rf_read takes it (the map, where one is enabled).
int16_t file_record(const RecordFileSlot *s, int16_t n) {
    if (s->map_enabled && n >= 0 && n < RF_MAP_ENTRIES) return s->record_map[n];
    return n;
}

// The batch item for one record whose field lies `at` bytes into it; false when the record has
// no field in the file to set.
bool field_of(const RecordFileSlot *s, size_t at, RfOffsetSwap &r, HostSwap32 *out) {
    int16_t m = file_record(s, r.record);
    if (m < 0 || m >= s->record_count) {
        r.result = RF_SWAP_GONE;
        return false;
    }
    if (at + 4 > size_t(s->record_size)) { // kept in the buffer's spare bytes only: reads 0
        r.result = r.expected == 0 ? RF_SWAP_SET : RF_SWAP_KEPT;
        return false;
    }
    out->at = int64_t(m) * s->record_size + int64_t(at);
    rf_put_le32(out->expected, r.expected);
    rf_put_le32(out->value, r.value);
    return true;
}

int8_t from_host(int8_t result) {
    if (result == HOST_SWAP_SET) return RF_SWAP_SET;
    return result == HOST_SWAP_KEPT ? RF_SWAP_KEPT : RF_SWAP_GONE;
}

} // namespace

size_t rf_swap_offsets(int16_t slot, RfOffsetSwap *items, size_t count) {
    RecordFileSlot *s = rf_slot_ref(slot);
    if (!s || s->open_mode != RF_READ_WRITE) {
        if (s) s->io_error = 0;
        return 0;
    }
    std::vector<HostSwap32> fields;
    std::vector<size_t> item_of; // the item each field belongs to
    fields.reserve(count);
    item_of.reserve(count);
    size_t at = rf_desc_at(slot);
    for (size_t i = 0; i < count; ++i) {
        HostSwap32 f;
        if (!field_of(s, at, items[i], &f)) continue;
        fields.push_back(f);
        item_of.push_back(i);
    }
    s->last_op = RF_OP_NONE; // the stream's windows let their bytes go
    stream_clear_error(s->stream);
    size_t done = fields.empty() ? 0 : stream_swap32(s->stream, fields.data(), fields.size());
    for (size_t k = 0; k < done; ++k)
        items[item_of[k]].result = from_host(fields[k].result);
    s->io_error = done < fields.size() ? 1 : 0;
    return done < fields.size() ? item_of[done] : count;
}
