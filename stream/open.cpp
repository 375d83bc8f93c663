// open.cpp - a stream's life: the stdio-like modes, opening (shared, created new, deny-write)
// and closing, and what is asked of the file under it: its lock between runs, its identity, its
// owner and mode handed on to a replacement.

#include <new>

#include "stream/stream_impl.h"

namespace {

// `how` is what the open call is given; the other four fields are copied into the Stream once the
// handle exists.
struct ModeInfo {
    HbOpen how;
    bool text, can_read, can_write, append;
};

// Looks at three characters at most, and at mode[2] only once mode[1] is known not to be the
// terminator. For "r+b", t is '+', so update is set and t becomes 'b'; for "rb+", t is 'b' and the
// '+' is found at mode[2]. Both give a binary read-write stream.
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
Stream *stream_over(HbFile fd, const ModeInfo &m) {
    // A throw here would leak the open handle, so a failed allocation comes back as null and the
    // handle is closed below.
    Stream *f = new (std::nothrow) Stream;
    if (!f) {
        host_note_reason(HB_NO_MEMORY);
        host_os_close(fd);
        return nullptr;
    }
    f->fd = fd;
    f->text = m.text;
    f->can_read = m.can_read;
    f->can_write = m.can_write;
    f->append = m.append;
    // The window points into the Stream object itself, so a Stream must stay at its address and
    // never be copied.
    f->w[0].buf = f->standard;
    f->w[0].cap = STANDARD_BUFFER;
    return f;
}

Stream *open_stream(const char *path, ModeInfo &m) {
    HbFile fd = host_os_open(path, m.how);
    return fd == HB_NO_FILE ? nullptr : stream_over(fd, m);
}

} // namespace

Stream *open_shared(const char *path, const char *mode) {
    ModeInfo m;
    if (!path || !parse_mode(mode, &m)) return nullptr;
    return open_stream(path, m);
}

Stream *stream_create_new(const char *path, const char *mode, int owner_only) {
    ModeInfo m;
    if (!path || !parse_mode(mode, &m) || mode[0] != 'w') return nullptr;
    // Replaces the HB_TRUNCATE that parse_mode chose for 'w'.
    m.how.create = HB_CREATE_NEW;
    m.how.owner_only = owner_only != 0;
    return open_stream(path, m);
}

Stream *open_shared_deny_write(const char *path, const char *mode) {
    ModeInfo m;
    if (!path || !parse_mode(mode, &m)) return nullptr;
    m.how.deny_write = true;
    return open_stream(path, m);
}

int stream_close(Stream *f) {
    if (!f) return 1;
    // The flush stands first so that an earlier error cannot skip it. A buffer lent through
    // stream_set_buffer must still be alive here.
    bool ok = stream_flush_all(f) && !f->err && !f->lost;
    if (!f->memory) {
        if (!host_os_close(f->fd)) ok = false;
    }
    delete f;
    return ok;
}

int stream_keep_owner(Stream *from, Stream *to, int *owner_kept) {
    // Set before the checks, so an early return leaves a defined value.
    if (owner_kept) *owner_kept = 0;
    if (!from || !to || from->memory || to->memory) return 0;
    return host_os_keep_owner(from->fd, to->fd, owner_kept);
}

int stream_lock(Stream *f, int wait_ms) {
    return f && !f->memory && host_os_lock(f->fd, wait_ms);
}

int stream_try_lock(Stream *f) {
    // A null or memory stream gives -1, not the 0 that means the lock is held elsewhere.
    return !f || f->memory ? -1 : host_os_try_lock(f->fd);
}

void stream_unlock(Stream *f) {
    if (f && !f->memory) host_os_unlock(f->fd);
}

int stream_same_file(Stream *f, const char *path) {
    return f && !f->memory && host_os_same_file(f->fd, path);
}

int stream_file_id(Stream *f, HostFileId *id) {
    // `id` is left untouched for a null or memory stream.
    return f && !f->memory && host_os_file_id(f->fd, id);
}
