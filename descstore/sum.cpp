// sum.cpp - the sum a journal names its copy by: four lanes over 32-byte stripes of
// little-endian words, so a pack folds in every byte it writes at a fraction of a cycle each,
// and the same bytes give the same sum however they were split between calls.

#include "descstore/journal.h"

#include <cstring>

#include "recfile/le.h"

namespace {

constexpr uint64_t PRIME1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t PRIME2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t PRIME3 = 0x165667B19E3779F9ull;

uint64_t rotl(uint64_t v, int r) {
    return (v << r) | (v >> (64 - r));
}

uint64_t word(const uint8_t *p) {
    return uint64_t(rf_get_le32(p)) | uint64_t(rf_get_le32(p + 4)) << 32;
}

void stripe(ExtSum *s, const uint8_t *p) {
    for (int i = 0; i < 4; ++i)
        s->lane[i] = rotl(s->lane[i] + word(p + 8 * i) * PRIME2, 31) * PRIME1;
}

} // namespace

void ext_sum_start(ExtSum *s) {
    for (int i = 0; i < 4; ++i)
        s->lane[i] = PRIME3 * uint64_t(i + 1);
    s->length = 0;
    s->held = 0;
}

void ext_sum_add(ExtSum *s, const void *bytes, size_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    s->length += n;
    if (s->held) {
        size_t take = sizeof s->pending - s->held < n ? sizeof s->pending - s->held : n;
        std::memcpy(s->pending + s->held, p, take);
        s->held += take;
        p += take;
        n -= take;
        if (s->held < sizeof s->pending) return;
        stripe(s, s->pending);
        s->held = 0;
    }
    for (; n >= sizeof s->pending; p += sizeof s->pending, n -= sizeof s->pending)
        stripe(s, p);
    std::memcpy(s->pending, p, n);
    s->held = n;
}

uint64_t ext_sum_value(const ExtSum *s) {
    uint64_t h = s->length * PRIME1;
    for (int i = 0; i < 4; ++i)
        h = rotl(h ^ s->lane[i], 27) * PRIME1 + PRIME3;
    for (size_t i = 0; i < s->held; ++i)
        h = rotl(h ^ (uint64_t(s->pending[i]) * PRIME3), 11) * PRIME1;
    h ^= h >> 33;
    h *= PRIME2;
    h ^= h >> 29;
    return h;
}
