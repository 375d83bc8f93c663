// board_write_test.cpp - the board writes USER.BBS while a run is paused between two of its steps
// (the fault seam's pause, in faulted_quorbin): after the scan and before a pack's switch, an
// import's switch, an import's own record writes, in the middle of a roll forward, and at the
// moment the switch sets the records (after its journal, before its first write). A run writes
// only a record's desc_offset, where it still holds what the run expects, so the invariant
// checked is: a field the board changed keeps the board's bytes, and a desc_offset the board
// changed keeps its value. Boards of both layouts (the Unix build's 468-byte records).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "descstore/descstore.h"
#include "descstore/journal.h"
#include "tests/faults/board_check.h"
#include "tools/boardgen.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t FIELD_AT = 140; // four bytes of the board's own in every record
const Bytes BOARD_BYTES = {0xDE, 0xAD, 0xBE, 0xEF};

// Two neighbouring users with live texts: the board writes a field of the first and takes the
// description of the second away (desc_offset 0) while the run is paused.
struct Pair {
    size_t field_user, offset_user;
};

// `moved`: the users whose offsets the run changes, when only those will do (empty: any).
std::vector<Pair> pairs_in(const std::string &dir, size_t first = 5,
                           const std::vector<bool> &moved = {}) {
    std::vector<Desc> d = descriptions_in(dir);
    std::vector<Pair> out;
    auto pick = [&](size_t from) {
        for (size_t n = from; n + 1 < d.size(); ++n)
            if (d[n] && d[n + 1] && (moved.empty() || moved[n])) return out.push_back({n, n + 1});
    };
    pick(first);
    if (d.size() > 100) pick(d.size() - 8); // in the last windows of the file as well
    return out;
}

// The board's writes, through a handle of its own in this process, not the paused run's.
void board_writes(const std::string &users_path, const std::vector<Pair> &pairs) {
    Bytes users = read_bytes(users_path);
    size_t size = record_size_of_file(users), desc_at = desc_at_of(users);
    std::fstream f(users_path, std::ios::in | std::ios::out | std::ios::binary);
    for (const Pair &p : pairs) {
        f.seekp(std::streamoff(p.field_user * size + FIELD_AT));
        f.write(reinterpret_cast<const char *>(BOARD_BYTES.data()), 4);
        f.seekp(std::streamoff(p.offset_user * size + desc_at));
        f.write("\0\0\0\0", 4);
    }
}

// Runs faulted_quorbin paused before call `nth` of kind `op`; the board writes meanwhile.
// `after` ("OP,NTH" or empty): the count starts at that call.
int paused_run(const std::string &dir, const std::string &after, HostOp op, int nth,
               const std::vector<std::string> &args, const std::vector<Pair> &pairs, bool *paused) {
    TempDir gate;
    std::string p = gate.file("p");
    std::vector<std::string> argv = {faulted_quorbin_bin()};
    if (!after.empty()) argv.push_back("--after=" + after);
    argv.insert(argv.end(), {"--pause=" + std::to_string(int(op)) + "," + std::to_string(nth) +
                                 "," + native_path(p),
                             "0", "0", "-U" + native_path(dir)});
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessGroup run;
    run.start(argv);
    run.release();
    *paused = false;
    for (int i = 0; i < 60000 && !*paused; ++i) {
        *paused = fs::exists(p + ".paused");
        if (!*paused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (*paused) board_writes(dir + "/USER.BBS", pairs);
    std::ofstream(p + ".go").put('1');
    return run.wait_all()[0];
}

// Every byte of every record but its desc_offset is the board's, and each offset the board set
// to 0 is still 0.
void expect_board_kept(const std::string &dir, const Bytes &board, const std::vector<Pair> &pairs) {
    Bytes now = read_bytes(dir + "/USER.BBS");
    ASSERT_EQ(now.size(), board.size());
    size_t size = record_size_of_file(board), desc_at = desc_at_of(board);
    size_t wrong = 0;
    for (size_t i = 0; i < now.size(); ++i) {
        size_t in = i % size;
        if (in >= desc_at && in < desc_at + 4) continue;
        if (now[i] != board[i] && wrong++ < 5)
            ADD_FAILURE() << "record " << i / size << " byte " << in << " is not the board's";
    }
    for (const Pair &p : pairs)
        EXPECT_EQ(desc_offset_of(now, p.offset_user), 0u)
            << "user " << p.offset_user << " keeps the offset the board wrote";
    for (const std::string &s : board_problems(dir))
        ADD_FAILURE() << s;
}

// The board as it stands, with the board's writes applied: what the run must keep.
Bytes with_board_writes(const std::string &dir, const std::vector<Pair> &pairs) {
    TempDir scratch;
    fs::copy_file(dir + "/USER.BBS", scratch.file("USER.BBS"));
    board_writes(scratch.file("USER.BBS"), pairs);
    return read_bytes(scratch.file("USER.BBS"));
}

std::string report_for(const std::string &dir, const std::vector<Pair> &pairs) {
    Bytes users = read_bytes(dir + "/USER.BBS");
    std::string report;
    for (const Pair &p : pairs)
        for (size_t n : {p.field_user, p.offset_user}) {
            std::string name;
            for (size_t i = 0; i < 35 && users[n * record_size_of_file(users) + i]; ++i)
                name += char(users[n * record_size_of_file(users) + i]);
            char line[256];
            std::snprintf(line, sizeof line, "%05zu %-35s %s\r\n", n + 1, name.c_str(),
                          ("A new and much longer text than the board had for user " +
                           std::to_string(n) + ", imported")
                              .c_str());
            report += line;
        }
    return report;
}

// Which users a pack of the board as it stands gives a new offset: only their records are
// rewritten, so only they can show a record put back stale.
std::vector<bool> moved_by_pack(const std::string &dir) {
    TempDir copy;
    for (const char *name : {"USER.BBS", "USER.EXT"})
        fs::copy_file(dir + "/" + name, copy.file(name));
    run_program(quorbin_bin(), {"-U" + native_path(copy.path)}, copy.path);
    Bytes before = read_bytes(dir + "/USER.BBS"), after = read_bytes(copy.file("USER.BBS"));
    std::vector<bool> moved;
    for (size_t n = 0; n < record_count_of(before); ++n)
        moved.push_back(desc_offset_of(before, n) != desc_offset_of(after, n));
    return moved;
}

// The state of a pack killed after its journal reached the disk: USER.E$T complete beside the
// journal, USER.BBS and USER.EXT untouched. Built from a pack of a copy of the board; *moved
// tells which users the roll forward gives a new offset.
void plant_interrupted_pack(const std::string &dir, std::vector<bool> *moved) {
    TempDir copy;
    for (const char *name : {"USER.BBS", "USER.EXT"})
        fs::copy_file(dir + "/" + name, copy.file(name));
    RunResult packed = run_program(quorbin_bin(), {"-U" + native_path(copy.path)}, copy.path);
    ASSERT_EQ(packed.status, 0) << packed.out;
    Bytes before = read_bytes(dir + "/USER.BBS"), after = read_bytes(copy.file("USER.BBS"));
    std::vector<ExtJournalEntry> entries;
    for (size_t n = 0; n < record_count_of(before); ++n) {
        uint32_t old_offset = desc_offset_of(before, n), new_offset = desc_offset_of(after, n);
        if (old_offset || new_offset) entries.push_back({int16_t(n), old_offset, new_offset});
        moved->push_back(old_offset != new_offset);
    }
    fs::copy_file(copy.file("USER.EXT"), dir + "/USER.E$T");
    std::string user_dir = dir + "/";
    ASSERT_EQ(ext_journal_write(user_dir.c_str(), entries.data(), entries.size()), 1);
}

enum Step { PACK, IMPORT, IMPORT_NO_PACK, ROLL_FORWARD };
const char *const STEP_NAMES[] = {"pack", "import", "import that cannot pack", "roll forward"};

struct Case {
    Step step;
    int users;
    int record_size;
    bool unix_layout = false;
    // Paused at the switch's first write, after its journal (the copy's, the journal's and the
    // directory's flush): the moment it sets the records, where a run that read a record and
    // then wrote it whole would put back what the board wrote between the two.
    bool at_set = false;
    size_t pair_at = 0; // the pair's first user, when one pair must be those (0: the usual)
};

class BoardWrites : public testing::TestWithParam<Case> {};

// The switch's one rule (descstore/journal.cpp) and the freshness rule (stream/stream.h).
TEST_P(BoardWrites, FieldsAndOffsetsTheBoardWroteAreKept) {
    const Case c = GetParam();
    SCOPED_TRACE(STEP_NAMES[c.step]);
    TempDir tmp;
    BoardRecipe r;
    r.users = c.users;
    r.record_size = c.record_size;
    r.unix_layout = c.unix_layout;
    r.seed = 7;
    r.desc_percent = 100;
    r.released_percent = 50;
    std::string error;
    ASSERT_TRUE(bg_make_board(tmp.path.c_str(), r, &error)) << error;
    std::vector<Pair> pairs;
    std::vector<std::string> args;
    HostOp op = HOST_OP_SYNC; // the copy's flush: the scan is done, the switch to come
    int nth = 1;
    std::string after;
    int want = 0;
    if (c.step == PACK) pairs = pairs_in(tmp.path, 5, moved_by_pack(tmp.path));
    if (c.step == IMPORT || c.step == IMPORT_NO_PACK) pairs = pairs_in(tmp.path); // all move
    if (c.pair_at) pairs = {{c.pair_at, c.pair_at + 1}};
    if (c.at_set) {
        after = std::to_string(int(HOST_OP_SYNC)) + ",3";
        op = HOST_OP_WRITE;
    }
    if (c.step == IMPORT || c.step == IMPORT_NO_PACK) {
        write_text(tmp.file("report.txt"), report_for(tmp.path, pairs));
        args = {"-I", "-F" + native_path(tmp.file("report.txt"))};
    }
    if (c.step == IMPORT_NO_PACK) { // a directory in USER.E$T's place: the import writes itself
        fs::create_directory(tmp.file("USER.E$T"));
        want = 5;
    }
    if (c.step == ROLL_FORWARD) {
        // The roll forward reads USER.BBS to know its journal is this board's (the fourth open
        // of the run, after USER.EXT, the copy and the journal), then opens it for the switch
        // and measures it, which loads a window: paused at its first seek, for the first record
        // it rewrites, the board writes records that window holds.
        std::vector<bool> moved;
        plant_interrupted_pack(tmp.path, &moved);
        size_t first_moved = 0;
        while (first_moved < moved.size() && !moved[first_moved])
            ++first_moved;
        pairs = pairs_in(tmp.path, first_moved, moved);
        after = std::to_string(int(HOST_OP_OPEN)) + ",5";
        op = HOST_OP_SEEK;
    }
    ASSERT_FALSE(pairs.empty());
    Bytes board = with_board_writes(tmp.path, pairs);
    bool paused = false;
    int status = paused_run(tmp.path, after, op, nth, args, pairs, &paused);
    ASSERT_TRUE(paused) << "the run never reached its pause";
    EXPECT_EQ(status, want);
    if (c.step == IMPORT_NO_PACK) fs::remove(tmp.file("USER.E$T"));
    expect_board_kept(tmp.path, board, pairs);
}

std::string case_name(const testing::TestParamInfo<Case> &info) {
    const char *tags[] = {"Pack", "Import", "ImportNoPack", "RollForward"};
    const Case &c = info.param;
    return std::string(tags[c.step]) + "_" + std::to_string(c.users) + "x" +
           std::to_string(c.record_size) + (c.unix_layout ? "_Unix" : "") +
           (c.at_set ? "_AtTheSet" : "") + (c.pair_at ? "_User" + std::to_string(c.pair_at) : "");
}

INSTANTIATE_TEST_SUITE_P(
    Paused, BoardWrites,
    testing::Values(Case{PACK, 12, 240}, Case{PACK, 2000, 460}, Case{IMPORT, 12, 240},
                    Case{IMPORT, 2000, 460}, Case{IMPORT_NO_PACK, 12, 240},
                    Case{IMPORT_NO_PACK, 2000, 460}, Case{ROLL_FORWARD, 12, 240},
                    Case{ROLL_FORWARD, 2000, 460}, Case{PACK, 2000, 468, true},
                    Case{IMPORT, 2000, 468, true}, Case{IMPORT_NO_PACK, 2000, 468, true},
                    Case{ROLL_FORWARD, 2000, 468, true}, Case{PACK, 12, 240, false, true},
                    Case{PACK, 2000, 460, false, true}, Case{PACK, 2000, 468, true, true},
                    Case{IMPORT, 2000, 460, false, true},
                    Case{IMPORT, 2000, 460, false, false, 1997}),
    case_name);

} // namespace
