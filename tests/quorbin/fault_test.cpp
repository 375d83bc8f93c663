// fault_test.cpp - the pack and the import under failure: a fault injected at every call of each
// kind the host's fault seam counts through a whole run (in a program that runs Quorbin's own
// code), and on the built program through strace. Whatever fails, every description stays
// readable, and a run that ends with 0 did its whole job.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <tuple>

#include "stream/stream.h"
#include "quorbin/quorbin.h"
#include "tools/boardgen.h"
#include "tests/quorbin/qsupport.h"

namespace {

struct Outcome {
    int status = -1;
    bool fired = false;
    std::string out;
};

// Runs quorbin's code (the faulted_quorbin program) with the nth call of `op` failing, and the
// `also_nth` call of `also` too when it is given.
Outcome run_faulted(const TempDir &board, std::vector<std::string> args, HostOp op, int nth,
                    HostOp also = HOST_OP_COUNT, int also_nth = 0) {
    std::string ops = std::to_string(int(op)), nths = std::to_string(nth);
    if (also != HOST_OP_COUNT) {
        ops += "," + std::to_string(int(also));
        nths += "," + std::to_string(also_nth);
    }
    args.insert(args.begin(), {ops, nths, "-U" + board.path});
    RunResult r = run_program(faulted_quorbin_bin(), args);
    Outcome o;
    if (r.status >= 0) {
        o.status = r.status % 100;
        o.fired = r.status >= 100;
    }
    o.out = r.out;
    return o;
}

void make_board(const TempDir &dir, int users, uint32_t seed) {
    BoardRecipe recipe;
    recipe.users = users;
    recipe.desc_percent = 85;
    recipe.released_percent = 30;
    recipe.seed = seed;
    std::string error;
    ASSERT_TRUE(bg_make_board(dir.path.c_str(), recipe, &error)) << error;
}

struct Snapshot {
    Bytes users, ext;
};

Snapshot snap(const TempDir &dir) {
    return {read_bytes(dir.file("USER.BBS")), read_bytes(dir.file("USER.EXT"))};
}

void restore(const TempDir &dir, const Snapshot &s) {
    write_bytes(dir.file("USER.BBS"), s.users);
    write_bytes(dir.file("USER.EXT"), s.ext);
    std::remove(dir.file("USER.E$T").c_str());
}

// Each user's readable text ("" for none).
std::vector<std::string> texts(const Snapshot &s) {
    std::vector<std::string> out;
    for (size_t n = 0; n < s.users.size() / REC; ++n) {
        std::string t;
        uint32_t offset = get32(s.users, n * REC + DOS_LAYOUT.desc_at);
        if (!offset || !model_read(s.ext, offset, get16(s.users, n * REC + 108), &t)) t.clear();
        out.push_back(t);
    }
    return out;
}

const char *op_name(HostOp op) {
    static const char *const names[] = {
        "open",   "read",     "write", "seek",    "sync",  "rename", "remove",   "close",
        "length", "truncate", "lock",  "file id", "owner", "exists", "list dir", "make dir"};
    static_assert(sizeof names / sizeof names[0] == HOST_OP_COUNT, "a name for every kind");
    return names[op];
}

// A pack with a fault at every call of each kind: a run that failed left both files exactly as
// they were (or, past the rename, exactly packed) and no USER.E$T; a run that ended with 0 left
// exactly the packed board. A refused file identity is asked again (the open's wait), and a
// refused directory listing leaves a missing name as spelled: neither has to fail the run.
// No fault loses a description.
TEST(QuorbinFaults, PackAtEveryCall) {
    struct Sweep {
        HostOp op;
        int users;
        bool some_fail = true;
    } sweeps[] = {{HOST_OP_WRITE, 1000},        {HOST_OP_SYNC, 1000},     {HOST_OP_RENAME, 1000},
                  {HOST_OP_OPEN, 1000},         {HOST_OP_READ, 1000},     {HOST_OP_SEEK, 60},
                  {HOST_OP_CLOSE, 1000},        {HOST_OP_LENGTH, 60},     {HOST_OP_LOCK, 60},
                  {HOST_OP_FILE_ID, 60, false}, {HOST_OP_KEEP_OWNER, 60}, {HOST_OP_EXISTS, 60},
                  {HOST_OP_LIST_DIR, 60, false}};
    for (const Sweep &s : sweeps) {
        TempDir dir;
        make_board(dir, s.users, 7);
        Snapshot before = snap(dir);
        PackModel m = model_pack(before.users, before.ext);
        ASSERT_NE(m.users, before.users) << "the pack must change the records";
        int tried = 0, failed = 0;
        for (int nth = 1;; ++nth) {
            restore(dir, before);
            Outcome o = run_faulted(dir, {}, s.op, nth);
            if (!o.fired) {
                EXPECT_EQ(o.status, 0);
                break;
            }
            ++tried;
            Snapshot after = snap(dir);
            EXPECT_FALSE(file_exists(dir.file("USER.E$T"))) << op_name(s.op) << " " << nth;
            EXPECT_FALSE(file_exists(dir.file("USER.EJ$"))) << op_name(s.op) << " " << nth;
            if (o.status == 0) {
                EXPECT_EQ(after.users, m.users) << op_name(s.op) << " " << nth;
                EXPECT_EQ(after.ext, m.ext) << op_name(s.op) << " " << nth;
            } else {
                ++failed;
                EXPECT_TRUE(o.status == 2 || o.status == 3 || o.status == 5) << o.status;
                // Only a directory flush or a close refused after the rename, or a look for the
                // journal that cannot tell it is gone, leaves the new board: the switch was done,
                // but the run cannot promise it reached the disk.
                bool old_board = after.users == before.users && after.ext == before.ext;
                bool new_board = after.users == m.users && after.ext == m.ext;
                bool after_rename =
                    s.op == HOST_OP_SYNC || s.op == HOST_OP_CLOSE || s.op == HOST_OP_EXISTS;
                EXPECT_TRUE(old_board || (new_board && after_rename))
                    << op_name(s.op) << " " << nth;
            }
        }
        if (s.some_fail) {
            EXPECT_GT(failed, 0) << op_name(s.op);
        }
        EXPECT_GT(tried, 0) << op_name(s.op) << ": the pack makes no such call";
        // Every file the pack wrote (the journal, the new USER.EXT, USER.BBS) must close for the
        // run to end with 0; only the old USER.EXT, which it only read, may fail its close.
        if (s.op == HOST_OP_CLOSE) {
            EXPECT_EQ(tried - failed, 1);
        }
        std::printf("[ faults   ] pack, %s: %d injection points, %d failed runs\n", op_name(s.op),
                    tried, failed);
    }
}

// A report for every other user of the board in `dir` (every fourth of those blanked), written
// to IN.TXT; the texts every user is to have after it.
std::vector<std::string> write_import_report(const TempDir &dir, const Snapshot &before) {
    std::vector<std::string> new_texts = texts(before);
    std::string report;
    for (size_t n = 0; n < new_texts.size(); ++n) {
        if (n % 2) continue;
        new_texts[n] = n % 8 == 0 ? "" : "Imported text " + std::string(n % 120, 'i');
        char num[24];
        std::snprintf(num, sizeof num, "%05zu", n + 1);
        report += std::string(num) + " " + pad(name_of(before.users, n), 35) + " " + new_texts[n] +
                  "\r\n";
    }
    write_text(dir.file("IN.TXT"), report);
    return new_texts;
}

// An import and pack with a fault at every call: every user ends with the old or the new text,
// never with none where one of them was a text, and a run that ended with 0 did it all.
// No fault loses a description.
TEST(QuorbinFaults, ImportAtEveryCall) {
    TempDir dir;
    make_board(dir, 200, 9);
    Snapshot before = snap(dir);
    std::vector<std::string> old_texts = texts(before);
    std::vector<std::string> new_texts = write_import_report(dir, before);
    std::vector<std::string> args = {"-I", "-F" + dir.file("IN.TXT")};

    restore(dir, before);
    ASSERT_EQ(run_faulted(dir, args, HOST_OP_WRITE, 0).status, 0);
    Snapshot done_ok = snap(dir);
    ASSERT_EQ(texts(done_ok), new_texts);
    PackModel packed = model_pack(before.users, before.ext);
    const Snapshot plain = {packed.users, packed.ext};

    for (HostOp op : {HOST_OP_WRITE, HOST_OP_SYNC, HOST_OP_RENAME, HOST_OP_READ, HOST_OP_OPEN,
                      HOST_OP_CLOSE, HOST_OP_LENGTH, HOST_OP_LOCK, HOST_OP_FILE_ID,
                      HOST_OP_KEEP_OWNER, HOST_OP_EXISTS, HOST_OP_LIST_DIR}) {
        int tried = 0;
        for (int nth = 1;; ++nth) {
            restore(dir, before);
            Outcome o = run_faulted(dir, args, op, nth);
            if (!o.fired) break;
            ++tried;
            Snapshot after = snap(dir);
            if (o.status == 0) {
                // A report that cannot be opened is passed over, like a missing one.
                bool passed_over = o.out.find("Reading input file") == std::string::npos;
                const Snapshot &want = passed_over ? plain : done_ok;
                EXPECT_EQ(after.users, want.users) << op_name(op) << " " << nth;
                EXPECT_EQ(after.ext, want.ext) << op_name(op) << " " << nth;
                continue;
            }
            if (o.status != 5) { // the files could not be opened or measured: nothing done
                EXPECT_TRUE(o.status == 2 || o.status == 3) << op_name(op) << " " << nth;
                EXPECT_EQ(after.users, before.users) << op_name(op) << " " << nth;
                EXPECT_EQ(after.ext, before.ext) << op_name(op) << " " << nth;
                continue;
            }
            std::vector<std::string> now = texts(after);
            for (size_t n = 0; n < now.size(); ++n) {
                EXPECT_TRUE(now[n] == old_texts[n] || now[n] == new_texts[n])
                    << op_name(op) << " " << nth << " user " << n;
                if (!old_texts[n].empty() && !new_texts[n].empty()) {
                    EXPECT_FALSE(now[n].empty()) << op_name(op) << " " << nth << " user " << n;
                }
            }
        }
        std::printf("[ faults   ] import, %s: %d injection points\n", op_name(op), tried);
    }
}

// An import whose pack's rename is refused after the old USER.EXT was closed for it: the run
// takes USER.EXT back while its journal keeps other runs away, writes the lines' changes there
// round by round, and ends with 5, every line's text in place and no leftover. With each open of
// the run refused as well, in turn, a run that carried the lines out either did the same or,
// unable to take USER.EXT back, left the journal and the copy: the next run rolls them forward
// to the same texts.
// No fault loses a description.
TEST(QuorbinFaults, ImportWhoseRenameIsRefusedKeepsItsLines) {
    TempDir dir;
    make_board(dir, 200, 9);
    Snapshot before = snap(dir);
    std::vector<std::string> new_texts = write_import_report(dir, before);
    std::vector<std::string> args = {"-I", "-F" + dir.file("IN.TXT")};

    Outcome o = run_faulted(dir, args, HOST_OP_RENAME, 1);
    EXPECT_TRUE(o.fired);
    EXPECT_EQ(o.status, 5);
    EXPECT_EQ(texts(snap(dir)), new_texts);
    EXPECT_FALSE(file_exists(dir.file("USER.E$T")));
    EXPECT_FALSE(file_exists(dir.file("USER.EJ$")));

    int rolled_forward = 0;
    for (int nth = 1;; ++nth) {
        restore(dir, before);
        o = run_faulted(dir, args, HOST_OP_OPEN, nth, HOST_OP_RENAME, 1);
        if (!o.fired) break;
        bool carried_out = o.out.find("Reading input file") != std::string::npos;
        if (o.status != 5 || !carried_out) continue; // nothing of the report was carried out
        if (file_exists(dir.file("USER.EJ$"))) ++rolled_forward;
        EXPECT_EQ(run_faulted(dir, {}, HOST_OP_WRITE, 0).status, 0) << "open " << nth;
        EXPECT_EQ(texts(snap(dir)), new_texts) << "open " << nth;
        EXPECT_FALSE(file_exists(dir.file("USER.E$T"))) << "open " << nth;
        EXPECT_FALSE(file_exists(dir.file("USER.EJ$"))) << "open " << nth;
    }
    EXPECT_GT(rolled_forward, 0);
}

// A description the store refuses (a USER.EXT shorter than its signature holds no block): the
// line is shown, nothing is stored for it, the pack still runs, and the run ends with 5.
// The exit codes: a text the store refuses is 5 after the pack.
TEST(QuorbinFaults, UnstorableDescriptionEndsWith5AfterThePack) {
    TempDir dir;
    Bytes users = users_file({{"Ann", 1, 0}, {"Bob", 2, 0}});
    write_bytes(dir.file("USER.BBS"), users);
    write_bytes(dir.file("USER.EXT"), Bytes{'M'});
    char line[64];
    std::snprintf(line, sizeof line, "00002 %-35s New for Bob\r\n", "Bob");
    write_text(dir.file("IN.TXT"), line);
    Outcome o = run_faulted(dir, {"-I", "-F" + dir.file("IN.TXT")}, HOST_OP_WRITE, 0);
    EXPECT_EQ(o.status, 5);
    EXPECT_NE(o.out.find("Importing 00002 Bob"), std::string::npos);
    EXPECT_NE(o.out.find("Writing  "), std::string::npos);
    EXPECT_EQ(read_bytes(dir.file("USER.EXT")), (Bytes{'M', '!'}));
    EXPECT_EQ(read_bytes(dir.file("USER.BBS")), users);
}

// The import's lines are carried out on a copy of USER.EXT that the pack reads; when the pack
// cannot run (its first write is refused), what the lines stored is written to USER.EXT and
// USER.BBS themselves, and the run ends with 5.
// No fault loses a description.
TEST(QuorbinFaults, RefusedPackLeavesTheImportStored) {
    TempDir dir;
    Bytes users = users_file({{"Ann", 1, 2}, {"Bob", 2, 0}});
    write_bytes(dir.file("USER.BBS"), users);
    write_bytes(dir.file("USER.EXT"), ext_file({block(1, 0, 20, "Old text of Ann")}));
    char line1[64], line2[64];
    std::snprintf(line1, sizeof line1, "00002 %-35s New for Bob\r\n", "Bob");
    std::snprintf(line2, sizeof line2, "00001 %-35s Ann now\r\n", "Ann");
    write_text(dir.file("IN.TXT"), std::string(line1) + line2);
    Outcome o = run_faulted(dir, {"-I", "-F" + dir.file("IN.TXT")}, HOST_OP_WRITE, 1);
    EXPECT_TRUE(o.fired);
    EXPECT_EQ(o.status, 5);
    EXPECT_EQ(read_bytes(dir.file("USER.EXT")),
              ext_file({block(1, 0, 20, "Ann now"), block(2, 0, 12, "New for Bob")}));
    EXPECT_EQ(read_bytes(dir.file("USER.BBS")), users_file({{"Ann", 1, 2}, {"Bob", 2, 26}}));
    EXPECT_FALSE(file_exists(dir.file("USER.E$T")));
}

// A block that cannot be read for an I/O error is not a missing description: the run stops
// with 5 and the user keeps the reference.
// Store invariant 9.
TEST(QuorbinFaults, ReadErrorDuringThePackChangesNothing) {
    TempDir dir;
    make_board(dir, 50, 3);
    Snapshot before = snap(dir);
    // USER.BBS (12,000 bytes) comes in with the first read, when it is measured, and the scan
    // reads it from the buffer; the second read of the run is the first load of USER.EXT, where
    // the scan looks up whose each user's block is, before the pack begins.
    Outcome o = run_faulted(dir, {}, HOST_OP_READ, 2);
    EXPECT_TRUE(o.fired);
    EXPECT_EQ(o.status, 5);
    EXPECT_NE(o.out.find("Scanning "), std::string::npos);
    EXPECT_EQ(o.out.find("Writing  "), std::string::npos);
    Snapshot after = snap(dir);
    EXPECT_EQ(after.users, before.users);
    EXPECT_EQ(after.ext, before.ext);
    EXPECT_FALSE(file_exists(dir.file("USER.E$T")));
}

// A pack that failed and then cannot remove its copy says so on standard error, beside its reason
// line, since USER.E$T stays; the next run removes it as a leftover (Leftover invariant 3) and
// packs.
TEST(QuorbinFaults, CopyThatCannotBeRemovedIsTold) {
    TempDir dir;
    make_board(dir, 50, 3);
    Snapshot before = snap(dir);
    RunResult r = run_program(faulted_quorbin_bin(), {std::to_string(int(HOST_OP_WRITE)) + "," +
                                                          std::to_string(int(HOST_OP_REMOVE)),
                                                      "1,1", "-U" + dir.path});
    EXPECT_EQ(r.status, 105) << r.out << r.err;
    EXPECT_NE(r.err.find("quorbin: cannot remove USER.E$T ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the next run removes it"), std::string::npos) << r.err;
    EXPECT_TRUE(file_exists(dir.file("USER.E$T")));
    Snapshot after = snap(dir);
    EXPECT_EQ(after.users, before.users);
    EXPECT_EQ(after.ext, before.ext);

    EXPECT_EQ(run_faulted(dir, {}, HOST_OP_WRITE, 0).status, 0);
    EXPECT_FALSE(file_exists(dir.file("USER.E$T")));
    PackModel m = model_pack(before.users, before.ext);
    EXPECT_EQ(snap(dir).ext, m.ext);
}

// The leak checker of a sanitizer build cannot run under a tracer; the traced run goes without it.
RunResult traced(const std::vector<std::string> &args, const std::string &cwd) {
    std::vector<std::string> all = {"ASAN_OPTIONS=detect_leaks=0", "strace"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("env", all, cwd);
}

// The built program under strace: pwrite64 calls from first to last (every one of the first ten,
// then a sample), the fsync and the rename refused in turn.
// No fault loses a description.
TEST(QuorbinFaults, BinaryUnderStrace) {
    SKIP_WITHOUT_TOOL("strace");
    TempDir dir;
    make_board(dir, 1200, 11);
    Snapshot before = snap(dir);
    PackModel m = model_pack(before.users, before.ext);
    TempDir logs;
    RunResult plain = traced(
        {"-f", "-qq", "-e", "trace=pwrite64", "-o", logs.file("trace"), quorbin_bin()}, dir.path);
    ASSERT_EQ(plain.status, 0);
    int writes = 0;
    for (char c : as_string(read_bytes(logs.file("trace"))))
        writes += c == '\n';
    ASSERT_GT(writes, 1);
    std::vector<std::string> injections;
    for (int k = 1; k <= writes; ++k)
        if (k <= 10 || k % 25 == 0 || k > writes - 3)
            injections.push_back("inject=pwrite64:error=ENOSPC:when=" + std::to_string(k));
    injections.push_back("inject=fsync:error=EIO:when=1");
    injections.push_back("inject=rename:error=EIO:when=1");
    for (const std::string &inject : injections) {
        restore(dir, before);
        RunResult r =
            traced({"-f", "-qq", "-o", "/dev/null", "-e", inject, quorbin_bin()}, dir.path);
        Snapshot after = snap(dir);
        EXPECT_FALSE(file_exists(dir.file("USER.E$T"))) << inject;
        if (r.status == 0) {
            EXPECT_EQ(after.users, m.users) << inject;
            EXPECT_EQ(after.ext, m.ext) << inject;
        } else {
            EXPECT_EQ(r.status, 5) << inject;
            EXPECT_EQ(after.users, before.users) << inject;
            EXPECT_EQ(after.ext, before.ext) << inject;
        }
    }
    std::printf("[ faults   ] binary under strace: %zu injection points\n", injections.size());
}

// When the pack cannot run, the import's changes reach the files in rounds that a power cut cannot
// reorder: Ann's moved text is on the disk before her record names it, her record is on the disk
// before her old block is released, and Cy's text, which takes that block, is written only after
// that (the next round), then his record. Seen in the order of the calls under strace.
// Store invariant 12.
TEST(QuorbinFaults, ChangesOfAPackThatCannotRunReachTheDiskInOrder) {
    SKIP_WITHOUT_TOOL("strace");
    TempDir dir;
    write_bytes(dir.file("USER.EXT"),
                ext_file({block(1, 0, 10, "Ann text"), block(2, 0, 30, "Bob")}));
    write_bytes(dir.file("USER.BBS"), users_file({{"Ann", 1, 2}, {"Bob", 2, 16}, {"Cy", 3, 0}}));
    char lines[3][80];
    std::snprintf(lines[0], sizeof lines[0], "00001 %-35s Ann's text, grown longer\r\n", "Ann");
    std::snprintf(lines[1], sizeof lines[1], "00003 %-35s Cy's\r\n", "Cy");
    write_text(dir.file("IN.TXT"), std::string(lines[0]) + lines[1]);
    std::filesystem::create_directory(dir.file("USER.E$T"));
    TempDir logs;
    RunResult r = traced({"-f", "-qq", "-e", "trace=openat,pwrite64,fsync,mmap", "-o",
                          logs.file("trace"), quorbin_bin(), "-I", "-FIN.TXT"},
                         dir.path);
    EXPECT_EQ(r.status, 5);
    std::filesystem::remove(dir.file("USER.E$T"));
    EXPECT_EQ(read_bytes(dir.file("USER.EXT")),
              ext_file({block(3, 0, 10, "Cy's"), block(2, 0, 30, "Bob"),
                        block(1, 0, 25, "Ann's text, grown longer")}));
    EXPECT_EQ(read_bytes(dir.file("USER.BBS")),
              users_file({{"Ann", 1, 50}, {"Bob", 2, 16}, {"Cy", 3, 2}}));

    // Each call as "<call> <file> <offset>", the offset of a write only; a record's offset is set
    // through a shared map of USER.BBS, seen as "set USER.BBS".
    std::vector<std::string> calls;
    std::map<std::string, std::string> names;
    std::istringstream trace(as_string(read_bytes(logs.file("trace"))));
    std::smatch m;
    for (std::string line; std::getline(trace, line);) {
        if (std::regex_search(line, m, std::regex(R"re(openat\(.*"([^"]*)".*= (\d+))re")))
            names[m[2]] = std::filesystem::path(m[1].str()).filename().string();
        else if (std::regex_search(line, m,
                                   std::regex(R"re(pwrite64\((\d+),.*, (\d+)\) += \d+)re")))
            calls.push_back("write " + names[m[1]] + " " + m[2].str());
        else if (std::regex_search(line, m, std::regex(R"re(mmap\(.*MAP_SHARED, (\d+),)re")))
            calls.push_back("set " + names[m[1]]);
        else if (std::regex_search(line, m, std::regex(R"(fsync\((\d+)\))")))
            calls.push_back("fsync " + names[m[1]]);
    }
    auto at = [&](const std::string &call) {
        auto it = std::find(calls.begin(), calls.end(), call);
        EXPECT_NE(it, calls.end()) << call;
        return it - calls.begin();
    };
    auto after = [&](const std::string &call, ptrdiff_t from) {
        auto it = std::find(calls.begin() + from, calls.end(), call);
        EXPECT_NE(it, calls.end()) << call << " after call " << from;
        return it - calls.begin();
    };
    ptrdiff_t ann_block = at("write USER.EXT 50");
    ptrdiff_t ann_record = after("set USER.BBS", after("fsync USER.EXT", ann_block));
    ptrdiff_t ann_synced = after("fsync USER.BBS", ann_record);
    EXPECT_GT(at("write USER.EXT 4"), ann_synced); // Ann's old block released
    ptrdiff_t cy_block = at("write USER.EXT 2");   // Cy's text in it
    EXPECT_GT(cy_block, ann_synced);
    after("set USER.BBS", after("fsync USER.EXT", cy_block));
}

// The blocks of USER.EXT from offset 2 while they lie back to back; `covers` tells whether the
// last one ends exactly at the end of the file.
std::vector<uint32_t> chain_of(const Bytes &ext, bool *covers) {
    std::vector<uint32_t> starts;
    size_t at = 2;
    while (at + 4 <= ext.size()) {
        starts.push_back(uint32_t(at));
        at += 4 + (get16(ext, at + 2) & 0x0FFF);
    }
    *covers = at == ext.size();
    return starts;
}

// Appends keep their order on the disk when a pack cannot run: here a later line's append lands
// in an earlier round than an earlier line's (which waits for the reuse of a released block), and
// a write refused in between left a gap of zeros that broke the chain, with a record naming an
// offset that was no block. Whatever write fails, the chain covers USER.EXT and every record
// names a live block of its own user, or none.
// Store invariant 12.
TEST(QuorbinFaults, AppendsOfAPackThatCannotRunKeepTheChainWhole) {
    TempDir dir;
    const Bytes ext = ext_file({block(3, 0, 10, "C text")});
    const Bytes users = users_file({{"Cee", 3, 2}, {"Dee", 4, 0}, {"Eff", 6, 0}});
    std::string report;
    for (const auto &[n, name, text] : std::vector<std::tuple<int, std::string, std::string>>{
             {1, "Cee", ""},                             // releases the block at 2
             {2, "Dee", "short"},                        // reuses it: a round after the release
             {2, "Dee", "a much longer text than ten!"}, // appends, in Dee's round
             {3, "Eff", std::string(132, 'E')}}) // appends after it, with no wait of its own
        report += "0000" + std::to_string(n) + " " + pad(name, 35) + " " + text + "\r\n";
    write_text(dir.file("IN.TXT"), report);
    std::vector<std::string> args = {"-I", "-F" + dir.file("IN.TXT")};
    int tried = 0;
    for (int nth = 1;; ++nth) {
        write_bytes(dir.file("USER.EXT"), ext);
        write_bytes(dir.file("USER.BBS"), users);
        std::filesystem::create_directories(dir.file("USER.E$T")); // the pack cannot run
        Outcome o = run_faulted(dir, args, HOST_OP_WRITE, nth);
        if (!o.fired) break;
        ++tried;
        EXPECT_EQ(o.status, 5) << nth;
        Bytes now_ext = read_bytes(dir.file("USER.EXT")),
              now_users = read_bytes(dir.file("USER.BBS"));
        bool covers = false;
        std::vector<uint32_t> chain = chain_of(now_ext, &covers);
        EXPECT_TRUE(covers) << "write " << nth;
        for (size_t n = 0; n < 3; ++n) {
            uint32_t offset = get32(now_users, n * REC + DOS_LAYOUT.desc_at);
            if (!offset) continue;
            EXPECT_NE(std::find(chain.begin(), chain.end(), offset), chain.end())
                << "write " << nth << " user " << n;
            std::string text;
            EXPECT_TRUE(model_read(now_ext, offset, get16(now_users, n * REC + 108), &text))
                << "write " << nth << " user " << n;
        }
    }
    EXPECT_GT(tried, 2);
}

// A journal that could not be written whole and then not removed either: the copy, which holds
// the import's lines, stays beside it, so the next run rolls the switch forward and no line is
// lost. Every flush of the run is refused in turn together with each of its first removals.
// Leftover invariant 3.
TEST(QuorbinFaults, ImportWhoseJournalCannotBeWrittenOrRemovedKeepsItsLines) {
    TempDir dir;
    make_board(dir, 60, 11);
    Snapshot before = snap(dir);
    std::vector<std::string> new_texts = write_import_report(dir, before);
    std::vector<std::string> args = {"-I", "-F" + dir.file("IN.TXT")};
    int tried = 0;
    for (int sync = 1;; ++sync) {
        bool fired = false;
        for (int remove = 1; remove <= 3; ++remove) {
            restore(dir, before);
            std::remove(dir.file("USER.EJ$").c_str());
            Outcome o = run_faulted(dir, args, HOST_OP_SYNC, sync, HOST_OP_REMOVE, remove);
            if (!o.fired) break;
            fired = true;
            ++tried;
            ASSERT_EQ(run_faulted(dir, {}, HOST_OP_WRITE, 0).status, 0) << sync << " " << remove;
            EXPECT_EQ(texts(snap(dir)), new_texts) << "sync " << sync << ", remove " << remove;
        }
        if (!fired) break;
    }
    EXPECT_GT(tried, 3);
}

} // namespace
