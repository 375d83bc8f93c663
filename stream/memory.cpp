// memory.cpp - streams over memory alone, and the copy of a whole file into one: work that must
// not reach a file until it is complete (the import's lines) is done on such a copy. A memory
// stream has no handle and no windows; its bytes are its own vector (rule 9 of windows.cpp).

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "stream/stream_impl.h"

size_t stream_memory_read(Stream *f, uint8_t *dst, size_t n) {
    int64_t size = int64_t(f->image.size());
    size_t k = f->pos < size ? size_t(size - f->pos) : 0;
    if (k > n) k = n;
    if (k < n) f->eof = true;
    if (k) std::memcpy(dst, f->image.data() + f->pos, k);
    f->pos += int64_t(k);
    return k;
}

// A write past the end fills the gap with zeros, as a file does. One that would end past what
// memory can address is refused whole.
size_t stream_memory_write(Stream *f, const uint8_t *src, size_t n) {
    if (uint64_t(f->pos) > MEMORY_MOST || n > MEMORY_MOST - size_t(f->pos)) {
        f->err = true;
        return 0;
    }
    size_t end = size_t(f->pos) + n;
    if (end > f->image.size()) {
        if (end > f->image.capacity()) f->image.reserve(std::max(end, 2 * f->image.capacity()));
        f->image.resize(end);
    }
    if (n) std::memcpy(f->image.data() + f->pos, src, n);
    f->pos += int64_t(n);
    return n;
}

Stream *stream_open_memory() {
    Stream *f = new Stream;
    f->memory = true;
    f->can_read = f->can_write = true;
    return f;
}

Stream *stream_memory_copy(Stream *from) {
    int64_t length = 0;
    if (!from || from->memory || !from->can_read || !stream_flush(from) ||
        !stream_length(from, &length))
        return nullptr;
    if (uint64_t(length) > MEMORY_MOST) throw std::bad_alloc(); // more than memory can address
    const size_t size = size_t(length);
    std::unique_ptr<Stream> m(stream_open_memory());
    // Room for what the work adds, so that its appends seldom move the copy.
    m->image.reserve(size + std::min(size / 4 + 65536, MEMORY_MOST - size));
    m->image.resize(size);
    constexpr size_t MOST_PER_CALL = size_t(1) << 30;
    size_t done = 0;
    while (done < size) {
        size_t want = std::min(size - done, MOST_PER_CALL);
        int64_t r = stream_os_read(from, m->image.data() + done, want, int64_t(done));
        if (r < 0) {
            from->err = true;
            return nullptr;
        }
        if (r == 0) break; // the file is shorter than it was a moment ago
        done += size_t(r);
    }
    m->image.resize(done);
    return m.release();
}
