// owners.cpp - which user records name which USER.EXT blocks, learnt by one read of USER.BBS
// before the scan or the import. It decides whose a block is when its key is not the record's
// (the board's own tools renumber lastread_slot: cvtusr -l, fixlr) and when two records name one
// block. It decides only: every record a run writes is read from the file just before.

#include "quorbin/quorbin.h"

#include <cstdio>
#include <new>

#include "recfile/recfile.h"

int mt_owners_read(MtOwners *o, int16_t count) {
    o->by_offset.clear();
    uint8_t *record = nullptr;
    if (!rf_alloc_record(SLOT_USERS, &record)) throw std::bad_alloc();
    int ok = 1;
    for (int16_t n = 0; n < count; ++n) {
        if (!rf_read(SLOT_USERS, n, record)) {
            mt_note_record("read", n, "USER.BBS");
            ok = 0;
            break;
        }
        mt_owners_note(o, n, rf_get_desc_offset(SLOT_USERS, record), rf_get_lastread_slot(record));
    }
    rf_free_record(record);
    return ok;
}

// Nothing noted is forgotten: a block that two records named stays theirs to dispute after one
// of them is given a new block, so the other does not come to own a text it may never have had.
void mt_owners_note(MtOwners *o, int16_t n, uint32_t offset, uint16_t key) {
    if (!offset) return;
    auto range = o->by_offset.equal_range(offset);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.record == n) {
            it->second.key = key;
            return;
        }
    o->by_offset.insert({offset, MtNamer{n, key}});
}

// A block of the chain (from offset 2, covering the file exactly) that is not released: whose it
// is follows from its key and from the other records that name it.
int mt_owner_of(const MtOwners *o, ExtStore *st, int16_t n, uint32_t offset, uint16_t key,
                MtOwner *out) {
    *out = MtOwner{key, false, false};
    if (!offset) return 1;
    if (!ext_chain_head(st, offset)) return !st->io_error;
    if (st->block_state == BLOCK_FREE) return 1;
    bool others = false, same_key = false;
    auto range = o->by_offset.equal_range(offset);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.record == n) continue;
        others = true;
        if (it->second.key == st->block_key) same_key = true;
    }
    if (st->block_key == key) {
        out->cloned = same_key;
    } else if (!others) {
        out->read_key = st->block_key;
        out->rekeyed = true;
    }
    return 1;
}

void mt_tell_rekeyed(const ScanEntry *table, int16_t count) {
    unsigned rekeyed = 0;
    for (int16_t n = 0; n < count; ++n)
        if (table[n].rekeyed && table[n].new_offset) ++rekeyed; // a text the new file holds
    if (!rekeyed) return;
    std::fprintf(stderr,
                 "quorbin: %u description%s kept under %s new lastread key: the record%s had been "
                 "renumbered since the text was written, and no other record names the block\n",
                 rekeyed, rekeyed == 1 ? "" : "s", rekeyed == 1 ? "its user's" : "their users'",
                 rekeyed == 1 ? "" : "s");
}
