// windows.cpp - the stream's window cache: which bytes of the file a stream holds in memory,
// when they are loaded and when written back, so that sequential work costs few system calls
// while no byte another process may have changed is ever written back unasked.
//
// The rules of a stream's windows:
//  1. A stream keeps up to two windows of the file in memory: one in its buffer, and a second of
//     the same size only with a caller's buffer of 4 KB or more. Reads, writes and seeks inside a
//     window cost no system call. No file byte is ever valid in both windows.
//  2. Unless the stream is exclusive, a window writes back only the bytes actually written, one
//     contiguous span at a time: a write apart from the pending span first writes that span
//     back, so neighbouring bytes that another process may have changed are never rewritten. An
//     exclusive stream (its caller holds the lock) writes the span and the bytes between as one.
//  3. A write that fits a window goes into one window, so it reaches the OS in one call: a
//     process killed meanwhile leaves all of it or none (a block's header and text together).
//  4. A write larger than a window writes the windows' pending bytes back, then goes to the OS in
//     one call of its own (repeated only for what a short write left); the windows are dropped.
//  5. A write-back the OS refuses drops the window's bytes, since the file does not hold them,
//     and marks the stream lost. Only a flush takes the mark away, and it reports it: no later
//     flush passes over bytes the file lacks, not even after a short write in between.
//  6. A read larger than a window, from outside both, goes straight to the caller's memory.
//  7. In append mode every write goes to the end of the file at once, past whatever another
//     process wrote there; the windows are dropped after it.
//  8. A peek makes the bytes at the position readable in one window: when the window holding the
//     position ends too soon, its bytes from there on (written back first if pending) leave it and
//     a window is loaded at the position, so rule 1 holds and nothing pending is lost.
//  9. A memory stream has no handle and no windows: its bytes are its own vector, which every
//     read, write, peek, length and cut works on directly, with no system call (so nothing is
//     counted and no fault fires) and nothing to write back, flush or sync.
// 10. A fresh read (stream_read_fresh) drops every window's copy of the bytes it reads (writing
//     back that window's pending bytes first) and takes them from the file at that moment.

#include <algorithm>
#include <cstring>
#include <new>

#include "stream/stream_impl.h"

namespace {

Window &other(Stream *f, const Window &w) {
    return &w == &f->w[0] ? f->w[1] : f->w[0];
}

// One OS write at an offset (or HOST_AT_END): bytes taken, or -1 with the reason noted.
int64_t os_write_at(Stream *f, const void *src, size_t n, int64_t at) {
    int64_t w = host_os_write(f->fd, src, n, at);
    if (w < 0) return -1;
    if (at != HOST_AT_END && f->size >= 0 && at + w > f->size) f->size = at + w;
    return w;
}

// The bytes the OS refused must not stay readable in the window: the file does not hold them.
bool write_refused(Stream *f, Window &w) {
    f->err = true;
    f->lost = true;
    w.dlo = w.dhi = 0;
    w.valid = 0;
    return false;
}

bool flush_window(Stream *f, Window &w) {
    while (w.dlo < w.dhi) {
        int64_t n = os_write_at(f, w.buf + w.dlo, w.dhi - w.dlo, w.win + int64_t(w.dlo));
        if (n < 0) return write_refused(f, w);
        w.dlo += size_t(n);
    }
    w.dlo = w.dhi = 0;
    return true;
}

void touch(Stream *f, Window &w) {
    w.used = ++f->clock;
}

// The window to give up for a new place: an empty one, else the one used longest ago.
Window &victim(Stream *f) {
    if (f->windows == 2 && !f->w[1].buf) {
        try {
            f->second.resize(f->w[0].cap);
            f->w[1].buf = f->second.data();
            f->w[1].cap = f->second.size();
        } catch (const std::bad_alloc &) {
            f->windows = 1; // one window serves, only slower
        }
    }
    if (f->windows == 1) return f->w[0];
    Window &a = f->w[0], &b = f->w[1];
    if (a.valid == 0 && a.dlo == a.dhi) return a;
    if (b.valid == 0 && b.dlo == b.dhi) return b;
    return a.used <= b.used ? a : b;
}

// Bytes from `at` that a window may hold without reaching into the other window's bytes.
size_t room_before_other(Stream *f, const Window &w, int64_t at, size_t want) {
    const Window &o = other(f, w);
    if (f->windows == 2 && o.valid > 0 && o.win > at && o.win < at + int64_t(want))
        return size_t(o.win - at);
    return want;
}

// Loads a window at the current position; null at the end of the file or on an error. What it
// reads stops short of the other window, so the other's pending bytes need not be written first.
Window *load(Stream *f) {
    Window &w = victim(f);
    if (!flush_window(f, w)) return nullptr;
    w.win = f->pos;
    w.valid = 0;
    size_t want = room_before_other(f, w, f->pos, w.cap);
    int64_t n = stream_os_read(f, w.buf, want, f->pos);
    if (n < 0) {
        f->err = true;
        return nullptr;
    }
    w.valid = size_t(n);
    if (n == 0) {
        f->eof = true;
        return nullptr;
    }
    return &w;
}

size_t direct_read(Stream *f, uint8_t *dst, size_t n) {
    if (!stream_flush_all(f)) return 0;
    int64_t r = stream_os_read(f, dst, n, f->pos);
    if (r < 0) f->err = true;
    if (r == 0) f->eof = true;
    if (r <= 0) return 0;
    f->pos += r;
    return size_t(r);
}

size_t append_write(Stream *f, const uint8_t *src, size_t n) {
    if (!stream_flush_all(f)) return 0;
    size_t done = 0;
    while (done < n) {
        int64_t w = os_write_at(f, src + done, n - done, HOST_AT_END);
        if (w < 0) {
            f->err = true;
            break;
        }
        done += size_t(w);
    }
    // The position follows the end; where the end cannot be learnt the stream says so, keeping
    // the reason of a write refused before.
    int64_t end = 0;
    if (host_os_length(f->fd, &end))
        f->pos = end;
    else
        f->err = true;
    f->size = -1;
    stream_drop_all(f);
    return done;
}

// A write larger than a window: the pending bytes go first, so none of them can later land on
// top of these, then the whole write in one call. A refusal here is told by the short count.
size_t direct_write(Stream *f, const uint8_t *src, size_t n) {
    if (!stream_flush_all(f)) return 0;
    stream_drop_all(f);
    size_t done = 0;
    while (done < n) {
        int64_t w = os_write_at(f, src + done, n - done, f->pos);
        if (w < 0) {
            f->err = true;
            break;
        }
        done += size_t(w);
        f->pos += w;
    }
    stream_drop_all(f);
    return done;
}

// The window a write at the current position goes into: one that holds the position, one whose
// bytes end right there, or a fresh one. The write fits it whole.
Window *window_for_write(Stream *f, size_t n) {
    Window *w = stream_containing(f, f->pos);
    for (int i = 0; !w && i < f->windows; ++i) {
        Window &c = f->w[i];
        if (c.valid > 0 && f->pos == c.win + int64_t(c.valid) && c.valid < c.cap) w = &c;
    }
    if (w && size_t(f->pos - w->win) + n <= w->cap && room_before_other(f, *w, f->pos, n) == n)
        return w;
    if (w || (f->windows == 2 && room_before_other(f, victim(f), f->pos, n) != n)) {
        if (!stream_flush_all(f)) return nullptr;
        stream_drop_all(f);
    }
    Window &v = victim(f);
    if (!flush_window(f, v)) return nullptr;
    v.win = f->pos;
    v.valid = 0;
    return &v;
}

size_t window_write(Stream *f, const uint8_t *src, size_t n) {
    Window *w = window_for_write(f, n);
    if (!w) return 0;
    size_t at = size_t(f->pos - w->win);
    bool apart = w->dlo < w->dhi && (at < w->dlo || at > w->dhi);
    if (apart && !f->exclusive && !flush_window(f, *w)) return 0;
    std::memcpy(w->buf + at, src, n);
    if (w->dlo == w->dhi) {
        w->dlo = at;
        w->dhi = at + n;
    } else { // the bytes between two spans are valid, so an exclusive file writes them too
        if (at < w->dlo) w->dlo = at;
        if (at + n > w->dhi) w->dhi = at + n;
    }
    if (at + n > w->valid) w->valid = at + n;
    f->pos += int64_t(n);
    touch(f, *w);
    if (w->dhi == w->cap) flush_window(f, *w); // a refusal is marked for the next flush
    return n;
}

// Makes the window holding the position reach at least `need` bytes past it where the file has
// them (rule 8). Null at the end of the file or on an error.
Window *window_for_peek(Stream *f, size_t need) {
    Window *w = stream_containing(f, f->pos);
    if (w && w->valid - size_t(f->pos - w->win) >= need) return w;
    for (int i = 0; i < f->windows; ++i) {
        Window &o = f->w[i];
        bool holds = &o == w;
        bool ahead = o.valid > 0 && o.win > f->pos && o.win < f->pos + int64_t(need);
        if (!holds && !ahead) continue;
        if (!flush_window(f, o)) return nullptr;
        o.valid = holds ? size_t(f->pos - o.win) : 0;
    }
    return load(f);
}

} // namespace

int64_t stream_os_read(Stream *f, void *dst, size_t n, int64_t at) {
    return host_os_read(f->fd, dst, n, at);
}

bool stream_flush_all(Stream *f) {
    bool ok = true;
    for (int i = 0; i < f->windows; ++i)
        if (!flush_window(f, f->w[i])) ok = false;
    return ok;
}

void stream_drop_all(Stream *f) {
    for (Window &w : f->w) {
        w.win = f->pos;
        w.valid = 0;
        w.dlo = w.dhi = 0;
    }
}

Window *stream_containing(Stream *f, int64_t at) {
    for (int i = 0; i < f->windows; ++i) {
        Window &w = f->w[i];
        if (at >= w.win && at < w.win + int64_t(w.valid)) return &w;
    }
    return nullptr;
}

size_t stream_raw_read(Stream *f, uint8_t *dst, size_t n) {
    if (!f->can_read) {
        f->err = true;
        return 0;
    }
    if (f->memory) return stream_memory_read(f, dst, n);
    size_t done = 0;
    while (done < n) {
        Window *w = stream_containing(f, f->pos);
        if (!w && n - done >= f->w[0].cap) { // a large transfer goes straight to the caller
            size_t r = direct_read(f, dst + done, n - done);
            if (r == 0) break;
            done += r;
            continue;
        }
        if (!w && !(w = load(f))) break;
        size_t at = size_t(f->pos - w->win);
        size_t k = w->valid - at < n - done ? w->valid - at : n - done;
        std::memcpy(dst + done, w->buf + at, k);
        done += k;
        f->pos += int64_t(k);
        touch(f, *w);
    }
    return done;
}

// A write that comes up short tells its caller of the refusal. A refused write-back stays marked
// either way: only a flush reports it, so no later flush can pass over bytes the file lacks.
size_t stream_raw_write(Stream *f, const uint8_t *src, size_t n) {
    if (!f->can_write) {
        f->err = true;
        return 0;
    }
    if (f->memory) return stream_memory_write(f, src, n);
    if (f->append) return append_write(f, src, n);
    if (n > f->w[0].cap) return direct_write(f, src, n);
    return window_write(f, src, n);
}

int stream_raw_getc(Stream *f) {
    Window *w = f->can_read ? stream_containing(f, f->pos) : nullptr;
    if (w) {
        uint8_t c = uint8_t(w->buf[f->pos - w->win]);
        ++f->pos;
        return c;
    }
    uint8_t c;
    return stream_raw_read(f, &c, 1) == 1 ? c : -1;
}

size_t stream_peek(Stream *f, size_t need, const uint8_t **data) {
    *data = nullptr;
    if (!f || f->text || !f->can_read) {
        if (f) f->err = true;
        return 0;
    }
    if (f->memory) {
        int64_t size = int64_t(f->image.size());
        if (f->pos >= size) {
            f->eof = true;
            return 0;
        }
        *data = reinterpret_cast<const uint8_t *>(f->image.data() + f->pos);
        return size_t(size - f->pos);
    }
    if (need > f->w[0].cap) need = f->w[0].cap;
    Window *w = window_for_peek(f, need);
    if (!w) return 0;
    touch(f, *w);
    size_t at = size_t(f->pos - w->win);
    *data = reinterpret_cast<const uint8_t *>(w->buf + at);
    return w->valid - at;
}

// Rule 10. Only the windows that hold some of the bytes lose them, their pending bytes written
// first, so a window dropped loses nothing and the read sees the stream's own writes; another
// window's pending span stays, so records written one after another still go back as one span.
size_t stream_read_fresh(Stream *f, void *buf, size_t n) {
    if (!f || f->text || !f->can_read) {
        if (f) f->err = true;
        return 0;
    }
    uint8_t *dst = static_cast<uint8_t *>(buf);
    if (f->memory) return stream_memory_read(f, dst, n);
    const int64_t end = f->pos + int64_t(n);
    for (int i = 0; i < f->windows; ++i) {
        Window &w = f->w[i];
        if (w.valid == 0 || w.win >= end || f->pos >= w.win + int64_t(w.valid)) continue;
        if (!flush_window(f, w)) return 0;
        w.valid = 0;
    }
    size_t done = 0;
    while (done < n) {
        int64_t r = stream_os_read(f, dst + done, n - done, f->pos);
        if (r < 0) f->err = true;
        if (r == 0) f->eof = true;
        if (r <= 0) break;
        done += size_t(r);
        f->pos += r;
    }
    return done;
}

// A window's bytes past the new end are gone from the file, pending or not, so the window keeps
// none of them. Pending bytes before it go first; one the system refuses (a full disk) is marked
// as any refused write-back is, for the next flush to report, and the file is cut all the same:
// the cut is what takes away what a full disk left.
int stream_truncate(Stream *f, int64_t length) {
    if (!f || !f->can_write || length < 0) return 0;
    if (f->memory) {
        if (uint64_t(length) > MEMORY_MOST) return 0;
        f->image.resize(size_t(length));
        return 1;
    }
    for (int i = 0; i < f->windows; ++i) {
        Window &w = f->w[i];
        size_t keep =
            w.win >= length ? 0 : size_t(std::min<int64_t>(length - w.win, int64_t(w.cap)));
        if (w.dhi > keep) w.dhi = std::max(w.dlo, keep);
        if (w.dlo >= w.dhi) w.dlo = w.dhi = 0;
        flush_window(f, w);
        if (w.valid > keep) w.valid = keep;
    }
    if (!host_os_truncate(f->fd, length)) {
        f->err = true;
        return 0;
    }
    f->size = length;
    return 1;
}
