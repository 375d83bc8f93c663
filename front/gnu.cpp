// gnu.cpp - --help and --version, which a sysop on Linux tries first: answered on standard output
// before the banner, ending with 0. The DOS switches, -? and its exact screen included, are not
// touched.

#include "front/front.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef USERDESC_VERSION
#define USERDESC_VERSION "unknown"
#endif

void front_gnu_options(int argc, char *const *argv, const char *tool, const char *help) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(help, stdout);
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", tool, USERDESC_VERSION);
        } else {
            continue;
        }
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    }
}
