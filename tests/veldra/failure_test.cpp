// failure_test.cpp - VELDRA's exit codes for files that cannot be used, and failed system calls
// injected with strace into a real run: every failure ends with its own code, the records never
// name a block that was not stored, and a moved text's old block survives every failure.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/veldra/veldra_board.h"

namespace {

// ---- files that cannot be used --------------------------------------------------------------

// The exit codes: VELDRA's setup failures.
TEST(VeldraSetup, UserDirectoryMissing) {
    VeldraBoard board;
    std::string nowhere = board.path("nowhere");
    RunResult r = run_program(veldra_bin(), {"-U" + nowhere, "-R1"}, board.dir());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, BANNER + done_line(2));
    EXPECT_FALSE(file_exists(nowhere));
}

// The exit codes: VELDRA's setup failures.
TEST(VeldraSetup, UserExtThatIsNoFile) {
    VeldraBoard board;
    std::filesystem::create_directory(board.path("USER.EXT"));
    Bytes users = board.bytes("USER.BBS");
    RunResult r = board.run({"-R1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, BANNER + done_line(2));
    EXPECT_EQ(board.bytes("USER.BBS"), users);
}

// USER.EXT is opened (made) before the record files; a run that made it and stores nothing in it
// removes it again, so a wrong directory is left as it was.
// The exit codes: VELDRA's setup failures.
TEST(VeldraSetup, RecordFilesMissing) {
    struct Case {
        const char *remove;
        int code;
    } cases[] = {{"USER.BBS", 3}, {"LASTUSER.BBS", 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.remove);
        VeldraBoard board;
        std::filesystem::remove(board.path(c.remove));
        Bytes users = board.bytes("USER.BBS");
        RunResult r = board.run({"-R1"});
        EXPECT_EQ(r.status, c.code);
        EXPECT_EQ(r.out, BANNER + done_line(c.code));
        EXPECT_FALSE(file_exists(board.path("USER.EXT")));
        EXPECT_EQ(board.bytes("USER.BBS"), users);
    }
}

// A record file of more than 32,767 records is refused, never wrapped to a negative count.
// Layout rule 3.
TEST(VeldraSetup, RecordCountLimit) {
    struct Case {
        const char *file;
        uintmax_t records;
        int code;
    } cases[] = {{"USER.BBS", 32768, 3}, {"LASTUSER.BBS", 32768, 4}, {"USER.BBS", 32767, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.records));
        VeldraBoard board;
        board.go_online(1);
        grow_records(board.path(c.file), 240, c.records);
        Bytes users = board.bytes("USER.BBS");
        Bytes lu = board.bytes("LASTUSER.BBS");
        RunResult r = board.run({"-R1"});
        EXPECT_EQ(r.status, c.code);
        EXPECT_EQ(r.out, BANNER + done_line(c.code));
        if (c.code == 0) {
            users = with_offset(users, 240, 1, 2);
            lu = with_offset(lu, 240, 0, 2);
        }
        EXPECT_EQ(board.bytes("USER.BBS"), users);
        EXPECT_EQ(board.bytes("LASTUSER.BBS"), lu);
    }
}

// The exit codes: VELDRA's setup failures.
TEST(VeldraSetup, ImportFileThatCannotBeOpened) {
    for (const char *name : {"missing.txt", "folder"}) {
        SCOPED_TRACE(name);
        VeldraBoard board;
        std::filesystem::create_directory(board.path("folder"));
        Bytes users = board.bytes("USER.BBS");
        RunResult r = board.run({"-R1", "-F" + board.path(name)});
        EXPECT_EQ(r.status, 7);
        EXPECT_EQ(r.out, BANNER + done_line(7));
        EXPECT_FALSE(file_exists(board.path("USER.EXT")));
        EXPECT_EQ(board.bytes("USER.BBS"), users);
    }
}

// ---- failed system calls --------------------------------------------------------------------

enum Record { UNCHANGED, NEW_OFFSET };

struct FaultCase {
    const char *name;
    std::vector<const char *> files; // the calls on these files are the ones counted
    const char *call;
    const char *when; // strace's count: "1" the first call, "2+" every call from the second
    bool move;        // the user already has a shorter text, so the new one moves
    int code;
    Record users;
    Record lastuser;
    bool block_stored; // the new block is in USER.EXT (else USER.EXT is as before)
    int record_size;
    int record;
};

const FaultCase FAULT_CASES[] = {
    {"store write fails",
     {"USER.EXT"},
     "pwrite64",
     "1",
     true,
     2,
     UNCHANGED,
     UNCHANGED,
     false,
     240,
     3},
    {"store sync fails", {"USER.EXT"}, "fsync", "1", true, 2, UNCHANGED, UNCHANGED, true, 240, 3},
    {"USER.BBS write fails",
     {"USER.BBS"},
     "mmap" /* the record's offset is set in a shared map */,
     "1",
     true,
     3,
     UNCHANGED,
     NEW_OFFSET,
     true,
     240,
     3},
    {"USER.BBS sync fails",
     {"USER.BBS"},
     "fsync",
     "1",
     true,
     3,
     NEW_OFFSET,
     NEW_OFFSET,
     true,
     240,
     3},
    {"current-user write fails",
     {"LASTUSER.BBS"},
     "mmap" /* the record's offset is set in a shared map */,
     "1",
     true,
     4,
     NEW_OFFSET,
     UNCHANGED,
     true,
     240,
     3},
    {"both record writes fail",
     {"USER.BBS", "LASTUSER.BBS"},
     "mmap" /* the record's offset is set in a shared map */,
     "1+",
     true,
     3,
     UNCHANGED,
     UNCHANGED,
     true,
     240,
     3},
    {"release write fails",
     {"USER.EXT"},
     "pwrite64",
     "2",
     true,
     2,
     NEW_OFFSET,
     NEW_OFFSET,
     true,
     240,
     3},
    {"USER.BBS read fails",
     {"USER.BBS"},
     "pread64",
     "3+", // after the measure's two: the first records, the last one
     false,
     3,
     UNCHANGED,
     UNCHANGED,
     false,
     240,
     5},
    {"current-user read fails before anything changed",
     {"LASTUSER.BBS"},
     "pread64",
     "2",
     false,
     4,
     UNCHANGED,
     UNCHANGED,
     false,
     600,
     3},
    {"current-user read fails",
     {"LASTUSER.BBS"},
     "pread64",
     "3+",
     false,
     4,
     NEW_OFFSET,
     UNCHANGED,
     true,
     600,
     3},
    {"current-user write fails, appended",
     {"LASTUSER.BBS"},
     "mmap",
     "1",
     false,
     4,
     NEW_OFFSET,
     UNCHANGED,
     true,
     240,
     3},
    // A close the system refuses comes after every write reached the disk: the files hold the new
    // text, and the run still ends with the code of the file that failed.
    {"USER.EXT close fails",
     {"USER.EXT"},
     "close",
     "1",
     false,
     2,
     NEW_OFFSET,
     NEW_OFFSET,
     true,
     240,
     3},
    {"USER.BBS close fails",
     {"USER.BBS"},
     "close",
     "1",
     false,
     3,
     NEW_OFFSET,
     NEW_OFFSET,
     true,
     240,
     3},
    {"current-user close fails",
     {"LASTUSER.BBS"},
     "close",
     "1",
     false,
     4,
     NEW_OFFSET,
     NEW_OFFSET,
     true,
     240,
     3},
    {"import file read fails",
     {"desc.txt"},
     "pread64",
     "1",
     false,
     7,
     UNCHANGED,
     UNCHANGED,
     false,
     240,
     3},
};

const std::string OLD_TEXT = "Hi";
const std::string NEW_TEXT = "Hello world";

// No fault loses a description.
TEST(VeldraFaults, EveryFailureEndsWithItsCodeAndLosesNothing) {
    SKIP_WITHOUT_TOOL("strace");
    for (const FaultCase &c : FAULT_CASES) {
        SCOPED_TRACE(c.name);
        VeldraBoard board(10, c.record_size);
        board.go_online(c.record);
        Bytes users0 = board.bytes("USER.BBS");
        uint16_t key = key_of(users0, c.record_size, c.record);
        if (c.move) {
            ASSERT_EQ(board.attach_online(c.record, OLD_TEXT).status, 0);
        }
        Bytes users = board.bytes("USER.BBS");
        Bytes lu = board.bytes("LASTUSER.BBS");
        Bytes ext = board.bytes("USER.EXT");
        write_text(board.path("desc.txt"), NEW_TEXT);

        std::vector<std::string> strace = {"strace", "-o", "/dev/null"};
        for (const char *f : c.files) {
            strace.push_back("-P");
            strace.push_back(board.real(f));
        }
        strace.push_back("-e");
        strace.push_back(std::string("inject=") + c.call + ":error=EIO:when=" + c.when);
        RunResult r = board.run({"-R" + std::to_string(c.record), "-F" + board.path("desc.txt")},
                                under(strace));

        EXPECT_EQ(r.status, c.code);
        EXPECT_EQ(r.out, BANNER + reading_line(board.path("desc.txt")) + done_line(c.code));
        uint32_t fresh = c.move ? 9 : 2;
        Bytes want_ext = c.move ? ext + ext_block(key, 12, NEW_TEXT + std::string(1, '\0'))
                                : ext_with(key, NEW_TEXT);
        // A failure anywhere keeps the old block live: a record may still name it.
        EXPECT_EQ(board.bytes("USER.EXT"), c.block_stored ? want_ext
                                           : c.move       ? ext
                                                          : Bytes()); // made, and gone
        if (c.move) {
            Bytes now = board.bytes("USER.EXT");
            ASSERT_GE(now.size(), 6u);
            EXPECT_EQ(get16(now, 4), 3u) << "the old block must stay live";
        }
        EXPECT_EQ(board.bytes("USER.BBS"), c.users == NEW_OFFSET
                                               ? with_offset(users, c.record_size, c.record, fresh)
                                               : users);
        EXPECT_EQ(board.bytes("LASTUSER.BBS"),
                  c.lastuser == NEW_OFFSET ? with_offset(lu, c.record_size, 0, fresh) : lu);
    }
}

// ---- the order of the writes of a move ------------------------------------------------------

struct Call {
    std::string name;
    std::string file; // the last part of the path the descriptor names
    long long size = -1;
    long long offset = -1;
};

std::vector<Call> read_trace(const std::string &path) {
    std::vector<Call> calls;
    std::ifstream in(path);
    std::string line;
    const std::regex head(R"(^(\w+)\(\d+<([^>]*)>)");
    const std::regex tail(R"(, (\d+), (\d+)\)\s+= \d+$)");
    // A record's offset is set in a shared map of its file: told as a call "set" on that file.
    const std::regex shared_map(R"(^mmap\(.*MAP_SHARED, \d+<([^>]*)>)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, shared_map)) {
            calls.push_back({"set", std::filesystem::path(m[1].str()).filename().string()});
            continue;
        }
        if (!std::regex_search(line, m, head)) continue;
        Call c;
        c.name = m[1];
        c.file = std::filesystem::path(m[2].str()).filename().string();
        if (std::regex_search(line, m, tail)) {
            c.size = std::stoll(m[1]);
            c.offset = std::stoll(m[2]);
        }
        calls.push_back(c);
    }
    return calls;
}

size_t find_call(const std::vector<Call> &calls, const std::string &name, const std::string &file,
                 long long offset = -1) {
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name == name && calls[i].file == file &&
            (offset < 0 || calls[i].offset == offset))
            return i;
    return calls.size();
}

// New block stored and on the disk, then both records written and on the disk, then the old
// block released: an interruption anywhere leaves every record naming a live block.
// Store invariant 7: store, write the records, then release.
TEST(VeldraFaults, MoveStoresFirstAndReleasesLast) {
    SKIP_WITHOUT_TOOL("strace");
    VeldraBoard board;
    ASSERT_EQ(board.attach_online(3, OLD_TEXT).status, 0);
    std::string log = board.path("trace.log");

    RunResult r = board.attach_online(
        3, NEW_TEXT, under({"strace", "-y", "-o", log, "-e", "trace=pwrite64,write,fsync,mmap"}));
    ASSERT_EQ(r.status, 0);

    std::vector<Call> calls = read_trace(log);
    size_t end = calls.size();
    size_t store = find_call(calls, "pwrite64", "USER.EXT", 9);
    size_t release = find_call(calls, "pwrite64", "USER.EXT", 4);
    size_t ext_sync = find_call(calls, "fsync", "USER.EXT");
    size_t users = find_call(calls, "set", "USER.BBS");
    size_t users_sync = find_call(calls, "fsync", "USER.BBS");
    size_t lu = find_call(calls, "set", "LASTUSER.BBS");
    size_t lu_sync = find_call(calls, "fsync", "LASTUSER.BBS");
    for (size_t i : {store, release, ext_sync, users, users_sync, lu, lu_sync})
        ASSERT_LT(i, end);
    EXPECT_LT(store, ext_sync);
    EXPECT_LT(ext_sync, users);
    EXPECT_LT(users, users_sync);
    EXPECT_LT(users_sync, lu);
    EXPECT_LT(lu, lu_sync);
    EXPECT_LT(lu_sync, release);
    EXPECT_EQ(calls[release].size, 2);
}

} // namespace
