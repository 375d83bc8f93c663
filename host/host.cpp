// host.cpp - the portable half of the OS seam, written once for every system: buffered streams
// with their windows and DOS text mode, DOS paths matched without regard to case, the fault seam,
// the last refusal's reason and the I/O counters. The system's own calls are in a backend
// (backend.h) that CMake picks: backend_posix.cpp or backend_win.cpp.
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
//     read, write and peek reaches directly.

#include "host/host.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/backend.h"

namespace {

constexpr size_t STANDARD_BUFFER = 512;
constexpr size_t TWO_WINDOWS_FROM = 4096; // a caller's buffer this large gets a second window
// The most a memory stream holds: what one vector of bytes may, on a 32-bit system 2 GiB.
constexpr size_t MEMORY_MOST = SIZE_MAX / 2;

int g_arm[HOST_OP_COUNT];
int g_calls[HOST_OP_COUNT];
int g_last_error; // the system's code of the last refusal; 0: none noted
char g_error_text[256];
HostIoStats g_io;

void note_reason(HbReason reason) {
    g_last_error = hb_reason_code(reason);
}

// Counts a call of the kind and tells whether the armed fault fires on it.
bool fault(HostOp op) {
    ++g_calls[op];
    if (g_arm[op] > 0 && --g_arm[op] == 0) {
        note_reason(HB_IO_ERROR);
        return true;
    }
    return false;
}

// Notes the reason of a call the OS refused, for host_last_error; returns 0 for the caller.
int os_failed() {
    g_last_error = hb_error();
    return 0;
}

} // namespace

// One window of the file held in memory.
struct Window {
    char *buf = nullptr;
    size_t cap = 0;
    int64_t win = 0;  // file offset of buf[0]
    size_t valid = 0; // bytes of buf that mirror the file, pending writes included
    size_t dlo = 0;   // dirty span [dlo, dhi) within buf; empty when equal
    size_t dhi = 0;
    uint64_t used = 0; // when it was last used: the older window is the one reloaded
};

struct HostFile {
    HbFile fd = HB_NO_FILE;
    bool text = false;
    bool can_read = false;
    bool can_write = false;
    bool append = false;
    bool err = false;
    bool eof = false;
    bool exclusive = false;    // no other process writes the file while it is open here
    bool lost = false;         // a write-back was refused since the last flush reported
    int64_t marks_read_to = 0; // text mode: a 0x1A before this offset has a later byte that is not
    Window w[2];
    int windows = 1;
    std::vector<char> second; // window 1's buffer, as large as the caller's, made on first use
    uint64_t clock = 0;
    int64_t size = -1; // the file's length as last learned, pending bytes not counted; -1: unknown
    int64_t pos = 0;   // the stream's position
    bool memory = false;     // a memory stream: `image` is the whole file, there is no handle
    std::vector<char> image; // a memory stream's bytes
    char standard[STANDARD_BUFFER];
};

void host_fault_arm(HostOp op, int nth) {
    g_arm[op] = nth < 0 ? 0 : nth;
}
void host_fault_reset() {
    for (int i = 0; i < HOST_OP_COUNT; ++i)
        g_arm[i] = g_calls[i] = 0;
}
int host_fault_calls(HostOp op) {
    return g_calls[op];
}

const char *host_last_error() {
    if (!g_last_error) return "Unknown error";
    hb_error_text(g_last_error, g_error_text, sizeof g_error_text);
    return g_error_text;
}
void host_clear_last_error() {
    g_last_error = 0;
}
void host_io_stats(HostIoStats *stats) {
    *stats = g_io;
}
void host_io_stats_reset() {
    g_io = HostIoStats{};
}

// ---- paths ----------------------------------------------------------------------------------

namespace {

bool same_ignoring_case(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b) {
        int x = (*a >= 'A' && *a <= 'Z') ? *a + 32 : *a;
        int y = (*b >= 'A' && *b <= 'Z') ? *b + 32 : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

bool path_present(const std::string &p) {
    return hb_exists(p.c_str()) == 1;
}

// The entry of `dir` whose name matches `name` without regard to ASCII case; the smallest such
// name when several do, so the choice never depends on directory order.
bool find_in_dir(const std::string &dir, const std::string &name, std::string *found) {
    std::vector<std::string> names;
    if (!hb_list_dir(dir.empty() ? "." : dir.c_str(), &names)) return false;
    bool any = false;
    for (const std::string &e : names) {
        if (!same_ignoring_case(e.c_str(), name.c_str())) continue;
        if (!any || *found > e) *found = e;
        any = true;
    }
    return any;
}

// A DOS path in the system's form: either slash is a separator. Each component after the root
// that is not there as spelled takes the spelling of an entry matching it without regard to case.
std::string resolve(const char *path) {
    const char sep = HB_SEPARATOR;
    std::string p(path);
    for (char &c : p)
        if (c == '\\' || c == '/') c = sep;
    if (p.empty() || path_present(p)) return p;
    size_t i = hb_root_length(p);
    std::string out = p.substr(0, i);
    bool missing = false; // once a component is missing, the rest keep their spelling
    while (i <= p.size()) {
        size_t j = p.find(sep, i);
        if (j == std::string::npos) j = p.size();
        std::string comp = p.substr(i, j - i);
        if (!comp.empty()) {
            std::string exact = out + comp;
            std::string match;
            if (!missing && comp != "." && comp != ".." && !path_present(exact) &&
                find_in_dir(out, comp, &match)) {
                out += match;
            } else {
                if (!path_present(exact)) missing = true;
                out += comp;
            }
        }
        if (j < p.size()) out += sep;
        i = j + 1;
    }
    return out;
}

// The directory that holds a resolved path: "." for a bare name, the root for a name in it.
std::string directory_of(const std::string &p) {
    size_t root = hb_root_length(p);
    size_t sep = p.rfind(HB_SEPARATOR);
    if (sep == std::string::npos || sep < root) return root ? p.substr(0, root) : ".";
    return sep + 1 == root ? p.substr(0, root) : p.substr(0, sep);
}

} // namespace

size_t host_resolve(const char *path, char *out, size_t out_size) {
    std::string r = resolve(path);
    if (r.size() + 1 > out_size) return 0;
    std::memcpy(out, r.c_str(), r.size() + 1);
    return r.size();
}

int host_exists(const char *path) {
    int there = hb_exists(resolve(path).c_str());
    if (there < 0) os_failed();
    return there;
}

int host_is_link(const char *path) {
    int link = hb_is_link(resolve(path).c_str());
    if (link < 0) os_failed();
    return link;
}

int host_remove(const char *path) {
    if (fault(HOST_OP_REMOVE)) return 0;
    return hb_remove(resolve(path).c_str()) ? 1 : os_failed();
}

int host_rename(const char *from, const char *to) {
    if (fault(HOST_OP_RENAME)) return 0;
    return hb_rename(resolve(from).c_str(), resolve(to).c_str()) ? 1 : os_failed();
}

int host_sync_dir(const char *path_in_dir) {
    std::string dir = directory_of(resolve(path_in_dir));
    if (fault(HOST_OP_SYNC)) return 0;
    ++g_io.sync_calls;
    return hb_sync_dir(dir.c_str()) ? 1 : os_failed();
}

int host_program_path(char *out, size_t out_size) {
    return out_size > 0 && hb_program_path(out, out_size);
}

int host_report_beside_program() {
    return HB_REPORT_BESIDE_PROGRAM;
}

void host_console_text() {
    hb_console_text();
}

void host_local_time(HostTime *t) {
    hb_local_time(t);
}
int64_t host_monotonic_ms() {
    return hb_monotonic_ms();
}
void host_sleep_ms(int ms) {
    hb_sleep_ms(ms);
}

// ---- opening ---------------------------------------------------------------------------------

namespace {

struct ModeInfo {
    HbOpen how;
    bool text, can_read, can_write, append;
};

bool parse_mode(const char *mode, ModeInfo *m) {
    if (!mode) return false;
    char first = mode[0];
    if (first != 'r' && first != 'w' && first != 'a') return false;
    char t = mode[1];
    bool update = t == '+' || ((t == 't' || t == 'b') && mode[2] == '+');
    if (t == '+') t = mode[2];
    m->text = t != 'b'; // the default translation mode is text
    m->append = first == 'a';
    m->can_read = first == 'r' || update;
    m->can_write = first != 'r' || update;
    m->how.read = m->can_read;
    m->how.write = m->can_write;
    m->how.append = m->append;
    m->how.create = first == 'w' ? HB_TRUNCATE : (first == 'a' ? HB_OPEN_ANY : HB_EXISTING);
    return true;
}

// A stream over a handle just opened.
HostFile *stream_over(HbFile fd, const ModeInfo &m) {
    HostFile *f = new (std::nothrow) HostFile;
    if (!f) {
        note_reason(HB_NO_MEMORY);
        hb_close(fd);
        return nullptr;
    }
    f->fd = fd;
    f->text = m.text;
    f->can_read = m.can_read;
    f->can_write = m.can_write;
    f->append = m.append;
    f->w[0].buf = f->standard;
    f->w[0].cap = STANDARD_BUFFER;
    return f;
}

HostFile *open_stream(const char *path, ModeInfo &m) {
    if (fault(HOST_OP_OPEN)) return nullptr;
    HbFile fd = hb_open(resolve(path).c_str(), m.how);
    if (fd == HB_NO_FILE) {
        os_failed();
        return nullptr;
    }
    return stream_over(fd, m);
}

} // namespace

HostFile *open_shared(const char *path, const char *mode) {
    ModeInfo m;
    if (!path || !parse_mode(mode, &m)) return nullptr;
    return open_stream(path, m);
}

HostFile *host_create_new(const char *path, const char *mode, int owner_only) {
    ModeInfo m;
    if (!path || !parse_mode(mode, &m) || mode[0] != 'w') return nullptr;
    m.how.create = HB_CREATE_NEW;
    m.how.owner_only = owner_only != 0;
    return open_stream(path, m);
}

HostFile *open_shared_deny_write(const char *path, const char *mode) {
    ModeInfo m;
    if (!path || !parse_mode(mode, &m)) return nullptr;
    m.how.deny_write = true;
    return open_stream(path, m);
}

HostFile *host_open_memory() {
    HostFile *f = new HostFile;
    f->memory = true;
    f->can_read = f->can_write = true;
    return f;
}

int host_keep_owner(HostFile *from, HostFile *to, int *owner_kept) {
    if (owner_kept) *owner_kept = 0;
    if (!from || !to || from->memory || to->memory) return 0;
    return hb_keep_owner(from->fd, to->fd, owner_kept) ? 1 : os_failed();
}

// ---- the buffered windows ---------------------------------------------------------------------

namespace {

Window &other(HostFile *f, const Window &w) {
    return &w == &f->w[0] ? f->w[1] : f->w[0];
}

constexpr int64_t AT_END = -1; // an append's offset: wherever the file ends when it lands

// One OS write at an offset (or AT_END), counted and open to the fault seam: bytes taken, or -1
// with the reason noted.
int64_t os_write_at(HostFile *f, const void *src, size_t n, int64_t at) {
    if (fault(HOST_OP_WRITE)) return -1;
    ++g_io.write_calls;
    int64_t w = at == AT_END ? hb_append(f->fd, src, n) : hb_write_at(f->fd, src, n, at);
    if (w == 0) note_reason(HB_NO_SPACE);
    if (w < 0) os_failed();
    if (w <= 0) return -1;
    g_io.write_bytes += uint64_t(w);
    if (at != AT_END && f->size >= 0 && at + w > f->size) f->size = at + w;
    return w;
}

int64_t os_read_at(HostFile *f, void *dst, size_t n, int64_t at) {
    if (fault(HOST_OP_READ)) return -1;
    ++g_io.read_calls;
    int64_t r = hb_read_at(f->fd, dst, n, at);
    if (r < 0) os_failed();
    if (r > 0) g_io.read_bytes += uint64_t(r);
    return r;
}

// The bytes the OS refused must not stay readable in the window: the file does not hold them.
bool write_refused(HostFile *f, Window &w) {
    f->err = true;
    f->lost = true;
    w.dlo = w.dhi = 0;
    w.valid = 0;
    return false;
}

bool flush_window(HostFile *f, Window &w) {
    while (w.dlo < w.dhi) {
        int64_t n = os_write_at(f, w.buf + w.dlo, w.dhi - w.dlo, w.win + int64_t(w.dlo));
        if (n < 0) return write_refused(f, w);
        w.dlo += size_t(n);
    }
    w.dlo = w.dhi = 0;
    return true;
}

bool flush_all(HostFile *f) {
    bool ok = true;
    for (int i = 0; i < f->windows; ++i)
        if (!flush_window(f, f->w[i])) ok = false;
    return ok;
}

void drop_all(HostFile *f) {
    for (Window &w : f->w) {
        w.win = f->pos;
        w.valid = 0;
        w.dlo = w.dhi = 0;
    }
}

Window *containing(HostFile *f, int64_t at) {
    for (int i = 0; i < f->windows; ++i) {
        Window &w = f->w[i];
        if (at >= w.win && at < w.win + int64_t(w.valid)) return &w;
    }
    return nullptr;
}

// The window to give up for a new place: an empty one, else the one used longest ago.
Window &victim(HostFile *f) {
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

void touch(HostFile *f, Window &w) {
    w.used = ++f->clock;
}

// Bytes from `at` that a window may hold without reaching into the other window's bytes.
size_t room_before_other(HostFile *f, const Window &w, int64_t at, size_t want) {
    const Window &o = other(f, w);
    if (f->windows == 2 && o.valid > 0 && o.win > at && o.win < at + int64_t(want))
        return size_t(o.win - at);
    return want;
}

// Loads a window at the current position; null at the end of the file or on an error. What it
// reads stops short of the other window, so the other's pending bytes need not be written first.
Window *load(HostFile *f) {
    Window &w = victim(f);
    if (!flush_window(f, w)) return nullptr;
    w.win = f->pos;
    w.valid = 0;
    size_t want = room_before_other(f, w, f->pos, w.cap);
    int64_t n = os_read_at(f, w.buf, want, f->pos);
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

size_t direct_read(HostFile *f, uint8_t *dst, size_t n) {
    if (!flush_all(f)) return 0;
    int64_t r = os_read_at(f, dst, n, f->pos);
    if (r < 0) f->err = true;
    if (r == 0) f->eof = true;
    if (r <= 0) return 0;
    f->pos += r;
    return size_t(r);
}

size_t memory_read(HostFile *f, uint8_t *dst, size_t n) {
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
size_t memory_write(HostFile *f, const uint8_t *src, size_t n) {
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

size_t raw_read(HostFile *f, uint8_t *dst, size_t n) {
    if (!f->can_read) {
        f->err = true;
        return 0;
    }
    if (f->memory) return memory_read(f, dst, n);
    size_t done = 0;
    while (done < n) {
        Window *w = containing(f, f->pos);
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

size_t append_write(HostFile *f, const uint8_t *src, size_t n) {
    if (!flush_all(f)) return 0;
    size_t done = 0;
    while (done < n) {
        int64_t w = os_write_at(f, src + done, n - done, AT_END);
        if (w < 0) {
            f->err = true;
            break;
        }
        done += size_t(w);
    }
    // The position follows the end; where the end cannot be learnt the stream says so, keeping
    // the reason of a write refused before.
    int64_t end = 0;
    if (hb_length(f->fd, &end)) {
        f->pos = end;
    } else if (!f->err) {
        f->err = true;
        os_failed();
    }
    f->size = -1;
    drop_all(f);
    return done;
}

// A write larger than a window: the pending bytes go first, so none of them can later land on
// top of these, then the whole write in one call. A refusal here is told by the short count.
size_t direct_write(HostFile *f, const uint8_t *src, size_t n) {
    if (!flush_all(f)) return 0;
    drop_all(f);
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
    drop_all(f);
    return done;
}

// The window a write at the current position goes into: one that holds the position, one whose
// bytes end right there, or a fresh one. The write fits it whole.
Window *window_for_write(HostFile *f, size_t n) {
    Window *w = containing(f, f->pos);
    for (int i = 0; !w && i < f->windows; ++i) {
        Window &c = f->w[i];
        if (c.valid > 0 && f->pos == c.win + int64_t(c.valid) && c.valid < c.cap) w = &c;
    }
    if (w && size_t(f->pos - w->win) + n <= w->cap && room_before_other(f, *w, f->pos, n) == n)
        return w;
    if (w || (f->windows == 2 && room_before_other(f, victim(f), f->pos, n) != n)) {
        if (!flush_all(f)) return nullptr;
        drop_all(f);
    }
    Window &v = victim(f);
    if (!flush_window(f, v)) return nullptr;
    v.win = f->pos;
    v.valid = 0;
    return &v;
}

size_t window_write(HostFile *f, const uint8_t *src, size_t n) {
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

// A write that comes up short tells its caller of the refusal. A refused write-back stays marked
// either way: only a flush reports it, so no later flush can pass over bytes the file lacks.
size_t raw_write(HostFile *f, const uint8_t *src, size_t n) {
    if (!f->can_write) {
        f->err = true;
        return 0;
    }
    if (f->memory) return memory_write(f, src, n);
    if (f->append) return append_write(f, src, n);
    if (n > f->w[0].cap) return direct_write(f, src, n);
    return window_write(f, src, n);
}

int raw_getc(HostFile *f) {
    Window *w = f->can_read ? containing(f, f->pos) : nullptr;
    if (w) {
        uint8_t c = uint8_t(w->buf[f->pos - w->win]);
        ++f->pos;
        return c;
    }
    uint8_t c;
    return raw_read(f, &c, 1) == 1 ? c : -1;
}

// Text mode: 0x1A ends the file only when nothing but 0x1A bytes follow it, as a DOS editor leaves
// them; one with any other byte after it is a character. The run of marks is looked at once.
bool ends_text(HostFile *f) {
    if (f->pos <= f->marks_read_to) return false;
    int64_t back = f->pos;
    int c;
    while ((c = raw_getc(f)) == 0x1A) {
    }
    bool end = c < 0 && !f->err;
    if (c >= 0) f->marks_read_to = f->pos - 1;
    f->pos = back;
    f->eof = false;
    return end || f->err;
}

} // namespace

int host_getc(HostFile *f) {
    if (!f || f->eof) return -1;
    int c = raw_getc(f);
    if (!f->text || c < 0) return c;
    if (c == 0x1A && ends_text(f)) {
        f->eof = !f->err;
        return -1;
    }
    if (c == '\r') {
        int next = raw_getc(f);
        if (next == '\n') return '\n';
        if (next >= 0) --f->pos; // a lone CR stays; the byte after it is read again
        f->eof = false;
    }
    return c;
}

namespace {

// Makes the window holding the position reach at least `need` bytes past it where the file has
// them (rule 8). Null at the end of the file or on an error.
Window *window_for_peek(HostFile *f, size_t need) {
    Window *w = containing(f, f->pos);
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

// Where a line's bytes can be copied straight from the window: up to a line feed, a carriage
// return or a 0x1A, each of which host_getc handles one at a time.
size_t plain_run(HostFile *f, char *out, size_t room) {
    if (f->eof || !f->can_read) return 0;
    Window *w = containing(f, f->pos);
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

size_t host_peek(HostFile *f, size_t need, const uint8_t **data) {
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

HostFile *host_memory_copy(HostFile *from) {
    int64_t length = 0;
    if (!from || from->memory || !from->can_read || !host_flush(from) ||
        !host_length(from, &length))
        return nullptr;
    if (uint64_t(length) > MEMORY_MOST) throw std::bad_alloc(); // more than memory can address
    const size_t size = size_t(length);
    std::unique_ptr<HostFile> m(host_open_memory());
    // Room for what the work adds, so that its appends seldom move the copy.
    m->image.reserve(size + std::min(size / 4 + 65536, MEMORY_MOST - size));
    m->image.resize(size);
    constexpr size_t MOST_PER_CALL = size_t(1) << 30;
    size_t done = 0;
    while (done < size) {
        size_t want = std::min(size - done, MOST_PER_CALL);
        int64_t r = os_read_at(from, m->image.data() + done, want, int64_t(done));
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

size_t host_read(HostFile *f, void *buf, size_t n) {
    if (!f) return 0;
    uint8_t *dst = static_cast<uint8_t *>(buf);
    if (!f->text) return raw_read(f, dst, n);
    size_t done = 0;
    while (done < n) {
        int c = host_getc(f);
        if (c < 0) break;
        dst[done++] = uint8_t(c);
    }
    return done;
}

char *host_gets(char *buf, int size, HostFile *f) {
    if (!f || size < 1) return nullptr;
    int i = 0;
    while (i < size - 1) {
        size_t run = plain_run(f, buf + i, size_t(size - 1 - i));
        i += int(run);
        if (i == size - 1) break;
        int c = host_getc(f);
        if (c < 0) break;
        buf[i++] = char(c);
        if (c == '\n') break;
    }
    buf[i] = '\0';
    return i > 0 ? buf : nullptr;
}

size_t host_write(HostFile *f, const void *buf, size_t n) {
    if (!f) return 0;
    const uint8_t *src = static_cast<const uint8_t *>(buf);
    if (!f->text) return raw_write(f, src, n);
    size_t done = 0;
    while (done < n) {
        const void *nl = std::memchr(src + done, '\n', n - done);
        size_t run = nl ? size_t(static_cast<const uint8_t *>(nl) - (src + done)) : n - done;
        if (run && raw_write(f, src + done, run) != run) return done;
        done += run;
        if (!nl) break;
        static const uint8_t crlf[2] = {'\r', '\n'};
        if (raw_write(f, crlf, 2) != 2) return done;
        ++done;
    }
    return done;
}

int host_puts(HostFile *f, const char *s) {
    size_t n = std::strlen(s);
    return host_write(f, s, n) == n;
}

int host_printf(HostFile *f, const char *fmt, ...) {
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return 0;
    if (size_t(n) < sizeof small) return host_write(f, small, size_t(n)) == size_t(n);
    std::vector<char> big(size_t(n) + 1);
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    return host_write(f, big.data(), size_t(n)) == size_t(n);
}

// ---- position, flushing, buffering -----------------------------------------------------------

// Pending bytes count: the length is what the file will hold once they are written. An exclusive
// file changes only through this stream, so its length is asked of the OS once.
int host_length(HostFile *f, int64_t *length) {
    if (!f) return 0;
    if (f->memory) {
        *length = int64_t(f->image.size());
        return 1;
    }
    if (!f->exclusive || f->size < 0) {
        int64_t size = 0;
        if (!hb_length(f->fd, &size)) return os_failed();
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

int host_seek(HostFile *f, int64_t offset, HostSeek whence) {
    if (!f || (!f->memory && fault(HOST_OP_SEEK))) return 0;
    int64_t base = 0;
    if (whence == HOST_SEEK_CUR) base = f->pos;
    if (whence == HOST_SEEK_END && !host_length(f, &base)) return 0;
    if (offset < 0 && base + offset < 0) return 0;
    f->pos = base + offset;
    f->eof = false;
    return 1;
}

int64_t host_tell(HostFile *f) {
    if (!f || (!f->memory && fault(HOST_OP_SEEK))) return -1;
    return f->pos;
}

void host_rewind(HostFile *f) {
    if (!f) return;
    f->pos = 0;
    f->eof = false;
    f->err = false;
}

int host_error(const HostFile *f) {
    return f && f->err;
}
int host_eof(const HostFile *f) {
    return f && f->eof;
}
void host_clear_error(HostFile *f) {
    if (f) f->err = f->eof = false;
}

// A write-back refused while the stream was busy with something else (a read that needed the
// window) is reported by the next flush, so no refused byte goes unnoticed.
int host_flush(HostFile *f) {
    if (!f) return 0;
    bool ok = flush_all(f) && !f->lost;
    f->lost = false;
    return ok;
}

int host_sync(HostFile *f) {
    if (!host_flush(f)) return 0;
    if (f->memory) return 1;
    if (fault(HOST_OP_SYNC)) return 0;
    ++g_io.sync_calls;
    return hb_sync(f->fd) ? 1 : os_failed();
}

void host_set_buffer(HostFile *f, char *buf, size_t size) {
    if (!f || f->memory) return;
    flush_all(f);
    if (!buf || size == 0) {
        buf = f->standard;
        size = STANDARD_BUFFER;
    }
    // A smaller part of the same buffer keeps what the first window holds there.
    Window kept = f->w[0];
    bool keep = buf == kept.buf && size <= kept.cap;
    drop_all(f);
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

void host_set_exclusive(HostFile *f, int exclusive) {
    if (f) f->exclusive = exclusive != 0;
}

int host_close(HostFile *f) {
    if (!f) return 1;
    bool ok = flush_all(f) && !f->err && !f->lost;
    if (!f->memory) {
        bool refused = fault(HOST_OP_CLOSE);
        if (!hb_close(f->fd)) ok = os_failed();
        if (refused) ok = false;
    }
    delete f;
    return ok;
}

// ---- locks -------------------------------------------------------------------------------------

int host_lock(HostFile *f, int wait_ms) {
    if (!f || f->memory) return 0;
    int64_t start = hb_monotonic_ms();
    for (;;) {
        int got = hb_try_lock(f->fd);
        if (got > 0) return 1;
        if (got < 0) return os_failed();
        if (hb_monotonic_ms() - start >= wait_ms) {
            note_reason(HB_BUSY);
            return 0;
        }
        hb_sleep_ms(10);
    }
}

int host_try_lock(HostFile *f) {
    if (!f || f->memory) return -1;
    int got = hb_try_lock(f->fd);
    if (got < 0) os_failed();
    return got;
}

void host_unlock(HostFile *f) {
    if (f && !f->memory) hb_unlock(f->fd);
}

int host_same_file(HostFile *f, const char *path) {
    if (!f || f->memory) return 0;
    int same = hb_same_file(f->fd, resolve(path).c_str());
    return same < 0 ? os_failed() : same;
}

int host_file_id(HostFile *f, HostFileId *id) {
    return f && !f->memory && (hb_file_id(f->fd, id) || os_failed());
}
