// header.cpp - the four header bytes of a USER.EXT block, encoded and decoded in one place for
// every writer and reader of the format: the store, the pack, the board generator. Only a
// release, which changes the word alone, a query of a block's length and the first-fit walk read
// or write the word by itself.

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
