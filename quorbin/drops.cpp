// drops.cpp - what a pack leaves behind: every live text of the old USER.EXT that the new file
// does not hold, found by one walk of its chain before anything is written and told on standard
// error with the reason and the keys, so that a batch file can notice; and the refusal of a pack
// that would drop every text while no record names any (USER.BBS empty or misread, dwords zeroed).

#include "quorbin/quorbin.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// The index in `live` of the block at `offset`, or -1. The walk leaves `live` in ascending offset
// order, and the records of a board name their blocks mostly in that order too, so the block after
// the last one found is tried before a search: a pack does not sort the table's offsets at all.
long live_index(const std::vector<MtLiveBlock> &live, uint32_t offset, size_t *next) {
    if (*next < live.size() && live[*next].offset == offset) return long((*next)++);
    auto at = std::lower_bound(live.begin(), live.end(), offset,
                               [](const MtLiveBlock &b, uint32_t o) { return b.offset < o; });
    if (at == live.end() || at->offset != offset) return -1;
    *next = size_t(at - live.begin()) + 1;
    return long(at - live.begin());
}

// The chain from offset 2, header by header where the stream holds them, to the first header the
// file cannot hold whole: every live block with text. 0 on an I/O error.
int walk_live(Stream *f, std::vector<MtLiveBlock> *live) {
    int64_t length = 0;
    if (!stream_length(f, &length)) return 0;
    ExtWalk walk;
    ExtBlock b;
    for (int more = ext_walk_first(&walk, f, &b); more; more = ext_walk_next(&walk, &b))
        if (b.state != BLOCK_FREE && b.length > 0)
            live->push_back({uint32_t(b.offset), b.key, ext_block_end(b) > uint64_t(length)});
    return !walk.io_error;
}

// "N reason (keys a, b, c, ...)" for the blocks of one reason, the first few keys named.
std::string told(const std::vector<uint16_t> &keys, const char *reason) {
    std::string out = std::to_string(keys.size()) + " " + reason + " (key";
    out += keys.size() == 1 ? " " : "s ";
    for (size_t k = 0; k < keys.size() && k < 5; ++k)
        out += (k ? ", " : "") + std::to_string(keys[k]);
    return out + (keys.size() > 5 ? ", ...)" : ")");
}

} // namespace

int mt_drops_begin(MtDrops *d, ExtStore *source, const ScanEntry *table, int16_t count) {
    d->live.clear();
    host_clear_last_error();
    if (!walk_live(source->ext_stream, &d->live)) {
        mt_note("read", EXT_FILE_NAME);
        return 0;
    }
    if (d->live.empty()) return 1;
    size_t next = 0;
    for (int16_t n = 0; n < count; ++n)
        if (table[n].text_offset && live_index(d->live, table[n].text_offset, &next) >= 0) return 1;
    char reason[200];
    std::snprintf(reason, sizeof reason,
                  "it holds %u description%s and no user record names any of them (USER.BBS "
                  "empty or misread, or its description offsets zeroed); nothing was written",
                  unsigned(d->live.size()), d->live.size() == 1 ? "" : "s");
    mt_note("pack", EXT_FILE_NAME, reason);
    return 0;
}

void mt_tell_drops(const MtDrops &d, const ScanEntry *table, int16_t count) {
    // Per live block: 1 when a record names it, 2 when a record's text was copied from it.
    enum : uint8_t { NAMED = 1, COPIED = 2 };
    std::vector<uint8_t> seen(d.live.size(), 0);
    size_t next = 0;
    for (int16_t n = 0; n < count; ++n) {
        if (!table[n].text_offset) continue;
        long at = live_index(d.live, table[n].text_offset, &next);
        if (at >= 0) seen[size_t(at)] |= uint8_t(NAMED | (table[n].new_offset ? COPIED : 0));
    }
    std::vector<uint16_t> unnamed, unreadable, cut;
    for (size_t i = 0; i < d.live.size(); ++i) {
        const MtLiveBlock &b = d.live[i];
        if (seen[i] & COPIED) continue;
        if (b.cut_short)
            cut.push_back(b.key);
        else if (seen[i] & NAMED)
            unreadable.push_back(b.key);
        else
            unnamed.push_back(b.key);
    }
    size_t total = unnamed.size() + unreadable.size() + cut.size();
    if (!total) return;
    std::string line = "quorbin: " + std::to_string(total) + " description" +
                       (total == 1 ? "" : "s") + " of USER.EXT dropped by the pack:";
    const char *sep = " ";
    if (!unnamed.empty()) line += sep + told(unnamed, "that no record names");
    if (!unnamed.empty()) sep = "; ";
    if (!unreadable.empty()) line += sep + told(unreadable, "unreadable as any record's");
    if (!unreadable.empty()) sep = "; ";
    if (!cut.empty()) line += sep + told(cut, "cut short by the end of the file");
    front_tell("%s; quorbin -C before a pack lists them\n", line.c_str());
}
