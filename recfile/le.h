// le.h - the one little-endian reader and writer of the tree: every 16- and 32-bit field of the
// board's files and of the store's own files is decoded and encoded byte by byte here, never by a
// cast over file bytes, so the same bytes mean the same on every host.
#pragma once

#include <cstdint>

inline uint16_t rf_get_le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}

inline uint32_t rf_get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void rf_put_le16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void rf_put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
