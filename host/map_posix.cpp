// map_posix.cpp - the swap batch through a shared map of the file (POSIX): the map shares the page
// cache the board's own reads and writes go through, so one atomic compare-and-set there is seen
// by the board at once and sees its writes at once. A file cut under the map is met safely.

#include "host/backend.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A page of the map past the file's end (the file was cut since the length was taken) raises
// SIGBUS: the handler jumps back into the batch, which looks at the length again.
thread_local sigjmp_buf *t_bus_jump = nullptr;

void on_bus(int sig) {
    if (t_bus_jump) siglongjmp(*t_bus_jump, 1);
    signal(sig, SIG_DFL); // a SIGBUS of anything else is what it would have been
    raise(sig);
}

// The batch's fields hold whole little-endian values at offsets that are multiples of 4, so each
// lies inside one page and one aligned word: compared and set in one step, it never tears.
// A field off that grid (no record layout of the board puts one there) is compared and set by
// two plain steps.
int8_t swap_one(uint8_t *field, const HostSwap32 &s) {
    if (s.at % 4 != 0) {
        if (std::memcmp(field, s.expected, 4) != 0) return HOST_SWAP_KEPT;
        std::memcpy(field, s.value, 4);
        return HOST_SWAP_SET;
    }
    uint32_t expected, value;
    std::memcpy(&expected, s.expected, 4);
    std::memcpy(&value, s.value, 4);
    uint32_t *word = reinterpret_cast<uint32_t *>(field);
    bool set = __atomic_compare_exchange_n(word, &expected, value, false, __ATOMIC_SEQ_CST,
                                           __ATOMIC_SEQ_CST);
    return set ? HOST_SWAP_SET : HOST_SWAP_KEPT;
}

// How much of the file one map covers: little address space (a run under a tight limit of it
// maps as well), few calls.
constexpr int64_t SPAN = int64_t(1) << 18;

// The fields from *done that lie in the span of the map at `lo` (or past the file's end), each
// compared and set. A SIGBUS of a page cut off the file meanwhile jumps out of here.
void swap_span(HostSwap32 *items, size_t count, volatile size_t *done, uint8_t *base, int64_t lo,
               int64_t hi, int64_t length) {
    for (; *done < count; *done = *done + 1) {
        HostSwap32 &s = items[*done];
        if (s.at < 0 || s.at + 4 > length) {
            s.result = HOST_SWAP_PAST_END;
            continue;
        }
        if (s.at < lo || s.at + 4 > hi) return;
        s.result = swap_one(base + (s.at - lo), s);
    }
}

// Spans mapped one after another from *done. 1 when every item is done, 0 when the system
// refused (errno set), -1 when the file was cut under the map (its length is taken again).
int spans(int fd, HostSwap32 *items, size_t count, volatile size_t *done) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    int64_t length = int64_t(st.st_size), page = sysconf(_SC_PAGESIZE);
    uint8_t *volatile map = nullptr; // the span mapped now, let go after a jump as well
    volatile size_t mapped = 0;
    volatile int result = 1;
    sigjmp_buf jump;
    if (sigsetjmp(jump, 1) == 0) {
        t_bus_jump = &jump;
        while (*done < count) {
            int64_t at = items[*done].at;
            int64_t lo = at - at % page, hi = std::min(length, lo + SPAN);
            if (at < 0 || at + 4 > length || hi <= lo) {
                items[*done].result = HOST_SWAP_PAST_END;
                *done = *done + 1;
                continue;
            }
            void *m =
                mmap(nullptr, size_t(hi - lo), PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(lo));
            if (m == MAP_FAILED) {
                result = 0;
                break;
            }
            map = static_cast<uint8_t *>(m);
            mapped = size_t(hi - lo);
            swap_span(items, count, done, map, lo, hi, length);
            munmap(map, mapped);
            map = nullptr;
        }
    } else {
        munmap(map, mapped);
        result = -1;
    }
    t_bus_jump = nullptr;
    return result;
}

} // namespace

size_t hb_map_swap32(HbFile f, HostSwap32 *items, size_t count, bool *no_map) {
    *no_map = false;
    struct sigaction bus = {}, old = {};
    bus.sa_handler = on_bus;
    sigemptyset(&bus.sa_mask);
    sigaction(SIGBUS, &bus, &old);
    volatile size_t done = 0;
    int64_t last_cut = -1;
    int pass = 0;
    while ((pass = spans(int(f), items, count, &done)) < 0) {
        // Cut under the map: the field it stopped at is looked at again against the new length,
        // unless the fault came twice at one field (a page the disk cannot read).
        if (int64_t(done) == last_cut) break;
        last_cut = int64_t(done);
    }
    int saved = pass < 0 ? EIO : errno;
    t_bus_jump = nullptr;
    sigaction(SIGBUS, &old, nullptr);
    // A file system that maps nothing (some network and FUSE ones), or no room left to map in:
    // the rest goes the other way.
    *no_map =
        pass == 0 && (saved == ENODEV || saved == EINVAL || saved == EACCES || saved == ENOMEM);
    errno = saved;
    return done;
}

int host_swap_maps() {
    return 1;
}
