// os.cpp - the seam's calls on open handles for the stream part above (host/os.h), each one
// transfer of the backend's with the fault seam asked first and the counters kept; and the
// program's own path and the clock.

#include "host/backend.h"
#include "host/core.h"

HbFile host_os_open(const char *path, const HbOpen &how) {
    if (host_fault_fires(HOST_OP_OPEN)) return HB_NO_FILE;
    HbFile fd = hb_open(host_system_path(path).c_str(), how);
    if (fd == HB_NO_FILE) host_os_failed();
    return fd;
}

int host_os_close(HbFile f) {
    bool refused = host_fault_fires(HOST_OP_CLOSE);
    int ok = hb_close(f) ? 1 : host_os_failed();
    return refused ? 0 : ok;
}

int64_t host_os_read(HbFile f, void *buf, size_t n, int64_t at) {
    if (host_fault_fires(HOST_OP_READ)) return -1;
    ++g_host_io.read_calls;
    int64_t r = hb_read_at(f, buf, n, at);
    if (r < 0) host_os_failed();
    if (r > 0) g_host_io.read_bytes += uint64_t(r);
    return r;
}

// A write the fault seam cuts short puts its first bytes in the file like a full disk does, and
// reports that many; the caller's next write then meets the full disk.
int64_t host_os_write(HbFile f, const void *buf, size_t n, int64_t at) {
    int64_t take = host_fault_write(n);
    if (take < 0) return -1;
    ++g_host_io.write_calls;
    size_t k = size_t(take);
    int64_t w = at == HOST_AT_END ? hb_append(f, buf, k) : hb_write_at(f, buf, k, at);
    if (w == 0) host_note_reason(HB_NO_SPACE);
    if (w < 0) host_os_failed();
    if (w <= 0) return -1;
    g_host_io.write_bytes += uint64_t(w);
    return w;
}

int host_os_length(HbFile f, int64_t *length) {
    if (host_fault_fires(HOST_OP_LENGTH)) return 0;
    return hb_length(f, length) ? 1 : host_os_failed();
}

int host_os_truncate(HbFile f, int64_t length) {
    if (host_fault_fires(HOST_OP_TRUNCATE)) return 0;
    return hb_truncate(f, length) ? 1 : host_os_failed();
}

int host_os_sync(HbFile f) {
    if (host_fault_fires(HOST_OP_SYNC)) return 0;
    ++g_host_io.sync_calls;
    return hb_sync(f) ? 1 : host_os_failed();
}

int host_os_lock(HbFile f, int wait_ms) {
    if (host_fault_fires(HOST_OP_LOCK)) return 0;
    int64_t start = hb_monotonic_ms();
    for (;;) {
        int got = hb_try_lock(f);
        if (got > 0) return 1;
        if (got < 0) return host_os_failed();
        if (hb_monotonic_ms() - start >= wait_ms) {
            host_note_reason(HB_BUSY);
            return 0;
        }
        hb_sleep_ms(10);
    }
}

int host_os_try_lock(HbFile f) {
    if (host_fault_fires(HOST_OP_LOCK)) return -1;
    int got = hb_try_lock(f);
    if (got < 0) host_os_failed();
    return got;
}

void host_os_unlock(HbFile f) {
    hb_unlock(f);
}

int host_os_same_file(HbFile f, const char *path) {
    if (host_fault_fires(HOST_OP_FILE_ID)) return 0;
    HostFileId open, named;
    int there = hb_path_id(host_system_path(path).c_str(), &named);
    if (there == 0) return 0;
    if (there < 0 || !hb_file_id(f, &open)) return host_os_failed();
    return open == named;
}

int host_os_file_id(HbFile f, HostFileId *id) {
    if (host_fault_fires(HOST_OP_FILE_ID)) return 0;
    return hb_file_id(f, id) ? 1 : host_os_failed();
}

int host_os_keep_owner(HbFile from, HbFile to, int *owner_kept) {
    if (host_fault_fires(HOST_OP_KEEP_OWNER)) return 0;
    return hb_keep_owner(from, to, owner_kept) ? 1 : host_os_failed();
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
