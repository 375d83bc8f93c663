// paths.cpp - DOS paths in the system's spelling (either slash a separator, names matched without
// regard to ASCII case, as the board's own DOS build finds its files, with the spellings of one
// name a case-sensitive directory holds side by side) and the calls on whole files by name:
// exists, remove, rename, the directory's flush, a file's identity, a directory's names.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/backend.h"
#include "host/core.h"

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
    if (host_fault_fires(HOST_OP_LIST_DIR)) return false;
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

std::string host_system_path(const char *path) {
    return resolve(path);
}

size_t host_resolve(const char *path, char *out, size_t out_size) {
    std::string r = resolve(path);
    if (r.size() + 1 > out_size) return 0;
    std::memcpy(out, r.c_str(), r.size() + 1);
    return r.size();
}

int host_spellings(const char *dir, const char *const *names, int count, char *first, char *second,
                   size_t size) {
    std::vector<std::string> entries;
    std::string listed = resolve(dir);
    if (host_fault_fires(HOST_OP_LIST_DIR)) return -1;
    if (!hb_list_dir(listed.empty() ? "." : listed.c_str(), &entries)) return -1;
    std::sort(entries.begin(), entries.end());
    for (int k = 0; k < count; ++k) {
        std::vector<const std::string *> found;
        for (const std::string &e : entries)
            if (same_ignoring_case(e.c_str(), names[k])) found.push_back(&e);
        if (found.size() < 2) continue;
        std::snprintf(first, size, "%s", found[0]->c_str());
        std::snprintf(second, size, "%s", found[1]->c_str());
        return k;
    }
    return -1;
}

int host_exists(const char *path) {
    if (host_fault_fires(HOST_OP_EXISTS)) return -1;
    int there = hb_exists(resolve(path).c_str());
    if (there < 0) host_os_failed();
    return there;
}

int host_is_link(const char *path) {
    if (host_fault_fires(HOST_OP_EXISTS)) return -1;
    int link = hb_is_link(resolve(path).c_str());
    if (link < 0) host_os_failed();
    return link;
}

int host_remove(const char *path) {
    if (host_fault_fires(HOST_OP_REMOVE)) return 0;
    return hb_remove(resolve(path).c_str()) ? 1 : host_os_failed();
}

int host_rename(const char *from, const char *to) {
    if (host_fault_fires(HOST_OP_RENAME)) return 0;
    return hb_rename(resolve(from).c_str(), resolve(to).c_str()) ? 1 : host_os_failed();
}

int host_sync_dir(const char *path_in_dir) {
    std::string dir = directory_of(resolve(path_in_dir));
    if (host_fault_fires(HOST_OP_SYNC)) return 0;
    ++g_host_io.sync_calls;
    return hb_sync_dir(dir.c_str()) ? 1 : host_os_failed();
}

int host_path_id(const char *path, HostFileId *id) {
    if (host_fault_fires(HOST_OP_FILE_ID)) return -1;
    int there = hb_path_id(resolve(path).c_str(), id);
    if (there < 0) host_os_failed();
    return there;
}

int host_dir_names(const char *dir, std::vector<std::string> *names) {
    std::string d = resolve(dir);
    std::vector<std::string> all;
    if (host_fault_fires(HOST_OP_LIST_DIR)) return 0;
    if (!hb_list_dir(d.empty() ? "." : d.c_str(), &all)) return host_os_failed();
    for (std::string &name : all)
        if (name != "." && name != "..") names->push_back(std::move(name));
    return 1;
}
