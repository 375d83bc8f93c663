// faulted_options.h - the options the faulted programs take before their tool's arguments:
//     --cut=NTH,KEEP     the NTH write call keeps KEEP bytes ("half": half of them) and every
//                        later write fails with ENOSPC, as a full disk does
//     --pause=OP,NTH,P   before the NTH call of kind OP the run makes P.paused and waits until a
//                        test makes P.go (the board writes its files meanwhile)
//     --after=OP,NTH     the pause's count starts at the NTH call of kind OP (given before
//                        --pause)
//     --fail=OP,NTH      the NTH call of kind OP fails (host_fault_arm), a full disk's cut-back
//                        say, beside a --cut
// and, when the run ends, the count of its write and truncate calls on standard error
// ("faulted: N writes, M truncates").
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/host.h"

namespace faulted {

inline std::string g_pause_path;
inline HostOp g_after_op = HOST_OP_COUNT, g_pause_op;
inline int g_after_nth, g_pause_nth;

inline void wait_for_go(void *) {
    namespace fs = std::filesystem;
    std::ofstream(g_pause_path + ".paused").put('1');
    for (int i = 0; i < 120000 && !fs::exists(g_pause_path + ".go"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::error_code ec;
    fs::remove(g_pause_path + ".go", ec);
}

inline void arm_pause(void *) {
    host_fault_pause(g_pause_op, g_pause_nth, wait_for_go, nullptr);
}

inline void report_writes() {
    std::fprintf(stderr, "faulted: %d writes, %d truncates\n", host_fault_calls(HOST_OP_WRITE),
                 host_fault_calls(HOST_OP_TRUNCATE));
    std::fflush(stderr);
}

// Takes the options off the front of argv (argv[0] stays); returns how many were taken.
inline int take_options(int argc, char **argv) {
    int taken = 0;
    while (1 + taken < argc) {
        const char *a = argv[1 + taken];
        if (std::strncmp(a, "--cut=", 6) == 0) {
            const char *keep = std::strchr(a, ',');
            if (!keep) break;
            size_t k =
                std::strcmp(keep + 1, "half") == 0 ? HOST_KEEP_HALF : size_t(std::atol(keep + 1));
            host_fault_arm_partial(std::atoi(a + 6), k);
        } else if (std::strncmp(a, "--pause=", 8) == 0) {
            char *end;
            long op = std::strtol(a + 8, &end, 10);
            long nth = std::strtol(end + 1, &end, 10);
            g_pause_path = end + 1;
            g_pause_op = HostOp(op);
            g_pause_nth = int(nth);
            if (g_after_op == HOST_OP_COUNT)
                arm_pause(nullptr);
            else // the pause is armed once the call it counts from has been made
                host_fault_pause(g_after_op, g_after_nth, arm_pause, nullptr);
        } else if (std::strncmp(a, "--fail=", 7) == 0) {
            char *end;
            HostOp op = HostOp(std::strtol(a + 7, &end, 10));
            host_fault_arm(op, int(std::strtol(end + 1, &end, 10)));
        } else if (std::strncmp(a, "--after=", 8) == 0) {
            char *end;
            g_after_op = HostOp(std::strtol(a + 8, &end, 10));
            g_after_nth = int(std::strtol(end + 1, &end, 10));
        } else {
            break;
        }
        ++taken;
    }
    for (int i = 1; i + taken < argc; ++i)
        argv[i] = argv[i + taken];
    std::atexit(report_writes);
    return taken;
}

} // namespace faulted
