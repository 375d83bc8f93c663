// recovery_fixture.h - what the tests of the pack journal and the USER.EXT lock share: a small
// board with a description for every user, the journal's entries applied as a switch applies
// them, and the files an interrupted switch leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "descstore/descstore.h"
#include "descstore/journal.h"
#include "stream/stream.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"
#include "tools/boardgen.h"

namespace {

struct Board {
    TempDir tmp;
    std::string dos_dir; // with the trailing backslash the tools use
    Board() {
        BoardRecipe r;
        r.users = 6;
        r.desc_percent = 100;
        std::string err;
        EXPECT_TRUE(bg_make_board(tmp.path.c_str(), r, &err)) << err;
        dos_dir = tmp.path + "\\";
        rf_setup(SLOT_USERS, dos_dir.c_str(), "USER.BBS");
    }
    ~Board() { rf_close(SLOT_USERS); }
    uint32_t offset_of(int n) const {
        Bytes b = read_bytes(tmp.file("USER.BBS"));
        return get32(b, size_t(n) * 240 + DOS_LAYOUT.desc_at);
    }
};

// The entries applied as a switch applies them, on USER.BBS opened for it (with the stream's
// small buffer, so that its records are read from the file one window at a time). `fail_read`:
// the read of the file that fails, counted from when the records are measured (0: none).
inline int apply(const std::vector<ExtJournalEntry> &e, size_t count, int forward,
                 int fail_read = 0, size_t *failed = nullptr, HostOp fail_op = HOST_OP_READ) {
    uint8_t *record = nullptr;
    int ok = rf_open(SLOT_USERS, RF_READ_WRITE, 0) && rf_measure(SLOT_USERS) &&
             rf_alloc_record(SLOT_USERS, &record);
    host_fault_reset();
    host_fault_arm(fail_op, fail_read);
    ok = ok && ext_journal_apply(SLOT_USERS, record, e.data(), count, forward, failed);
    host_fault_reset();
    rf_free_record(record);
    rf_close(SLOT_USERS);
    return ok;
}

inline std::vector<ExtJournalEntry> entries_for(const Board &b) {
    std::vector<ExtJournalEntry> e;
    for (int n = 0; n < 6; ++n)
        e.push_back({int16_t(n), b.offset_of(n), uint32_t(100 + n)});
    return e;
}

// What a pack stopped between its journal and its rename leaves: the complete copy and the
// journal that names every record's new offset (100 + n).
inline void leave_interrupted_switch(const Board &b, const Bytes &copy) {
    auto e = entries_for(b);
    write_bytes(b.tmp.file("USER.E$T"), copy);
    ASSERT_TRUE(ext_journal_write(b.dos_dir.c_str(), e.data(), e.size()));
}

} // namespace
