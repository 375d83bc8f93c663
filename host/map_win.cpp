// map_win.cpp - Windows takes no map for the swap batch: its documentation promises a mapped view
// of a file no coherence with ReadFile and WriteFile on the same file, which is how the board
// reads and writes USER.BBS, so the batch goes the way of one read per stretch and 4-byte writes.

#include "host/backend.h"

size_t hb_map_swap32(HbFile, HostSwap32 *, size_t, bool *no_map) {
    *no_map = true;
    return 0;
}

int host_swap_maps() {
    return 0;
}
