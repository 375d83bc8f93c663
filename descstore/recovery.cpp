// recovery.cpp - the switch that puts a pack's USER.E$T in the place of USER.EXT, one function for
// the live pack and for a roll forward after a crash, and the recovery that judges what an
// interrupted switch left and finishes it or clears it away.
//
// Order of a switch, each step durable before the next: USER.E$T complete and synced; journal
// written and synced; records rewritten and USER.BBS synced; the old USER.EXT closed, USER.E$T
// renamed over it and the directory synced; journal removed. Recovery reads what is left and
// rolls forward in the same order.
//
// What holds of the leftovers:
//  1. USER.E$T and USER.EJ$ are only ever created new, after a leftover of the name is removed;
//     removing one removes the directory entry (a link itself, never its target).
//  2. A journal is torn only when it was read whole and fails its own checks (length, magic,
//     count, checksum). One that cannot be opened or read, or whose presence cannot be told,
//     stops the run before any change: an unread journal may be hot, and is never discarded.
//     One that was seen and is gone when opened is a switch another run just finished.
//  3. A leftover of a switch that never began (USER.E$T alone, a torn journal) is stale; one that
//     cannot be removed stops no run that does not need the name.
//  4. USER.E$T is locked by its pack from its creation to the end of the run. Recovery tries
//     that lock before it judges anything beside a USER.E$T: refused, it has met a live pack
//     (one that has closed the old USER.EXT for its rename, or is putting records back), and
//     the run waits as for a held USER.EXT.
//  5. A whole journal beside USER.E$T is rolled forward only once it is shown to be this board's,
//     reading only: USER.EXT and USER.E$T are the files it names and every record it lists holds
//     its old or its new offset. One that is not (copied from another node, restored beside
//     other files, of the previous format) has nothing written, renamed or removed for it.

#include "descstore/journal.h"

#include <cstdio>
#include <string>
#include <vector>

#include "descstore/journal_private.h"
#include "recfile/recfile.h"

namespace {

constexpr char USERS_NAME[] = "USER.BBS";

// A switch that failed before its rename: the records it rewrote go back (every one it can).
int put_back(ExtSwitch *sw, const std::vector<ExtJournalEntry> &changed) {
    if (!changed.empty())
        sw->put_back = ext_apply_entries(sw->users_slot, sw->record, changed.data(), changed.size(),
                                         0, nullptr, nullptr);
    return 0;
}

int failed_at(ExtSwitch *sw, ExtSwitchStep step, const char *action, const char *file) {
    sw->step = step;
    ext_note_failure(&sw->failure, action, file);
    return 0;
}

} // namespace

int ext_switch(ExtSwitch *sw) {
    std::string temp = ext_board_path(sw->user_dir, EXT_TEMP_NAME);
    std::string ext = ext_board_path(sw->user_dir, EXT_FILE_NAME);
    std::vector<ExtJournalEntry> changed;
    changed.reserve(sw->count); // memory that runs out does so before any record is touched
    sw->put_back = 1;
    host_clear_last_error();
    if (!ext_apply_entries(sw->users_slot, sw->record, sw->entries, sw->count, 1, &sw->failed,
                           &changed)) {
        failed_at(sw, EXT_SWITCH_RECORDS, "rewrite the records of the switch in", USERS_NAME);
        return put_back(sw, changed);
    }
    if (sw->old_ext && *sw->old_ext) {
        sw->old_id_known = stream_file_id(*sw->old_ext, &sw->old_id);
        stream_close(*sw->old_ext); // only read by this run: its close can lose nothing
        *sw->old_ext = nullptr;
    }
    host_clear_last_error();
    if (!host_rename(temp.c_str(), ext.c_str())) {
        failed_at(sw, EXT_SWITCH_RENAME, "rename USER.E$T over", EXT_FILE_NAME);
        return put_back(sw, changed);
    }
    // Should the directory not reach the disk, a crash can at worst bring USER.E$T back beside
    // the journal, and the next run rolls forward again. The first failure is the one told.
    sw->step = EXT_SWITCH_DONE;
    if (!host_sync_dir(ext.c_str()))
        failed_at(sw, EXT_SWITCH_DIR, "flush the directory after renaming", EXT_TEMP_NAME);
    ExtFailure journal_failure;
    if (!ext_journal_remove(sw->user_dir, &journal_failure) && sw->step == EXT_SWITCH_DONE) {
        sw->step = EXT_SWITCH_JOURNAL;
        sw->failure = journal_failure;
    }
    return sw->step == EXT_SWITCH_DONE;
}

namespace {

// 1 there, 0 not, -1 cannot tell (noted).
int presence(const std::string &path, const char *name, ExtFailure *failure) {
    host_clear_last_error();
    int there = host_exists(path.c_str());
    if (there < 0) ext_note_failure(failure, "tell whether there is", name);
    return there;
}

// The stale leftovers of a switch that never began; what cannot be removed stays.
void remove_stale(const char *user_dir, bool journal_too) {
    std::string temp = ext_board_path(user_dir, EXT_TEMP_NAME);
    if (host_exists(temp.c_str()) != 0 && ext_remove_leftover(user_dir, EXT_TEMP_NAME) &&
        !journal_too)
        host_sync_dir(temp.c_str());
    if (journal_too) ext_journal_remove(user_dir);
}

// USER.E$T's lock, tried once: a pack holds it from the moment it creates the copy to the end of
// its run, so a run refused it knows a switch is live. 1: this run holds it now (*copy open);
// 0: another run does; -1: the copy cannot be opened or locked (a directory of that name, say).
int lock_copy(const std::string &temp, Stream **copy, ExtFailure *failure) {
    host_clear_last_error();
    Stream *f = open_shared(temp.c_str(), "rb");
    int got = f ? stream_try_lock(f) : -1;
    if (got < 0) ext_note_failure(failure, "lock", EXT_TEMP_NAME);
    if (got == 1)
        *copy = f;
    else
        stream_close(f);
    return got;
}

// A journal that is not this board's is refused, nothing written: the reason in *failure.
bool refused(const ExtJournalMatch &m, ExtFailure *failure) {
    if (m.fit == EXT_JOURNAL_FITS) return false;
    if (!failure) return true;
    failure->action = "roll forward";
    failure->file = EXT_JOURNAL_NAME;
    // At most 120 characters: the longest mismatch told is a record's, 72.
    std::string reason =
        std::string("it ") +
        (m.fit == EXT_JOURNAL_UNTIED ? "cannot be tied to this board" : "is not this board's") +
        ": " + m.why + "; it and USER.E$T are kept";
    std::snprintf(failure->reason, sizeof failure->reason, "%s", reason.c_str());
    return true;
}

// The caller's slot for USER.BBS, opened in `mode` and measured when it is closed, with a record
// buffer. 0 (noted, the slot as it was) when it cannot be.
bool open_users(int16_t slot, bool was_open, int16_t mode, uint8_t **record, ExtFailure *failure) {
    host_clear_last_error();
    if ((!was_open && (!rf_open(slot, mode, 1) || !rf_measure(slot))) ||
        !rf_alloc_record(slot, record)) {
        ext_note_failure(failure, "roll the interrupted pack forward in", USERS_NAME);
        if (!was_open) rf_close(slot);
        return false;
    }
    return true;
}

// Whether the journal is this board's, judged before anything is written: on USER.BBS opened
// for reading only when the caller's slot is closed, so that the judgement cannot write.
bool journal_is_ours(const ExtJournal &journal, int16_t slot, bool was_open, Stream *ext,
                     Stream *copy, ExtFailure *failure) {
    uint8_t *record = nullptr;
    if (!open_users(slot, was_open, RF_READ_ONLY, &record, failure)) return false;
    ExtJournalMatch match;
    bool ours = ext_journal_fits(journal, ext, copy, slot, record, &match, failure) &&
                !refused(match, failure);
    rf_free_record(record);
    if (!was_open) rf_close(slot);
    return ours;
}

// The switch rolled forward in the caller's slot for USER.BBS: opened for it when the slot is
// closed, and closed again; only once the journal is known to be this board's. A done switch
// whose journal stays is harmless: the next run removes it.
ExtRecovery roll_switch(const char *user_dir, int16_t slot, const ExtJournal &journal, Stream *copy,
                        Stream **ext, ExtFailure *failure) {
    bool was_open = rf_stream(slot) != nullptr;
    uint8_t *record = nullptr;
    if (!journal_is_ours(journal, slot, was_open, *ext, copy, failure) ||
        !open_users(slot, was_open, RF_READ_WRITE, &record, failure))
        return EXT_RECOVERY_FAILED;
    ExtSwitch sw;
    sw.user_dir = user_dir;
    sw.users_slot = slot;
    sw.record = record;
    sw.entries = journal.entries.data();
    sw.count = journal.entries.size();
    sw.old_ext = ext;
    ext_switch(&sw);
    rf_free_record(record);
    host_clear_last_error();
    bool closed = was_open || rf_close(slot);
    if (sw.step == EXT_SWITCH_RENAME || sw.step == EXT_SWITCH_DIR) {
        if (failure) *failure = sw.failure;
        return EXT_RECOVERY_FAILED;
    }
    if (sw.step == EXT_SWITCH_RECORDS || !closed) {
        if (!failure) return EXT_RECOVERY_FAILED;
        if (sw.step == EXT_SWITCH_RECORDS)
            *failure = sw.failure; // the records' own reason
        else
            ext_note_failure(failure, "", "");
        failure->action = "roll the interrupted pack forward in";
        failure->file = USERS_NAME;
        return EXT_RECOVERY_FAILED;
    }
    return EXT_RECOVERED;
}

// A whole journal: with USER.E$T beside it the switch had begun and the copy is complete, so it
// is rolled forward in the pack's own order (the copy's lock keeps every other run out, and no
// handle of this run is on the file the rename replaces). Without USER.E$T the rename was done.
ExtRecovery roll_forward(const char *user_dir, int16_t users_slot, const ExtJournal &journal,
                         Stream *copy, const ExtFailure &copy_failure, Stream **ext,
                         ExtFailure *failure) {
    int there = presence(ext_board_path(user_dir, EXT_TEMP_NAME), EXT_TEMP_NAME, failure);
    if (there < 0) return EXT_RECOVERY_FAILED;
    if (there && !copy) {
        if (failure) *failure = copy_failure;
        return EXT_RECOVERY_FAILED;
    }
    if (there) return roll_switch(user_dir, users_slot, journal, copy, ext, failure);
    ext_journal_remove(user_dir); // a done journal that stays is harmless, and removed later
    return EXT_RECOVERED;
}

} // namespace

int ext_switch_live(const char *user_dir) {
    std::string temp = ext_board_path(user_dir, EXT_TEMP_NAME);
    if (host_exists(ext_board_path(user_dir, EXT_JOURNAL_NAME).c_str()) != 1 ||
        host_exists(temp.c_str()) == 0)
        return 0;
    Stream *copy = nullptr;
    int got = lock_copy(temp, &copy, nullptr);
    stream_close(copy);
    return got == 0 ? 1 : 0;
}

// A USER.E$T that is there is first tried for its lock: a live pack's is never judged, and a copy
// this run locks stays locked through a roll forward.
ExtRecovery ext_recover_locked(const char *user_dir, int16_t users_slot, Stream **ext,
                               ExtFailure *failure) {
    std::string journal = ext_board_path(user_dir, EXT_JOURNAL_NAME);
    std::string temp = ext_board_path(user_dir, EXT_TEMP_NAME);
    int there = presence(journal, EXT_JOURNAL_NAME, failure);
    if (there < 0) return EXT_RECOVERY_FAILED;
    Stream *copy = nullptr;
    ExtFailure copy_failure;
    if (host_exists(temp.c_str()) != 0 && lock_copy(temp, &copy, &copy_failure) == 0)
        return EXT_SWITCH_LIVE;
    StreamCloser closer(copy);
    if (there == 0) { // a pack stopped before its switch: the copy is stale
        stream_close(closer.release());
        remove_stale(user_dir, false);
        return EXT_RECOVERED;
    }
    ExtJournal read;
    switch (ext_read_journal(journal, &read, failure)) {
    case JOURNAL_GONE: // a pack renamed its copy and removed the journal since: look again
        return EXT_SWITCH_LIVE;
    case JOURNAL_UNREADABLE:
        return EXT_RECOVERY_FAILED;
    case JOURNAL_TORN: // torn while being written: no record was touched
        stream_close(closer.release());
        remove_stale(user_dir, true);
        return EXT_RECOVERED;
    case JOURNAL_WHOLE:
        break;
    }
    return roll_forward(user_dir, users_slot, read, copy, copy_failure, ext, failure);
}

namespace {

constexpr int MOST_LOOKS = 64; // a switch finished under a run more often than this is busy

// USER.EXT opened and locked without waiting; null (noted) when it cannot be, or is held.
Stream *open_locked(const char *user_dir, ExtFailure *failure) {
    host_clear_last_error();
    Stream *f = open_shared(ext_board_path(user_dir, EXT_FILE_NAME).c_str(), "r+b");
    if (!f) {
        ext_note_failure(failure, "open", EXT_FILE_NAME);
        return nullptr;
    }
    host_clear_last_error();
    int got = stream_try_lock(f);
    if (got == 1) return f;
    stream_close(f);
    if (got == 0) host_clear_last_error();
    ext_note_failure(failure, "lock", EXT_FILE_NAME, "another run holds its lock");
    return nullptr;
}

} // namespace

int ext_recover(const char *user_dir, int16_t users_slot, ExtFailure *failure) {
    for (int look = 0; look < MOST_LOOKS; ++look) {
        Stream *f = open_locked(user_dir, failure);
        if (!f) return 0;
        ExtRecovery found = ext_recover_locked(user_dir, users_slot, &f, failure);
        stream_close(f);
        if (found != EXT_SWITCH_LIVE) return found == EXT_RECOVERED;
        if (ext_switch_live(user_dir)) break;
    }
    host_clear_last_error();
    ext_note_failure(failure, "lock", EXT_TEMP_NAME, "a pack that is switching holds it");
    return 0;
}
