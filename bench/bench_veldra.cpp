// bench_veldra.cpp - VELDRA's attach on a full board (32,767 users of 240 bytes, 90 % described,
// about 2,900 released blocks, a USER.EXT of 3.6 MB): a 165-character text for a user who has
// none, from an import file. No released block is long enough for it (each is the first block of
// a text that grew since), so first fit must see every header, reading USER.EXT through once,
// and the text is appended. Each iteration runs, side by side and each from the same saved files:
//   - VELDRA's attach;
//   - cat of USER.BBS and USER.EXT, then one 170-byte append to USER.EXT with its fsync (dd), the
//     least a program that reads both files and makes the store durable can do;
//   - sqlite3 doing the same job on the same data as one UPDATE: a table of the 32,767 users (the
//     record as a blob, the description as text), the user's description set in the default
//     journal mode.
// Counters: the median times, VELDRA's against each of the others, and VELDRA's and sqlite3's
// instructions under callgrind (one untimed run each; -1 without valgrind). The same count by
// hand:
//
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null build/veldra/veldra -U<board>
//       -R<user without a description> -F<file of 165 characters>
//
//   build/bench/bench_veldra --benchmark_counters_tabular=true [--veldra=/tmp/before/veldra]
//
// Measured with this benchmark on the programs of three builds, one after the other on this
// machine (15 cores shared with other builds, ext4 on a virtual disk; the fsync dominates every
// time), 40 iterations each: the code the issue measured (8fd2fe9), the start of this work
// (46112de), and after it. Medians; VELDRA's time over each reference's:
//
//   code     | attach  vs cat+append  vs sqlite3 | instructions | cat+append  sqlite3  its instr.
//   8fd2fe9  | 11.1 ms     0.99x       1.07x   |    15.9 M    |  11.2 ms   10.4 ms    2.3 M
//   46112de  |  9.0 ms     0.95x       1.06x   |    16.0 M    |   9.4 ms    8.5 ms    2.3 M
//   after    |  8.7 ms     0.82x       0.82x   |     3.1 M    |  10.6 ms   10.6 ms    2.3 M

#include "bench/benchutil.h"

#include "recfile/recfile.h"
#include "tools/boardgen.h"

namespace {

// 165 characters, the most a description holds.
const std::string TEXT =
    std::string("Runs the night shift of a FidoNet hub since 1991, writes ") +
    "Pascal doors for the regulars, keeps a 2400 baud modem for the old ones " +
    "and plays chess at dawn, a co-sysop.";

struct Board : SavedBoard {
    int user = -1;    // the first user without a description
    bool sql = false; // BOARD.DB was made
};

// The first record whose desc_offset is 0.
int user_without_text(const std::string &users) {
    std::ifstream in(users, std::ios::binary);
    std::vector<char> rec(240);
    for (int n = 0; in.read(rec.data(), 240); ++n) {
        uint32_t offset = 0;
        for (int k = 3; k >= 0; --k)
            offset =
                offset << 8 | uint8_t(rec[size_t(RF_LAYOUTS[RF_LAYOUT_DOS].desc_at) + size_t(k)]);
        if (!offset) return n;
    }
    throw std::runtime_error("every user has a description");
}

// User `n` logs on at task 0: the board copies the 240-byte record into LASTUSER.BBS, and VELDRA
// attaches only to the user online.
void log_on(const std::string &dir, int n) {
    std::vector<char> rec(240);
    std::ifstream in(dir + "/USER.BBS", std::ios::binary);
    in.seekg(std::streamoff(n) * 240);
    if (!in.read(rec.data(), 240)) throw std::runtime_error("no such user");
    std::fstream out(dir + "/LASTUSER.BBS", std::ios::binary | std::ios::in | std::ios::out);
    if (!out.write(rec.data(), 240)) throw std::runtime_error("cannot write LASTUSER.BBS");
}

std::string hex(const std::vector<char> &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        out += digits[uint8_t(c) >> 4];
        out += digits[uint8_t(c) & 15];
    }
    return out;
}

// The users' table with each user's record and readable description, made by the sqlite3 program
// from an SQL file written here.
void make_database(Board &b) {
    if (!have_program("sqlite3")) return;
    std::ifstream users(b.file("USER.BBS"), std::ios::binary),
        ext(b.file("USER.EXT"), std::ios::binary);
    std::vector<char> all((std::istreambuf_iterator<char>(ext)), std::istreambuf_iterator<char>());
    std::ofstream sql(b.file("BOARD.SQL"), std::ios::trunc);
    sql << "CREATE TABLE users (rec INTEGER PRIMARY KEY, record BLOB, description TEXT);\nBEGIN;\n";
    std::vector<char> rec(240);
    for (int n = 0; users.read(rec.data(), 240); ++n) {
        uint32_t offset = 0;
        for (int k = 3; k >= 0; --k)
            offset =
                offset << 8 | uint8_t(rec[size_t(RF_LAYOUTS[RF_LAYOUT_DOS].desc_at) + size_t(k)]);
        std::string text;
        if (offset && offset + 4 < all.size()) {
            size_t length = (uint8_t(all[offset + 2]) | uint8_t(all[offset + 3]) << 8) & 0x0FFF;
            length = std::min(length, all.size() - offset - 4);
            text.assign(&all[offset + 4], strnlen(&all[offset + 4], length));
        }
        for (size_t at = 0; (at = text.find('\'', at)) != std::string::npos; at += 2)
            text.insert(at, "'");
        sql << "INSERT INTO users VALUES (" << n << ", X'" << hex(rec) << "', "
            << (offset ? "'" + text + "'" : "NULL") << ");\n";
    }
    sql << "COMMIT;\n";
    sql.close();
    std::remove(b.file("BOARD.DB").c_str());
    std::string make = "sqlite3 " + b.file("BOARD.DB") + " < " + b.file("BOARD.SQL");
    b.sql = std::system(make.c_str()) == 0 && std::filesystem::exists(b.file("BOARD.DB"));
}

Board &live_board() {
    if (TEXT.size() != 165) throw std::logic_error("the text must be 165 characters long");
    static Board b;
    if (!b.dir.empty()) return b;
    b.make_dir("bench-veldra");
    BoardRecipe r;
    r.users = 32767;
    r.record_size = 240;
    r.seed = 240;
    r.desc_percent = 90;
    r.moved_percent = 10; // the first blocks of texts rewritten longer since: about 2,900
    r.min_text = 42;
    std::string error;
    if (!bg_make_board(b.dir.c_str(), r, &error)) throw std::runtime_error(error);
    b.user = user_without_text(b.file("USER.BBS"));
    log_on(b.dir, b.user);
    std::ofstream(b.file("TEXT.TXT"), std::ios::binary) << TEXT;
    std::ofstream(b.file("APPEND.TXT"), std::ios::binary) << std::string(170, 'a');
    make_database(b);
    std::vector<std::string> saved = {"USER.BBS", "USER.EXT", "LASTUSER.BBS"};
    if (b.sql) saved.push_back("BOARD.DB");
    b.save(saved);
    return b;
}

void BM_VeldraAttach(benchmark::State &state) {
    Board &b = live_board();
    std::vector<std::string> veldra = {bench_programs().veldra, "-U" + b.dir,
                                       "-R" + std::to_string(b.user), "-F" + b.file("TEXT.TXT")};
    std::vector<std::string> cat = {
        "sh", "-c",
        "cat USER.BBS USER.EXT > /dev/null && dd if=APPEND.TXT of=USER.EXT bs=170 count=1 "
        "oflag=append conv=notrunc,fsync status=none"};
    std::vector<std::string> sqlite = {"sqlite3", b.file("BOARD.DB"),
                                       "UPDATE users SET description = '" + TEXT +
                                           "' WHERE rec = " + std::to_string(b.user) + ";"};
    std::vector<double> v, c, s;
    for (auto _ : state) {
        state.PauseTiming();
        b.restore();
        c.push_back(run_ok(cat, b.dir).ms);
        if (b.sql) {
            b.restore();
            s.push_back(run_ok(sqlite).ms);
        }
        b.restore();
        state.ResumeTiming();
        double ms = run_ok(veldra).ms;
        v.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    state.counters["veldra_ms"] = median(v);
    state.counters["cat_append_ms"] = median(c);
    state.counters["x_cat_append"] = median(v) / median(c);
    if (b.sql) {
        state.counters["sqlite_ms"] = median(s);
        state.counters["x_sqlite"] = median(v) / median(s);
    }
    b.restore();
    state.counters["veldra_instr"] = instructions(veldra, b.dir);
    if (b.sql) {
        b.restore();
        state.counters["sqlite_instr"] = instructions(sqlite, b.dir);
    }
}
BENCHMARK(BM_VeldraAttach)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace

BENCH_MAIN_WITH_PROGRAMS()
