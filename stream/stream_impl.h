// stream_impl.h - what the files of stream/ share: the layout of a stream and its windows, and
// the window calls that text mode, memory streams and the stream's control build on. Private to
// stream/ (its own tests look inside through it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/os.h"
#include "stream/stream.h"

constexpr size_t STANDARD_BUFFER = 512;
constexpr size_t TWO_WINDOWS_FROM = 4096; // a caller's buffer this large gets a second window
// The most a memory stream holds: what one vector of bytes may, on a 32-bit system 2 GiB.
constexpr size_t MEMORY_MOST = SIZE_MAX / 2;

// One window of the file held in memory.
struct Window {
    char *buf = nullptr;
    size_t cap = 0;
    int64_t win = 0;  // file offset of buf[0]
    size_t valid = 0; // bytes of buf that mirror the file, pending writes included
    size_t dlo = 0;   // dirty span [dlo, dhi) within buf; empty when equal
    size_t dhi = 0;
    uint64_t used = 0; // when it was last used: the older window is the one reloaded
};

struct Stream {
    HbFile fd = HB_NO_FILE;
    bool text = false;
    bool can_read = false;
    bool can_write = false;
    bool append = false;
    bool err = false;
    bool eof = false;
    bool exclusive = false;    // no other process writes the file while it is open here
    bool lost = false;         // a write-back was refused since the last flush reported
    int64_t marks_read_to = 0; // text mode: a 0x1A before this offset has a later byte that is not
    Window w[2];
    int windows = 1;
    std::vector<char> second; // window 1's buffer, as large as the caller's, made on first use
    std::vector<char> owned;  // window 0's buffer when the stream was asked to own one
    uint64_t clock = 0;
    int64_t size = -1; // the file's length as last learned, pending bytes not counted; -1: unknown
    int64_t pos = 0;   // the stream's position
    bool memory = false;     // a memory stream: `image` is the whole file, there is no handle
    std::vector<char> image; // a memory stream's bytes
    char standard[STANDARD_BUFFER];
};

// The window calls (windows.cpp); rules 1 to 8 there.
bool stream_flush_all(Stream *f); // every window's pending bytes to the file
void stream_drop_all(Stream *f);  // every window emptied, at the position
Window *stream_containing(Stream *f, int64_t at);
size_t stream_raw_read(Stream *f, uint8_t *dst, size_t n);
size_t stream_raw_write(Stream *f, const uint8_t *src, size_t n);
int stream_raw_getc(Stream *f);
// One OS read at an offset, counted and open to the fault seam: bytes moved, or -1.
int64_t stream_os_read(Stream *f, void *dst, size_t n, int64_t at);
// A memory stream's transfers (memory.cpp; rule 9).
size_t stream_memory_read(Stream *f, uint8_t *dst, size_t n);
size_t stream_memory_write(Stream *f, const uint8_t *src, size_t n);
