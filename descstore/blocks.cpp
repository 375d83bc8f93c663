// blocks.cpp - USER.EXT's blocks as values for the code above the store: a walk of the chain
// from offset 2, a block's text read under its owner's key, and an appender that writes a new file
// block by block, so that the tools and the board generator never encode or decode a block word.

#include <cstdlib>
#include <cstring>
#include <new>

#include "descstore/descstore.h"
#include "descstore/journal.h"
#include "descstore/textutil.h"
#include "recfile/le.h"

namespace {

void decode(const uint8_t *p, uint64_t offset, ExtBlock *b) {
    b->offset = offset;
    ext_decode_header(p, &b->key, &b->state, &b->length);
}

// Bytes to the new file: the stream, or the caller's buffer when there is none, and the sum.
int emit(ExtAppend *a, const void *bytes, size_t n) {
    if (a->sum) ext_sum_add(a->sum, bytes, n);
    a->end += n;
    if (!a->stream) {
        const uint8_t *p = static_cast<const uint8_t *>(bytes);
        a->bytes->insert(a->bytes->end(), p, p + n);
        return 1;
    }
    return stream_write(a->stream, bytes, n) == n;
}

} // namespace

int ext_io_failed(const ExtStore *st) {
    return st->io_error;
}

int ext_walk_first(ExtWalk *w, Stream *stream, ExtBlock *b) {
    *w = ExtWalk{};
    w->stream = stream;
    w->pos = EXT_FIRST_BLOCK;
    return ext_walk_next(w, b);
}

int ext_walk_next(ExtWalk *w, ExtBlock *b) {
    if (w->at + EXT_HEADER_SIZE > w->avail) {
        // The window is used up (or the last block runs past it): the next header is read where
        // the stream holds it, so a walk costs a read per window, not per block.
        w->pos += w->at;
        w->at = 0;
        w->avail = 0;
        if (!stream_seek(w->stream, int64_t(w->pos), STREAM_FROM_START)) {
            w->io_error = 1;
            return 0;
        }
        w->avail = stream_peek(w->stream, EXT_HEADER_SIZE, &w->window);
        if (w->avail < EXT_HEADER_SIZE) {
            w->io_error = stream_error(w->stream) ? 1 : 0;
            return 0;
        }
    }
    decode(w->window + w->at, w->pos + w->at, b);
    w->at += EXT_HEADER_SIZE + b->length;
    return 1;
}

char *ext_read_into(ExtStore *st, uint32_t offset, uint16_t key, char *buffer, ExtBlock *head) {
    ExtBlock h;
    if (!ext_read_head(st, offset, &h) || h.key != key || h.state == BLOCK_FREE || !h.length)
        return nullptr;
    stream_clear_error(st->ext_stream);
    if (stream_read(st->ext_stream, buffer, h.length) != h.length) {
        st->io_error = stream_error(st->ext_stream) ? 1 : 0; // the end of the file is no error
        return nullptr;
    }
    buffer[h.length - 1] = '\0'; // the text ends inside the buffer even without its NUL
    if (head) *head = h;
    return txt_trim_right(buffer);
}

char *ext_read(ExtStore *st, uint32_t offset, uint16_t key, ExtBlock *head) {
    char buffer[EXT_MAX_LENGTH];
    ExtBlock h;
    if (!ext_read_into(st, offset, key, buffer, &h)) return nullptr;
    char *text = static_cast<char *>(std::malloc(h.length));
    if (!text) throw std::bad_alloc(); // no text is not "no description": the tool ends the run
    std::memcpy(text, buffer, h.length);
    if (head) *head = h;
    return text;
}

int ext_head_at(Stream *stream, uint64_t offset, ExtBlock *b) {
    uint8_t h[EXT_HEADER_SIZE];
    if (!stream_seek(stream, int64_t(offset), STREAM_FROM_START) ||
        stream_read(stream, h, EXT_HEADER_SIZE) != EXT_HEADER_SIZE)
        return 0;
    decode(h, offset, b);
    return 1;
}

int ext_append_start(ExtAppend *a, Stream *stream, ExtSum *sum) {
    *a = ExtAppend{};
    a->stream = stream;
    a->sum = sum;
    return emit(a, EXT_SIGNATURE, 2);
}

int ext_append_start(ExtAppend *a, std::vector<uint8_t> *bytes) {
    *a = ExtAppend{};
    a->bytes = bytes;
    return emit(a, EXT_SIGNATURE, 2);
}

int ext_append_block(ExtAppend *a, uint16_t key, uint16_t state, const char *text,
                     uint32_t *offset) {
    size_t length = std::strlen(text) + 1;
    uint64_t at = a->end;
    if (length > EXT_MAX_LENGTH || at > UINT32_MAX) return 0;
    // Header and text go out as one piece: a pack's many short blocks then cost one write to
    // the stream and one turn of the sum each.
    uint8_t block[EXT_HEADER_SIZE + EXT_MAX_LENGTH];
    ext_encode_header(block, key, state, uint16_t(length));
    std::memcpy(block + EXT_HEADER_SIZE, text, length);
    if (!emit(a, block, EXT_HEADER_SIZE + length)) return 0;
    *offset = uint32_t(at);
    return 1;
}
