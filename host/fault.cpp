// fault.cpp - the fault seam for tests (a call of a kind failing, a write cut short by a full
// disk, a pause between steps), the reason of the last refusal, and the I/O counters. Every
// handle call of os.cpp and every file call of paths.cpp asks here before it goes to the system.

#include <cstring>

#include "host/backend.h"
#include "host/core.h"

HostIoStats g_host_io;

namespace {

int g_arm[HOST_OP_COUNT];
int g_calls[HOST_OP_COUNT];
int g_last_error; // the system's code of the last refusal; 0: none noted
char g_error_text[256];

int g_cut_at;      // the write call, counted down, that is cut short; 0: none armed
size_t g_cut_keep; // how much of it reaches the file
bool g_disk_full;  // the cut has fired: every later write fails

HostOp g_pause_op;
int g_pause_at; // counted down; 0: no pause armed
HostPause g_pause;
void *g_pause_arg;

} // namespace

void host_note_reason(HbReason reason) {
    g_last_error = hb_reason_code(reason);
}

int host_os_failed() {
    g_last_error = hb_error();
    return 0;
}

bool g_host_seam_watched = false;

bool host_fault_fires_watched(HostOp op) {
    ++g_calls[op];
    if (g_pause_at > 0 && op == g_pause_op && --g_pause_at == 0) g_pause(g_pause_arg);
    if (g_arm[op] > 0 && --g_arm[op] == 0) {
        host_note_reason(HB_IO_ERROR);
        return true;
    }
    return false;
}

int64_t host_fault_write(size_t n) {
    if (!g_host_seam_watched) return int64_t(n);
    if (host_fault_fires(HOST_OP_WRITE)) return -1;
    size_t keep = n;
    if (g_cut_at > 0 && --g_cut_at == 0) {
        g_disk_full = true;
        keep = g_cut_keep == HOST_KEEP_HALF ? n / 2 : (g_cut_keep < n ? g_cut_keep : n);
        if (keep > 0) return int64_t(keep);
    } else if (!g_disk_full) {
        return int64_t(n);
    }
    host_note_reason(HB_NO_SPACE);
    return -1;
}

void host_fault_arm(HostOp op, int nth) {
    g_host_seam_watched = true;
    g_arm[op] = nth < 0 ? 0 : nth;
}

void host_fault_reset() {
    g_host_seam_watched = true;
    for (int i = 0; i < HOST_OP_COUNT; ++i)
        g_arm[i] = g_calls[i] = 0;
    g_cut_at = 0;
    g_disk_full = false;
    g_pause_at = 0;
}

int host_fault_calls(HostOp op) {
    return g_calls[op];
}

void host_fault_arm_partial(int nth, size_t keep) {
    g_host_seam_watched = true;
    g_cut_at = nth < 0 ? 0 : nth;
    g_cut_keep = keep;
    g_disk_full = false;
}

void host_fault_pause(HostOp op, int nth, HostPause pause, void *arg) {
    g_host_seam_watched = true;
    g_pause_op = op;
    g_pause_at = pause && nth > 0 ? nth : 0;
    g_pause = pause;
    g_pause_arg = arg;
}

const char *host_last_error() {
    if (!g_last_error) return "Unknown error";
    hb_error_text(g_last_error, g_error_text, sizeof g_error_text);
    return g_error_text;
}

int host_error_noted() {
    return g_last_error != 0;
}

void host_clear_last_error() {
    g_last_error = 0;
}

void host_io_stats(HostIoStats *stats) {
    *stats = g_host_io;
}

void host_io_stats_reset() {
    g_host_io = HostIoStats{};
}
