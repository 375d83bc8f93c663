// layoutmodel.h - what a user file's bytes say of its records, worked out record by record from
// the layout rules alone (atop recfile/layout.cpp), as the fuzz targets' model of rf_measure:
// each layout of the table is a reading, which explains the file when its records fit the file
// and every one carries its mark but a run of all-zero ones at the end; the file is taken only
// when exactly one reading explains it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzzutil.h"
#include "recfile/recfile.h"

struct ModelLayout {
    bool ok; // rf_measure must succeed
    bool unix_build;
    size_t size;  // the record size rf_measure must leave, also when it refuses
    size_t count; // whole records (meaningful when ok)
};

inline size_t model_packed_size(uint8_t code) {
    return code ? size_t(code) * 20 : 180;
}

inline bool model_all_zero(const Bytes &f, size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
        if (f[i]) return false;
    return true;
}

struct ModelReading {
    bool explains;
    size_t size, count;
};

// One reading of a file of 240 bytes or more.
inline ModelReading model_reading(const Bytes &f, int layout) {
    const RfLayout &l = RF_LAYOUTS[layout];
    const RfLayout &fixed = RF_LAYOUTS[RF_LAYOUT_UNIX];
    uint8_t mark = l.record_size ? uint8_t(l.record_size / 20) : f[l.size_mark];
    size_t size = l.record_size ? l.record_size : model_packed_size(mark);
    ModelReading r{false, size, f.size() / size};
    if (size <= l.size_mark || r.count == 0 || r.count > 32767) return r;
    bool unix_mark = f[fixed.size_mark] == fixed.record_size / 20;
    if (!l.record_size && f.size() % size && unix_mark) return r; // a partial record is no evidence
    if (model_all_zero(f, 0, size)) return r;
    size_t live = r.count; // the records before the all-zero run at the end
    while (live > 0 && model_all_zero(f, (live - 1) * size, size))
        --live;
    for (size_t k = 0; k < live; ++k)
        if (f[k * size + l.size_mark] != mark) return r;
    r.explains = true;
    return r;
}

inline ModelLayout model_layout(const Bytes &f) {
    if (f.size() < 240) return {true, false, 240, 0};
    ModelReading dos = model_reading(f, RF_LAYOUT_DOS), unix = model_reading(f, RF_LAYOUT_UNIX);
    if (dos.explains == unix.explains) return {false, false, dos.size, 0};
    const ModelReading &r = unix.explains ? unix : dos;
    return {true, unix.explains, r.size, r.count};
}
