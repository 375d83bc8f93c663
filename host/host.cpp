// host.cpp - POSIX implementation of the OS seam: streams over file descriptors with one
// buffered window each, DOS path handling (backslashes, case-insensitive names), locks, the clock,
// and the fault counters that let a test fail the Nth call of a kind.
//
// A stream keeps one window of the file in its buffer: reads, writes and seeks inside it cost no
// system call, and only the bytes actually written are written back (one contiguous dirty run at
// a time, so neighbouring bytes that another process may have changed are never rewritten).

#include "host/host.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <new>
#include <vector>

namespace {

constexpr size_t STANDARD_BUFFER = 512;
constexpr size_t TWO_WINDOWS_FROM = 4096; // a caller's buffer this large gets a second window

int g_arm[HOST_OP_COUNT];
int g_calls[HOST_OP_COUNT];
int g_last_errno;
HostIoStats g_io;

// Counts a call of the kind and tells whether the armed fault fires on it.
bool fault(HostOp op) {
    ++g_calls[op];
    if (g_arm[op] > 0 && --g_arm[op] == 0) {
        errno = EIO;
        g_last_errno = EIO;
        return true;
    }
    return false;
}

// Notes the reason of a call the OS refused, for host_last_error; returns 0 for the caller.
int os_failed() {
    g_last_errno = errno;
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
    int fd = -1;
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
    return g_last_errno ? std::strerror(g_last_errno) : "Unknown error";
}
void host_clear_last_error() {
    g_last_errno = 0;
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
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The entry of `dir` whose name matches `name` without regard to ASCII case; the smallest such
// name when several do, so the choice never depends on directory order.
bool find_in_dir(const std::string &dir, const std::string &name, std::string *found) {
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return false;
    bool any = false;
    while (dirent *e = readdir(d)) {
        if (!same_ignoring_case(e->d_name, name.c_str())) continue;
        if (!any || *found > e->d_name) *found = e->d_name;
        any = true;
    }
    closedir(d);
    return any;
}

std::string resolve(const char *path) {
    std::string p(path);
    for (char &c : p)
        if (c == '\\') c = '/';
    if (p.empty() || path_present(p)) return p;
    std::string out;
    size_t i = 0;
    if (p[0] == '/') {
        out = "/";
        i = 1;
    }
    bool missing = false; // once a component is missing, the rest keep their spelling
    while (i <= p.size()) {
        size_t j = p.find('/', i);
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
        if (j < p.size()) out += '/';
        i = j + 1;
    }
    return out;
}

} // namespace

size_t host_resolve(const char *path, char *out, size_t out_size) {
    std::string r = resolve(path);
    if (r.size() + 1 > out_size) return 0;
    std::memcpy(out, r.c_str(), r.size() + 1);
    return r.size();
}

int host_exists(const char *path) {
    struct stat st;
    if (lstat(resolve(path).c_str(), &st) == 0) return 1;
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    os_failed();
    return -1;
}

int host_create_exclusive(const char *path) {
    if (fault(HOST_OP_OPEN)) return 0;
    int fd =
        open(resolve(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return os_failed();
    close(fd);
    return 1;
}

int host_remove(const char *path) {
    if (fault(HOST_OP_REMOVE)) return 0;
    return unlink(resolve(path).c_str()) == 0 ? 1 : os_failed();
}

int host_rename(const char *from, const char *to) {
    if (fault(HOST_OP_RENAME)) return 0;
    return rename(resolve(from).c_str(), resolve(to).c_str()) == 0 ? 1 : os_failed();
}

int host_sync_dir(const char *path_in_dir) {
    std::string p = resolve(path_in_dir);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    if (fault(HOST_OP_SYNC)) return 0;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_failed();
    ++g_io.sync_calls;
    int ok = fsync(fd) == 0 ? 1 : os_failed();
    close(fd);
    return ok;
}

int host_program_path(char *out, size_t out_size) {
    if (out_size == 0) return 0;
    ssize_t n = readlink("/proc/self/exe", out, out_size - 1);
    if (n <= 0) return 0;
    out[n] = '\0';
    return 1;
}

void host_local_time(HostTime *t) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    t->year = tm.tm_year + 1900;
    t->month = tm.tm_mon + 1;
    t->day = tm.tm_mday;
    t->hour = tm.tm_hour;
    t->minute = tm.tm_min;
    t->second = tm.tm_sec;
    t->weekday = tm.tm_wday;
}

int64_t host_monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void host_sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- opening ---------------------------------------------------------------------------------

namespace {

struct ModeInfo {
    int flags;
    bool text, can_read, can_write, append;
};

bool parse_mode(const char *mode, ModeInfo *m) {
    if (!mode) return false;
    char first = mode[0];
    if (first != 'r' && first != 'w' && first != 'a') return false;
    char t = first ? mode[1] : '\0';
    bool update = t == '+' || ((t == 't' || t == 'b') && mode[2] == '+');
    if (t == '+') t = mode[2];
    m->text = t != 'b'; // the default translation mode is text
    m->append = first == 'a';
    m->can_read = first == 'r' || update;
    m->can_write = first != 'r' || update;
    int access = update ? O_RDWR : (first == 'r' ? O_RDONLY : O_WRONLY);
    m->flags = access | O_CLOEXEC;
    if (first == 'w') m->flags |= O_CREAT | O_TRUNC;
    if (first == 'a') m->flags |= O_CREAT | O_APPEND;
    return true;
}

} // namespace

namespace {

// A stream over a handle just opened; a directory is refused and the handle closed.
HostFile *stream_over(int fd, const ModeInfo &m) {
    struct stat st;
    bool stat_ok = fstat(fd, &st) == 0;
    if (!stat_ok || S_ISDIR(st.st_mode)) {
        if (stat_ok) errno = EISDIR;
        os_failed();
        close(fd);
        return nullptr;
    }
    HostFile *f = new (std::nothrow) HostFile;
    if (!f) {
        errno = ENOMEM;
        os_failed();
        close(fd);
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

} // namespace

HostFile *open_shared(const char *path, const char *mode) {
    ModeInfo m;
    if (!path || !parse_mode(mode, &m)) return nullptr;
    if (fault(HOST_OP_OPEN)) return nullptr;
    int fd = open(resolve(path).c_str(), m.flags, 0666);
    if (fd < 0) {
        os_failed();
        return nullptr;
    }
    return stream_over(fd, m);
}

HostFile *host_create_new(const char *path, const char *mode) {
    ModeInfo m;
    if (!path || !parse_mode(mode, &m) || mode[0] != 'w') return nullptr;
    if (fault(HOST_OP_OPEN)) return nullptr;
    int flags = (m.flags & ~O_TRUNC) | O_CREAT | O_EXCL | O_NOFOLLOW;
    int fd = open(resolve(path).c_str(), flags, 0666);
    if (fd < 0) {
        os_failed();
        return nullptr;
    }
    return stream_over(fd, m);
}

// fchown first: it may clear the set-id bits, which the fchmod after it puts back.
int host_keep_owner(HostFile *from, HostFile *to, int *owner_kept) {
    if (owner_kept) *owner_kept = 0;
    struct stat st;
    if (!from || !to || fstat(from->fd, &st) != 0) return os_failed();
    int owner = fchown(to->fd, st.st_uid, st.st_gid) == 0;
    if (!owner && errno != EPERM) return os_failed();
    if (owner_kept) *owner_kept = owner;
    return fchmod(to->fd, st.st_mode & 07777) == 0 ? 1 : os_failed();
}

HostFile *open_shared_deny_write(const char *path, const char *mode) {
    HostFile *f = open_shared(path, mode);
    if (f && flock(f->fd, LOCK_SH | LOCK_NB) != 0) {
        os_failed();
        host_close(f);
        return nullptr;
    }
    return f;
}

// ---- the buffered windows ---------------------------------------------------------------------
//
// A stream keeps up to two windows of the file, so work that alternates between two places (the
// end of the file and a block in the middle) does not reload one window for each access. No file
// byte is ever valid in both windows. Unless the file is exclusive, a window writes back only the
// bytes actually written, one contiguous span at a time.

namespace {

Window &other(HostFile *f, const Window &w) {
    return &w == &f->w[0] ? f->w[1] : f->w[0];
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
        if (fault(HOST_OP_WRITE)) return write_refused(f, w);
        ++g_io.write_calls;
        ssize_t n = pwrite(f->fd, w.buf + w.dlo, w.dhi - w.dlo, w.win + int64_t(w.dlo));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            os_failed();
            return write_refused(f, w);
        }
        g_io.write_bytes += uint64_t(n);
        w.dlo += size_t(n);
        if (f->size >= 0 && w.win + int64_t(w.dlo) > f->size) f->size = w.win + int64_t(w.dlo);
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

ssize_t os_pread(HostFile *f, void *dst, size_t n, int64_t at) {
    for (;;) {
        if (fault(HOST_OP_READ)) return -1;
        ++g_io.read_calls;
        ssize_t r = pread(f->fd, dst, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) os_failed();
        if (r > 0) g_io.read_bytes += uint64_t(r);
        return r;
    }
}

// Loads a window at the current position; null at the end of the file or on an error. What it
// reads stops short of the other window, so the other's pending bytes need not be written first.
Window *load(HostFile *f) {
    Window &w = victim(f);
    if (!flush_window(f, w)) return nullptr;
    w.win = f->pos;
    w.valid = 0;
    size_t want = room_before_other(f, w, f->pos, w.cap);
    ssize_t n = os_pread(f, w.buf, want, f->pos);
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
    ssize_t r = os_pread(f, dst, n, f->pos);
    if (r < 0) f->err = true;
    if (r == 0) f->eof = true;
    if (r <= 0) return 0;
    f->pos += r;
    return size_t(r);
}

size_t raw_read(HostFile *f, uint8_t *dst, size_t n) {
    if (!f->can_read) {
        f->err = true;
        return 0;
    }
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
        if (fault(HOST_OP_WRITE)) {
            f->err = true;
            break;
        }
        ++g_io.write_calls;
        ssize_t w = write(f->fd, src + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            os_failed();
            f->err = true;
            break;
        }
        g_io.write_bytes += uint64_t(w);
        done += size_t(w);
    }
    off_t end = lseek(f->fd, 0, SEEK_END);
    if (end >= 0) f->pos = end;
    f->size = -1;
    drop_all(f);
    return done;
}

// The window a write at the current position goes into: one that holds the position, one whose
// bytes end right there, or a fresh one.
// A write that fits a window goes into one window, so it reaches the OS in one call: a process
// killed meanwhile leaves all of it or none (a block's header and text are written together).
Window *window_for_write(HostFile *f, size_t n) {
    Window *w = containing(f, f->pos);
    for (int i = 0; !w && i < f->windows; ++i) {
        Window &c = f->w[i];
        if (c.valid > 0 && f->pos == c.win + int64_t(c.valid) && c.valid < c.cap) w = &c;
    }
    if (w && (size_t(f->pos - w->win) + n <= w->cap || n > w->cap) &&
        room_before_other(f, *w, f->pos, n) == n)
        return w;
    if (w || (f->windows == 2 && room_before_other(f, victim(f), f->pos, n) != n)) {
        if (!flush_all(f)) return nullptr;
        drop_all(f);
    }
    Window &v = victim(f);
    w = &v;
    if (!flush_window(f, v)) return nullptr;
    v.win = f->pos;
    v.valid = 0;
    return w;
}

size_t write_windows(HostFile *f, const uint8_t *src, size_t n) {
    size_t done = 0;
    while (done < n) {
        Window *w = window_for_write(f, n - done);
        if (!w) return done;
        size_t at = size_t(f->pos - w->win);
        bool apart = w->dlo < w->dhi && (at < w->dlo || at > w->dhi);
        if (apart && !f->exclusive && !flush_window(f, *w)) return done;
        size_t k =
            room_before_other(f, *w, f->pos, w->cap - at < n - done ? w->cap - at : n - done);
        std::memcpy(w->buf + at, src + done, k);
        if (w->dlo == w->dhi) {
            w->dlo = at;
            w->dhi = at + k;
        } else { // the bytes between two spans are valid, so an exclusive file writes them too
            if (at < w->dlo) w->dlo = at;
            if (at + k > w->dhi) w->dhi = at + k;
        }
        if (at + k > w->valid) w->valid = at + k;
        done += k;
        f->pos += int64_t(k);
        touch(f, *w);
        if (w->dhi == w->cap && !flush_window(f, *w)) return done;
    }
    return done;
}

// A write that comes up short tells its caller of the refusal. A refused write-back stays marked
// either way: only a flush reports it, so no later flush can pass over bytes the file lacks.
size_t raw_write(HostFile *f, const uint8_t *src, size_t n) {
    if (!f->can_write) {
        f->err = true;
        return 0;
    }
    return f->append ? append_write(f, src, n) : write_windows(f, src, n);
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

} // namespace

namespace {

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
    if (!f->exclusive || f->size < 0) {
        struct stat st;
        if (fstat(f->fd, &st) != 0) return os_failed();
        f->size = st.st_size;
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
    if (!f || fault(HOST_OP_SEEK)) return 0;
    int64_t base = 0;
    if (whence == HOST_SEEK_CUR) base = f->pos;
    if (whence == HOST_SEEK_END && !host_length(f, &base)) return 0;
    if (offset < 0 && base + offset < 0) return 0;
    f->pos = base + offset;
    f->eof = false;
    return 1;
}

int64_t host_tell(HostFile *f) {
    if (!f || fault(HOST_OP_SEEK)) return -1;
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
    if (fault(HOST_OP_SYNC)) return 0;
    ++g_io.sync_calls;
    return fsync(f->fd) == 0 ? 1 : os_failed();
}

void host_set_buffer(HostFile *f, char *buf, size_t size) {
    if (!f) return;
    flush_all(f);
    drop_all(f);
    if (!buf || size == 0) {
        buf = f->standard;
        size = STANDARD_BUFFER;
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
    if (close(f->fd) != 0) ok = os_failed();
    delete f;
    return ok;
}

// ---- locks -------------------------------------------------------------------------------------

int host_lock(HostFile *f, int wait_ms) {
    if (!f) return 0;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(f->fd, LOCK_EX | LOCK_NB) == 0) return 1;
        if (errno != EWOULDBLOCK && errno != EINTR) return os_failed();
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed =
            (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (elapsed >= wait_ms) {
            errno = EWOULDBLOCK;
            return os_failed();
        }
        host_sleep_ms(10);
    }
}

void host_unlock(HostFile *f) {
    if (f) flock(f->fd, LOCK_UN);
}

int host_same_file(HostFile *f, const char *path) {
    struct stat a, b;
    if (!f || fstat(f->fd, &a) != 0 || stat(resolve(path).c_str(), &b) != 0) return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
