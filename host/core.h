// core.h - what the portable files of host/ share among themselves: the counters, the reason
// noted for the last refusal, the full disk of the fault seam, and DOS paths in the system's
// spelling. Private to host/.
#pragma once

#include <cstddef>
#include <string>

#include "host/os.h"

extern HostIoStats g_host_io;
// Notes the reason of a call the system refused, for host_last_error; returns 0 for the caller.
int host_os_failed();
// The fault seam's word on a write of n bytes: -1 refused (a full disk; reason noted), else how
// many of them go to the file (n unless the armed cut fires now).
int64_t host_fault_write(size_t n);
// A DOS path in the system's form, each component matched without regard to case.
std::string host_system_path(const char *path);
