// control.cpp - where a stream stands and what it holds back: position and the end and error
// marks, the file's length with pending bytes counted, flushing and syncing, cutting the file
// short, and the choice of buffer.

#include <algorithm>

#include "stream/stream_impl.h"

// Pending bytes count: the length is what the file will hold once they are written. An exclusive
// file changes only through this stream, so its length is asked of the OS once.
int stream_length(Stream *f, int64_t *length) {
    if (!f) return 0;
    if (f->memory) {
        *length = int64_t(f->image.size());
        return 1;
    }
    if (!f->exclusive || f->size < 0) {
        int64_t size = 0;
        if (!host_os_length(f->fd, &size)) return 0;
        f->size = size;
    }
    int64_t end = f->size;
    for (int i = 0; i < f->windows; ++i) {
        const Window &w = f->w[i];
        if (w.dlo < w.dhi && w.win + int64_t(w.dhi) > end) end = w.win + int64_t(w.dhi);
    }
    *length = end;
    return 1;
}

int stream_seek(Stream *f, int64_t offset, StreamSeek whence) {
    if (!f || (!f->memory && host_fault_fires(HOST_OP_SEEK))) return 0;
    int64_t base = 0;
    if (whence == STREAM_FROM_HERE) base = f->pos;
    if (whence == STREAM_FROM_END && !stream_length(f, &base)) return 0;
    if (offset < 0 && base + offset < 0) return 0;
    f->pos = base + offset;
    f->eof = false;
    return 1;
}

int64_t stream_tell(Stream *f) {
    if (!f || (!f->memory && host_fault_fires(HOST_OP_SEEK))) return -1;
    return f->pos;
}

void stream_rewind(Stream *f) {
    if (!f) return;
    f->pos = 0;
    f->eof = false;
    f->err = false;
}

int stream_error(const Stream *f) {
    return f && f->err;
}

int stream_eof(const Stream *f) {
    return f && f->eof;
}

void stream_clear_error(Stream *f) {
    if (f) f->err = f->eof = false;
}

// A write-back refused while the stream was busy with something else (a read that needed the
// window) is reported by the next flush, so no refused byte goes unnoticed.
int stream_flush(Stream *f) {
    if (!f) return 0;
    bool ok = stream_flush_all(f) && !f->lost;
    f->lost = false;
    return ok;
}

int stream_sync(Stream *f) {
    if (!stream_flush(f)) return 0;
    if (f->memory) return 1;
    return host_os_sync(f->fd);
}

void stream_set_buffer(Stream *f, char *buf, size_t size) {
    if (!f || f->memory) return;
    stream_flush_all(f);
    if (!buf || size == 0) {
        buf = f->standard;
        size = STANDARD_BUFFER;
    }
    // A smaller part of the same buffer keeps what the first window holds there.
    Window kept = f->w[0];
    bool keep = buf == kept.buf && size <= kept.cap;
    stream_drop_all(f);
    if (keep) {
        f->w[0].win = kept.win;
        f->w[0].valid = std::min(kept.valid, size);
    }
    f->w[0].buf = buf;
    f->w[0].cap = size;
    f->windows = size >= TWO_WINDOWS_FROM ? 2 : 1;
    f->w[1].buf = nullptr;
    f->w[1].cap = 0;
    f->second.clear();
    f->second.shrink_to_fit();
}

void stream_own_buffer(Stream *f, size_t size) {
    if (!f || f->memory) return;
    stream_set_buffer(f, nullptr, 0); // off the old buffer before it is resized
    f->owned.resize(size);
    stream_set_buffer(f, f->owned.data(), size);
}

void stream_set_exclusive(Stream *f, int exclusive) {
    if (f) f->exclusive = exclusive != 0;
}
