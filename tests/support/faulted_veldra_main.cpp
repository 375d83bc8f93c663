// faulted_veldra_main.cpp - VELDRA's own code with the host's fault seam armed, as a program of
// its own so that every system runs it the same way:
//     faulted_veldra [--cut=... --pause=...] [VELDRA ARGUMENTS...]
// with the options of faulted_options.h. It ends as VELDRA ends.

#include "host/host.h"
#include "tests/support/faulted_options.h"
#include "veldra/veldra.h"

int main(int argc, char **argv) {
    host_fault_reset();
    argc -= faulted::take_options(argc, argv);
    ot_main(argc, argv);
}
