// dirs.cpp - directories made and paths made absolute, for the sample-board generator above
// (tools/), which reaches the system only through host/ as every part does.

#include <cstring>
#include <string>

#include "host/backend.h"
#include "host/core.h"

// Each directory on the way is asked for in turn: one that is there already is no refusal, so
// only the last answer says whether the whole path is a directory now.
int host_make_dirs(const char *path) {
    if (host_fault_fires(HOST_OP_MAKE_DIR)) return 0;
    std::string p = host_system_path(path);
    while (p.size() > 1 && p.back() == HB_SEPARATOR && p.size() > hb_root_length(p))
        p.pop_back();
    if (p.empty()) return 0;
    for (size_t i = p.find(HB_SEPARATOR, hb_root_length(p)); i != std::string::npos;
         i = p.find(HB_SEPARATOR, i + 1))
        if (i > 0) hb_make_dir(p.substr(0, i).c_str());
    return hb_make_dir(p.c_str()) ? 1 : host_os_failed();
}

size_t host_absolute_path(const char *path, char *out, size_t out_size) {
    std::string full;
    if (!hb_absolute_path(host_system_path(path).c_str(), &full)) return host_os_failed();
    if (full.size() + 1 > out_size) return 0;
    std::memcpy(out, full.c_str(), full.size() + 1);
    return full.size();
}
