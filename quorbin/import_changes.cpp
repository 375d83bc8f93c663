// import_changes.cpp - an import's changes written to USER.EXT and USER.BBS when the pack that
// should carry them cannot run: the lines' changes put in rounds, then each round's blocks,
// records and releases, each on the disk before the next, so a power cut leaves the files as
// some number of whole lines left them.

#include "quorbin/import_changes.h"

#include <algorithm>
#include <unordered_map>

#include "quorbin/quorbin.h"
#include "recfile/recfile.h"

namespace {

uint64_t block_of(const ExtChange &x) {
    return x.release ? x.offset - 2 : x.offset;
}

// The rounds, line by line. On the disk a block may take a user's text only once no record names
// it any more: a change of a block that an earlier line released comes a round after that
// release, whose records are on the disk by then. A change of a block an earlier line changed
// comes in that line's round or later, and so does a record's change after its earlier ones, so
// the files end as the lines, carried out one by one, leave them. That holds block by block while
// the copy's chain covers it, as the store's writes keep it (each lies inside one block or appends
// one at the end); on a copy whose chain did not cover it, each changing line takes a round of
// its own. Appends keep their lines' order across rounds too, so the file grows block by block
// and a round that fails leaves no gap before a block written in an earlier one.
void assign_rounds(Changes &c, size_t record_count) {
    std::unordered_map<uint64_t, uint32_t> blocks; // its last change's round * 2, +1: a release
    std::vector<uint32_t> record_round(record_count, 0);
    uint32_t append_round = 0; // the round of the last append
    size_t e = 0, r = 0;
    for (uint32_t line = 0; line < c.lines; ++line) {
        size_t e_end = e, r_end = r;
        while (e_end < c.ext.size() && c.ext[e_end].line == line)
            ++e_end;
        while (r_end < c.records.size() && c.records[r_end].line == line)
            ++r_end;
        uint32_t round = line;
        bool appends = false;
        if (c.by_block) {
            round = 0;
            for (size_t i = r; i < r_end; ++i)
                round = std::max(round, record_round[size_t(c.records[i].record)]);
            for (size_t i = e; i < e_end; ++i) {
                auto it = blocks.find(block_of(c.ext[i]));
                if (it != blocks.end())
                    round = std::max(round, it->second / 2 + (it->second % 2 && !c.ext[i].release));
                appends = appends || (!c.ext[i].release && c.ext[i].offset >= c.start_end);
            }
            if (appends) round = std::max(round, append_round);
        }
        if (appends) append_round = round;
        for (; e < e_end; ++e) {
            c.ext[e].round = round;
            blocks[block_of(c.ext[e])] = round * 2 + (c.ext[e].release ? 1 : 0);
        }
        for (; r < r_end; ++r) {
            c.records[r].round = round;
            record_round[size_t(c.records[r].record)] = round;
        }
        c.rounds = std::max(c.rounds, round + 1);
    }
}

// Indices of `items` by round, each round in the order the lines made them.
template <typename T> std::vector<size_t> by_round(const std::vector<T> &items) {
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return items[a].round < items[b].round; });
    return order;
}

int write_ext_change(const Changes &c, const ExtChange &x) {
    return stream_seek(mt_ext_stream, int64_t(x.offset), STREAM_FROM_START) &&
           stream_write(mt_ext_stream, c.bytes.data() + x.at, x.length) == x.length;
}

// The round's records, as the file holds them when each is set, get the new offsets only while
// they hold the ones the lines replaced, in one batch: an offset the board wrote since stays, as
// the switch's rule keeps it, and no other byte of a record is written.
int write_records(const Changes &c, const std::vector<size_t> &records, size_t *r, uint32_t round) {
    std::vector<RfOffsetSwap> items;
    for (; *r < records.size() && c.records[records[*r]].round == round; ++*r) {
        const RecordChange &x = c.records[records[*r]];
        if (x.offset != x.from) items.push_back({x.record, x.from, x.offset, RF_SWAP_KEPT});
    }
    size_t done = rf_swap_offsets(SLOT_USERS, items.data(), items.size());
    if (done == items.size()) return 1;
    mt_note_record("rewrite", items[done].record, "USER.BBS");
    return 0;
}

// The lines' changes written to USER.EXT and USER.BBS when the pack could not run, round by
// round: the round's blocks, then USER.EXT flushed to disk; its records (each re-read just before
// it is written), then USER.BBS flushed to disk; then its releases. A block never takes a text
// while a record on the disk still names it, and a record never names a block that is not on the
// disk. The first failure stops the writing: what was written is consistent.
// A round's blocks that did not all reach the disk go again: the file is cut back to its length
// before them (no record names them yet), so that its chain covers it whatever a full disk took.
int cut_back(int64_t length) {
    stream_clear_error(mt_ext_stream);
    if (stream_truncate(mt_ext_stream, length)) stream_sync(mt_ext_stream);
    return 0;
}

} // namespace

int mt_write_changes(Changes &c, size_t record_count) {
    assign_rounds(c, record_count);
    std::vector<size_t> ext = by_round(c.ext), records = by_round(c.records);
    if (c.cut_to && !(stream_truncate(mt_ext_stream, c.cut_to) && stream_sync(mt_ext_stream)))
        return 0;
    size_t e = 0, r = 0;
    for (uint32_t round = 0; round < c.rounds; ++round) {
        bool any = false;
        int64_t before = 0;
        if (!stream_length(mt_ext_stream, &before)) return 0;
        for (size_t i = e; i < ext.size() && c.ext[ext[i]].round == round; ++i) {
            const ExtChange &x = c.ext[ext[i]];
            if (x.release) continue;
            any = true;
            if (!write_ext_change(c, x)) return cut_back(before);
        }
        if (any && !stream_sync(mt_ext_stream)) return cut_back(before);
        any = r < records.size() && c.records[records[r]].round == round;
        if (!write_records(c, records, &r, round)) return 0;
        if (any && !rf_sync(SLOT_USERS)) {
            mt_note("flush to disk", "USER.BBS");
            return 0;
        }
        for (; e < ext.size() && c.ext[ext[e]].round == round; ++e)
            if (c.ext[ext[e]].release && !write_ext_change(c, c.ext[ext[e]])) return 0;
        if (!stream_flush(mt_ext_stream)) return 0;
    }
    return 1;
}
