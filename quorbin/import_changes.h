// import_changes.h - what an import's lines changed, kept while they run on the in-memory copy of
// USER.EXT, and the writing of those changes to USER.EXT and USER.BBS in rounds that survive a
// power cut, for when the pack that should carry them cannot run. Private to quorbin/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Bytes the lines wrote into the copy of USER.EXT: `length` bytes at `offset`, kept in
// Changes::bytes from `at`. A release (the word of a block given up, 2 bytes past its offset) is
// written after the records of its round; every other change (a block's header and text) before
// them.
struct ExtChange {
    uint64_t offset;
    uint32_t at;
    uint16_t length;
    bool release;
    uint32_t line; // the changing line that made it, counted from 0
    uint32_t round;
};

struct RecordChange {
    int16_t record;
    uint32_t from;   // the desc_offset it replaces, as the earlier lines left the record
    uint32_t offset; // the record's new desc_offset
    uint32_t line;
    uint32_t round;
};

// The lines' changes in the order the lines made them; only a pack that cannot run gives them
// their rounds (mt_write_changes).
struct Changes {
    std::vector<ExtChange> ext;
    std::vector<uint8_t> bytes;
    std::vector<RecordChange> records;
    uint32_t lines = 0;     // lines that changed something
    bool by_block = true;   // the copy's chain covered it when the lines began
    uint64_t start_end = 0; // the copy's length when the lines began: blocks from here are appends
    uint32_t cut_to = 0;    // the copy's torn tail was cut off here: USER.EXT is cut the same
    uint32_t rounds = 0;    // the highest round + 1

    bool empty() const { return ext.empty() && records.empty(); }
};

// The lines' changes written to USER.EXT (the run's stream) and USER.BBS when the pack could
// not run, round by round (see import_changes.cpp). 1 when every round is on the disk; 0 at the
// first failure, noted where it is a record's, with what was written consistent.
int mt_write_changes(Changes &c, size_t record_count);
