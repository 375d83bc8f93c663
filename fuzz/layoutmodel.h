// layoutmodel.h - what a user file's bytes say of its records, worked out from the rule alone,
// as the fuzz targets' model of rf_measure: the Unix build's 468-byte records when the first,
// second and last whole ones carry 23 at 163, else the size code at 161 when it names records
// long enough to hold it, the second and last whole records agree with it and the file holds one
// record of that size at least.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzzutil.h"

struct ModelLayout {
    bool ok; // rf_measure must succeed
    bool unix_build;
    size_t size;  // the record size rf_measure must leave, also when it refuses
    size_t count; // whole records (meaningful when ok)
};

inline size_t model_packed_size(uint8_t code) {
    return code ? size_t(code) * 20 : 180;
}

// The records at 1 and count - 1 that exist carry `code` at `offset`.
inline bool model_agree(const Bytes &f, size_t size, size_t offset, uint8_t code) {
    size_t count = f.size() / size;
    for (size_t r : {size_t(1), count - 1})
        if (count > 1 && r >= 1 && r < count && f[r * size + offset] != code) return false;
    return true;
}

inline ModelLayout model_layout(const Bytes &f) {
    if (f.size() < 240) return {true, false, 240, 0};
    if (f.size() >= 468 && f[163] == 23 && model_agree(f, 468, 163, 23))
        return {f.size() / 468 <= 32767, true, 468, f.size() / 468};
    size_t size = model_packed_size(f[161]);
    bool ok = size > 161 && f.size() >= size && model_agree(f, size, 161, f[161]) &&
              f.size() / size <= 32767;
    return {ok, false, size, f.size() / size};
}
