// check.cpp - -C: USER.BBS and USER.EXT read under the lock every run takes and checked, with
// nothing written (both files open for reading only, no interrupted pack finished). It tells a
// sysop what a pack would lose or what a script broke: offsets that name no block of their
// user's, texts of renumbered users, shared and unnamed blocks, a torn chain, leftovers. A pack
// interrupted at its switch is checked as the roll forward of the next run will leave the board.

#include "quorbin/quorbin.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "descstore/journal.h"
#include "recfile/le.h"
#include "recfile/recfile.h"

namespace {

struct CheckRecord {
    uint32_t offset;
    uint16_t key;
    char name[USER_NAME_SIZE];
};

// Where a named offset lies in USER.EXT.
enum PlaceKind { AT_BLOCK, INSIDE_BLOCK, AFTER_BLOCKS, PAST_END, IN_SIGNATURE };
struct Place {
    PlaceKind kind = PAST_END;
    uint64_t block = 0; // AT_BLOCK, INSIDE_BLOCK: the block's offset
    uint16_t key = 0;   // AT_BLOCK, INSIDE_BLOCK: that block's key, state and length
    uint16_t state = 0;
    uint16_t length = 0;
};

struct Findings {
    unsigned stale = 0, inside = 0, past_end = 0, shared = 0, rekeyed = 0, unnamed = 0, overrun = 0,
             chain = 0, leftover = 0;
    unsigned total() const {
        return stale + inside + past_end + shared + rekeyed + unnamed + overrun + chain + leftover;
    }
};

struct Check {
    Stream *ext = nullptr;
    int64_t length = 0;
    std::vector<CheckRecord> records;
    std::map<uint32_t, Place> places;       // every offset a record names
    std::multimap<uint32_t, size_t> namers; // the records that name each offset
    std::vector<Place> unnamed;             // live blocks with text that no record names
    uint64_t chain_end = EXT_FIRST_BLOCK;   // the end of the last block walked
    Place last;                             // the last block walked (kind PAST_END: none)
    unsigned blocks = 0, released = 0;
    Findings found;
    ExtPendingSwitch pending; // a journal beside USER.E$T, and whether it is this board's
    bool modelled = false;    // this board's: checked as its roll forward leaves the board
    unsigned given = 0;       // the records that roll forward gives their new offset
    ExtFailure unjudged;      // set when a journal beside USER.E$T could not be judged: why
};

const char *s_of(long long n) {
    return n == 1 ? "" : "s";
}

// A name as the console shows it: a control byte would redraw the line.
std::string shown_name(const char *name) {
    std::string out = "\"";
    for (const char *p = name; *p; ++p)
        out += (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) ? '?' : *p;
    return out + "\"";
}

std::string who(const Check &c, size_t n) {
    char number[8];
    std::snprintf(number, sizeof number, "%05u", unsigned(n) + 1);
    return std::string("record ") + number + " " + shown_name(c.records[n].name);
}

// The block `h`: every named offset inside it placed, and a live block with text that no record
// names kept.
void visit(Check &c, std::map<uint32_t, Place>::iterator &next, const ExtBlock &h) {
    Place b;
    b.kind = AT_BLOCK;
    b.block = h.offset;
    b.key = h.key;
    b.state = h.state;
    b.length = h.length;
    uint64_t pos = h.offset, end = ext_block_end(h);
    bool named = false;
    for (; next != c.places.end() && next->first < end; ++next) {
        next->second = b;
        if (next->first == pos)
            named = true;
        else
            next->second.kind = INSIDE_BLOCK;
    }
    ++c.blocks;
    if (b.state == BLOCK_FREE) ++c.released;
    if (!named && b.state != BLOCK_FREE && b.length > 0) c.unnamed.push_back(b);
    c.last = b;
    c.chain_end = end;
}

// The chain from offset 2, header by header where the stream holds them, to the first header the
// file cannot hold whole. 0 on an I/O error.
int walk_chain(Check &c) {
    auto next = c.places.begin();
    for (; next != c.places.end() && next->first < EXT_FIRST_BLOCK; ++next)
        next->second.kind = IN_SIGNATURE;
    ExtWalk walk;
    ExtBlock b;
    for (int more = ext_walk_first(&walk, c.ext, &b); more; more = ext_walk_next(&walk, &b))
        visit(c, next, b);
    if (walk.io_error) return 0;
    for (; next != c.places.end(); ++next)
        next->second.kind = int64_t(next->first) < c.length ? AFTER_BLOCKS : PAST_END;
    return 1;
}

bool covers(const Check &c) {
    return c.length >= int64_t(EXT_FIRST_BLOCK) && int64_t(c.chain_end) == c.length;
}

void tell_chain(Check &c) {
    uint8_t sig[2] = {0, 0};
    bool signed_ok = c.length >= 2 && stream_seek(c.ext, 0, STREAM_FROM_START) &&
                     stream_read(c.ext, sig, 2) == 2 && sig[0] == 'M' && sig[1] == '!';
    if (c.length >= 2 && !signed_ok) {
        std::printf("Chain: USER.EXT begins with 0x%02X 0x%02X, not the signature \"M!\"\n", sig[0],
                    sig[1]);
        ++c.found.chain;
    }
    if (covers(c)) {
        std::printf("Chain: covers USER.EXT, %lld bytes in %u blocks (%u released)\n",
                    (long long)c.length, c.blocks, c.released);
        return;
    }
    ++c.found.chain;
    if (c.length < int64_t(EXT_FIRST_BLOCK))
        std::printf("Chain: USER.EXT is %lld byte%s long, too short for its signature\n",
                    (long long)c.length, s_of(c.length));
    else if (int64_t(c.chain_end) > c.length)
        std::printf("Chain: does not cover USER.EXT: the block at %llu says %u bytes and runs %lld "
                    "bytes past the end of the file (%lld bytes)\n",
                    (unsigned long long)c.last.block, unsigned(c.last.length),
                    (long long)(int64_t(c.chain_end) - c.length), (long long)c.length);
    else
        std::printf("Chain: does not cover USER.EXT: the %lld bytes after the last whole block, "
                    "at %llu, hold no whole header\n",
                    (long long)(c.length - int64_t(c.chain_end)), (unsigned long long)c.chain_end);
}

// The records other than n that name `offset`, and among them one with `key` (or -1).
size_t others_naming(const Check &c, size_t n, uint32_t offset, uint16_t key, long *with_key) {
    size_t count = 0;
    *with_key = -1;
    auto range = c.namers.equal_range(offset);
    for (auto it = range.first; it != range.second; ++it) {
        size_t m = it->second;
        if (m == n) continue;
        ++count;
        if (*with_key < 0 && c.records[m].key == key) *with_key = long(m);
    }
    return count;
}

// The header at `offset`, when it reads as a block of `key` that the file holds whole: the sign
// that the length word of the block around it runs over the next user's block.
bool own_block_at(Check &c, uint32_t offset, uint16_t key) {
    ExtBlock h;
    if (int64_t(offset) + 4 > c.length || !ext_head_at(c.ext, offset, &h)) return false;
    return h.key == key && (h.state == BLOCK_LIVE || h.state == BLOCK_FREE) && h.length > 0 &&
           int64_t(ext_block_end(h)) <= c.length;
}

// A record whose offset names a block of the chain.
void tell_at_block(Check &c, size_t n, const Place &b) {
    const CheckRecord &r = c.records[n];
    std::string user = who(c, n);
    unsigned long long at = r.offset;
    if (b.state == BLOCK_FREE || b.length == 0) {
        std::printf("Stale: %s names %llu, a%s block (key %u)\n", user.c_str(), at,
                    b.state == BLOCK_FREE ? " released" : "n empty", unsigned(b.key));
        ++c.found.stale;
        return;
    }
    long same = -1;
    size_t others = others_naming(c, n, r.offset, b.key, &same);
    if (b.key == r.key) {
        // A block its key's records share is told once, at the first of them.
        if (same >= 0 && size_t(same) > n) {
            std::string list;
            auto range = c.namers.equal_range(r.offset);
            for (auto it = range.first; it != range.second; ++it) {
                if (c.records[it->second].key != b.key) continue;
                char number[8];
                std::snprintf(number, sizeof number, "%05u", unsigned(it->second) + 1);
                list += (list.empty() ? "" : ", ") + std::string(number);
            }
            std::printf("Shared: the block at %llu (key %u) is named by records %s\n", at,
                        unsigned(b.key), list.c_str());
            ++c.found.shared;
        }
        return;
    }
    if (others && same >= 0) {
        char owner[64];
        std::snprintf(owner, sizeof owner, "%05u", unsigned(same) + 1);
        std::printf("Stale: %s (key %u) names %llu, a block of key %u that record %s names\n",
                    user.c_str(), unsigned(r.key), at, unsigned(b.key), owner);
        ++c.found.stale;
    } else if (!covers(c)) {
        std::printf("Stale: %s (key %u) names %llu, a block of key %u in a file whose chain does "
                    "not cover it: a pack drops that text\n",
                    user.c_str(), unsigned(r.key), at, unsigned(b.key));
        ++c.found.stale;
    } else if (others) {
        std::printf("Stale: %s (key %u) names %llu, a block of key %u that records of other keys "
                    "name too: a pack keeps it under key %u, as no user's\n",
                    user.c_str(), unsigned(r.key), at, unsigned(b.key), unsigned(b.key));
        ++c.found.stale;
    } else {
        // A renumbered user or a stale offset: only the sysop can tell, so -K is named.
        std::printf("Re-keyed: %s (key %u) names %llu, a block of key %u that no other record "
                    "names: a pack keeps it under key %u, as no user's; if the board's tools "
                    "renumbered its users, quorbin -K gives it to the record\n",
                    user.c_str(), unsigned(r.key), at, unsigned(b.key), unsigned(b.key));
        ++c.found.rekeyed;
    }
}

void tell_record(Check &c, size_t n) {
    const CheckRecord &r = c.records[n];
    if (!r.offset) return;
    const Place &p = c.places[r.offset];
    std::string user = who(c, n);
    unsigned long long at = r.offset;
    switch (p.kind) {
    case AT_BLOCK:
        tell_at_block(c, n, p);
        return;
    case IN_SIGNATURE:
        std::printf("Inside: %s names %llu, inside the signature\n", user.c_str(), at);
        ++c.found.inside;
        return;
    case AFTER_BLOCKS:
        std::printf("Inside: %s names %llu, in the bytes after the last whole block\n",
                    user.c_str(), at);
        ++c.found.inside;
        return;
    case PAST_END:
        std::printf("Past end: %s names %llu; USER.EXT is %lld byte%s\n", user.c_str(), at,
                    (long long)c.length, s_of(c.length));
        ++c.found.past_end;
        return;
    case INSIDE_BLOCK:
        break;
    }
    if (own_block_at(c, r.offset, r.key)) {
        std::printf("Overrun: the block at %llu says %u bytes and runs over the block at %llu "
                    "(key %u) that %s names; a pack keeps that record's text\n",
                    (unsigned long long)p.block, unsigned(p.length), at, unsigned(r.key),
                    user.c_str());
        ++c.found.overrun;
    } else {
        std::printf("Inside: %s names %llu, inside the block at %llu (%u bytes)\n", user.c_str(),
                    at, (unsigned long long)p.block, unsigned(p.length));
        ++c.found.inside;
    }
}

void tell_unnamed(Check &c) {
    std::map<uint16_t, size_t> by_key; // the first record of each key
    for (size_t n = c.records.size(); n-- > 0;)
        by_key[c.records[n].key] = n;
    for (const Place &b : c.unnamed) {
        auto it = by_key.find(b.key);
        std::string whose = it == by_key.end() ? "no record has that key"
                                               : "it is the key of " + who(c, it->second);
        std::printf("Unnamed: the block at %llu (key %u, %u bytes) is live and no record names "
                    "it; %s\n",
                    (unsigned long long)b.block, unsigned(b.key), unsigned(b.length),
                    whose.c_str());
        ++c.found.unnamed;
    }
}

// A journal and copy that are not this board's: no run finishes them, and they stay for the sysop.
bool tell_foreign_switch(Check &c) {
    const ExtJournalMatch &m = c.pending.match;
    if (!c.pending.pending || m.fit == EXT_JOURNAL_FITS) return false;
    std::printf("Leftover: USER.EJ$, the journal of a pack that %s: %s; no run finishes it, and "
                "runs that write stop until it and USER.E$T are moved away\n",
                m.fit == EXT_JOURNAL_UNTIED ? "cannot be tied to this board"
                                            : "is not this board's",
                m.why);
    std::printf("Leftover: USER.E$T, the copy that journal names\n");
    c.found.leftover += 2;
    return true;
}

void tell_leftovers(Check &c) {
    if (tell_foreign_switch(c)) return;
    const char *dir = mt_settings.user_dir;
    char path[MT_PATH_SIZE];
    mt_join(path, sizeof path, dir, EXT_JOURNAL_NAME);
    int journal = host_exists(path);
    mt_join(path, sizeof path, dir, EXT_TEMP_NAME);
    int copy = host_exists(path);
    // Named as the board spells them (lower case on a lower-case board).
    const std::string ej = front_board_spelling(dir, EXT_JOURNAL_NAME);
    const std::string et = front_board_spelling(dir, EXT_TEMP_NAME);
    if (journal != 0) {
        std::printf(journal > 0 ? "Leftover: %s, the journal of an interrupted pack; the "
                                  "next run that writes finishes that pack\n"
                                : "Leftover: whether %s is there cannot be told\n",
                    ej.c_str());
        ++c.found.leftover;
    }
    if (copy != 0) {
        std::printf(copy < 0       ? "Leftover: whether %s is there cannot be told\n"
                    : journal != 0 ? "Leftover: %s, the new file of that pack\n"
                                   : "Leftover: %s, the copy of a pack that stopped "
                                     "before its switch; the next run that writes removes it\n",
                    et.c_str());
        ++c.found.leftover;
    }
}

// Every record of USER.BBS, opened for reading only. 0 with a note.
int read_records(Check &c) {
    int16_t count = rf_record_count(SLOT_USERS);
    uint8_t *record = nullptr;
    if (!rf_alloc_record(SLOT_USERS, &record)) throw std::bad_alloc();
    c.records.resize(size_t(count < 0 ? 0 : count));
    int ok = 1;
    for (int16_t n = 0; n < count && ok; ++n) {
        if (!rf_read(SLOT_USERS, n, record)) {
            mt_note_record("read", n, "USER.BBS");
            ok = 0;
            break;
        }
        CheckRecord &r = c.records[size_t(n)];
        r.offset = rf_get_desc_offset(SLOT_USERS, record);
        r.key = rf_get_lastread_slot(SLOT_USERS, record);
        rf_get_name(SLOT_USERS, record, r.name);
    }
    rf_free_record(record);
    return ok;
}

void index_offsets(Check &c) {
    for (size_t n = 0; n < c.records.size(); ++n) {
        if (!c.records[n].offset) continue;
        c.places[c.records[n].offset];
        c.namers.insert({c.records[n].offset, n});
    }
}

// A pack interrupted at its switch, its journal this board's: the board as the next run's roll
// forward leaves it, modelled without a write: USER.E$T read in the place of USER.EXT, and each
// record that holds its old offset given its new one, as the switch's rule gives it. *copy is
// the copy opened for that (null when there is none to model). A journal that cannot be judged
// (read) leaves the board checked as it is, and standard error says why. 0 with a note.
int model_switch(Check &c, Stream **copy) {
    if (!ext_judge_switch(mt_settings.user_dir, SLOT_USERS, c.ext, &c.pending, &c.unjudged)) {
        c.pending = ExtPendingSwitch{};
        return 1;
    }
    c.unjudged = ExtFailure{};
    if (!c.pending.pending || c.pending.match.fit != EXT_JOURNAL_FITS) return 1;
    host_clear_last_error();
    *copy = open_shared(ext_board_path(mt_settings.user_dir, EXT_TEMP_NAME).c_str(), "rb");
    if (!*copy) {
        mt_note("read", EXT_TEMP_NAME);
        return 0;
    }
    stream_own_buffer(*copy, MT_EXT_BUFFER);
    c.ext = *copy;
    c.modelled = true;
    for (const ExtJournalEntry &e : c.pending.entries) {
        CheckRecord &r = c.records[size_t(e.record)];
        if (r.offset != e.old_offset || e.old_offset == e.new_offset) continue;
        r.offset = e.new_offset;
        ++c.given;
    }
    return 1;
}

// Standard error, after the report: what the lines of a modelled switch stand for.
void tell_model(const Check &c) {
    if (c.unjudged.action)
        front_tell("quorbin: whether the journal of the interrupted pack is this board's cannot "
                   "be told (cannot %s %s: %s): the lines above tell the board as it is\n",
                   c.unjudged.action, c.unjudged.file, c.unjudged.reason);
    if (!c.modelled) return;
    front_tell("quorbin: a pack was interrupted at its switch, and the next run that writes "
               "finishes it: the lines above tell the board as that run leaves it (USER.E$T in "
               "the place of USER.EXT, %u record%s given %s new offset%s)\n",
               c.given, s_of(c.given), c.given == 1 ? "its" : "their", s_of(c.given));
}

int run_check(Check &c) {
    if (!read_records(c)) return MT_PROCESSING;
    Stream *copy = nullptr;
    int modelled = model_switch(c, &copy);
    StreamCloser closer(copy);
    if (!modelled) return MT_PROCESSING;
    index_offsets(c);
    host_clear_last_error();
    if (!stream_length(c.ext, &c.length) || !walk_chain(c)) {
        mt_note("read", c.modelled ? EXT_TEMP_NAME : EXT_FILE_NAME);
        return MT_PROCESSING;
    }
    char title[MT_PATH_SIZE], shown[MT_PATH_SIZE], shown_ext[MT_PATH_SIZE];
    mt_join(title, sizeof title, mt_settings.user_dir, "User.Bbs");
    std::printf("Checking %s and %s\n\n", mt_shown_path(title, shown, sizeof shown),
                mt_shown_path(mt_settings.ext_path, shown_ext, sizeof shown_ext));
    std::printf("Layout: %s records of %u bytes, %u records\n",
                rf_layout(SLOT_USERS) == RF_LAYOUT_UNIX ? "Unix" : "DOS",
                unsigned(rf_record_size(SLOT_USERS)), unsigned(c.records.size()));
    tell_chain(c);
    for (size_t n = 0; n < c.records.size(); ++n)
        tell_record(c, n);
    tell_unnamed(c);
    tell_leftovers(c);
    const Findings &f = c.found;
    std::printf("\nFound: %u (stale %u, inside %u, past end %u, shared %u, re-keyed %u, unnamed "
                "%u, overrun %u, chain %u, leftover %u)\n",
                f.total(), f.stale, f.inside, f.past_end, f.shared, f.rekeyed, f.unnamed, f.overrun,
                f.chain, f.leftover);
    if (stream_error(c.ext)) {
        mt_note("read", c.modelled ? EXT_TEMP_NAME : EXT_FILE_NAME);
        return MT_PROCESSING;
    }
    tell_model(c);
    if (f.total()) mt_note_text("the check found what the lines above tell");
    return f.total() ? MT_PROCESSING : MT_OK;
}

} // namespace

int mt_check() {
    int paths = mt_board_paths();
    if (paths != MT_OK) return paths;
    Check c;
    int failed = MT_NO_USER_EXT;
    c.ext = mt_open_ext(&failed, true); // for reading only, under the lock, waiting as every run
    if (!c.ext) return failed;
    StreamCloser closer(c.ext);
    stream_own_buffer(c.ext, MT_EXT_BUFFER);
    if (!mt_open_users(RF_READ_ONLY)) {
        rf_close(SLOT_USERS);
        return MT_NO_USER_BBS;
    }
    int code = run_check(c);
    rf_close(SLOT_USERS);
    return code;
}
