// input.cpp - a sysop-named input (the import's report) read once from its start to its end,
// through the backend's sequential reads, so that a pipe or a character device serves as well
// as a file. Nothing here seeks or writes: the board's files go through the streams (stream/).

#include "host/host.h"

#include <new>
#include <string>

#include "host/backend.h"
#include "host/core.h"

struct HostInput {
    HbFile fd = HB_NO_FILE;
    bool err = false;
};

HostInput *host_open_input(const char *path) {
    if (!path || host_fault_fires(HOST_OP_OPEN)) return nullptr;
    std::string resolved(4096, '\0');
    size_t n = host_resolve(path, &resolved[0], resolved.size());
    resolved.resize(n ? n : 0);
    if (!n) resolved = path; // too long to resolve: the system is given it as it stands
    HbFile fd = hb_open_input(resolved.c_str());
    if (fd == HB_NO_FILE) {
        host_os_failed();
        return nullptr;
    }
    HostInput *in = new (std::nothrow) HostInput;
    if (!in) {
        hb_close(fd);
        throw std::bad_alloc();
    }
    in->fd = fd;
    return in;
}

size_t host_input_read(HostInput *in, void *buf, size_t n) {
    if (!in || in->err || n == 0) return 0;
    if (host_fault_fires(HOST_OP_READ)) {
        in->err = true;
        return 0;
    }
    int64_t r = hb_read_next(in->fd, buf, n);
    if (r < 0) {
        host_os_failed();
        in->err = true;
        return 0;
    }
    return size_t(r);
}

int host_input_error(const HostInput *in) {
    return in && in->err ? 1 : 0;
}

void host_close_input(HostInput *in) {
    if (!in) return;
    hb_close(in->fd);
    delete in;
}
