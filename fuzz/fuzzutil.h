// fuzzutil.h - what the fuzz targets share: a reader that takes the fuzz input apart from the
// front, a scratch directory per process (in memory where /dev/shm exists), whole-file I/O for
// checking what the layers wrote, and the check that turns a broken promise into a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// A broken promise aborts, so libFuzzer keeps the input that showed it.
#define FUZZ_CHECK(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n  ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fputc('\n', stderr);                                                              \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

using Bytes = std::vector<uint8_t>;

// Takes the input apart from the front; once it runs dry every value is 0.
struct FuzzReader {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;

    FuzzReader(const uint8_t *d, size_t n) : data(d), size(n) {}
    bool empty() const { return pos >= size; }
    uint8_t u8() { return pos < size ? data[pos++] : 0; }
    uint16_t u16() {
        uint16_t lo = u8();
        return uint16_t(lo | u8() << 8);
    }
    uint32_t u32() {
        uint32_t lo = u16();
        return lo | uint32_t(u16()) << 16;
    }
    Bytes take(size_t n) {
        size_t left = pos < size ? size - pos : 0;
        size_t k = n < left ? n : left;
        Bytes out(data + pos, data + pos + k);
        pos += k;
        return out;
    }
    Bytes rest() { return take(size); }
};

inline uint16_t le16(const Bytes &b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}

inline uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The process's scratch directory, made once and removed at exit; ends in a slash.
inline const std::string &fuzz_dir() {
    static std::string dir;
    if (dir.empty()) {
        struct stat st;
        const char *base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
        char name[128];
        std::snprintf(name, sizeof name, "%s/userdesc-fuzz-%ld", base, long(getpid()));
        mkdir(name, 0700);
        dir = std::string(name) + "/";
        std::atexit([] {
            std::string cmd = "rm -rf '" + fuzz_dir() + "'";
            if (std::system(cmd.c_str()) != 0) {
            }
        });
    }
    return dir;
}

inline void put_file(const std::string &path, const Bytes &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f, "cannot write %s", path.c_str());
    if (!bytes.empty())
        FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(),
                   "short write to %s", path.c_str());
    std::fclose(f);
}

inline Bytes get_file(const std::string &path) {
    Bytes out;
    FILE *f = std::fopen(path.c_str(), "rb");
    FUZZ_CHECK(f, "cannot read %s", path.c_str());
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

inline bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The same directory as the tools take it: no trailing slash (they add their backslash).
inline std::string fuzz_tool_dir() {
    const std::string &d = fuzz_dir();
    return d.substr(0, d.size() - 1);
}

// Quiet console: the tools' progress lines would drown libFuzzer's own report on stderr.
inline void fuzz_quiet_stdout() {
    if (!std::freopen("/dev/null", "w", stdout)) {
    }
}

// The first byte offset at which two files differ, for messages.
inline size_t first_difference(const Bytes &a, const Bytes &b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}
