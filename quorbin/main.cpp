// main.cpp - the entry of the quorbin program: one run, ended through the exit routine that
// prints the status line and sets the exit status.

#include "quorbin/quorbin.h"

int main(int argc, char **argv) {
    host_console_text(); // CR LF line ends on Windows, as under DOS
    mt_finish(mt_run(argc, argv));
}
