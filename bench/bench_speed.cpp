// bench_speed.cpp - the pack at the disk's pace: Quorbin's three runs on a full board (32,767
// users, 90 % described, about 2,900 released blocks, a USER.EXT of 3.6 MB) at both record sizes
// (240, and the Unix build's 468), each beside its floor and beside sqlite3 doing the same job on
// the same data, all in one run, medians of 7:
//   floor            cp of USER.BBS and USER.EXT, then sync of the two copies (their fsync)
//   pack             quorbin -U            | sqlite3: VACUUM of the users' table
//   export + pack    quorbin -E            | sqlite3: every description to a file, then VACUUM
//   import + pack    quorbin -I of the     | sqlite3: the same texts set by UPDATEs in one
//                    export, every other   |          transaction, then VACUUM
//                    described user's text |
//                    grown (about 14,600)  |
// The users' table holds each user's record (a blob) and readable description (text), made by
// the sqlite3 program in the default journal mode.
// Counters: the medians (ms) and each ratio the goals name; the read and write calls each run of
// Quorbin makes on the board directory's files (USER.BBS, USER.EXT, USER.E$T, the journal and the
// report; from an untimed run under strace), the peak memory of both imports (GNU time), and the
// instructions of both packs (callgrind). docs/speed.md holds a table of them.
//
//   build-rel/bench/bench_speed --benchmark_counters_tabular=true [--quorbin=/tmp/old/quorbin]

#include "bench/benchutil.h"

#include "recfile/recfile.h"
#include "tools/boardgen.h"

namespace {

struct SpeedBoard : SavedBoard {
    int size = 240;
    bool sql = false; // BOARD.DB was made
};

size_t desc_at(int size) {
    return size == int(RF_LAYOUTS[RF_LAYOUT_UNIX].record_size) ? RF_LAYOUTS[RF_LAYOUT_UNIX].desc_at
                                                               : RF_LAYOUTS[RF_LAYOUT_DOS].desc_at;
}

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string quoted(std::string text) {
    for (size_t at = 0; (at = text.find('\'', at)) != std::string::npos; at += 2)
        text.insert(at, "'");
    return "'" + text + "'";
}

std::string hex(const char *bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[uint8_t(bytes[i]) >> 4];
        out += digits[uint8_t(bytes[i]) & 15];
    }
    return out;
}

// The readable text of record n's block, as the export shows it ("" for none).
std::string text_of(const std::string &users, const std::string &ext, int size, int n) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(users.data()) + size_t(n) * size_t(size);
    size_t at = desc_at(size);
    uint32_t offset = p[at] | p[at + 1] << 8 | p[at + 2] << 16 | uint32_t(p[at + 3]) << 24;
    if (!offset || offset + 4 > ext.size()) return "";
    size_t length = (uint8_t(ext[offset + 2]) | uint8_t(ext[offset + 3]) << 8) & 0x0FFF;
    length = std::min(length, ext.size() - offset - 4);
    return std::string(&ext[offset + 4], strnlen(&ext[offset + 4], length));
}

// The users' table, made by the sqlite3 program from an SQL file written here.
void make_database(SpeedBoard &b) {
    if (!have_program("sqlite3")) return;
    std::string users = read_all(b.file("USER.BBS")), ext = read_all(b.file("USER.EXT"));
    std::ofstream sql(b.file("BOARD.SQL"), std::ios::trunc);
    sql << "CREATE TABLE users (rec INTEGER PRIMARY KEY, record BLOB, description TEXT);\nBEGIN;\n";
    for (int n = 0; size_t(n + 1) * size_t(b.size) <= users.size(); ++n) {
        std::string text = text_of(users, ext, b.size, n);
        sql << "INSERT INTO users VALUES (" << n << ", X'"
            << hex(&users[size_t(n) * size_t(b.size)], size_t(b.size)) << "', "
            << (text.empty() ? "NULL" : quoted(text)) << ");\n";
    }
    sql << "COMMIT;\n";
    sql.close();
    std::remove(b.file("BOARD.DB").c_str());
    std::string make = "sqlite3 " + b.file("BOARD.DB") + " < " + b.file("BOARD.SQL");
    b.sql = std::system(make.c_str()) == 0 && std::filesystem::exists(b.file("BOARD.DB"));
}

// `text` grown to `length` characters in words, ending in a letter.
std::string grown(std::string text, size_t length) {
    const char *const words[] = {" and", " calls", " at", " night", " since", " 1991", " BBS"};
    for (size_t i = 0; text.size() < length; ++i)
        text += words[(i * 7 + length) % 7];
    text.resize(length);
    if (text.back() == ' ') text.back() = 'x';
    return text;
}

// EDIT.TXT: the fixed-form export with every other described user's text grown; IMPORT.SQL: the
// same changes for sqlite3.
void make_edits(SpeedBoard &b) {
    run_ok({bench_programs().quorbin, "-U" + b.dir, "-E", "-F" + b.file("EXPORT.TXT")});
    b.restore();
    std::ifstream in(b.file("EXPORT.TXT"), std::ios::binary);
    std::ofstream out(b.file("EDIT.TXT"), std::ios::binary | std::ios::trunc),
        sql(b.file("IMPORT.SQL"), std::ios::trunc);
    sql << "BEGIN;\n";
    int described = 0;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string text = line.size() > 42 ? line.substr(42) : "";
        if (std::isdigit(static_cast<unsigned char>(line[0])) && !text.empty() &&
            text.size() < 165 && described++ % 2 == 0) {
            text = grown(text, text.size() + 1 + size_t(described) % (165 - text.size()));
            line = line.substr(0, 42) + text;
            sql << "UPDATE users SET description = " << quoted(text)
                << " WHERE rec = " << std::stoi(line.substr(0, 5)) - 1 << ";\n";
        }
        out << line << "\r\n";
    }
    sql << "COMMIT;\n";
}

SpeedBoard &board_for(int size) {
    static SpeedBoard boards[2];
    SpeedBoard &b = boards[size == 240 ? 0 : 1];
    if (!b.dir.empty()) return b;
    b.size = size;
    b.make_dir("bench-speed");
    BoardRecipe r;
    r.users = 32767;
    r.record_size = size;
    r.unix_layout = size == int(RF_LAYOUTS[RF_LAYOUT_UNIX].record_size);
    r.seed = uint32_t(size);
    r.desc_percent = 90;
    r.moved_percent = 10;
    r.min_text = 42;
    std::string error;
    if (!bg_make_board(b.dir.c_str(), r, &error)) throw std::runtime_error(error);
    make_database(b);
    std::vector<std::string> saved = {"USER.BBS", "USER.EXT"};
    if (b.sql) saved.push_back("BOARD.DB");
    b.save(saved);
    make_edits(b);
    return b;
}

// Read and write calls a run makes on the files of `dir`; -1 without strace.
double board_calls(const std::vector<std::string> &args, const SpeedBoard &b) {
    if (!have_program("strace")) return -1;
    b.restore();
    std::string log = b.file("CALLS.LOG");
    std::vector<std::string> traced = {
        "strace", "-f", "-qq", "-y",
        "-o",     log,  "-e",  "trace=read,pread64,readv,write,pwrite64,writev"};
    traced.insert(traced.end(), args.begin(), args.end());
    run_child(traced);
    std::ifstream in(log);
    double calls = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("<" + b.dir + "/") != std::string::npos) ++calls;
    return calls;
}

double peak_kb(const SpeedBoard &b, std::vector<std::string> args) {
    if (access("/usr/bin/time", X_OK) != 0) return -1;
    b.restore();
    std::string out = b.file("TIME.OUT");
    args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", out});
    run_ok(args);
    std::ifstream in(out);
    double kb = -1;
    in >> kb;
    return kb;
}

struct Job {
    const char *tag;
    std::vector<std::string> quorbin, sqlite;
    std::vector<double> q_ms, s_ms;
};

std::vector<Job> jobs_for(const SpeedBoard &b) {
    const std::string q = bench_programs().quorbin, db = b.file("BOARD.DB");
    return {{"pack", {q, "-U" + b.dir}, {"sqlite3", db, "VACUUM;"}, {}, {}},
            {"exp",
             {q, "-U" + b.dir, "-E", "-F" + b.file("R.TXT")},
             {"sqlite3", db, ".once " + b.file("R.SQL.TXT"),
              "SELECT printf('%05d %s', rec + 1, ifnull(description, '')) FROM users;", "VACUUM;"},
             {},
             {}},
            {"imp",
             {q, "-U" + b.dir, "-I", "-F" + b.file("EDIT.TXT")},
             {"sqlite3", db, ".read " + b.file("IMPORT.SQL"), "VACUUM;"},
             {},
             {}}};
}

void counters(benchmark::State &state, const SpeedBoard &b, std::vector<Job> &jobs,
              const std::vector<double> &floor) {
    double f = median(floor);
    state.counters["floor_ms"] = f;
    for (Job &j : jobs) {
        std::string t = j.tag;
        state.counters[t + "_ms"] = median(j.q_ms);
        state.counters[t + "_x_floor"] = median(j.q_ms) / f;
        if (b.sql) state.counters[t + "_sql_ms"] = median(j.s_ms);
        if (b.sql) state.counters[t + "_x_sql"] = median(j.q_ms) / median(j.s_ms);
        state.counters[t + "_calls"] = board_calls(j.quorbin, b);
    }
    state.counters["imp_x_exp"] = median(jobs[2].q_ms) / median(jobs[1].q_ms);
    state.counters["imp_peak_KB"] = peak_kb(b, jobs[2].quorbin);
    if (b.sql) state.counters["imp_sql_peak_KB"] = peak_kb(b, jobs[2].sqlite);
    b.restore();
    state.counters["pack_instr"] = instructions(jobs[0].quorbin, b.dir);
    b.restore();
    if (b.sql) state.counters["pack_sql_instr"] = instructions(jobs[0].sqlite, b.dir);
    b.restore();
}

void BM_Speed(benchmark::State &state) {
    SpeedBoard &b = board_for(int(state.range(0)));
    std::vector<Job> jobs = jobs_for(b);
    std::vector<std::string> floor_run = {
        "sh", "-c", "cp USER.BBS COPY.BBS && cp USER.EXT COPY.EXT && sync COPY.BBS COPY.EXT"};
    std::vector<double> floor;
    for (auto _ : state) {
        state.PauseTiming();
        b.restore();
        floor.push_back(run_ok(floor_run, b.dir).ms);
        for (Job &j : jobs) {
            b.restore();
            j.q_ms.push_back(run_ok(j.quorbin).ms);
            if (!b.sql) continue;
            b.restore();
            j.s_ms.push_back(run_ok(j.sqlite).ms);
        }
        state.ResumeTiming();
        state.SetIterationTime(jobs[0].q_ms.back() / 1000);
    }
    counters(state, b, jobs, floor);
}
BENCHMARK(BM_Speed)
    ->Arg(240)
    ->Arg(468)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

} // namespace

BENCH_MAIN_WITH_PROGRAMS()
