// swap.cpp - stream_swap32 on a stream: the stream's pending bytes go to the file first, so that no
// later write-back can cover a field the batch set, and no window keeps a field's old bytes.

#include <cstring>

#include "stream/stream_impl.h"

namespace {

size_t swap_in_memory(Stream *f, HostSwap32 *items, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        HostSwap32 &s = items[i];
        if (s.at < 0 || uint64_t(s.at) + 4 > f->image.size()) {
            s.result = HOST_SWAP_PAST_END;
            continue;
        }
        char *field = f->image.data() + s.at;
        bool holds = std::memcmp(field, s.expected, 4) == 0;
        if (holds) std::memcpy(field, s.value, 4);
        s.result = holds ? HOST_SWAP_SET : HOST_SWAP_KEPT;
    }
    return count;
}

} // namespace

size_t stream_swap32(Stream *f, HostSwap32 *items, size_t count) {
    if (!f || f->text || !f->can_write || !f->can_read) {
        if (f) f->err = true;
        return 0;
    }
    if (f->memory) return swap_in_memory(f, items, count);
    if (!stream_flush_all(f)) {
        f->err = true;
        return 0;
    }
    stream_drop_all(f);
    size_t done = host_os_swap32(f->fd, items, count);
    if (done < count) f->err = true;
    return done;
}
