// pack.cpp - the second pass of every run: each user's readable description copied into a fresh
// USER.E$T, one block per user in record order, then the switch (ext_switch, which a roll forward
// runs too) that points every user record at its new block and puts USER.E$T in the place of
// USER.EXT. Nothing that the board reads changes until USER.E$T is complete on disk, and a failed
// switch is put back. USER.E$T is created new, never through a link, readable by this run alone
// until it takes the old file's mode, ACL (and owner, where the run may set it). A USER.EXT that
// is a link to a file elsewhere is never replaced.

#include "quorbin/quorbin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "descstore/journal.h"
#include "recfile/recfile.h"

namespace {

int written_off() {
    mt_note("write", EXT_TEMP_NAME);
    return 0;
}

// Writes the whole of USER.E$T. A block that ext_read_into refuses (released, another owner key, no
// length) leaves the user without a description; a block it cannot read for an I/O error stops
// the pack, since the user's only copy would be lost. A block kept under another key is copied
// once, key and all, and every record that names it follows it. Every byte of the copy goes into
// its sum, so that its journal can name the copy without reading it back.
int write_new_file(Stream *out, ScanEntry *table, int16_t count, ExtStore *store, ExtSum *sum) {
    ExtAppend copy;
    if (!ext_append_start(&copy, out, sum)) return written_off();
    std::unordered_map<uint32_t, uint32_t> kept_at; // a kept block's offset, old to new
    char buffer[EXT_MAX_LENGTH];                    // each text in turn, no heap copy per block
    for (int16_t n = 0; n < count; ++n) {
        mt_progress_step(unsigned(n) + 1);
        ScanEntry *entry = &table[n];
        entry->new_offset = 0;
        if (!entry->text_offset) continue;
        auto copied = entry->kept ? kept_at.find(entry->text_offset) : kept_at.end();
        if (copied != kept_at.end()) {
            entry->new_offset = copied->second;
            continue;
        }
        // Read under the key the block carries; copied under the record's (a text -K gave a
        // renumbered user takes the user's present key), or a kept block under its own.
        ExtBlock head;
        char *text = ext_read_into(store, entry->text_offset, entry->block_key, buffer, &head);
        if (!text) {
            if (!ext_io_failed(store)) continue;
            mt_note_record("read the description of", n, EXT_FILE_NAME);
            return 0;
        }
        uint16_t key = entry->kept ? entry->block_key : entry->owner_key;
        if (!ext_append_block(&copy, key, head.state, text, &entry->new_offset))
            return written_off();
        if (entry->kept) kept_at[entry->text_offset] = entry->new_offset;
    }
    mt_progress_end(unsigned(count), "\n\n");
    return 1;
}

// A record the switch rewrites: one that names a block now, or that gets one from an import.
bool switched(const ScanEntry &e) {
    return e.desc_offset || e.new_offset;
}

bool journal_there(const char *user_dir) {
    return host_exists(ext_board_path(user_dir, EXT_JOURNAL_NAME).c_str()) != 0;
}

// The old USER.EXT stays open, and so locked, until the switch is about to rename over it; after
// a failed pack that left the board as it was, for as long as an import needs it. Up to here the
// run has only read it, so its close can lose nothing.
void close_old_file(const MtPack *pk) {
    if (!mt_ext_stream || (pk->keep_ext && mt_board_as_before(pk))) return;
    mt_close_ext();
}

// The copy closed, then removed, on a path where the run has failed already and its reason line
// is noted: a close or a remove the system refuses is told on standard error, since USER.E$T then
// stays until the next run removes it as a leftover. A close that only reports the write that
// failed before it (the stream's lost mark; the system refused nothing new) is that failure, told
// already.
void close_copy(Stream *copy) {
    host_clear_last_error();
    if (copy && !stream_close(copy) && host_error_noted())
        front_tell("quorbin: cannot close %s (%s)\n", EXT_TEMP_NAME, host_last_error());
}

void remove_copy_file(const std::string &path) {
    host_clear_last_error();
    if (host_remove(path.c_str())) return;
    std::string reason = host_last_error();
    if (host_exists(path.c_str()) != 0)
        front_tell("quorbin: cannot remove %s (%s); the next run removes it\n", EXT_TEMP_NAME,
                   reason.c_str());
}

void drop_copy(Stream *copy, const std::string &path) {
    close_copy(copy);
    remove_copy_file(path);
}

// The copy goes: closed first, then removed, so that no system keeps its name until a handle is
// closed (Windows does). Called while the old USER.EXT or the copy's journal keeps runs away.
void remove_copy(MtPack *pk) {
    drop_copy(pk->copy, pk->new_path);
    pk->copy = nullptr;
}

// A rename refused after the old USER.EXT was closed, while an import's changes wait for the file:
// it is opened and locked again while the journal beside the locked copy keeps every other run
// away (they back off from a live switch), and taken back only when it is still the file that
// was closed. 1 when the run holds it again.
int retake_old_file(const MtPack *pk) {
    host_clear_last_error();
    Stream *f = open_shared(mt_settings.ext_path, "r+b");
    HostFileId id;
    if (!f || !pk->closed_known || !stream_lock(f, EXT_LOCK_WAIT_MS) || !stream_file_id(f, &id) ||
        !(id == pk->closed_ext)) {
        stream_close(f);
        return 0;
    }
    stream_set_exclusive(f, 1);
    mt_bind_ext(f);
    return 1;
}

// A switch that did not reach its rename, its records put back: (an old USER.EXT closed for the
// rename taken back first when an import's changes wait for it) the journal goes while the copy is
// still locked, then the copy. A run that came in meanwhile found the copy locked and waits. What
// cannot be undone leaves the journal, and the copy beside it, for the next run to roll the whole
// switch forward: the copy holds every text, an import's lines included.
void give_up_switch(MtPack *pk) {
    if (!mt_ext_stream && pk->keep_ext && !retake_old_file(pk)) return;
    const char *dir = mt_settings.user_dir;
    ext_journal_remove(dir);
    if (!journal_there(dir)) remove_copy(pk);
}

// The reason line for a switch that failed, in the pack's words.
void note_switch(const ExtSwitch &sw) {
    if (sw.step == EXT_SWITCH_RECORDS && sw.failed < sw.count)
        mt_note_record("rewrite", sw.entries[sw.failed].record, "USER.BBS", sw.failure.reason);
    else if (sw.step == EXT_SWITCH_RECORDS)
        mt_note("flush to disk", "USER.BBS", sw.failure.reason);
    else
        mt_note_ext(sw.failure);
}

} // namespace

int mt_refuse_link() {
    host_clear_last_error();
    int link = host_is_link(mt_settings.ext_path);
    if (link == 0) return 1;
    if (link < 0)
        mt_note("tell whether there is a link at", EXT_FILE_NAME);
    else
        mt_note("pack", EXT_FILE_NAME,
                "it is a symbolic link; pack in the directory that holds the file itself");
    return 0;
}

namespace {

// USER.E$T created new, never through a link, with no journal beside it (a run finding both would
// roll forward), after any leftover of either name is removed. Readable by this run alone until it
// takes the old file's mode and ACL, and its owner and group where this run may set them; the pack
// goes on when it may not set the owner.
Stream *create_new_file(const MtPack *pk) {
    ExtFailure failure;
    if (!ext_remove_leftover(mt_settings.user_dir, EXT_JOURNAL_NAME, &failure) ||
        !ext_remove_leftover(mt_settings.user_dir, EXT_TEMP_NAME, &failure)) {
        mt_note_ext(failure);
        return nullptr;
    }
    host_clear_last_error();
    Stream *out = stream_create_new(pk->new_path.c_str(), "wb", 1);
    if (!out) {
        mt_note("create", EXT_TEMP_NAME);
        return nullptr;
    }
    int owner_kept = 0;
    if (!stream_keep_owner(mt_ext_stream, out, &owner_kept)) {
        mt_note("give USER.E$T the mode of", EXT_FILE_NAME);
        drop_copy(out, pk->new_path);
        return nullptr;
    }
    return out;
}

// Writes USER.E$T whole and switches it into place; on failure before the switch it is removed.
int write_and_switch(MtPack *pk) {
    // Locked from the start, the new file is already locked when the rename puts it in place,
    // so no other run can reach USER.EXT between the switch and the end of this one; and a run
    // that finds the journal while the old file is closed for the rename knows the pack is live.
    int ok = stream_lock(pk->copy, 0);
    if (!ok) mt_note("lock", EXT_TEMP_NAME);
    stream_own_buffer(pk->copy, MT_STREAM_BUFFER);
    ExtSum sum;
    ext_sum_start(&sum);
    ok = ok && write_new_file(pk->copy, pk->table, pk->count, pk->source, &sum);
    pk->copy_sum = ext_sum_value(&sum);
    if (ok && !stream_sync(pk->copy)) {
        mt_note("write", EXT_TEMP_NAME);
        ok = 0;
    }
    if (ok) return mt_switch(pk);
    remove_copy(pk);
    close_old_file(pk);
    return 0;
}

// After a failed allocation, as after any other failure at that point: before the switch USER.E$T
// goes; after its journal was written both stay for the next run to roll forward.
void clean_up_after_no_memory(MtPack *pk) {
    close_copy(pk->copy);
    pk->copy = nullptr;
    try {
        if (!pk->switch_begun || !journal_there(mt_settings.user_dir))
            remove_copy_file(pk->new_path);
    } catch (const std::bad_alloc &) {
    }
}

} // namespace

int mt_board_as_before(const MtPack *pk) {
    if (!mt_ext_stream) return 0;
    if (pk && pk->switch_begun && journal_there(mt_settings.user_dir)) return 0;
    return stream_same_file(mt_ext_stream, mt_settings.ext_path) == 1;
}

int mt_pack(MtPack *pk) {
    mt_progress_begin("Writing", mt_settings.ext_path);
    pk->new_path = ext_board_path(mt_settings.user_dir, EXT_TEMP_NAME);
    pk->switch_begun = false;
    if (!mt_refuse_link()) return 0;
    MtDrops drops;
    if (!mt_drops_begin(&drops, pk->source, pk->table, pk->count)) return 0;
    pk->copy = create_new_file(pk);
    if (!pk->copy) return 0;
    try {
        int ok = write_and_switch(pk);
        // After a switch the copy is USER.EXT: its bytes were synced, but a close the system
        // refuses still ends the run with a failure.
        host_clear_last_error();
        if (pk->copy && !stream_close(pk->copy) && ok) {
            mt_note("close", EXT_FILE_NAME);
            ok = 0;
        }
        pk->copy = nullptr;
        if (ok) mt_tell_drops(drops, pk->table, pk->count);
        return ok;
    } catch (const std::bad_alloc &) {
        clean_up_after_no_memory(pk);
        throw;
    }
}

// The switch, each step on the disk before the next: (1) USER.E$T is complete (done by the
// caller), (2) the journal lists every record with its old and new offset, then ext_switch:
// (3) the records, (4) the old USER.EXT closed and USER.E$T renamed over it, (5) the journal
// removed. A failure in (3) or (4) is put back (ext_switch, then give_up_switch).
int mt_switch(MtPack *pk) {
    std::vector<ExtJournalEntry> journal;
    for (int16_t n = 0; n < pk->count; ++n)
        if (switched(pk->table[n]))
            journal.push_back({n, pk->table[n].desc_offset, pk->table[n].new_offset});
    ExtFailure failure;
    ExtJournalFiles files;
    int64_t ext_length = 0, copy_length = stream_tell(pk->copy);
    host_clear_last_error();
    if (!stream_length(mt_ext_stream, &ext_length) || copy_length < 0)
        ext_note_failure(&failure, "measure", EXT_FILE_NAME);
    files = {uint64_t(ext_length), uint64_t(copy_length), pk->copy_sum};
    pk->switch_begun = true;
    if (failure.action ||
        !ext_journal_write(mt_settings.user_dir, files, journal.data(), journal.size(), &failure)) {
        mt_note_ext(failure);
        give_up_switch(pk); // no record was touched; a journal that stays keeps the copy
        close_old_file(pk);
        return 0;
    }
    ExtSwitch sw;
    sw.user_dir = mt_settings.user_dir;
    sw.users_slot = SLOT_USERS;
    sw.record = mt_user_record;
    sw.entries = journal.data();
    sw.count = journal.size();
    ext_done(&mt_store); // the store's cache of the old file goes with it
    sw.old_ext = &mt_ext_stream;
    int ok = ext_switch(&sw);
    pk->closed_ext = sw.old_id;
    pk->closed_known = sw.old_id_known != 0;
    if (!ok) note_switch(sw);
    bool renamed = ok || sw.step == EXT_SWITCH_DIR || sw.step == EXT_SWITCH_JOURNAL;
    if (!renamed && sw.put_back) give_up_switch(pk);
    close_old_file(pk);
    return ok;
}
