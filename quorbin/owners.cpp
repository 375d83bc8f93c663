// owners.cpp - which user records name which USER.EXT blocks, learnt by one read of USER.BBS
// before the scan or the import. It decides whose a block is when its key is not the record's
// (the board's own tools renumber lastread_slot: cvtusr -l, fixlr) and when two records name one
// block. A block of another key is the record's only on the sysop's word (-K); without it the
// block is kept as it is. It decides only: every record a run writes is read from the file just
// before.

#include "quorbin/quorbin.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "recfile/recfile.h"

namespace {

std::pair<std::vector<MtNamer>::const_iterator, std::vector<MtNamer>::const_iterator>
read_range(const MtOwners *o, uint32_t offset) {
    return std::equal_range(o->read.begin(), o->read.end(), MtNamer{offset, 0, 0},
                            [](const MtNamer &a, const MtNamer &b) { return a.offset < b.offset; });
}

// Every record other than n that names `offset`, handed to `f`.
template <typename F> void each_other(const MtOwners *o, int16_t n, uint32_t offset, F f) {
    auto r = read_range(o, offset);
    for (auto it = r.first; it != r.second; ++it)
        if (it->record != n) f(*it);
    auto a = o->added.equal_range(offset);
    for (auto it = a.first; it != a.second; ++it)
        if (it->second.record != n) f(it->second);
}

} // namespace

int mt_owners_read(MtOwners *o, int16_t count) {
    *o = MtOwners{};
    uint8_t *record = nullptr;
    if (!rf_alloc_record(SLOT_USERS, &record)) throw std::bad_alloc();
    int ok = 1;
    for (int16_t n = 0; n < count; ++n) {
        if (!rf_read(SLOT_USERS, n, record)) {
            mt_note_record("read", n, "USER.BBS");
            ok = 0;
            break;
        }
        mt_owners_note(o, n, rf_get_desc_offset(SLOT_USERS, record),
                       rf_get_lastread_slot(SLOT_USERS, record));
    }
    rf_free_record(record);
    mt_owners_seal(o);
    return ok;
}

void mt_owners_seal(MtOwners *o) {
    std::stable_sort(o->read.begin(), o->read.end(),
                     [](const MtNamer &a, const MtNamer &b) { return a.offset < b.offset; });
    o->sealed = true;
}

// Nothing noted is forgotten: a block that two records named stays theirs to dispute after one
// of them is given a new block, so the other does not come to own a text it may never have had.
void mt_owners_note(MtOwners *o, int16_t n, uint32_t offset, uint16_t key) {
    if (!offset) return;
    if (!o->sealed) {
        o->read.push_back({offset, n, key});
        return;
    }
    auto r = read_range(o, offset);
    for (auto it = r.first; it != r.second; ++it)
        if (it->record == n) {
            o->read[size_t(it - o->read.begin())].key = key;
            return;
        }
    auto a = o->added.equal_range(offset);
    for (auto it = a.first; it != a.second; ++it)
        if (it->second.record == n) {
            it->second.key = key;
            return;
        }
    o->added.insert({offset, MtNamer{offset, n, key}});
}

// A live block at the offset, whose key decides whose it is along with the other records that
// name it. Only a block of another key costs a look at the chain (from offset 2, covering the
// file exactly), which it must belong to: most records carry their own block's key and pay one
// header read. From the bytes alone a renumbered user and a stale offset look the same, so a
// block of another key is the record's only on the sysop's word (-K), and only while no other
// record names it; otherwise it is kept as it is, unless a record of its own key names it.
int mt_owner_of(const MtOwners *o, ExtStore *st, int16_t n, uint32_t offset, uint16_t key,
                MtOwner *out) {
    *out = MtOwner{key, false, false, false, 0};
    if (!offset) return 1;
    if (!ext_read_head(st, offset)) return !st->io_error;
    if (st->block_state == BLOCK_FREE) return 1;
    const uint16_t block_key = st->block_key;
    bool others = false, same_key = false;
    each_other(o, n, offset, [&](const MtNamer &m) {
        others = true;
        same_key = same_key || m.key == block_key;
    });
    if (block_key == key) {
        out->cloned = same_key; // a block off the chain is never rewritten or released anyway
        return 1;
    }
    if (same_key) return 1; // the block is that record's: this offset is stale
    if (!ext_chain_head(st, offset)) return !st->io_error;
    if (st->block_length == 0) return 1; // no text to keep or to give
    out->block_key = block_key;
    if (mt_settings.rekey && !others) {
        out->read_key = block_key;
        out->rekeyed = true;
    } else {
        out->kept = true;
    }
    return 1;
}

void mt_tell_rekeyed(const ScanEntry *table, int16_t count) {
    unsigned rekeyed = 0;
    std::vector<uint32_t> kept; // the blocks kept as they are, each told once
    for (int16_t n = 0; n < count; ++n) {
        if (table[n].rekeyed && table[n].new_offset) ++rekeyed; // a text the new file holds
        if (table[n].kept && table[n].new_offset) kept.push_back(table[n].new_offset);
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    if (rekeyed)
        front_tell("quorbin: %u description%s given to %s record%s under the new lastread key "
                   "(-K: the board's tools renumbered its users)\n",
                   rekeyed, rekeyed == 1 ? "" : "s", rekeyed == 1 ? "its" : "their",
                   rekeyed == 1 ? "" : "s");
    if (kept.empty()) return;
    unsigned k = unsigned(kept.size());
    front_tell("quorbin: %u description%s kept as %s under another key than that of the "
               "record%s naming %s, and shown as no user's; if the board's tools renumbered "
               "its users (cvtusr -l, fixlr), quorbin -K gives each to its record\n",
               k, k == 1 ? "" : "s", k == 1 ? "it is," : "they are,", k == 1 ? "" : "s",
               k == 1 ? "it" : "them");
}
