// drops.cpp - what a pack leaves behind: every live text of the old USER.EXT that the new file
// does not hold, found by one walk of its chain before anything is written and told on standard
// error with the reason and the keys, so that a batch file can notice; and the refusal of a pack
// that would drop every text while no record names any (USER.BBS empty or misread, dwords zeroed).

#include "quorbin/quorbin.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

std::vector<uint32_t> named_offsets(const ScanEntry *table, int16_t count, bool copied_only) {
    std::vector<uint32_t> out;
    for (int16_t n = 0; n < count; ++n)
        if (table[n].text_offset && (!copied_only || table[n].new_offset))
            out.push_back(table[n].text_offset);
    std::sort(out.begin(), out.end());
    return out;
}

bool among(const std::vector<uint32_t> &sorted, uint32_t offset) {
    return std::binary_search(sorted.begin(), sorted.end(), offset);
}

// The chain from offset 2, header by header where the stream holds them, to the first header the
// file cannot hold whole: every live block with text. 0 on an I/O error.
int walk_live(Stream *f, std::vector<MtLiveBlock> *live) {
    int64_t length = 0;
    if (!stream_length(f, &length)) return 0;
    uint64_t pos = EXT_FIRST_BLOCK;
    for (;;) {
        const uint8_t *p = nullptr;
        if (!stream_seek(f, int64_t(pos), STREAM_SEEK_SET)) return 0;
        size_t avail = stream_peek(f, EXT_HEADER_SIZE, &p);
        if (avail < EXT_HEADER_SIZE) return !stream_error(f);
        size_t at = 0;
        while (at + EXT_HEADER_SIZE <= avail) {
            uint16_t key, state, size;
            ext_decode_header(p + at, &key, &state, &size);
            uint64_t end = pos + at + EXT_HEADER_SIZE + size;
            if (state != BLOCK_FREE && size > 0)
                live->push_back({uint32_t(pos + at), key, end > uint64_t(length)});
            at += EXT_HEADER_SIZE + size;
        }
        pos += at;
    }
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
    const std::vector<uint32_t> named = named_offsets(table, count, false);
    for (const MtLiveBlock &b : d->live)
        if (among(named, b.offset)) return 1;
    char reason[200];
    std::snprintf(reason, sizeof reason,
                  "it holds %u description%s and no user record names any of them (USER.BBS "
                  "empty or misread, or its description offsets zeroed); nothing was written",
                  unsigned(d->live.size()), d->live.size() == 1 ? "" : "s");
    mt_note("pack", EXT_FILE_NAME, reason);
    return 0;
}

void mt_tell_drops(const MtDrops &d, const ScanEntry *table, int16_t count) {
    const std::vector<uint32_t> named = named_offsets(table, count, false);
    const std::vector<uint32_t> copied = named_offsets(table, count, true);
    std::vector<uint16_t> unnamed, unreadable, cut;
    for (const MtLiveBlock &b : d.live) {
        if (among(copied, b.offset)) continue;
        if (b.cut_short)
            cut.push_back(b.key);
        else if (among(named, b.offset))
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
