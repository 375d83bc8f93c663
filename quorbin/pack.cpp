// pack.cpp - the second pass of every run: each user's readable description copied into a fresh
// USER.E$T, one block per user in record order, then the switch that points every user record at
// its new block and puts USER.E$T in the place of USER.EXT. Nothing that the board reads changes
// until USER.E$T is complete on disk, and a failed switch is put back. USER.E$T is created new,
// never through a link, and takes the old file's mode (and owner, where the run may set it).

#include "quorbin/quorbin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "recfile/recfile.h"

namespace {

char g_new_buffer[MT_STREAM_BUFFER];

void progress(int16_t n) {
    unsigned number = unsigned(n) + 1;
    if (number % 5 == 0) std::printf("\b\b\b\b\b%05u", number);
}

// Appends one user's block; the offset it got goes into the entry.
int copy_block(HostFile *out, ScanEntry *entry, const char *text, uint16_t state) {
    size_t length = std::strlen(text) + 1;
    int64_t at = host_tell(out);
    if (at < int64_t(EXT_FIRST_BLOCK)) return 0;
    uint8_t header[EXT_HEADER_SIZE];
    ext_encode_header(header, entry->owner_key, state, uint16_t(length));
    if (host_write(out, header, EXT_HEADER_SIZE) != EXT_HEADER_SIZE ||
        host_write(out, text, length) != length)
        return 0;
    entry->new_offset = uint32_t(at);
    return 1;
}

int written_off() {
    mt_note("write", EXT_TEMP_NAME);
    return 0;
}

// Writes the whole of USER.E$T. A block that ext_read refuses (released, another owner key, no
// length) leaves the user without a description; a block it cannot read for an I/O error stops
// the pack, since the user's only copy would be lost.
int write_new_file(HostFile *out, ScanEntry *table, int16_t count, ExtStore *store) {
    if (host_write(out, EXT_SIGNATURE, 2) != 2) return written_off();
    for (int16_t n = 0; n < count; ++n) {
        progress(n);
        ScanEntry *entry = &table[n];
        entry->new_offset = 0;
        if (!entry->text_offset) continue;
        // Read under the key the block carries, copied under the record's (a renumbered user's
        // text takes the user's present key).
        char *text = ext_read(store, entry->text_offset, entry->block_key);
        if (!text) {
            if (!store->io_error) continue;
            mt_note_record("read the description of", n, EXT_FILE_NAME);
            return 0;
        }
        int ok = copy_block(out, entry, text, store->block_state);
        std::free(text);
        if (!ok) return written_off();
    }
    std::printf("\b\b\b\b\b%05u\n\n", unsigned(count));
    return 1;
}

// A record the switch rewrites: one that names a block now, or that gets one from an import.
bool switched(const ScanEntry &e) {
    return e.desc_offset || e.new_offset;
}

bool g_switch_begun; // a journal may be on the disk: then USER.E$T stays beside it
bool g_keep_ext;     // this pack's keep_ext

// The old USER.EXT stays open, and so locked, until the switch is about to rename over it; after
// a failed pack that left the board as it was, for as long as an import needs it. Up to here the
// run has only read it, so its close can lose nothing.
void close_old_file() {
    if (!mt_ext_stream || (g_keep_ext && mt_board_as_before())) return;
    mt_close_ext();
}

} // namespace

int mt_board_as_before() {
    if (!mt_ext_stream) return 0;
    if (g_switch_begun) {
        char journal[MT_PATH_SIZE];
        mt_join(journal, sizeof journal, mt_settings.user_dir, EXT_JOURNAL_NAME);
        if (host_exists(journal) != 0) return 0;
    }
    return host_same_file(mt_ext_stream, mt_settings.ext_path) == 1;
}

namespace {

HostFile *g_copy;        // USER.E$T while this run writes and switches it: open, and locked
HostFileId g_closed_ext; // the old USER.EXT, closed for the rename
bool g_closed_known;     // g_closed_ext was learnt before the close

// The copy goes: closed first, then removed, so that no system keeps its name until a handle is
// closed (Windows does). Called while the old USER.EXT or the copy's journal keeps runs away.
void remove_copy(const char *new_path) {
    host_close(g_copy);
    g_copy = nullptr;
    host_remove(new_path);
}

// The old USER.EXT closed for the rename, its identity learnt first.
void close_for_rename() {
    g_closed_known = host_file_id(mt_ext_stream, &g_closed_ext);
    close_old_file();
}

// A rename refused after the old USER.EXT was closed, while an import's changes wait for the file:
// it is opened and locked again while the journal beside the locked copy keeps every other run
// away (they back off from a live switch), and taken back only when it is still the file that
// was closed. 1 when the run holds it again.
int retake_old_file() {
    host_clear_last_error();
    HostFile *f = open_shared(mt_settings.ext_path, "r+b");
    HostFileId id;
    if (!f || !g_closed_known || !host_lock(f, EXT_LOCK_WAIT_MS) || !host_file_id(f, &id) ||
        !(id == g_closed_ext)) {
        host_close(f);
        return 0;
    }
    host_set_exclusive(f, 1);
    mt_bind_ext(f);
    return 1;
}

// Step 3 of the switch: every record gets its place in USER.E$T, and USER.BBS is synced. On
// failure *touched tells how many of the journal's entries may have been applied.
int rewrite_records(const std::vector<ExtJournalEntry> &journal, size_t *touched) {
    size_t failed = journal.size();
    host_clear_last_error();
    int ok =
        ext_journal_apply(SLOT_USERS, mt_user_record, journal.data(), journal.size(), 1, &failed);
    if (!ok && failed < journal.size())
        mt_note_record("rewrite", journal[failed].record, "USER.BBS");
    else if (!ok)
        mt_note("flush to disk", "USER.BBS");
    *touched = failed < journal.size() ? failed + 1 : journal.size();
    return ok;
}

// A failed switch put back: the records, every one that can be, then (a USER.EXT closed for the
// rename taken back first when an import's changes wait for it) the journal, while the copy is
// still locked, then the copy. A run that came in meanwhile found the copy locked and waits. What
// cannot be put back leaves the journal, and the copy beside it, for the next run to roll the
// whole switch forward: the copy holds every text, an import's lines included.
void put_back(const std::vector<ExtJournalEntry> &journal, size_t touched, const char *new_path) {
    if (!ext_journal_apply(SLOT_USERS, mt_user_record, journal.data(), touched, 0)) return;
    if (!mt_ext_stream && g_keep_ext && !retake_old_file()) return;
    const char *dir = mt_settings.user_dir;
    ext_journal_remove(dir);
    char journal_path[MT_PATH_SIZE];
    mt_join(journal_path, sizeof journal_path, dir, EXT_JOURNAL_NAME);
    if (host_exists(journal_path) == 0) remove_copy(new_path);
}

// Steps 4 and 5 once the records are on disk: the old USER.EXT closed, USER.E$T renamed over it
// and the directory synced, then the journal removed. 0 when the rename was refused (the switch
// is to be put back) and, with *done set, when it went through but the rest failed.
int rename_into_place(const char *new_path, bool *done) {
    char target[MT_PATH_SIZE * 2];
    if (!host_resolve(mt_settings.ext_path, target, sizeof target))
        mt_join(target, sizeof target, mt_settings.ext_path, "");
    close_for_rename();
    *done = host_rename(new_path, target);
    if (!*done) {
        mt_note("rename USER.E$T over", EXT_FILE_NAME);
        return 0;
    }
    // Should the directory not reach the disk, a crash can at worst bring USER.E$T back beside
    // the journal, and the next run rolls forward again.
    int ok = 1;
    if (!host_sync_dir(target)) {
        mt_note("flush the directory after renaming", EXT_TEMP_NAME);
        ok = 0;
    }
    // A journal that stays is harmless (with no USER.E$T beside it the next run removes it), but
    // the switch is not finished, and the run must not end as if it were.
    ExtFailure failure;
    if (!ext_journal_remove(mt_settings.user_dir, &failure)) {
        mt_note_ext(failure);
        ok = 0;
    }
    return ok;
}

// USER.E$T created new, never through a link, with no journal beside it (a run finding both would
// roll forward), after any leftover of either name is removed. It takes the old file's mode, and
// its owner and group where this run may set them; the pack goes on when it may not.
HostFile *create_new_file(const char *new_path) {
    ExtFailure failure;
    if (!ext_remove_leftover(mt_settings.user_dir, EXT_JOURNAL_NAME, &failure) ||
        !ext_remove_leftover(mt_settings.user_dir, EXT_TEMP_NAME, &failure)) {
        mt_note_ext(failure);
        return nullptr;
    }
    host_clear_last_error();
    HostFile *out = host_create_new(new_path, "wb");
    if (!out) {
        mt_note("create", EXT_TEMP_NAME);
        return nullptr;
    }
    int owner_kept = 0;
    if (!host_keep_owner(mt_ext_stream, out, &owner_kept)) {
        mt_note("give USER.E$T the mode of", EXT_FILE_NAME);
        host_close(out);
        host_remove(new_path);
        return nullptr;
    }
    return out;
}

// Writes USER.E$T whole and switches it into place; on failure before the switch it is removed.
int write_and_switch(ScanEntry *table, int16_t count, const char *new_path, ExtStore *source) {
    // Locked from the start, the new file is already locked when the rename puts it in place,
    // so no other run can reach USER.EXT between the switch and the end of this one; and a run
    // that finds the journal while the old file is closed for the rename knows the pack is live.
    int ok = host_lock(g_copy, 0);
    if (!ok) mt_note("lock", EXT_TEMP_NAME);
    host_set_buffer(g_copy, g_new_buffer, sizeof g_new_buffer);
    ok = ok && write_new_file(g_copy, table, count, source);
    if (ok && !host_sync(g_copy)) {
        mt_note("write", EXT_TEMP_NAME);
        ok = 0;
    }
    if (ok) return mt_switch(table, count, new_path);
    remove_copy(new_path);
    close_old_file();
    return 0;
}

} // namespace

int mt_pack(ScanEntry *table, int16_t count, ExtStore *source, bool keep_ext) {
    g_keep_ext = keep_ext;
    char shown[MT_PATH_SIZE];
    std::printf("Writing  %-34s  -  %05u", mt_shown_path(mt_settings.ext_path, shown, sizeof shown),
                1u);
    char new_path[MT_PATH_SIZE];
    mt_join(new_path, sizeof new_path, mt_settings.user_dir, EXT_TEMP_NAME);
    g_switch_begun = false;
    g_copy = create_new_file(new_path);
    if (!g_copy) return 0;
    try {
        int ok = write_and_switch(table, count, new_path, source);
        // After a switch the copy is USER.EXT: its bytes were synced, but a close the system
        // refuses still ends the run with a failure.
        host_clear_last_error();
        if (g_copy && !host_close(g_copy) && ok) {
            mt_note("close", EXT_FILE_NAME);
            ok = 0;
        }
        g_copy = nullptr;
        return ok;
    } catch (const std::bad_alloc &) {
        // As after any other failure at this point: before the switch USER.E$T goes; after its
        // journal was written both stay for the next run to roll forward.
        host_close(g_copy);
        g_copy = nullptr;
        try {
            char journal[MT_PATH_SIZE];
            mt_join(journal, sizeof journal, mt_settings.user_dir, EXT_JOURNAL_NAME);
            if (!g_switch_begun || host_exists(journal) == 0) host_remove(new_path);
        } catch (const std::bad_alloc &) {
        }
        throw;
    }
}

// The switch, each step on the disk before the next: (1) USER.E$T is complete (done by the
// caller), (2) the journal lists every record with its old and new offset, (3) every user record
// that names its old block gets its place in USER.E$T, or 0 (ext_journal_apply, the rule a roll
// forward follows too), each re-read just before it is written, and USER.BBS is synced, (4) the
// old USER.EXT is closed, so that no handle of the tools is open on it (Windows replaces no file
// a handle holds open; the copy's lock now keeps every other run out), and USER.E$T is renamed
// over it, spelled as the existing file is, and the directory synced, (5) the journal goes. A
// failure in (3) or (4) is put back (put_back).
int mt_switch(const ScanEntry *table, int16_t count, const char *new_path) {
    std::vector<ExtJournalEntry> journal;
    for (int16_t n = 0; n < count; ++n)
        if (switched(table[n])) journal.push_back({n, table[n].desc_offset, table[n].new_offset});
    ExtFailure failure;
    g_switch_begun = true;
    if (!ext_journal_write(mt_settings.user_dir, journal.data(), journal.size(), &failure)) {
        mt_note_ext(failure);
        put_back(journal, 0,
                 new_path); // no record was touched; a journal that stays keeps the copy
        close_old_file();
        return 0;
    }
    size_t touched = 0;
    bool renamed = false;
    int ok = rewrite_records(journal, &touched) && rename_into_place(new_path, &renamed);
    if (!ok && !renamed) put_back(journal, touched, new_path);
    close_old_file();
    return ok;
}
