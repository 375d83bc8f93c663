// paths.cpp - the directory form every file name is joined to: empty (the current directory)
// or ending in a backslash. Only the backslash counts; host/ turns it into the OS separator.

#include "recfile/recfile.h"

#include <cstring>

void path_add_slash(char *path) {
    size_t n = std::strlen(path);
    if (n == 0 || path[n - 1] == '\\') return;
    path[n] = '\\';
    path[n + 1] = '\0';
}
