// backend_posix.cpp - the OS seam's calls on POSIX systems: file descriptors with pread/pwrite,
// flock for the lock between runs and for deny-write (the convention of the board's Unix port),
// O_EXCL | O_NOFOLLOW for files made new, and fsync of the directory after a rename.

#include "host/backend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

const char HB_SEPARATOR = '/';
// A program installed system-wide lies in a directory the board's account must not write
// (/usr/bin): the default report goes to the board directory instead.
const bool HB_REPORT_BESIDE_PROGRAM = false;

void hb_console_text() {} // a line ends in a line feed alone

size_t hb_root_length(const std::string &path) {
    return !path.empty() && path[0] == '/' ? 1 : 0;
}

int hb_error() {
    return errno;
}

int hb_reason_code(HbReason reason) {
    switch (reason) {
    case HB_IO_ERROR:
        return EIO;
    case HB_NO_SPACE:
        return ENOSPC;
    case HB_NO_MEMORY:
        return ENOMEM;
    case HB_BUSY:
        return EWOULDBLOCK;
    }
    return EIO;
}

void hb_error_text(int code, char *out, size_t size) {
    std::snprintf(out, size, "%s", std::strerror(code));
}

namespace {

// Closes a descriptor while keeping the reason of the failure that made the caller give it up.
void close_keeping_errno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// What a stream cannot work on: a directory, and a FIFO or socket, which has no offsets to read
// or write at. 0 when the file will do; otherwise the reason, in errno's codes.
int unusable(const struct stat &st) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return ENXIO;
    return 0;
}

bool make_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

} // namespace

// Opened without blocking, so that a FIFO with no one at its other end is refused at once
// instead of holding the run forever; the descriptor blocks as usual once the file is known.
HbFile hb_open(const char *path, const HbOpen &how) {
    int flags = how.read && how.write ? O_RDWR : (how.write ? O_WRONLY : O_RDONLY);
    flags |= O_CLOEXEC | O_NONBLOCK;
    if (how.append) flags |= O_APPEND;
    if (how.create == HB_OPEN_ANY) flags |= O_CREAT;
    if (how.create == HB_TRUNCATE) flags |= O_CREAT | O_TRUNC;
    if (how.create == HB_CREATE_NEW) flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
    int fd = open(path, flags, how.owner_only ? 0600 : 0666);
    if (fd < 0) return HB_NO_FILE;
    struct stat st;
    bool stat_ok = fstat(fd, &st) == 0;
    int refused = stat_ok ? unusable(st) : 0;
    if (refused) errno = refused;
    if (!stat_ok || refused || !make_blocking(fd) ||
        (how.deny_write && flock(fd, LOCK_SH | LOCK_NB) != 0)) {
        close_keeping_errno(fd);
        return HB_NO_FILE;
    }
    return fd;
}

int hb_close(HbFile f) {
    return close(int(f)) == 0;
}

HbFile hb_open_input(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return HB_NO_FILE;
    struct stat st;
    bool stat_ok = fstat(fd, &st) == 0; // st is read only once fstat has filled it
    if (!stat_ok || S_ISDIR(st.st_mode)) {
        if (stat_ok) errno = EISDIR;
        close_keeping_errno(fd);
        return HB_NO_FILE;
    }
    return fd;
}

int64_t hb_read_next(HbFile f, void *buf, size_t n) {
    for (;;) {
        ssize_t r = read(int(f), buf, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

int64_t hb_read_at(HbFile f, void *buf, size_t n, int64_t at) {
    for (;;) {
        ssize_t r = pread(int(f), buf, n, at);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

int64_t hb_write_at(HbFile f, const void *buf, size_t n, int64_t at) {
    for (;;) {
        ssize_t w = pwrite(int(f), buf, n, at);
        if (w < 0 && errno == EINTR) continue;
        return w;
    }
}

int64_t hb_append(HbFile f, const void *buf, size_t n) {
    for (;;) { // the descriptor is O_APPEND: every write lands at the end
        ssize_t w = write(int(f), buf, n);
        if (w < 0 && errno == EINTR) continue;
        return w;
    }
}

int hb_length(HbFile f, int64_t *length) {
    struct stat st;
    if (fstat(int(f), &st) != 0) return 0;
    *length = st.st_size;
    return 1;
}

int hb_truncate(HbFile f, int64_t length) {
    for (;;) {
        if (ftruncate(int(f), off_t(length)) == 0) return 1;
        if (errno != EINTR) return 0;
    }
}

int hb_sync(HbFile f) {
    return fsync(int(f)) == 0;
}

int hb_try_lock(HbFile f) {
    if (flock(int(f), LOCK_EX | LOCK_NB) == 0) return 1;
    return errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

void hb_unlock(HbFile f) {
    flock(int(f), LOCK_UN);
}

int hb_path_id(const char *path, HostFileId *id) {
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    id->volume = uint64_t(st.st_dev);
    id->index = uint64_t(st.st_ino);
    return 1;
}

int hb_file_id(HbFile f, HostFileId *id) {
    struct stat st;
    if (fstat(int(f), &st) != 0) return 0;
    id->volume = uint64_t(st.st_dev);
    id->index = uint64_t(st.st_ino);
    return 1;
}

namespace {

// The access ACL, copied as `sed -i` and `rsync -A` copy it: the attribute's bytes as they are.
// A file system without ACLs, or a file without one, has nothing to copy. Set after the mode,
// since it carries the mode's bits itself (its mask stands for the group's).
bool keep_acl(int from, int to) {
#if defined(__linux__)
    static const char NAME[] = "system.posix_acl_access";
    char acl[4096];
    ssize_t n = fgetxattr(from, NAME, acl, sizeof acl);
    if (n < 0 && errno == ERANGE) {
        n = fgetxattr(from, NAME, nullptr, 0);
        if (n < 0) return false;
        std::vector<char> big(size_t(n) + 1);
        n = fgetxattr(from, NAME, big.data(), big.size());
        return n >= 0 && fsetxattr(to, NAME, big.data(), size_t(n), 0) == 0;
    }
    if (n < 0) return errno == ENODATA || errno == ENOTSUP;
    return fsetxattr(to, NAME, acl, size_t(n), 0) == 0 || errno == ENOTSUP;
#else
    (void)from;
    (void)to;
    return true;
#endif
}

} // namespace

// fchown first: it may clear the set-id bits, which the fchmod after it puts back. A sysop in
// the board's group may still give the file that group, so the board keeps its way in; where
// even that is refused, the file keeps the group it was made with.
int hb_keep_owner(HbFile from, HbFile to, int *owner_kept) {
    struct stat st;
    if (fstat(int(from), &st) != 0) return 0;
    int owner = fchown(int(to), st.st_uid, st.st_gid) == 0;
    if (!owner && errno != EPERM) return 0;
    if (!owner) {
        int saved = errno; // a group refused too is no failure: it stays as made
        if (fchown(int(to), uid_t(-1), st.st_gid) != 0) errno = saved;
    }
    if (owner_kept) *owner_kept = owner;
    return fchmod(int(to), st.st_mode & 07777) == 0 && keep_acl(int(from), int(to));
}

int hb_exists(const char *path) {
    struct stat st;
    if (lstat(path, &st) == 0) return 1;
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

int hb_is_link(const char *path) {
    struct stat st;
    if (lstat(path, &st) == 0) return S_ISLNK(st.st_mode) ? 1 : 0;
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

int hb_remove(const char *path) {
    return unlink(path) == 0;
}

int hb_rename(const char *from, const char *to) {
    return rename(from, to) == 0;
}

int hb_sync_dir(const char *dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int ok = fsync(fd) == 0;
    if (!ok)
        close_keeping_errno(fd);
    else
        close(fd);
    return ok;
}

// readdir ends the directory and fails alike with a null; only errno tells them apart.
int hb_list_dir(const char *dir, std::vector<std::string> *names) {
    DIR *d = opendir(dir);
    if (!d) return 0;
    for (;;) {
        errno = 0;
        dirent *e = readdir(d);
        if (!e) break;
        names->push_back(e->d_name);
    }
    int failure = errno;
    closedir(d);
    errno = failure;
    return failure == 0;
}

int hb_make_dir(const char *path) {
    if (mkdir(path, 0777) == 0) return 1;
    int failure = errno;
    struct stat st;
    bool directory = failure == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
    errno = failure;
    return directory;
}

// The current directory before a relative path, then "." and ".." taken out as the path reads
// (a ".." above a link is the link's parent by name, as std::filesystem's lexical form has it).
int hb_absolute_path(const char *path, std::string *out) {
    std::string whole = path;
    if (whole.empty() || whole[0] != '/') {
        std::vector<char> cwd(4096);
        while (!getcwd(cwd.data(), cwd.size())) {
            if (errno != ERANGE) return 0;
            cwd.resize(cwd.size() * 2); // a longer path than the room given
        }
        whole = std::string(cwd.data()) + "/" + whole;
    }
    std::vector<std::string> parts;
    for (size_t i = 0; i <= whole.size();) {
        size_t j = whole.find('/', i);
        if (j == std::string::npos) j = whole.size();
        std::string part = whole.substr(i, j - i);
        if (part == ".." && !parts.empty())
            parts.pop_back();
        else if (!part.empty() && part != "." && part != "..")
            parts.push_back(part);
        i = j + 1;
    }
    out->clear();
    for (const std::string &part : parts)
        *out += "/" + part;
    if (out->empty()) *out = "/";
    return 1;
}

int hb_program_path(char *out, size_t out_size) {
    ssize_t n = readlink("/proc/self/exe", out, out_size - 1);
    if (n <= 0) return 0;
    out[n] = '\0';
    return 1;
}

void hb_local_time(HostTime *t) {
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

int64_t hb_monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void hb_sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
