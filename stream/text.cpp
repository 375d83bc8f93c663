// text.cpp - DOS text mode over the binary stream (CR LF line ends, the 0x1A end mark of a DOS
// editor) and the line and formatted calls: getc, gets, puts, printf, and read and write in
// either mode.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "stream/stream_impl.h"

namespace {

// Text mode: 0x1A ends the file only when nothing but 0x1A bytes follow it, as a DOS editor leaves
// them; one with any other byte after it is a character. The run of marks is looked at once.
bool ends_text(Stream *f) {
    if (f->pos <= f->marks_read_to) return false;
    int64_t back = f->pos;
    int c;
    while ((c = stream_raw_getc(f)) == 0x1A) {
    }
    bool end = c < 0 && !f->err;
    if (c >= 0) f->marks_read_to = f->pos - 1;
    f->pos = back;
    f->eof = false;
    return end || f->err;
}

// Where a line's bytes can be copied straight from the window: up to a line feed, a carriage
// return or a 0x1A, each of which stream_getc handles one at a time.
size_t plain_run(Stream *f, char *out, size_t room) {
    if (f->eof || !f->can_read) return 0;
    Window *w = stream_containing(f, f->pos);
    if (!w) return 0;
    const char *p = w->buf + (f->pos - w->win);
    size_t k = w->valid - size_t(f->pos - w->win);
    if (k > room) k = room;
    for (char stop : {'\n', '\r', '\x1A'})
        if (const void *at = std::memchr(p, stop, k)) k = size_t(static_cast<const char *>(at) - p);
    std::memcpy(out, p, k);
    f->pos += int64_t(k);
    return k;
}

} // namespace

int stream_getc(Stream *f) {
    if (!f || f->eof) return -1;
    int c = stream_raw_getc(f);
    if (!f->text || c < 0) return c;
    if (c == 0x1A && ends_text(f)) {
        f->eof = !f->err;
        return -1;
    }
    if (c == '\r') {
        int next = stream_raw_getc(f);
        if (next == '\n') return '\n';
        if (next >= 0) --f->pos; // a lone CR stays; the byte after it is read again
        f->eof = false;
    }
    return c;
}

size_t stream_read(Stream *f, void *buf, size_t n) {
    if (!f) return 0;
    uint8_t *dst = static_cast<uint8_t *>(buf);
    if (!f->text) return stream_raw_read(f, dst, n);
    size_t done = 0;
    while (done < n) {
        int c = stream_getc(f);
        if (c < 0) break;
        dst[done++] = uint8_t(c);
    }
    return done;
}

char *stream_gets(char *buf, int size, Stream *f) {
    if (!f || size < 1) return nullptr;
    int i = 0;
    while (i < size - 1) {
        size_t run = plain_run(f, buf + i, size_t(size - 1 - i));
        i += int(run);
        if (i == size - 1) break;
        int c = stream_getc(f);
        if (c < 0) break;
        buf[i++] = char(c);
        if (c == '\n') break;
    }
    buf[i] = '\0';
    return i > 0 ? buf : nullptr;
}

size_t stream_write(Stream *f, const void *buf, size_t n) {
    if (!f) return 0;
    const uint8_t *src = static_cast<const uint8_t *>(buf);
    if (!f->text) return stream_raw_write(f, src, n);
    size_t done = 0;
    while (done < n) {
        const void *nl = std::memchr(src + done, '\n', n - done);
        size_t run = nl ? size_t(static_cast<const uint8_t *>(nl) - (src + done)) : n - done;
        if (run && stream_raw_write(f, src + done, run) != run) return done;
        done += run;
        if (!nl) break;
        static const uint8_t crlf[2] = {'\r', '\n'};
        if (stream_raw_write(f, crlf, 2) != 2) return done;
        ++done;
    }
    return done;
}

int stream_puts(Stream *f, const char *s) {
    size_t n = std::strlen(s);
    return stream_write(f, s, n) == n;
}

int stream_printf(Stream *f, const char *fmt, ...) {
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return 0;
    if (size_t(n) < sizeof small) return stream_write(f, small, size_t(n)) == size_t(n);
    std::vector<char> big(size_t(n) + 1);
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    return stream_write(f, big.data(), size_t(n)) == size_t(n);
}
