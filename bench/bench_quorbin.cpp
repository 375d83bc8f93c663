// bench_quorbin.cpp - how long the quorbin program takes on a full board (32,767 users, 240- and
// 460-byte records), and what passes through its read and write calls and how often it syncs.
//
// ImportVsExport, on a board like a live one (90 % described, about 2,900 released blocks left
// where texts grew longer since, a USER.EXT of 3.6 MB): each iteration runs the export + pack and
// then an import + pack of an edited export, side by side, each from the same saved files. The
// edits give about 14,500 users (every other described one, those with a text shorter than 165
// characters) a longer text of up to 165 characters, so it moves into a released block or to the
// end (longer), a new text of the same length (same), or a blank line (remove). Counters: the
// median times of both and their ratio, bytes (MB) and calls through read and write (the child's
// /proc/PID/io), the fsync calls and the journal's writes (an untimed run under strace), and
// read_x, the bytes read over the size of USER.BBS + USER.EXT.
//
// The others, on a board with a description for 80 % of the users, against copying USER.BBS and
// USER.EXT with cp and flushing the copies with sync: scan + pack, scan + export + pack, and an
// import of a report that changes half the descriptions + pack. Peak memory of a run is peak_KB.
//
//   build/bench/bench_quorbin --benchmark_counters_tabular=true
//   build/bench/bench_quorbin --benchmark_filter=ImportVsExport --quorbin=/tmp/before/quorbin
//
// Measured with this benchmark on the programs of three builds, one after the other on this
// machine (15 cores shared with other builds, ext4 on a virtual disk), 15 iterations each: the
// code the issue measured (8fd2fe9), the start of this work (46112de), and after it. Times are
// medians in ms; MB and calls through read and write calls; fsync and the journal's writes from
// the traced run; read_x the import's bytes read over USER.BBS + USER.EXT (11.5 MB at 240 bytes,
// 18.7 MB at 460). About 14,600 users change in each edit.
//
//   rec  edit    code     | exp+pack  imp+pack  ratio | import read MB / calls   write MB / calls
//   240  longer  8fd2fe9  |   55.1     196.7   3.57  |       386.6 / 26000      23.5 / 36741
//   240  longer  46112de  |   55.6     200.0   3.60  |       389.0 / 26225      23.3 / 36405
//   240  longer  after    |   55.0      71.2   1.29  |        24.4 / 1053       13.6 / 3930
//   240  same    8fd2fe9  |   45.4      76.8   1.69  |        52.6 / 3022       16.7 / 5388
//   240  same    46112de  |   54.0      97.0   1.80  |        52.3 / 3007       16.6 / 4796
//   240  same    after    |   56.9      63.2   1.11  |        23.9 / 1047       13.1 / 3922
//   240  remove  8fd2fe9  |   64.4     126.3   1.96  |        62.6 / 3711       15.0 / 30660
//   240  remove  46112de  |   55.6     130.0   2.34  |        62.5 / 3702       14.5 / 30146
//   240  remove  after    |   58.1      61.7   1.06  |        22.4 / 1023       11.2 / 3812
//   460  longer  8fd2fe9  |   68.9     208.0   3.02  |       410.0 / 27453      33.1 / 37249
//   460  longer  46112de  |   63.3     214.0   3.38  |       412.5 / 27690      32.9 / 36897
//   460  longer  after    |   58.8      78.9   1.34  |        38.7 / 1961       20.0 / 4429
//   460  same    8fd2fe9  |   55.1     106.7   1.94  |        79.6 / 4671       23.1 / 6108
//   460  same    46112de  |   63.5     107.3   1.69  |        79.6 / 4670       23.0 / 5533
//   460  same    after    |   67.1      73.7   1.10  |        38.3 / 1954       19.5 / 4423
//   460  remove  8fd2fe9  |   72.0     134.9   1.87  |        96.9 / 5801       21.4 / 30545
//   460  remove  46112de  |   64.8     135.9   2.10  |        96.9 / 5799       20.9 / 30040
//   460  remove  after    |   62.2      63.1   1.01  |        36.7 / 1930       17.6 / 4313
//
//   rec  edit    code     | import fsync  journal writes  read_x
//   240  longer  8fd2fe9  |        6           578         33.7
//   240  longer  46112de  |        6             1         33.9
//   240  longer  after    |        6             1          2.1
//   240  same    8fd2fe9  |        6           578          4.6
//   240  same    46112de  |        6             1          4.6
//   240  same    after    |        6             1          2.1
//   240  remove  8fd2fe9  |        6           293          5.5
//   240  remove  46112de  |        6             1          5.4
//   240  remove  after    |        6             1          1.9
//   460  longer  8fd2fe9  |        6           575         22.0
//   460  longer  46112de  |        6             1         22.1
//   460  longer  after    |        6             1          2.1
//   460  same    8fd2fe9  |        6           575          4.3
//   460  same    46112de  |        6             1          4.3
//   460  same    after    |        6             1          2.1
//   460  remove  8fd2fe9  |        6           291          5.2
//   460  remove  46112de  |        6             1          5.2
//   460  remove  after    |        6             1          2.0
//
//   rec  code     | export read MB / calls   write MB / calls  fsync  journal writes
//   240  8fd2fe9  |        34.9 / 2148       15.4 / 4419      6         578
//   240  46112de  |        34.9 / 2148       15.4 / 3842      6           1
//   240  after    |        27.9 / 1724       15.4 / 3428      6           1
//   460  8fd2fe9  |        54.8 / 3364       21.8 / 5159      6         575
//   460  46112de  |        54.8 / 3364       21.8 / 4585      6           1
//   460  after    |        41.9 / 2611       21.8 / 3929      6           1

#include "bench/benchutil.h"

#include "tools/boardgen.h"

namespace {

enum Edit { LONGER, SAME, REMOVE };
const char *const EDIT_NAMES[] = {"longer", "same", "remove"};

// A board made once per recipe, its files saved for every run.
struct Board : SavedBoard {
    std::string edited[3]; // the edited reports, made on first use
    int changed[3] = {};   // users each one changes
};

Board &make_board(Board &b, const BoardRecipe &recipe, const char *prefix) {
    if (!b.dir.empty()) return b;
    b.make_dir(prefix);
    std::string error;
    if (!bg_make_board(b.dir.c_str(), recipe, &error)) throw std::runtime_error(error);
    b.save({"USER.BBS", "USER.EXT"});
    return b;
}

// The board of the issue: 32,767 users, 90 % described, about 3,000 released blocks.
Board &live_board(int record_size) {
    static Board boards[2];
    BoardRecipe r;
    r.users = 32767;
    r.record_size = record_size;
    r.seed = uint32_t(record_size);
    r.desc_percent = 90;
    r.moved_percent = 10; // the first blocks of texts rewritten longer since: about 2,900
    r.min_text = 42;
    return make_board(boards[record_size == 240 ? 0 : 1], r, "bench-quorbin-live");
}

// The board of the older scenarios: a description for 80 % of the users.
Board &board(int record_size) {
    static Board boards[2];
    BoardRecipe r;
    r.users = 32767;
    r.record_size = record_size;
    r.desc_percent = 80;
    r.seed = uint32_t(record_size);
    return make_board(boards[record_size == 240 ? 0 : 1], r, "bench-quorbin");
}

const std::string &quorbin() {
    return bench_programs().quorbin;
}

uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    return x ^ (x >> 16);
}

// A text of `length` characters that begins with `text`, goes on in words and ends in a letter.
std::string grown(std::string text, size_t length) {
    const char *const words[] = {" and", " calls", " at", " night", " since", " 1991", " BBS"};
    for (size_t i = 0; text.size() < length; ++i)
        text += words[mix(uint32_t(i + length)) % 7];
    text.resize(length);
    if (text.back() == ' ') text.back() = 'x';
    return text;
}

// The fixed-form export of the board with every other described user's line edited.
void make_edited(Board &b, Edit edit) {
    if (!b.edited[edit].empty()) return;
    std::string exported = b.file("EXPORT.TXT");
    if (!std::filesystem::exists(exported)) {
        b.restore();
        run_ok({quorbin(), "-U" + b.dir, "-E", "-F" + exported});
    }
    std::ifstream in(exported, std::ios::binary);
    b.edited[edit] = b.file(std::string("EDIT-") + EDIT_NAMES[edit] + ".TXT");
    std::ofstream out(b.edited[edit], std::ios::binary | std::ios::trunc);
    int described = 0;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string text = line.size() > 42 ? line.substr(42) : "";
        if (std::isdigit(static_cast<unsigned char>(line[0])) && !text.empty() &&
            text.size() < 165 && described++ % 2 == 0) {
            ++b.changed[edit];
            size_t n = text.size();
            if (edit == LONGER) text = grown(text, n + 1 + mix(uint32_t(described)) % (165 - n));
            if (edit == SAME) std::reverse(text.begin(), text.end());
            if (edit == SAME && text.back() == ' ') text.back() = 'y';
            if (edit == REMOVE) text.clear();
            line = line.substr(0, 41) + (text.empty() ? "" : " " + text);
        }
        out << line << "\r\n";
    }
}

struct Measured {
    std::vector<double> ms;
    ChildRun last;
};

// The fsync calls of a run, and its writes to the journal.
void count_syncs(benchmark::State &state, const Board &b, const char *tag,
                 const std::vector<std::string> &args) {
    b.restore();
    auto calls = traced_calls(args, b.dir, b.file("TRACE.LOG"));
    if (calls.empty()) return;
    state.counters[std::string(tag) + "_fsync"] = total(calls["fsync"]);
    state.counters[std::string(tag) + "_jwrites"] = calls["write"]["USER.EJ$"];
}

void io_counters(benchmark::State &state, const char *tag, const ChildRun &r) {
    std::string t = tag;
    state.counters[t + "_rd_MB"] = r.io.read_bytes / 1e6;
    state.counters[t + "_rd_calls"] = r.io.read_calls;
    state.counters[t + "_wr_MB"] = r.io.write_bytes / 1e6;
    state.counters[t + "_wr_calls"] = r.io.write_calls;
}

void BM_ImportVsExport(benchmark::State &state) {
    Board &b = live_board(int(state.range(0)));
    Edit edit = Edit(state.range(1));
    make_edited(b, edit);
    std::vector<std::string> exp = {quorbin(), "-U" + b.dir, "-E", "-F" + b.file("R.TXT")},
                             imp = {quorbin(), "-U" + b.dir, "-I", "-F" + b.edited[edit]};
    Measured e, i;
    for (auto _ : state) {
        state.PauseTiming();
        b.restore();
        e.last = run_ok(exp);
        e.ms.push_back(e.last.ms);
        b.restore();
        state.ResumeTiming();
        i.last = run_ok(imp);
        i.ms.push_back(i.last.ms);
        state.SetIterationTime(i.last.ms / 1000);
    }
    state.counters["exp_ms"] = median(e.ms);
    state.counters["imp_ms"] = median(i.ms);
    state.counters["ratio"] = median(i.ms) / median(e.ms);
    io_counters(state, "exp", e.last);
    io_counters(state, "imp", i.last);
    state.counters["read_x"] =
        i.last.io.read_bytes / (b.size_of("USER.BBS") + b.size_of("USER.EXT"));
    state.counters["changed"] = b.changed[edit];
    count_syncs(state, b, "exp", exp);
    count_syncs(state, b, "imp", imp);
    state.SetLabel(EDIT_NAMES[edit]);
}
BENCHMARK(BM_ImportVsExport)
    ->ArgsProduct({{240, 460}, {LONGER, SAME, REMOVE}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

// The older scenarios.

// The exported report with every other user's line changed: a third of the changes longer than
// the old text (it moves), one in ten blank (the block is released), the rest short (rewritten
// in place). Every other block changing is the hardest case for the write-back: no two changed
// blocks or records lie side by side.
std::string half_edited(Board &b) {
    std::string edited = b.file("EDIT.TXT");
    if (std::filesystem::exists(edited)) return edited;
    b.restore();
    run_ok({quorbin(), "-U" + b.dir, "-E", "-F" + b.file("R.TXT")});
    std::ifstream in(b.file("R.TXT"), std::ios::binary);
    std::ofstream out(edited, std::ios::binary | std::ios::trunc);
    std::string line;
    for (int n = -2; std::getline(in, line); ++n) {
        if (n >= 0 && n % 2 == 0) {
            line = line.substr(0, 41);
            if (n % 6 == 0)
                line += " " + std::string(size_t(120 + n % 40), 'L');
            else if (n % 10 != 4)
                line += " Short " + std::to_string(n);
            line += "\r";
        }
        out << line << "\n";
    }
    return edited;
}

// Peak memory of one run of the program, from GNU time (a small process, so the figure is the
// program's own; a fork of this process would start from this process's size). -1 without it.
double peak_kb(const Board &b, std::vector<std::string> args, const std::string &cwd) {
    if (access("/usr/bin/time", X_OK) != 0) return -1;
    b.restore();
    std::string out = b.file("TIME.OUT");
    args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", out});
    run_ok(args, cwd);
    std::ifstream in(out);
    double kb = -1;
    in >> kb;
    return kb;
}

void timed(benchmark::State &state, const Board &b, const std::vector<std::string> &args,
           const std::string &cwd = "") {
    for (auto _ : state) {
        state.PauseTiming();
        b.restore();
        state.ResumeTiming();
        state.SetIterationTime(run_ok(args, cwd).ms / 1000);
    }
    state.counters["peak_KB"] = peak_kb(b, args, cwd);
}

void BM_CopyAndSync(benchmark::State &state) {
    Board &b = board(int(state.range(0)));
    timed(state, b,
          {"sh", "-c", "cp USER.BBS COPY.BBS && cp USER.EXT COPY.EXT && sync COPY.BBS COPY.EXT"},
          b.dir);
}

void BM_ScanPack(benchmark::State &state) {
    Board &b = board(int(state.range(0)));
    timed(state, b, {quorbin(), "-U" + b.dir});
}

void BM_ScanExportPack(benchmark::State &state) {
    Board &b = board(int(state.range(0)));
    timed(state, b, {quorbin(), "-U" + b.dir, "-E", "-F" + b.file("R.TXT")});
}

void BM_ImportHalfPack(benchmark::State &state) {
    Board &b = board(int(state.range(0)));
    std::string edited = half_edited(b);
    timed(state, b, {quorbin(), "-U" + b.dir, "-I", "-F" + edited});
}

// An import on a board whose USER.EXT ends in a hole of range(0) MB (a file extended by a crash or
// a copy tool: zeros, read as empty blocks of 4 bytes each). The chain is learnt once, its hole
// as one stretch, so time and memory follow the file's length, not the report's lines times it.
void BM_ImportSparseTail(benchmark::State &state) {
    Board &b = board(240);
    std::string edited = half_edited(b);
    std::vector<std::string> args = {quorbin(), "-U" + b.dir, "-I", "-F" + edited};
    auto with_hole = [&] {
        b.restore();
        std::filesystem::resize_file(b.file("USER.EXT"), uintmax_t(b.size_of("USER.EXT")) +
                                                             (uintmax_t(state.range(0)) << 20));
    };
    for (auto _ : state) {
        state.PauseTiming();
        with_hole();
        state.ResumeTiming();
        state.SetIterationTime(run_ok(args).ms / 1000);
    }
    if (access("/usr/bin/time", X_OK) != 0) return;
    with_hole();
    std::string out = b.file("TIME.OUT");
    std::vector<std::string> timed_args = {"/usr/bin/time", "-f", "%M", "-o", out};
    timed_args.insert(timed_args.end(), args.begin(), args.end());
    run_ok(timed_args);
    std::ifstream in(out);
    double kb = -1;
    in >> kb;
    state.counters["peak_KB"] = kb;
}
BENCHMARK(BM_ImportSparseTail)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

#define QUORBIN_BENCH(fn)                                                                          \
    BENCHMARK(fn)->Arg(240)->Arg(460)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)

QUORBIN_BENCH(BM_CopyAndSync);
QUORBIN_BENCH(BM_ScanPack);
QUORBIN_BENCH(BM_ScanExportPack);
QUORBIN_BENCH(BM_ImportHalfPack);

} // namespace

BENCH_MAIN_WITH_PROGRAMS()
