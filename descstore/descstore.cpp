// descstore.cpp - the USER.EXT block allocator: a user's text rewritten in its block, first-fit
// reuse of released blocks, appends, releases, and reads with the owner check. Other programs
// and older boards read the files it writes, so every byte it writes follows the block format.

#include "descstore/descstore.h"

#include <cstring>

#include "descstore/extchain.h"
#include "descstore/textutil.h"
#include "recfile/le.h"
#include "recfile/recfile.h"

// What holds of USER.EXT. The store keeps 1 to 8 in every byte it writes; 9 and 10 are how it
// meets a file that breaks them, 11 how it meets a desc_offset that no longer names the user's
// block; 12 and 13 are what its callers and its cache rely on.
//
//  1. Bytes 0 and 1 hold the signature "M!". Nothing reads or checks it; every scan starts at 2.
//  2. Blocks lie back to back from offset 2 to the end of the file. A block is its owner key
//     (2 bytes), its word (2 bytes) and L text bytes; the next block starts at offset + 4 + L.
//     Multi-byte values are little-endian.
//  3. The word holds the state in bits 15..12 and L in bits 11..0. The store writes the states
//     0 (live) and 8 (released) only.
//  4. A block keeps the length it was created with, for life: a rewrite in place or a reuse
//     writes the old L back, and nothing is ever split or merged, so no block boundary moves.
//  5. Every block the store creates is 1 to 166 bytes long: a text of at most 165 characters and
//     its NUL. Longer texts are refused before anything is written.
//  6. Into a block the store writes min(L, 166) text bytes: the text, its NUL, then zeros. Never
//     a byte past the block's end, and never a byte the caller did not hand over up to its NUL.
//  7. Releasing a block changes the state bits of its word and nothing else; the key and the
//     text stay.
//  8. Every desc_offset the tools write is an offset the store returned, so it names a block.
//     That block is the user's while its key is the user's lastread_slot and it is not released.
//     Offsets below 2 name no block; 0 means "none" everywhere.
//  9. A file cut short, with stray bytes at its end or with a block running past its end, has a
//     torn tail: the chain of whole blocks ends where it begins. No search takes a block there
//     and no append goes past it (a new block would lie inside the torn one's extent); the
//     store cuts nothing on its own, its callers cut the tail off when no record names it
//     (ext_settle_tail). The search ends at the first header it cannot read whole or whose
//     block runs past the end (each step consumes at least the four header bytes, so it always
//     ends). A write that was to grow the file and failed (a full disk writes part of it) is
//     cut back to the length before, so the chain covers the file after it as before.
// 10. What the chain cache (extchain.h) answers is what a scan from offset 2 of the file as it
//     stands answers, as long as only this store writes the file; ext_forget drops it.
// 11. A desc_offset handed to ext_rewrite is a hint, never trusted: a board that does not re-read
//     the record writes an old one back, a pack leaves an online user's old one, a recreated
//     USER.EXT makes them all stale. The store writes into the block it names only when the
//     offset starts a block of the chain from offset 2, the chain ends exactly at the end of the
//     file, and the block is released or carries the user's key (ext_is_users_block); it
//     releases that block, or hands it back for release, only when it is live as well. Any
//     other offset is left as it is and the text is stored as new. So no text of another user
//     is overwritten or released through a stale offset, and no write starts inside a block:
//     1 to 8 hold whatever offsets the records carry. Callers release no other block. The one
//     key other than the user's that a caller may vouch for (ext_rewrite_owned) is that of a
//     live block no other record names: the board's own tools renumber lastread_slot, and the
//     text is still the user's. A block that another record names under its own key is never
//     vouched for, so a stale offset stays harmless.
// 12. While the chain from offset 2 covers the file, every write of the store lies inside one
//     block of it (a header and at most min(L, 166) text bytes, or a word) or appends one block
//     exactly at its end, so the chain covers the file afterwards too and no block boundary moves.
//     Quorbin's import orders its changes block by block on this: a change of a block waits only
//     for the earlier changes of that same block. The stream may be a memory copy of the file
//     (stream_memory_copy): the store cannot tell, and 1 to 13 hold of the copy as of the file.
// 13. The cache answers from what the walks taught it: every block when the chain is kept whole,
//     or, for a run that stores one text (ext_remember_chain 0), the light summary: the first
//     released block of each length and whether the one offset asked about is a block of the
//     chain. A walk reads the headers where the stream holds them (stream_peek), so the summary
//     costs nothing per block it passes; the summary is dropped at the first write.

namespace {

uint32_t io_failed(ExtStore *st) {
    st->io_error = 1;
    return 0;
}

int seek_to(ExtStore *st, uint64_t offset) {
    if (stream_seek(st->ext_stream, int64_t(offset), STREAM_FROM_START)) return 1;
    return io_failed(st);
}

// Exactly n bytes, or 0; a read cut short by the end of the file is not an I/O error.
int read_exact(ExtStore *st, void *buf, size_t n) {
    stream_clear_error(st->ext_stream);
    if (stream_read(st->ext_stream, buf, n) == n) return 1;
    st->io_error = stream_error(st->ext_stream) ? 1 : 0;
    return 0;
}

// A write counts only once the OS has taken it, so no caller records an offset whose bytes
// never reached the file. One that was to grow the file and failed (a full disk writes part of
// it) is cut back to the length before and the cut synced, so that the chain covers the file
// again: no record names the block yet.
int write_at(ExtStore *st, uint64_t offset, const uint8_t *bytes, size_t n) {
    Stream *f = st->ext_stream;
    int64_t before = -1;
    if (!stream_length(f, &before) || !seek_to(st, offset)) return io_failed(st);
    if (stream_write(f, bytes, n) == n && stream_flush(f)) return 1;
    st->io_error = 1;
    if (offset + n > uint64_t(before)) {
        stream_clear_error(f);
        if (stream_truncate(f, before)) stream_sync(f);
    }
    // The cache must not go on showing bytes the file did not take; the stream drops them itself.
    if (st->chain) chain_reset(st->chain);
    return 0;
}

// The caller's text copied into `out`, a zeroed buffer of the store's own: nothing after the NUL
// and nothing past the caller's 166 bytes is ever read. 0 for more than 165 characters.
int take_text(const char *text, uint8_t *out, uint16_t *needed) {
    if (!text) return 0;
    size_t length = strnlen(text, TEXT_BUFFER_SIZE);
    if (length > EXT_MAX_TEXT) return 0;
    std::memset(out, 0, TEXT_BUFFER_SIZE);
    std::memcpy(out, text, length);
    *needed = uint16_t(length + 1);
    return 1;
}

uint16_t owner_key(const ExtStore *st) {
    return rf_get_lastread_slot(SLOT_USERS, st->user_record); // the tools' USER.BBS record
}

uint16_t text_count(uint16_t length) {
    return length < TEXT_BUFFER_SIZE ? length : uint16_t(TEXT_BUFFER_SIZE);
}

// Reads the header at `offset` into the scratch fields: key, state, length and their word.
int read_head(ExtStore *st, uint32_t offset) {
    uint8_t b[EXT_HEADER_SIZE];
    if (!seek_to(st, offset) || !read_exact(st, b, EXT_HEADER_SIZE)) return 0;
    ext_decode_header(b, &st->block_key, &st->block_state, &st->block_length);
    st->block_word = ext_make_word(st->block_state, st->block_length);
    return 1;
}

// Writes the header of the scratch fields and `count` bytes of the text at `offset`.
int write_block(ExtStore *st, uint32_t offset, const uint8_t *text, uint16_t count) {
    uint8_t out[EXT_HEADER_SIZE + TEXT_BUFFER_SIZE];
    ext_encode_header(out, st->block_key, st->block_state, st->block_length);
    std::memcpy(out + EXT_HEADER_SIZE, text, count);
    return write_at(st, offset, out, EXT_HEADER_SIZE + size_t(count));
}

// Live blocks with one word back to back (a hole reads as empty ones, 4 bytes each) are learnt
// as one stretch, so a walk costs a compare per header there; none of them runs past the end of
// the file. Returns where the stretch ends in the window.
size_t learn_live_run(ExtChain *c, const uint8_t *p, size_t avail, size_t at, uint64_t pos,
                      uint64_t length) {
    const uint16_t word = rf_get_le16(p + at + 2);
    const size_t step = 4 + size_t(word & 0x0FFF);
    size_t end = at + step;
    uint32_t count = 1;
    while (end + 4 <= avail && rf_get_le16(p + end + 2) == word && pos + end + step <= length &&
           count < UINT32_MAX) {
        end += step;
        ++count;
    }
    chain_pass(c, pos + at);
    chain_learn_run(c, pos + at, word, count);
    return end;
}

// Where a walk finds the chain's end (the file's end, or a torn tail): the cache, when given,
// learns it, and the caller is told where it is.
void walk_ends(ExtChain *c, uint64_t at, uint64_t *stop) {
    if (c) {
        chain_pass(c, at);
        chain_learn_end(c, at);
    }
    if (stop) *stop = at;
}

// The first-fit search from `start`, a block boundary: offset 2, or where the cache's chain
// ends. The headers are read where the stream holds them, as many as its window has before the
// next load; every header passed is handed to the cache.
uint32_t walk_for_fit(ExtStore *st, uint64_t start, uint16_t needed, uint64_t *stop = nullptr) {
    Stream *f = st->ext_stream;
    ExtChain *c = st->chain;
    stream_rewind(f);
    uint64_t pos = start;
    int64_t length = 0;
    if (!stream_length(f, &length)) return io_failed(st);
    if (stop) *stop = uint64_t(length);
    // Handed to the cache: every header when it keeps the chain whole, else (the light summary)
    // only released blocks and the probe, the blocks between them passed with chain_pass.
    const bool every = c && c->whole;
    const uint64_t probe = c && c->probe ? c->probe : UINT64_MAX;
    for (;;) {
        const uint8_t *p;
        if (!seek_to(st, pos)) break;
        size_t avail = stream_peek(f, 4, &p);
        if (avail < 4) { // no whole header: the end of the file, or a read that failed
            st->io_error = stream_error(f) ? 1 : 0;
            walk_ends(st->io_error ? nullptr : c, pos, stop);
            return 0;
        }
        // Most headers are of live blocks the cache does not keep: one test each.
        const bool near_limit = pos + avail > UINT32_MAX;
        size_t at = 0;
        while (at + 4 <= avail) {
            uint16_t word = rf_get_le16(p + at + 2);
            uint64_t here = pos + at;
            if (here + 4 + (word & 0x0FFF) > uint64_t(length)) { // a torn tail: no chain block
                walk_ends(c, here, stop);
                return 0;
            }
            if (every && (word >> 12) != BLOCK_FREE && !near_limit) {
                at = learn_live_run(c, p, avail, at, pos, uint64_t(length));
                continue;
            }
            if (every || (word >> 12) == BLOCK_FREE || here == probe || near_limit) {
                if (here > UINT32_MAX) { // no desc_offset could name a block there
                    if (c) chain_pass(c, here);
                    return 0;
                }
                if (c) {
                    chain_pass(c, here);
                    chain_learn(c, here, word);
                }
                if (word >> 12 == BLOCK_FREE && (word & 0x0FFF) >= needed) return uint32_t(here);
            }
            at += 4 + size_t(word & 0x0FFF);
        }
        pos += at;
    }
    if (c) chain_pass(c, pos);
    return 0;
}

// ext_find_free, then the fit's header read back into the scratch fields. A header that is not
// what the cache learned means the file changed behind the store: the cache goes and the search
// runs again from offset 2.
int find_and_read_fit(ExtStore *st, uint16_t needed, uint32_t *pos) {
    *pos = ext_find_free(st, needed);
    if (*pos && !read_head(st, *pos)) return 0;
    if (*pos && st->chain && !chain_agrees(st->chain, *pos, st->block_word)) {
        chain_reset(st->chain);
        *pos = ext_find_free(st, needed);
        if (*pos && !read_head(st, *pos)) return 0;
    }
    return 1;
}

uint32_t store_first_fit(ExtStore *st, const uint8_t *text, uint16_t needed) {
    st->block_length = needed;
    uint32_t pos;
    if (!find_and_read_fit(st, needed, &pos)) return 0;
    uint16_t old_word = st->block_word;
    bool append = pos == 0;
    if (append) {
        st->block_length = needed;
        Stream *f = st->ext_stream;
        // Only to the end of a chain that covers the file: past a torn tail the new block would
        // lie inside the torn one's extent.
        uint32_t chain_end = 0;
        if (!ext_chain_end(st, &chain_end)) return 0;
        if (!stream_seek(f, 0, STREAM_FROM_END)) return io_failed(st);
        int64_t end = stream_tell(f);
        if (end < 0) return io_failed(st);
        if (end != int64_t(chain_end)) return 0;
        // A file shorter than its signature gets no block: none at 0 or 1 could be named.
        if (end < int64_t(EXT_FIRST_BLOCK) || end > int64_t(UINT32_MAX) - 4 - needed) return 0;
        pos = uint32_t(end);
    }
    st->block_key = owner_key(st);
    st->block_state = BLOCK_LIVE;
    st->block_word = ext_make_word(BLOCK_LIVE, st->block_length);
    uint16_t count = text_count(st->block_length);
    if (!write_block(st, pos, text, count)) return 0;
    if (st->chain && append) chain_note_append(st->chain, pos, st->block_word);
    if (st->chain && !append)
        chain_note_write(st->chain, pos, pos, uint64_t(pos) + 4 + count, old_word, st->block_word);
    return pos;
}

// The text has outgrown the block at `offset`. It is stored first and the old block released
// only then, so a store that fails leaves the user's one block live. First fit picks the same
// block either way: the old block is too short for the text.
uint32_t move_text(ExtStore *st, uint32_t offset, const uint8_t *text, uint16_t needed,
                   uint32_t *release_later) {
    bool was_live = st->block_state == BLOCK_LIVE;
    uint32_t pos = store_first_fit(st, text, needed);
    if (!pos) return 0;
    if (release_later) {
        *release_later = was_live ? offset : 0;
        return pos;
    }
    ExtStore stored = *st; // the scratch fields go on describing the block that holds the text
    int release_error =
        ext_release(st, offset) ? 0 : 1; // the text is stored, its old block may be live
    *st = stored;
    st->io_error = release_error;
    return pos;
}

// Walks the chain to its end (or its torn tail), so that the cache knows all of it, as a first-fit
// search for a block longer than any word can describe, which passes every block and finds none.
// 1 when no block was taken for a fit (an I/O error: ext_io_failed).
int walk_to_end(ExtStore *st) {
    return ext_find_free(st, UINT16_MAX) == 0;
}

// The header of the scratch fields, which describe the block at `offset` the store just wrote.
void scratch_head(const ExtStore *st, uint32_t offset, ExtBlock *head) {
    if (head) *head = ExtBlock{offset, st->block_key, st->block_state, st->block_length};
}

uint32_t rewrite_owned(ExtStore *st, uint32_t offset, uint16_t key, const char *text,
                       uint32_t *release_later) {
    st->io_error = 0;
    if (release_later) *release_later = 0;
    uint8_t buffer[TEXT_BUFFER_SIZE];
    uint16_t needed;
    if (!take_text(text, buffer, &needed)) return 0;
    if (!ext_is_owned_block(st, offset, key)) {
        // Another user's block, an offset inside a block or past the end: left as it is.
        if (st->io_error) return 0;
        return store_first_fit(st, buffer, needed);
    }
    if (needed > st->block_length) return move_text(st, offset, buffer, needed, release_later);
    uint16_t old_word = st->block_word;
    st->block_key = owner_key(st);
    st->block_state = BLOCK_LIVE;
    st->block_word = ext_make_word(BLOCK_LIVE, st->block_length);
    uint16_t count = text_count(st->block_length);
    if (!write_block(st, offset, buffer, count)) return 0;
    if (st->chain)
        chain_note_write(st->chain, offset, offset, uint64_t(offset) + 4 + count, old_word,
                         st->block_word);
    return offset;
}

} // namespace

void ext_init(ExtStore *st, Stream *ext_stream, uint8_t *user_record) {
    *st = ExtStore{};
    st->ext_stream = ext_stream;
    st->user_record = user_record;
    // Without memory for the cache the store still works: every search scans from offset 2.
    st->chain = new (std::nothrow) ExtChain;
}

void ext_forget(ExtStore *st) {
    if (st->chain) chain_reset(st->chain);
}

void ext_remember_chain(ExtStore *st, int whole) {
    if (!st->chain) return;
    chain_reset(st->chain);
    st->chain->whole = whole != 0;
}

void ext_done(ExtStore *st) {
    delete st->chain;
    st->chain = nullptr;
}

uint32_t ext_rewrite(ExtStore *st, uint32_t offset, const char *text, uint32_t *release_later) {
    return ext_rewrite_owned(st, offset, owner_key(st), text, release_later);
}

uint32_t ext_rewrite_owned(ExtStore *st, uint32_t offset, uint16_t key, const char *text,
                           uint32_t *release_later, ExtBlock *written) {
    uint32_t at = rewrite_owned(st, offset, key, text, release_later);
    if (at) scratch_head(st, at, written);
    return at;
}

uint32_t ext_store_new(ExtStore *st, const char *text, ExtBlock *written) {
    st->io_error = 0;
    uint8_t buffer[TEXT_BUFFER_SIZE];
    uint16_t needed;
    if (!take_text(text, buffer, &needed)) return 0;
    uint32_t at = store_first_fit(st, buffer, needed);
    if (at) scratch_head(st, at, written);
    return at;
}

int ext_release(ExtStore *st, uint32_t offset) {
    st->io_error = 0;
    if (offset < EXT_FIRST_BLOCK) return 1;
    uint8_t b[2];
    if (!seek_to(st, uint64_t(offset) + 2) || !read_exact(st, b, 2)) return !st->io_error;
    st->block_word = rf_get_le16(b);
    ext_split_word(st->block_word, &st->block_state, &st->block_length);
    if (st->block_state != BLOCK_LIVE) return 1; // released already, or a state of another's
    uint16_t old_word = st->block_word;
    st->block_state = BLOCK_FREE;
    st->block_word = ext_make_word(BLOCK_FREE, st->block_length);
    rf_put_le16(b, st->block_word);
    if (!write_at(st, uint64_t(offset) + 2, b, 2)) return !st->io_error;
    if (st->chain)
        chain_note_write(st->chain, offset, uint64_t(offset) + 2, uint64_t(offset) + 4, old_word,
                         st->block_word);
    return 1;
}

int ext_walk_chain_covers(ExtStore *st, uint32_t offset) {
    ExtChain *c = st->chain;
    int64_t length = 0;
    if (c && offset) chain_probe(c, offset);
    if (!c || !walk_to_end(st) || st->io_error || !c->at_end ||
        !stream_length(st->ext_stream, &length) || int64_t(c->walked_end) != length)
        return 0;
    return offset == 0 || chain_has_block(c, offset);
}

int ext_chain_head(ExtStore *st, uint32_t offset, ExtBlock *head) {
    st->io_error = 0;
    if (offset < EXT_FIRST_BLOCK || !ext_walk_chain_covers(st, offset)) return 0;
    // A block of a chain that covers the file has a whole header: only an I/O error, or a writer
    // that cut the file behind the store, keeps it from being read.
    if (!read_head(st, offset)) return 0;
    scratch_head(st, offset, head);
    return 1;
}

int ext_read_head(ExtStore *st, uint32_t offset, ExtBlock *head) {
    st->io_error = 0;
    if (offset < EXT_FIRST_BLOCK || !read_head(st, offset)) return 0;
    scratch_head(st, offset, head);
    return 1;
}

int ext_is_users_block(ExtStore *st, uint32_t offset) {
    return ext_is_owned_block(st, offset, owner_key(st));
}

int ext_is_owned_block(ExtStore *st, uint32_t offset, uint16_t key, ExtBlock *head) {
    if (!ext_chain_head(st, offset, head)) return 0;
    return st->block_state == BLOCK_FREE || st->block_key == key;
}

int ext_block_length(ExtStore *st, uint32_t offset, uint16_t *length) {
    st->io_error = 0;
    uint8_t b[2];
    if (offset < EXT_FIRST_BLOCK || !seek_to(st, uint64_t(offset) + 2) || !read_exact(st, b, 2))
        return 0;
    uint16_t state;
    ext_split_word(rf_get_le16(b), &state, length);
    return 1;
}

int ext_chain_end(ExtStore *st, uint32_t *end) {
    st->io_error = 0;
    ExtChain *c = st->chain;
    uint64_t stop = 0;
    if (c) {
        if (!c->at_end) walk_to_end(st);
        if (st->io_error || !c->at_end) return 0;
        stop = c->walked_end;
    } else {
        walk_for_fit(st, EXT_FIRST_BLOCK, UINT16_MAX, &stop);
        if (st->io_error) return 0;
    }
    if (stop > UINT32_MAX) return 0;
    *end = uint32_t(stop);
    return 1;
}

int ext_cut_tail(ExtStore *st, uint32_t length) {
    st->io_error = 0;
    if (length < EXT_FIRST_BLOCK || !stream_truncate(st->ext_stream, length) ||
        !stream_sync(st->ext_stream))
        return io_failed(st);
    if (st->chain) chain_reset(st->chain);
    return 1;
}

uint32_t ext_find_free(ExtStore *st, uint16_t needed) {
    st->io_error = 0;
    ExtChain *c = st->chain;
    if (!c) return walk_for_fit(st, EXT_FIRST_BLOCK, needed);
    if (uint32_t fit = chain_first_fit(c, needed)) return fit;
    if (c->at_end) return 0;
    return walk_for_fit(st, c->walked_end, needed);
}
