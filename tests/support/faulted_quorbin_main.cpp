// faulted_quorbin_main.cpp - Quorbin's own code with one call of the host's fault seam failing,
// as a program of its own so that every system runs it the same way:
//     faulted_quorbin OP NTH [QUORBIN ARGUMENTS...]
// OP is a HostOp number, NTH the call of that kind that fails (0: none). It prints what Quorbin
// prints, then "Done! (code)", and ends with Quorbin's code, plus 100 when the fault fired.

#include <cstdio>
#include <cstdlib>

#include "host/host.h"
#include "quorbin/quorbin.h"

int main(int argc, char **argv) {
    if (argc < 3) return 127;
    HostOp op = HostOp(std::atoi(argv[1]));
    int nth = std::atoi(argv[2]);
    host_fault_reset();
    host_fault_arm(op, nth);
    argv[2] = argv[0]; // Quorbin's own argv: the program, then its arguments
    int code = mt_run(argc - 2, argv + 2);
    bool fired = nth > 0 && host_fault_calls(op) >= nth;
    std::printf("Done! (%d)\n", code);
    std::fflush(stdout);
    return code + (fired ? 100 : 0);
}
