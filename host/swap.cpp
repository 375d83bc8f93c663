// swap.cpp - host_os_swap32, the batch that sets 4-byte fields of a file only where they still
// hold what the caller expects: through the backend's shared map where it has one, else a large
// read per stretch of the file and a 4-byte write for each field that holds its expected value.

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/backend.h"
#include "host/core.h"

namespace {

// How much of the file one read of the way without a map takes: few calls, little memory.
constexpr int64_t STRETCH = int64_t(1) << 18;

// One field's 4 bytes in one call (the fault seam has had its say on the whole batch).
bool write4(HbFile f, const uint8_t *value, int64_t at) {
    ++g_host_io.write_calls;
    int64_t w = hb_write_at(f, value, 4, at);
    if (w == 0) host_note_reason(HB_NO_SPACE);
    if (w < 0) host_os_failed();
    if (w != 4) return false;
    g_host_io.write_bytes += 4;
    return true;
}

// Up to chunk->size() bytes at `at`, fewer where the file ends; -1 when a read was refused.
int64_t read_stretch(HbFile f, std::vector<uint8_t> *chunk, int64_t at) {
    size_t got = 0;
    while (got < chunk->size()) {
        int64_t r = host_os_read(f, chunk->data() + got, chunk->size() - got, at + int64_t(got));
        if (r < 0) return -1;
        if (r == 0) break;
        got += size_t(r);
    }
    return int64_t(got);
}

// Without a map: the fields of each stretch read in one call (the compare sees the file as it
// is then), and each that holds its expected value written alone, at once.
size_t without_map(HbFile f, HostSwap32 *items, size_t count) {
    std::vector<uint8_t> chunk;
    size_t i = 0;
    while (i < count) {
        int64_t lo = items[i].at, hi = lo + 4;
        size_t end = i + 1;
        for (; end < count && items[end].at >= lo && items[end].at + 4 <= lo + STRETCH; ++end)
            hi = std::max(hi, items[end].at + 4);
        chunk.resize(size_t(hi - lo));
        int64_t got = read_stretch(f, &chunk, lo);
        if (got < 0) return i;
        for (; i < end; ++i) {
            HostSwap32 &s = items[i];
            int64_t off = s.at - lo;
            if (off + 4 > got)
                s.result = HOST_SWAP_PAST_END;
            else if (std::memcmp(chunk.data() + off, s.expected, 4) != 0)
                s.result = HOST_SWAP_KEPT;
            else if (!write4(f, s.value, s.at))
                return i;
            else
                s.result = HOST_SWAP_SET;
        }
    }
    return count;
}

} // namespace

size_t host_os_swap32(HbFile f, HostSwap32 *items, size_t count) {
    if (count == 0) return 0;
    int64_t take = host_fault_write(4 * count);
    if (take < 0) return 0;
    size_t whole = size_t(take) / 4; // the seam's cut keeps whole fields only
    bool no_map = false;
    size_t done = hb_map_swap32(f, items, whole, &no_map);
    if (done > 0) ++g_host_io.write_calls;
    for (size_t i = 0; i < done; ++i)
        if (items[i].result == HOST_SWAP_SET) g_host_io.write_bytes += 4;
    if (no_map) done += without_map(f, items + done, whole - done);
    if (done < whole) {
        if (!no_map) host_os_failed();
        return done;
    }
    if (whole < count) host_note_reason(HB_NO_SPACE);
    return whole;
}
