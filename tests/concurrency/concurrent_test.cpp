// concurrent_test.cpp - VELDRA runs for different users and a Quorbin pack started at the same
// instant, round after round, and two VELDRA runs storing while one of them is held up in its
// USER.EXT write: the lock on USER.EXT lets no description be lost or land on another's block.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "descstore/descstore.h"
#include "descstore/journal.h"
#include "stream/stream.h"
#include "tests/faults/board_check.h"
#include "tools/boardgen.h"

namespace {

std::string text_of(const std::string &head, size_t length) {
    std::string t = head;
    for (size_t i = 0; t.size() < length; ++i)
        t += char('a' + i % 26);
    t.resize(length);
    return t;
}

struct Board {
    TempDir tmp;
    TempDir inputs;
    std::string dir;
    explicit Board(const BoardRecipe &r) {
        dir = std::filesystem::canonical(tmp.path).string();
        std::string error;
        if (!bg_make_board(dir.c_str(), r, &error)) throw std::runtime_error(error);
    }
    std::string file(const std::string &name) const { return dir + "/" + name; }
};

// Starts one round: a VELDRA run for each user in `order` on lines 0 to lines-1, and the pack
// as the `pack_at`th start among them. The texts the runs store, by line.
std::vector<std::string> start_round(const Board &b, const BoardRecipe &recipe, int round,
                                     const std::vector<int> &order, int pack_at, std::mt19937 &rng,
                                     ProcessGroup &gate) {
    std::vector<std::string> texts;
    for (int i = 0; i <= recipe.tasks; ++i) {
        if (i == pack_at) gate.start({quorbin_bin(), "-U" + b.dir});
        if (i == recipe.tasks) break;
        std::string text =
            text_of("Round " + std::to_string(round) + " line " + std::to_string(i) + " ",
                    20 + rng() % 146);
        std::string path = b.inputs.file("line" + std::to_string(i) + ".txt");
        write_text(path, text);
        texts.push_back(text);
        char lastuser[16];
        std::snprintf(lastuser, sizeof lastuser, i ? "LASTUS%02x.BBS" : "LASTUSER.BBS", i);
        put_online(b.dir, lastuser, recipe.record_size, order[size_t(i)]);
        gate.start({veldra_bin(), "-U" + b.dir, "-R" + std::to_string(order[size_t(i)]),
                    "-N" + std::to_string(i), "-F" + path});
    }
    return texts;
}

// The users whose text is neither the one wanted nor the one allowed, each a failure.
int count_lost(int round, const std::vector<Desc> &now, const std::vector<Desc> &want,
               const std::vector<Desc> &also) {
    int lost = 0;
    EXPECT_EQ(now.size(), want.size());
    for (size_t n = 0; n < now.size() && n < want.size(); ++n) {
        if (now[n] == want[n] || now[n] == also[n]) continue;
        ++lost;
        ADD_FAILURE() << "round " << round << ": user " << n << " has " << shown(now[n])
                      << ", wanted " << shown(want[n]);
    }
    return lost;
}

// Lock order 1-3: runs that meet wait their turn and lose no text.
// Every round starts eight VELDRA runs, each for its own user on its own line, and a pack at the
// same instant. Afterwards each user has the text its VELDRA stored, or the one it had before.
TEST(Concurrent, ManyVeldrasAndAPackAtOnce) {
    const int rounds = full_sweep() ? 200 : 15;
    const int lines = 8;
    BoardRecipe recipe;
    recipe.users = 120;
    recipe.tasks = lines;
    recipe.desc_percent = 60;
    recipe.released_percent = 25;
    recipe.seed = 17;
    Board b(recipe);
    std::vector<Desc> want = descriptions_in(b.dir);
    const int users = int(want.size());
    std::mt19937 rng(5);
    int veldras = 0, packs = 0, lost = 0, failed_runs = 0;

    for (int round = 0; round < rounds; ++round) {
        std::vector<int> order(size_t(users), 0);
        for (int n = 0; n < users; ++n)
            order[size_t(n)] = n;
        std::shuffle(order.begin(), order.end(), rng);
        ProcessGroup gate;
        int pack_at = round % (lines + 1); // the pack starts among the VELDRA runs, in turn
        std::vector<std::string> texts = start_round(b, recipe, round, order, pack_at, rng, gate);
        std::vector<int> codes = gate.wait_all();
        std::vector<Desc> also = want; // a VELDRA run that failed may have stored its text or not
        for (int i = 0, v = 0; i <= lines; ++i) {
            int code = codes[size_t(i)];
            failed_runs += code != 0;
            if (i == pack_at) {
                ++packs;
                EXPECT_EQ(code, 0) << "the pack of round " << round;
                continue;
            }
            ++veldras;
            int user = order[size_t(v)];
            EXPECT_EQ(code, 0) << "VELDRA for user " << user << " in round " << round;
            also[size_t(user)] = texts[size_t(v)];
            if (code == 0) want[size_t(user)] = texts[size_t(v)];
            ++v;
        }
        std::vector<Desc> now = descriptions_in(b.dir);
        ASSERT_EQ(now.size(), want.size());
        lost += count_lost(round, now, want, also);
        want = now;
        std::vector<std::string> problems = board_problems(b.dir);
        EXPECT_TRUE(problems.empty()) << "round " << round << ": " << problems.front();
    }
    std::printf("[ concurrent ] %d rounds: %d VELDRA runs and %d packs started together, "
                "%d runs failed, %d descriptions lost\n",
                rounds, veldras, packs, failed_runs, lost);
    EXPECT_EQ(lost, 0);
}

// A pack's switch while a VELDRA run waits for the lock (the pack's steps taken here by hand):
// the waiting run holds no handle on USER.EXT, so the rename over the old file goes through on
// every system; the run then stores its text in the new file. VELDRA's code runs with the fault
// seam's pause (faulted_veldra): once its first ask for the lock was refused, it is held before
// it opens USER.EXT again, so the switch provably happens while it waits, however slow the machine.
// Lock order 1 (descstore/lock.cpp): a waiting run holds no handle.
TEST(Concurrent, PackSwitchesWhileAnotherRunWaits) {
    BoardRecipe recipe;
    recipe.users = 10;
    recipe.desc_percent = 50;
    Board b(recipe);
    const std::string dir = b.dir + "/";
    Stream *old = open_shared(b.file("USER.EXT").c_str(), "r+b");
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(stream_try_lock(old), 1);
    Bytes contents = read_bytes(b.file("USER.EXT"));
    const std::string text = "Stored after the switch";
    write_text(b.inputs.file("a.txt"), text);
    put_online(b.dir, "LASTUSER.BBS", recipe.record_size, 4);
    const std::string pause = b.inputs.file("pause");
    ProcessGroup veldra;
    veldra.start({faulted_veldra_bin(), "--after=" + std::to_string(int(HOST_OP_LOCK)) + ",1",
                  "--pause=" + std::to_string(int(HOST_OP_OPEN)) + ",1," + pause, "-U" + b.dir,
                  "-R4", "-F" + b.inputs.file("a.txt")});
    veldra.release();
    bool waiting = false;
    for (int tries = 0; tries < 3000 && !waiting; ++tries) {
        waiting = file_exists(pause + ".paused");
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waiting) << "VELDRA never waited for the lock";

    Stream *copy = stream_create_new(b.file("USER.E$T").c_str(), "wb");
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(stream_try_lock(copy), 1);
    ASSERT_EQ(stream_write(copy, contents.data(), contents.size()), contents.size());
    ASSERT_EQ(stream_sync(copy), 1);
    ASSERT_EQ(ext_journal_write(dir.c_str(), nullptr, 0), 1);
    stream_close(old);
    EXPECT_EQ(host_rename(b.file("USER.E$T").c_str(), b.file("USER.EXT").c_str()), 1)
        << host_last_error();
    EXPECT_EQ(ext_journal_remove(dir.c_str()), 1);
    stream_close(copy);
    write_text(pause + ".go", "1");

    EXPECT_EQ(veldra.wait_all(), std::vector<int>{0});
    EXPECT_EQ(descriptions_in(b.dir)[4], Desc(text));
    std::vector<std::string> problems = board_problems(b.dir);
    EXPECT_TRUE(problems.empty()) << problems.front();
}

// True once the file at `path` holds `text`; false when it does not within ten seconds.
bool wait_for_text(const std::string &path, const std::string &text) {
    for (int tries = 0; tries < 1000; ++tries) {
        if (as_string(read_bytes(path)).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Invariant: a journal a run has seen and that is gone when it reads it is a switch another run
// finished, never a pack that needs attention: the run waits and looks again. The window is held
// open every time: VELDRA, holding the old USER.EXT's lock that the pack (its steps taken here by
// hand) let go for its rename, has seen the journal and is held at its first look at USER.E$T;
// meanwhile the pack renames USER.E$T over USER.EXT and removes the journal.
// Leftover invariant 2 (descstore/recovery.cpp) and lock order 3.
TEST(Concurrent, JournalGoneBetweenSeeingAndReadingItIsAFinishedSwitch) {
    SKIP_WITHOUT_TOOL("strace");
    BoardRecipe recipe;
    recipe.users = 10;
    recipe.desc_percent = 50;
    Board b(recipe);
    const std::string dir = b.dir + "/";
    Bytes contents = read_bytes(b.file("USER.EXT"));
    Stream *copy = stream_create_new(b.file("USER.E$T").c_str(), "wb");
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(stream_try_lock(copy), 1);
    ASSERT_EQ(stream_write(copy, contents.data(), contents.size()), contents.size());
    ASSERT_EQ(stream_sync(copy), 1);
    ASSERT_EQ(ext_journal_write(dir.c_str(), nullptr, 0), 1);

    const std::string text = "Stored after the switch it met";
    write_text(b.inputs.file("a.txt"), text);
    const std::string log = b.inputs.file("trace");
    put_online(b.dir, "LASTUSER.BBS", 240, 4);
    ProcessGroup veldra;
    veldra.start({"env", "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0", "strace", "-qq",
                  "-o", log, "-P", b.file("USER.E$T"), "-e",
                  "inject=all:delay_enter=1500000:when=1", veldra_bin(), "-U" + b.dir, "-R4",
                  "-F" + b.inputs.file("a.txt")});
    veldra.release();
    // Its first call on USER.E$T shows in the trace while it is held there.
    EXPECT_TRUE(wait_for_text(log, "USER.E$T")) << "VELDRA never looked at USER.E$T";
    EXPECT_EQ(host_rename(b.file("USER.E$T").c_str(), b.file("USER.EXT").c_str()), 1)
        << host_last_error();
    EXPECT_EQ(ext_journal_remove(dir.c_str()), 1);
    stream_close(copy);

    EXPECT_EQ(veldra.wait_all(), std::vector<int>{0});
    EXPECT_EQ(descriptions_in(b.dir)[4], Desc(text));
    std::vector<std::string> problems = board_problems(b.dir);
    EXPECT_TRUE(problems.empty()) << problems.front();
}

// True once a process holds an flock on the file at `path` (as /proc/locks lists it); with no
// /proc/locks, after a fifth of a second.
bool wait_until_locked(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino);
    for (int tries = 0; tries < 1000; ++tries) {
        std::ifstream in("/proc/locks");
        if (!in) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return true;
        }
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string number, kind, advisory, mode, pid, id;
            fields >> number >> kind >> advisory >> mode >> pid >> id;
            if (kind == "FLOCK" && id.size() > inode.size() &&
                id.compare(id.size() - inode.size(), inode.size(), inode) == 0)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Lock order 1: a second store waits for the first one's write.
// The issue's reproduction: VELDRA for one user is held up in its USER.EXT write while VELDRA for
// another stores. Without the lock both chose the same place (the end of the file, or the one
// released block that fits) and the later write won; now the second waits for the first.
TEST(Concurrent, StoreWhileAnotherIsHeldUpInItsWrite) {
    SKIP_WITHOUT_TOOL("strace");
    struct Case {
        const char *name;
        bool released_block; // USER.EXT holds one released block that either text fits
    } cases[] = {{"both would append at the end", false},
                 {"both would reuse the one released block", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BoardRecipe recipe;
        recipe.users = 10;
        recipe.tasks = 2;
        Board b(recipe);
        Bytes ext = {'M', '!'};
        if (c.released_block) {
            Bytes block(4 + 100, 0);
            put16(block, 0, 999);
            put16(block, 2, 0x8000 | 100);
            ext.insert(ext.end(), block.begin(), block.end());
        }
        write_bytes(b.file("USER.EXT"), ext);
        const int a = 2, other = 5;
        const std::string text_a = "Held up in its write, user two",
                          text_b = "Stored meanwhile, five";
        write_text(b.inputs.file("a.txt"), text_a);
        write_text(b.inputs.file("b.txt"), text_b);
        put_online(b.dir, "LASTUSER.BBS", recipe.record_size, a);
        put_online(b.dir, "LASTUS01.BBS", recipe.record_size, other);

        ProcessGroup first, second;
        first.start({"env", "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0", "strace", "-qq",
                     "-o", "/dev/null", "-P", b.file("USER.EXT"), "-e",
                     "inject=pwrite64:delay_enter=500000", veldra_bin(), "-U" + b.dir,
                     "-R" + std::to_string(a), "-F" + b.inputs.file("a.txt")});
        first.release();
        EXPECT_TRUE(wait_until_locked(b.file("USER.EXT"))) << "the first run never took the lock";
        second.start({veldra_bin(), "-U" + b.dir, "-R" + std::to_string(other), "-N1",
                      "-F" + b.inputs.file("b.txt")});
        std::vector<int> b_code = second.wait_all();
        std::vector<int> a_code = first.wait_all();
        EXPECT_EQ(a_code[0], 0);
        EXPECT_EQ(b_code[0], 0);

        Bytes users = read_bytes(b.file("USER.BBS"));
        EXPECT_NE(desc_offset_of(users, a), 0u);
        EXPECT_NE(desc_offset_of(users, a), desc_offset_of(users, other));
        std::vector<Desc> now = descriptions_in(b.dir);
        int lost = (now[a] != Desc(text_a)) + (now[other] != Desc(text_b));
        EXPECT_EQ(now[a], Desc(text_a));
        EXPECT_EQ(now[other], Desc(text_b));
        std::vector<std::string> problems = board_problems(b.dir);
        EXPECT_TRUE(problems.empty()) << problems.front();
        std::printf("[ concurrent ] delayed write, %s: 2 runs, %d descriptions lost\n", c.name,
                    lost);
    }
}

} // namespace
