// fault_order_test.cpp - the import's changes when its pack cannot run: written to USER.EXT and
// USER.BBS in rounds that a power cut cannot reorder (seen under strace), and appends that keep
// the chain of blocks whole whatever write fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/quorbin/fault_support.h"

namespace {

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

} // namespace
