// main.cpp - the entry of VELDRA, the online addition tool; the run itself is ot_main.
// Kept apart so the tests can link the tool's layer without a second main().

#include "veldra/veldra.h"

int main(int argc, char **argv) {
    host_console_text(); // CR LF line ends on Windows, as under DOS
    ot_main(argc, argv);
}
