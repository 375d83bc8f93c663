// journal_private.h - private to descstore/: the journal read whole, its entries applied with the
// list of those rewritten (for the switch and the recovery beside it), and what the guarded open
// (lock.cpp) asks of recovery.
#pragma once

#include <string>
#include <vector>

#include "descstore/journal.h"

enum JournalRead {
    JOURNAL_WHOLE,
    JOURNAL_TORN,       // read whole, fails its checks
    JOURNAL_UNREADABLE, // noted in *failure
    JOURNAL_GONE,       // not there when opened: a switch another run finished since it was seen
};
// A journal read whole: its format (1, the previous one, names no file), the files it names
// and its entries.
struct ExtJournal {
    int version = 0;
    ExtJournalFiles files;
    std::vector<ExtJournalEntry> entries;
};
JournalRead ext_read_journal(const std::string &path, ExtJournal *journal, ExtFailure *failure);

// Whether `journal` was written on this board (see ExtJournalFit): `ext` is USER.EXT, `copy`
// USER.E$T (both open, read from offset 0), `users_slot` open and measured, `record` a buffer of
// it. Reads only. 1 with *match told; 0 (noted) on an I/O error.
int ext_journal_fits(const ExtJournal &journal, Stream *ext, Stream *copy, int16_t users_slot,
                     uint8_t *record, ExtJournalMatch *match, ExtFailure *failure);

// ext_journal_apply, also handing back in *changed (when given) the entries it rewrote.
int ext_apply_entries(int16_t slot, uint8_t *record, const ExtJournalEntry *entries, size_t count,
                      int forward, size_t *failed, std::vector<ExtJournalEntry> *changed);

enum ExtRecovery {
    EXT_RECOVERED,       // nothing was left, or it was finished or cleared
    EXT_RECOVERY_FAILED, // noted in *failure; nothing of this call's own is left changed
    EXT_SWITCH_LIVE,     // a pack is switching (or just finished): wait, then look again
};
// What recovery finds, judged under the USER.EXT lock the caller holds. `ext` is the caller's
// USER.EXT stream (or null), closed before a rename.
ExtRecovery ext_recover_locked(const char *user_dir, int16_t users_slot, Stream **ext,
                               ExtFailure *failure);
// ext_switch_live (descstore.h) tells the guarded open of a live switch.
