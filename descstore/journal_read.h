// journal_read.h - private to descstore/: the journal read whole, and its entries applied with
// the list of those rewritten, for the switch and the recovery beside it.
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
JournalRead ext_read_journal(const std::string &path, std::vector<ExtJournalEntry> *entries,
                             ExtFailure *failure);

// ext_journal_apply, also handing back in *changed (when given) the entries it rewrote.
int ext_apply_entries(int16_t slot, uint8_t *record, const ExtJournalEntry *entries, size_t count,
                      int forward, size_t *failed, std::vector<ExtJournalEntry> *changed);
