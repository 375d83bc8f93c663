// header.cpp - the four header bytes of a USER.EXT block and the word of state and length,
// encoded and decoded in one place: the store's operations, its walk and its appender (blocks.cpp,
// which the pack, the check and the board generator use) all go through here.

#include "descstore/descstore.h"
#include "recfile/le.h"

void ext_encode_header(uint8_t *out, uint16_t key, uint16_t state, uint16_t length) {
    uint16_t word = ext_make_word(state, length);
    rf_put_le16(out, key);
    rf_put_le16(out + 2, word);
}

void ext_decode_header(const uint8_t *in, uint16_t *key, uint16_t *state, uint16_t *length) {
    *key = rf_get_le16(in);
    ext_split_word(rf_get_le16(in + 2), state, length);
}

uint16_t ext_make_word(uint16_t state, uint16_t length) {
    return uint16_t((state & 0x0F) << 12 | (length & 0x0FFF));
}

void ext_split_word(uint16_t word, uint16_t *state, uint16_t *length) {
    *state = uint16_t(word >> 12);
    *length = uint16_t(word & 0x0FFF);
}
