// header.cpp - the four header bytes of a USER.EXT block, encoded and decoded in one place for
// every writer and reader of the format: the store, the pack, the board generator. Only a
// release, which changes the word alone, a query of a block's length and the first-fit walk read
// or write the word by itself.

#include "descstore/descstore.h"

void ext_encode_header(uint8_t *out, uint16_t key, uint16_t state, uint16_t length) {
    uint16_t word = ext_make_word(state, length);
    out[0] = uint8_t(key);
    out[1] = uint8_t(key >> 8);
    out[2] = uint8_t(word);
    out[3] = uint8_t(word >> 8);
}

void ext_decode_header(const uint8_t *in, uint16_t *key, uint16_t *state, uint16_t *length) {
    *key = uint16_t(in[0] | in[1] << 8);
    ext_split_word(uint16_t(in[2] | in[3] << 8), state, length);
}
