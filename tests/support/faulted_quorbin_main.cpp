// faulted_quorbin_main.cpp - Quorbin's own code with calls of the host's fault seam failing, as a
// program of its own so that every system runs it the same way:
//     faulted_quorbin [--cut=... --pause=...] OP NTH [QUORBIN ARGUMENTS...]
// OP is a HostOp number, NTH the call of that kind that fails (0: none); several faults are given
// as OP and NTH lists joined by commas ("0,5" "3,1"). It prints what Quorbin prints, then
// "Done! (code)", and ends with Quorbin's code, plus 100 when the first fault fired. The options
// before OP are those of faulted_options.h.

#include <cstdio>
#include <cstdlib>

#include "quorbin/quorbin.h"
#include "stream/stream.h"
#include "tests/support/faulted_options.h"

int main(int argc, char **argv) {
    host_console_text();
    if (argc < 3) return 127;
    host_fault_reset();
    argc -= faulted::take_options(argc, argv);
    if (argc < 3) return 127;
    HostOp first = HostOp(std::atoi(argv[1]));
    int first_nth = std::atoi(argv[2]);
    for (char *op = argv[1], *nth = argv[2];;) {
        char *op_end, *nth_end;
        long kind = std::strtol(op, &op_end, 10), call = std::strtol(nth, &nth_end, 10);
        if (op_end == op || nth_end == nth) break;
        host_fault_arm(HostOp(kind), int(call));
        if (*op_end != ',' || *nth_end != ',') break;
        op = op_end + 1;
        nth = nth_end + 1;
    }
    argv[2] = argv[0]; // Quorbin's own argv: the program, then its arguments
    int code = mt_run(argc - 2, argv + 2);
    bool fired = first_nth > 0 && host_fault_calls(first) >= first_nth;
    std::printf("Done! (%d)\n", code);
    std::fflush(stdout);
    return code + (fired ? 100 : 0);
}
