// descstore.h - USER.EXT, the description store: the block format and its allocator (rewrite in
// place, first-fit reuse of released blocks, append, release, read with the owner check), which
// works on the stream the tool opened and never opens or closes USER.EXT itself; and the guarded
// open the tools reach USER.EXT through (the lock between runs, lock.cpp). The pack's journal, its
// switch and recovery are in journal.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/stream.h"

constexpr uint16_t BLOCK_LIVE = 0;
constexpr uint16_t BLOCK_FREE = 8;
constexpr size_t TEXT_BUFFER_SIZE = 166; // a description of at most 165 characters and its NUL
constexpr size_t EXT_MAX_TEXT = TEXT_BUFFER_SIZE - 1;
constexpr uint32_t EXT_FIRST_BLOCK = 2; // after the signature "M!"
constexpr char EXT_SIGNATURE[] = "M!";

constexpr uint16_t EXT_MAX_LENGTH = 0x0FFF; // the longest block the word can describe

struct ExtChain; // what the store learned of the block chain in this run; private to descstore/

// A block's header as a value: where it starts, its owner key, its state and its length L (the
// block's text bytes; the next block starts at offset + 4 + L).
struct ExtBlock {
    uint64_t offset = 0;
    uint16_t key = 0;
    uint16_t state = 0;
    uint16_t length = 0;
};
inline uint64_t ext_block_end(const ExtBlock &b) {
    return b.offset + 4 + b.length;
}

// The fields below the stream and the record buffer are the store's own scratch: callers get a
// block's header through the ExtBlock the operations hand out and an I/O error through
// ext_io_failed.
struct ExtStore {
    Stream *ext_stream;    // USER.EXT, opened "r+b" by the tool
    uint8_t *user_record;  // its lastread_slot is the owner key of every block written
    uint16_t block_key;    // owner key of the block last read or written
    uint16_t block_word;   // BlockWord last read or written
    uint16_t block_state;  // state split from block_word
    uint16_t block_length; // length split from block_word
    // Non-zero when the last operation failed through an I/O error (a seek, read, write or
    // position query the OS refused), as opposed to a short read at the end of the file, another
    // owner key or a released block.
    int io_error;
    ExtChain *chain;
};

// Binds the store to the open USER.EXT stream and the tool's user record buffer. The store never
// changes the stream's buffering: the tool that opened the stream chooses its buffer (a window of
// 64 KB holds the headers of thousands of blocks, so a walk of the chain takes few reads).
void ext_init(ExtStore *st, Stream *ext_stream, uint8_t *user_record);
// Non-zero when the store's last operation failed through an I/O error (a seek, read, write or
// position query the OS refused), as opposed to a short read at the end of the file, another
// owner key or a released block.
int ext_io_failed(const ExtStore *st);
// Drops what the store learned of the file (call when the stream changes or another writer may
// have written it); ext_init's bindings stay.
void ext_forget(ExtStore *st);
// ext_forget and releases the store's memory; the stream is left as it is, open or closed.
void ext_done(ExtStore *st);
// With `whole` 0 the store keeps of the chain only what one store needs (a run that stores one
// text): its walks learn no block they pass, and the next walk starts again from offset 2 after
// any write. 1, as ext_init leaves it: every block passed is kept for the searches that follow.
// What the store learned so far is forgotten.
void ext_remember_chain(ExtStore *st, int whole);

// `text` is the caller's TEXT_BUFFER_SIZE buffer holding a NUL-terminated text; a text of more
// than 165 characters is refused with 0 and nothing is written. Bytes after the NUL are never
// written to a block: a reused longer block gets zeros there.
//
// ext_rewrite: `offset` is the user's desc_offset, which may be stale. The text replaces the
// block there only when ext_is_users_block says it is the user's and the text fits. A block of
// the user's that is too short is left for a text stored elsewhere: with `release_later` null it
// is released at once when it is live; otherwise its offset is handed back there (0 when nothing
// is to be released) for the caller to release with ext_release after the user record names the
// new block. Any other offset (another user's live block, one inside a block or past the end of
// the file, any offset of a file whose chain does not cover it) is left as it is, the text is
// stored as ext_store_new stores it, and nothing is handed back.
uint32_t ext_rewrite(ExtStore *st, uint32_t offset, const char *text,
                     uint32_t *release_later = nullptr);
// ext_rewrite for a block that is the user's under `key`, the key it carries, though the record's
// key differs: a text whose record was renumbered since it was written (Quorbin's ownership
// index found that no other record names the block). A block taken in place gets the record's
// key, as every block the store writes.
uint32_t ext_rewrite_owned(ExtStore *st, uint32_t offset, uint16_t key, const char *text,
                           uint32_t *release_later = nullptr, ExtBlock *written = nullptr);
// `written`, when given, gets the header of the block that now holds the text (of ext_rewrite_owned
// too): its length tells how many bytes the store wrote there (Store invariant 6).
uint32_t ext_store_new(ExtStore *st, const char *text, ExtBlock *written = nullptr);
// Releases the live block at `offset`: only the state bits of its word change. 1 when nothing
// live is left there for this call to release (released now, or already, or a state this store
// does not release, or no block at all); 0 on an I/O error (io_error set too).
int ext_release(ExtStore *st, uint32_t offset);
uint32_t ext_find_free(ExtStore *st, uint16_t needed);
// 1 when the chain of blocks from offset 2 ends exactly at the end of the file and `offset` is
// one of its blocks, or is 0: such a block overlaps no other block. 0 for any offset when the
// chain does not cover the file exactly. Walks the chain to its end; what the walk learns is kept
// for later calls (every block, or the light summary: see ext_remember_chain). Equal blocks back
// to back (a hole in the file) are kept as one stretch. The searches and the operations that
// store (ext_find_free, ext_rewrite, ext_store_new) walk the same way, and all of them throw
// std::bad_alloc, before they write anything, when there is no memory to keep what the walk
// learns: a chain that cannot be kept would be walked again by every later call. A store that
// keeps the light summary watches one offset only: asked about another, it forgets the summary
// and walks from offset 2 again to learn whether that one is a block.
int ext_walk_chain_covers(ExtStore *st, uint32_t offset);
// 1 when the block at `offset` is one ext_rewrite may write the user's text into: a block of the
// chain (ext_walk_chain_covers) that is released or carries the owner key of the record in the user
// record buffer. 0 otherwise, also on an I/O error (ext_io_failed).
int ext_is_users_block(ExtStore *st, uint32_t offset);
// Where the chain of whole blocks from offset 2 ends: the file's length when the chain covers the
// file, else the start of its torn tail (a block running past the end of the file, or stray
// bytes too few for a header), which no search takes and no append goes past. 1/0 (I/O error).
int ext_chain_end(ExtStore *st, uint32_t *end);
// Cuts the file back to `length` (a torn tail's start, at 2 or later) and flushes it to disk. 1/0.
int ext_cut_tail(ExtStore *st, uint32_t length);

// What a run does, under the lock and before its first write, with a torn tail: cut it off when
// no record of the given slots (USER.BBS, the run's current-user file) names an offset at or
// beyond its start; otherwise keep it, and the store then appends nothing (a text needing a new
// block is refused) and reuses no block past it. A killed run or an older tool leaves one.
enum ExtTailResult { EXT_TAIL_NONE, EXT_TAIL_CUT, EXT_TAIL_KEPT, EXT_TAIL_FAILED };
// FAILED: the step that failed, so the tool's reason line names what it could not do.
enum ExtTailStep {
    EXT_TAIL_READ_EXT,    // USER.EXT's chain or length
    EXT_TAIL_READ_RECORD, // a record of `slot` (record -1: no memory for one)
    EXT_TAIL_CUT_EXT      // the cut itself
};
struct ExtTail {
    ExtTailResult result = EXT_TAIL_NONE;
    ExtTailStep failed = EXT_TAIL_READ_EXT;
    uint32_t start = 0;             // where the tail begins
    uint32_t length = 0;            // the file's length before
    int16_t slot = -1, record = -1; // KEPT: the first record found naming the tail; READ_RECORD
    uint32_t named = 0;             // and the offset it names
};
// `slots` are open and measured record slots; their records are read through a buffer of the
// store's own. FAILED: a read of the chain or of a record, or the cut, failed (io_error set for
// the store's own).
ExtTailResult ext_settle_tail(ExtStore *st, const int16_t *slots, int slot_count, ExtTail *tail);

// The header of the block at `offset` (not below 2), whatever lies there, into *head: 1, or 0
// when the file holds no whole header there (ext_io_failed on an I/O error).
int ext_read_head(ExtStore *st, uint32_t offset, ExtBlock *head);
// ext_is_users_block with `key` in place of the record's: released, or carrying `key`. The
// block's header goes into *head when given and the block is one of the chain.
int ext_is_owned_block(ExtStore *st, uint32_t offset, uint16_t key, ExtBlock *head = nullptr);
// 1 when `offset` (not 0) is a block of a chain that covers the file (ext_walk_chain_covers), its
// header in *head. 0 otherwise, also on an I/O error (ext_io_failed).
int ext_chain_head(ExtStore *st, uint32_t offset, ExtBlock *head);
// The length L of the block at `offset`, from its word; 1/0. Nothing else is looked at.
int ext_block_length(ExtStore *st, uint32_t offset, uint16_t *length);
uint16_t ext_make_word(uint16_t state, uint16_t length);
void ext_split_word(uint16_t word, uint16_t *state, uint16_t *length);
// A block's four header bytes: the owner key, then the word of state and length, little-endian.
constexpr size_t EXT_HEADER_SIZE = 4;
void ext_encode_header(uint8_t *out, uint16_t key, uint16_t state, uint16_t length);
void ext_decode_header(const uint8_t *in, uint16_t *key, uint16_t *state, uint16_t *length);
// The text of the block at `offset` when it carries `key` and is not released: a heap buffer of
// exactly the block's length, trailing white space trimmed; the caller frees it with std::free.
// Throws std::bad_alloc when there is no memory for it, which is no missing description. The
// block's header goes into *head when given and the text was read.
char *ext_read(ExtStore *st, uint32_t offset, uint16_t key, ExtBlock *head = nullptr);
// The same text in the caller's buffer of EXT_MAX_LENGTH bytes, no heap copy: the pointer is
// `buffer`, or null as ext_read's would be.
char *ext_read_into(ExtStore *st, uint32_t offset, uint16_t key, char *buffer, ExtBlock *head);

// ---- Blocks as values: the chain walked, and a new file written block by block ----

// A walk of the chain from offset 2 over a stream opened by the caller: each whole header in
// turn, the headers read where the stream holds them (one read per window, not per block). It
// yields a block that runs past the end of the file (a torn tail) and then ends, as it ends at
// the first header the file cannot hold whole. Nothing else may use the stream during the walk.
struct ExtWalk {
    Stream *stream = nullptr;
    uint64_t pos = 0; // the file offset of window[0]
    const uint8_t *window = nullptr;
    size_t avail = 0, at = 0;
    int io_error = 0; // set when the walk ended on an I/O error, not at the end of the chain
};
// 1 with the first (next) block in *b; 0 at the end of the chain or on an I/O error (io_error).
int ext_walk_first(ExtWalk *w, Stream *stream, ExtBlock *b);
int ext_walk_next(ExtWalk *w, ExtBlock *b);
// The header at `offset` of `stream`, whatever lies there: 1, or 0 when no whole header is there
// or the read failed (stream_error tells).
int ext_head_at(Stream *stream, uint64_t offset, ExtBlock *b);

struct ExtSum; // journal.h
// A new USER.EXT (or USER.E$T) written front to back: the signature, then one block after the
// other, each where the last ended, with no query of the stream's position. Every byte goes into
// `sum` as well when one is given (a pack's copy is named by its sum). With no stream the bytes
// go to the caller's buffer (a board generator builds the file in memory).
struct ExtAppend {
    Stream *stream = nullptr;
    std::vector<uint8_t> *bytes = nullptr;
    ExtSum *sum = nullptr;
    uint64_t end = 0; // the file's length so far: where the next block goes
};
// Starts the file with its signature; 1/0 (a write failed).
int ext_append_start(ExtAppend *a, Stream *stream, ExtSum *sum);
int ext_append_start(ExtAppend *a, std::vector<uint8_t> *bytes);
// Appends the block of `key` and `state` holding `text` and its NUL, its offset into *offset.
// What it writes keeps store invariants 1 to 3; 5 binds the allocator alone: a pack copies the
// text of a longer block an older tool wrote as it reads it.
// 0 when a write failed, or the text is too long for a block or the block would start past the
// offsets a record can name (nothing is written then).
int ext_append_block(ExtAppend *a, uint16_t key, uint16_t state, const char *text,
                     uint32_t *offset);

// ---- Guarding USER.EXT: one writer at a time, and a pack's switch that survives a crash ----
//
// Every run of either tool works on USER.EXT under one exclusive advisory lock on the file
// itself. A pack replaces the file; its switch (user records rewritten, USER.E$T renamed over
// USER.EXT) is written down first in the journal USER.EJ$, so that a run that finds the journal
// finishes the switch before it touches anything.

constexpr char EXT_FILE_NAME[] = "USER.EXT";
constexpr char EXT_TEMP_NAME[] = "USER.E$T";
constexpr char EXT_JOURNAL_NAME[] = "USER.EJ$";
constexpr int EXT_LOCK_WAIT_MS = 30000;
constexpr int EXT_LOCK_NOTICE_MS = 1000; // a tool tells of a wait for the lock longer than this

enum ExtOpenResult {
    EXT_OPEN_OK = 0,
    EXT_OPEN_MISSING,         // no USER.EXT and none was to be created
    EXT_OPEN_FAILED,          // there, but cannot be opened for update (or cannot be created)
    EXT_OPEN_BUSY,            // another run held the lock for the whole wait
    EXT_OPEN_RECOVERY_FAILED, // an interrupted switch was found and could not be finished
    EXT_OPEN_NO_MEMORY,       // an allocation failed on the way
};

// What a step of the guard was doing when it failed, for the tool's reason line; the layers never
// print. `file` is a name in the board directory; `reason` the system's words at that moment.
struct ExtFailure {
    const char *action = nullptr; // "open", "create", "lock", "read" ...
    const char *file = nullptr;   // EXT_FILE_NAME, EXT_TEMP_NAME, EXT_JOURNAL_NAME, "USER.BBS"
    char reason[128] = {};
};
// Notes a failure (replacing one noted before); `f` may be null. The reason is host_last_error(),
// or `fallback` when the system refused no call since the last host_clear_last_error.
void ext_note_failure(ExtFailure *f, const char *action, const char *file,
                      const char *fallback = "no reason given by the system");

// Opens `user_dir` + USER.EXT "r+b" under the exclusive lock, after finishing any interrupted
// switch (a journal seen and gone before it is read is a switch just finished: waited for). The
// lock is tried without waiting; refused, the run closes the file and tries again a little later
// until `wait_ms` have passed, so a waiting run never holds the file open, and it waits the same
// way for a pack whose switch is live (a journal beside a locked USER.E$T). With `create`, a
// missing file is created new (never cutting short one another run has just made, never through a
// link; lower case on a board spelled so, see ext_board_path) and given its signature; should the
// run fail before that while it holds the lock, the file it created is removed again (one the
// system would not lock is left, empty, for the next run to sign). `users_slot` is the record slot
// the caller set up (rf_setup) for USER.BBS of the same directory: a roll forward rewrites its
// records there, opening the slot for it and closing it again when the caller has it closed. Null
// on failure, with the reason in *why and, when `failure` is given, the step and the file in
// *failure.
// *created, when given, tells whether this run made the file what it is: created it, or found
// it empty and signed it.
Stream *ext_open_guarded(const char *user_dir, int16_t users_slot, int create, int wait_ms,
                         ExtOpenResult *why, ExtFailure *failure = nullptr, int *created = nullptr);
// For a run that created USER.EXT (ext_open_guarded's *created) and stores nothing in it: removes
// `user_dir` USER.EXT while `f`, open and locked, is still that very file and holds its signature
// alone, so that a run given a wrong directory leaves no file there. The stream stays open for
// the caller to close. 1 when the file was removed.
int ext_remove_unused(Stream *f, const char *user_dir);

// USER.EXT opened for reading only, for a run that writes nothing (Quorbin's check): it waits for
// the lock as ext_open_guarded does (every other run finishes first, and a pack's live switch is
// waited for), holds it while it reads, and finishes no interrupted switch: a journal or copy it
// finds is left for the next run that writes. Null on failure, as ext_open_guarded.
Stream *ext_open_guarded_read(const char *user_dir, int wait_ms, ExtOpenResult *why,
                              ExtFailure *failure = nullptr);
// 1 when a pack's switch is live in `user_dir`: its journal beside a USER.E$T that another run
// holds locked.
int ext_switch_live(const char *user_dir);

// The journal, the switch and recovery: descstore/journal.h.
