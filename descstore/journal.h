// journal.h - a pack's switch and what makes it survive a crash: the journal USER.EJ$ (its format,
// the one rule that applies its entries to USER.BBS), the switch itself, which the live pack and a
// roll forward both run, and the recovery that finishes an interrupted one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "descstore/descstore.h"

// `user_dir` followed by `name` (EXT_FILE_NAME, EXT_TEMP_NAME, EXT_JOURNAL_NAME), for a file the
// tools create: spelled in lower case when the board's USER.BBS is spelled "user.bbs" on disk, as
// given otherwise. A file that is there is found whatever its case (host_resolve).
std::string ext_board_path(const char *user_dir, const char *name);

struct ExtJournalEntry {
    int16_t record;      // user record number in USER.BBS
    uint32_t old_offset; // desc_offset before the switch (in USER.EXT)
    uint32_t new_offset; // desc_offset after it (in USER.E$T; 0 when the user loses it)
};

// The two files a journal names besides its records, so that a roll forward runs only on the
// board it was written on: the USER.EXT its switch replaces and the USER.E$T that takes its place.
struct ExtJournalFiles {
    uint64_t ext_length = 0;  // USER.EXT when the journal was written
    uint64_t copy_length = 0; // USER.E$T, complete
    uint64_t copy_sum = 0;    // ext_sum_value over USER.E$T's bytes
};
// The sum of a file's bytes, added in pieces of any size: cheap enough to fold in every byte the
// pack writes (a fraction of an instruction each), and no copy from another board or another
// night comes out at the same 64 bits by chance.
struct ExtSum {
    uint64_t lane[4];
    uint64_t length;
    uint8_t pending[32]; // bytes of a stripe not yet whole
    size_t held;
};
void ext_sum_start(ExtSum *s);
void ext_sum_add(ExtSum *s, const void *bytes, size_t n);
uint64_t ext_sum_value(const ExtSum *s);

// Writes the journal durably (file and directory flushed to disk), created new after any
// leftover of its name is removed. 1/0.
int ext_journal_write(const char *user_dir, const ExtJournalFiles &files,
                      const ExtJournalEntry *entries, size_t count, ExtFailure *failure = nullptr);
// The same, naming the files as they are on the disk now: USER.EXT measured, USER.E$T read whole
// and summed, one that is not there as empty (a switch made by hand; the pack sums its copy as it
// writes it).
int ext_journal_write(const char *user_dir, const ExtJournalEntry *entries, size_t count,
                      ExtFailure *failure = nullptr);
// Removes the journal durably. 1/0.
int ext_journal_remove(const char *user_dir, ExtFailure *failure = nullptr);
// Removes a leftover of `name` in `user_dir` (a link itself, never its target). 1 when none is
// there afterwards.
int ext_remove_leftover(const char *user_dir, const char *name, ExtFailure *failure = nullptr);

// What an interrupted switch left in `user_dir`, looked at and changed in no way (no lock taken,
// nothing removed), for a report of the board's state.
enum ExtJournalState {
    EXT_JOURNAL_NONE,       // no journal
    EXT_JOURNAL_WHOLE,      // read whole and passes its checks: a switch began
    EXT_JOURNAL_TORN,       // read whole, fails its checks: torn while written, no record touched
    EXT_JOURNAL_UNREADABLE, // there (or cannot tell), but cannot be read: it may be hot
};
struct ExtLeftovers {
    ExtJournalState journal = EXT_JOURNAL_NONE;
    size_t entries = 0; // of a whole journal
    int copy = 0;       // USER.E$T: 1 there, 0 not, -1 cannot tell
};
// 1 when what is there could be told (*out filled); 0 when the journal's presence could not be
// told or it could not be read (then also out->journal is EXT_JOURNAL_UNREADABLE).
int ext_find_leftovers(const char *user_dir, ExtLeftovers *out, ExtFailure *failure = nullptr);

// Whether a whole journal beside USER.E$T was written on this board, judged as a roll forward
// judges it before it writes anything: it names the USER.EXT and the USER.E$T that are there
// (lengths, and the copy's sum), and every record it lists holds its old or its new offset. A
// journal of the previous format names no file and is never taken as this board's.
enum ExtJournalFit {
    EXT_JOURNAL_FITS,         // this board's: the next run that writes rolls it forward
    EXT_JOURNAL_UNTIED,       // the previous format, which names neither file
    EXT_JOURNAL_OTHER_FILE,   // USER.EXT or USER.E$T is not the file it names
    EXT_JOURNAL_OTHER_RECORD, // a record holds neither offset its entry lists
};
struct ExtJournalMatch {
    ExtJournalFit fit = EXT_JOURNAL_FITS;
    char why[96] = {}; // not FITS: what does not match, in a sysop's words
};
// A leftover switch for a report of the board, nothing changed: `pending` 1 when a whole journal
// and USER.E$T are there (then `match`, and the entries a roll forward applies).
struct ExtPendingSwitch {
    int pending = 0;
    ExtJournalMatch match;
    std::vector<ExtJournalEntry> entries;
};
// `users_slot` open for reading, `ext` the run's USER.EXT. 1 when told; 0 (noted) when the
// journal, USER.E$T or a record cannot be read.
int ext_judge_switch(const char *user_dir, int16_t users_slot, Stream *ext, ExtPendingSwitch *out,
                     ExtFailure *failure = nullptr);

// The records of a switch, for the live pack and for a roll forward after a crash alike: the
// entries applied to USER.BBS, open for update in `slot`, through the caller's `record` buffer,
// then the slot synced. All of them go in one batch (rf_swap_offsets): each record's desc_offset
// is compared and set in the file as it is at that moment, and no other byte of the record is
// written, so every other byte stays as the board left it (the buffer is not used).
// The one rule: a record gets the entry's offset
// (forward: new_offset;
// back: old_offset) only while it holds the other one; a record holding anything else was
// changed by the board since the scan and keeps what the board wrote, and an entry past the end
// of the file is passed over. Forward stops at the first record that cannot be read or written;
// back (the roll back of a failed switch) goes on past it, puts back every record it can and
// syncs them. 1 when every entry was applied and synced; 0 otherwise, with the index of the
// first entry that failed in *failed (`count` when only the sync did).
int ext_journal_apply(int16_t slot, uint8_t *record, const ExtJournalEntry *entries, size_t count,
                      int forward, size_t *failed = nullptr);

// ---- The switch: one function for the live pack and for a roll forward ----

enum ExtSwitchStep {
    EXT_SWITCH_DONE,    // records rewritten, USER.E$T renamed over USER.EXT, journal removed
    EXT_SWITCH_RECORDS, // a record could not be rewritten, or USER.BBS not flushed (`failed`)
    EXT_SWITCH_RENAME,  // the rename was refused
    EXT_SWITCH_DIR,     // renamed, but the directory could not be flushed to disk
    EXT_SWITCH_JOURNAL, // renamed and flushed, but the journal could not be removed
};

// One switch whose journal is on the disk and whose USER.E$T is complete, open and locked by the
// caller.
struct ExtSwitch {
    const char *user_dir = nullptr;
    int16_t users_slot = 0;    // USER.BBS, open for update
    uint8_t *record = nullptr; // a record buffer of that slot
    const ExtJournalEntry *entries = nullptr;
    size_t count = 0;
    Stream **old_ext = nullptr; // the old USER.EXT (or null): closed, and nulled, for the rename
    // Filled by ext_switch:
    ExtSwitchStep step = EXT_SWITCH_DONE;
    size_t failed = 0; // EXT_SWITCH_RECORDS: the entry that failed (`count`: the sync)
    int put_back = 1;  // failed before the rename: every record it rewrote put back
    HostFileId old_id; // the old USER.EXT's identity, learnt before its close
    int old_id_known = 0;
    ExtFailure failure; // the step that failed, with the system's reason then
};

// The switch, each step on the disk before the next: (3) every record that names its old block
// gets its place in USER.E$T (ext_journal_apply, forward), USER.BBS synced; (4) the old USER.EXT
// closed, so that no handle of the tools is open on it (Windows replaces no file a handle holds
// open; the copy's lock keeps every other run out), USER.E$T renamed over it, spelled as the
// existing file is, and the directory synced; (5) the journal removed. A failure in (3) or (4)
// puts back the records this call rewrote (every one it can; `put_back` tells) and leaves the
// journal and USER.E$T for the caller to judge. 1 when every step was done.
int ext_switch(ExtSwitch *sw);

// Finishes an interrupted switch found in `user_dir`, under USER.EXT's lock, which it takes
// without waiting and lets go again; `users_slot` as for ext_open_guarded. A whole journal with
// USER.E$T present is rolled forward (ext_switch) once it is shown to be this board's
// (ext_judge_switch's judgement; otherwise 0, nothing written, failure "roll forward" USER.EJ$); a
// whole journal without USER.E$T means the rename was done and only the journal goes; a journal
// read whole that fails its own checks (torn while written), or USER.E$T alone, means the switch
// never began and the leftovers go. A leftover of a switch that never began, or a done journal,
// that cannot be removed stays: nothing depends on it, and a pack, which must create both names
// new, fails. 0, with nothing changed, when USER.EXT cannot be opened or its lock is held, when the
// journal cannot be read, or when whether the journal or (beside a whole one) USER.E$T is there
// cannot be told: a journal that was not read whole is never discarded. 0 too when rolling forward
// fails before its rename: the records it rewrote are put back, and the journal and USER.E$T stay
// for the next run. 0 too, with nothing judged, when another run holds USER.E$T locked: that pack
// is live. 1 when the records and USER.EXT agree afterwards.
int ext_recover(const char *user_dir, int16_t users_slot, ExtFailure *failure = nullptr);
