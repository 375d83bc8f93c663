// boardgen.cpp - makes a sample board from a recipe: USER.BBS through the record-file layer, the
// current-user files, AREA.DAT with its lastread files, and USER.EXT written block by block.
// Every byte follows from the seed; bytes the system does not use carry seeded noise.

#include "tools/boardgen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "descstore/descstore.h"
#include "host/host.h"
#include "recfile/le.h"
#include "recfile/recfile.h"

namespace {

constexpr size_t AREA_RECORD_SIZE = 1120;
constexpr size_t AREA_PATH_MAX = 82; // the lastread path is built in 96 characters
constexpr int MAX_TASKS = 256;       // task numbers 0 to 255: LASTUSER.BBS to LASTUSff.BBS
constexpr int MAX_AREAS = 1000;
// The data phone number of the Unix build's record: 19 bytes, whose 18th is byte 161, where the
// packed record has its size code.
constexpr size_t UNIX_DATAPHONE = 144;
constexpr size_t UNIX_DATAPHONE_SIZE = 19;

// Streams of the generator's randomness, so that names, noise and texts do not shift one another.
enum RngStream : uint64_t {
    ST_NAME = 1,
    ST_NOISE,
    ST_KEYS,
    ST_DESC,
    ST_RELEASE,
    ST_TEXT,
    ST_TASK,
    ST_STAMP,
    ST_LASTREAD,
    ST_MOVE,
    ST_MOVE_TEXT,
    ST_PHONE
};

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

struct Rng {
    uint64_t state;
    Rng(uint32_t seed, RngStream stream, uint64_t n)
        : state(mix(mix(uint64_t(seed) << 8 | stream) ^ n)) {}
    uint64_t next() { return state = mix(state); }
    uint32_t below(uint32_t n) { return uint32_t(next() % n); }
};

const char *const FIRST_NAMES[] = {
    "Al",      "Bo",    "Ann",     "Bruce",   "Carla",   "Dmitri", "Eve",     "Fiona",
    "Gustavo", "Helga", "Ivan",    "Jasmine", "Kurt",    "Lena",   "Marcus",  "Nadia",
    "Oscar",   "Priya", "Quentin", "Rosa",    "Stefan",  "Tomoko", "Ulrich",  "Vera",
    "Walter",  "Xenia", "Yusuf",   "Zelda",   "Bernard", "Claire", "Desmond", "Estelle"};
const char *const LAST_NAMES[] = {
    "Smith",     "O'Brien", "Nakamura",  "Fischer",     "Kowalski", "Dubois",   "Haddad",
    "Lindqvist", "Okafor",  "Petrov",    "Rossi",       "Santos",   "Tanaka",   "Van Dijk",
    "Weber",     "Young",   "Abernathy", "Smith-Jones", "Moreau",   "Novak",    "Quispe",
    "Ramirez",   "Schulz",  "Thompson",  "MacDonald",   "Ng",       "Oyelaran", "Zimmermann"};
const char *const WORDS[] = {
    "sysop",   "modem",    "echo",    "netmail", "files,", "door",    "games",   "from",
    "the",     "city",     "running", "a",       "point",  "since",   "1991.",   "likes",
    "ANSI",    "art",      "and",     "chess",   "calls",  "late",    "at",      "night",
    "FidoNet", "co-sysop", "writes",  "poetry,", "Pascal", "coder",   "retired", "teacher",
    "ham",     "radio",    "2400",    "baud",    "BBS",    "regular", "since",   "spring."};

template <size_t N> const char *pick(const char *const (&list)[N], Rng &rng) {
    return list[rng.below(uint32_t(N))];
}

// Words joined by blanks until `length` characters, cut there; a blank left at the cut becomes
// a letter so the text ends in a visible character.
std::string words_to_length(Rng &rng, size_t length, const char *const *list, size_t count) {
    std::string s;
    while (s.size() < length) {
        if (!s.empty()) s += ' ';
        s += list[rng.below(uint32_t(count))];
    }
    s.resize(length);
    if (s.back() == ' ') s.back() = 'x';
    return s;
}

int fail(std::string *error, const std::string &message) {
    if (error) *error = message;
    return 0;
}

int write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    Stream *f = open_shared(path.c_str(), "wb");
    if (!f) return 0;
    int ok = stream_write(f, bytes.data(), bytes.size()) == bytes.size();
    return stream_close(f) && ok;
}

std::string validate(const BoardRecipe &r) {
    if (r.users < 0 || r.users > RF_MAX_RECORD_COUNT) return "users must be 0 to 32767";
    if (!r.unix_layout && (r.record_size < 180 || r.record_size > 5100 || r.record_size % 20 != 0))
        return "record_size must be a multiple of 20 from 180 to 5100";
    if (r.tasks < 0 || r.tasks > MAX_TASKS) return "tasks must be 0 to 256";
    if (r.areas < 0 || r.areas > MAX_AREAS) return "areas must be 0 to 1000";
    if (r.desc_percent < 0 || r.desc_percent > 100) return "desc_percent must be 0 to 100";
    if (r.released_percent < 0 || r.released_percent > 100)
        return "released_percent must be 0 to 100";
    if (r.moved_percent < 0 || r.moved_percent > 100) return "moved_percent must be 0 to 100";
    if (r.min_text < 1 || r.min_text > 165) return "min_text must be 1 to 165";
    return "";
}

// The owner keys: a seeded permutation of 0 .. users-1, so every user has a distinct one.
std::vector<uint16_t> make_keys(const BoardRecipe &r) {
    std::vector<uint16_t> keys(size_t(r.users));
    for (int i = 0; i < r.users; ++i)
        keys[size_t(i)] = uint16_t(i);
    Rng rng(r.seed, ST_KEYS, 0);
    for (int i = r.users - 1; i > 0; --i)
        std::swap(keys[size_t(i)], keys[rng.below(uint32_t(i + 1))]);
    return keys;
}

// A blank user record whose creation stamp comes from the seed instead of the clock.
std::vector<uint8_t> make_template(const BoardRecipe &r) {
    std::vector<uint8_t> rec(size_t(r.record_size < 240 ? 240 : r.record_size));
    // The slot of USER.BBS was made for the recipe's layout and size just before.
    rf_blank_user(SLOT_USERS, rec.data());
    Rng rng(r.seed, ST_STAMP, 0);
    HostTime t{};
    t.year = 1990 + int(rng.below(36));
    t.month = 1 + int(rng.below(12));
    t.day = 1 + int(rng.below(28));
    t.hour = int(rng.below(24));
    t.minute = int(rng.below(60));
    t.second = int(rng.below(60));
    rf_pack_stamp(rec.data() + USER_CREATED_STAMP, t);
    return rec;
}

// The bytes the system or the blank record gives meaning to; everything else is board data.
std::vector<bool> make_kept_mask(const BoardRecipe &r) {
    std::vector<bool> kept(size_t(r.record_size), false);
    auto keep = [&](size_t from, size_t n) {
        for (size_t i = from; i < from + n && i < kept.size(); ++i)
            kept[i] = true;
    };
    const RfLayout &layout = RF_LAYOUTS[r.unix_layout ? RF_LAYOUT_UNIX : RF_LAYOUT_DOS];
    keep(layout.name_at, USER_NAME_SIZE);
    keep(layout.lastread_at, 2);
    keep(layout.size_mark, 1);
    keep(layout.desc_at, 4);
    if (r.unix_layout) {
        keep(UNIX_DATAPHONE, UNIX_DATAPHONE_SIZE);
        return kept;
    }
    keep(USER_CREATED_STAMP, 4);
    for (const RfBlankByte &blank : RF_BLANK_BYTES)
        keep(blank.offset, 1);
    for (size_t at : RF_BLANK_ONES)
        keep(at, 2);
    return kept;
}

struct Board {
    std::string dir;     // as given, no trailing separator
    std::string dos_dir; // for the record-file layer: ends in a backslash
    BoardRecipe recipe;
    std::vector<uint16_t> keys;
    std::vector<uint8_t> ext;               // USER.EXT being built
    std::vector<std::vector<uint8_t>> copy; // records wanted by the current-user files
    std::vector<int> task_user;             // the user each task's file copies, or -1
    std::vector<uint32_t> offsets;          // the desc_offset of each user
};

// A file's name as the recipe spells the board's names.
std::string named(const Board &b, const char *name) {
    std::string s = name;
    if (bg_lower_names(b.recipe))
        for (char &c : s)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

void append_block(Board &b, uint16_t key, bool released, const std::string &text) {
    uint8_t head[EXT_HEADER_SIZE];
    ext_encode_header(head, key, released ? BLOCK_FREE : BLOCK_LIVE, uint16_t(text.size() + 1));
    b.ext.insert(b.ext.end(), head, head + EXT_HEADER_SIZE);
    b.ext.insert(b.ext.end(), text.begin(), text.end());
    b.ext.push_back(0);
}

// USER.EXT block by block and the offset each record is to hold: every described user's first
// block in record order, then the longer texts of the users whose text moved since.
void build_ext(Board &b) {
    const BoardRecipe &r = b.recipe;
    b.offsets.assign(size_t(r.users), 0);
    std::vector<std::pair<int, size_t>> moved; // user, length of the first text
    for (int n = 0; n < r.users && r.record_size >= 240; ++n) {
        if (Rng(r.seed, ST_DESC, uint64_t(n)).below(100) >= uint32_t(r.desc_percent)) continue;
        Rng rng(r.seed, ST_TEXT, uint64_t(n));
        uint32_t span = uint32_t(166 - r.min_text);
        std::string text =
            words_to_length(rng, size_t(r.min_text) + rng.below(span), WORDS, std::size(WORDS));
        bool released =
            Rng(r.seed, ST_RELEASE, uint64_t(n)).below(100) < uint32_t(r.released_percent);
        bool moves = !released && text.size() < EXT_MAX_TEXT &&
                     Rng(r.seed, ST_MOVE, uint64_t(n)).below(100) < uint32_t(r.moved_percent);
        uint32_t offset = uint32_t(b.ext.size());
        append_block(b, b.keys[size_t(n)], released || moves, text);
        if (moves) moved.push_back({n, text.size()});
        if (!released && !moves) b.offsets[size_t(n)] = offset;
    }
    for (const auto &[n, first] : moved) {
        Rng rng(r.seed, ST_MOVE_TEXT, uint64_t(n));
        size_t length = first + 1 + rng.below(uint32_t(EXT_MAX_TEXT - first));
        b.offsets[size_t(n)] = uint32_t(b.ext.size());
        append_block(b, b.keys[size_t(n)], false,
                     words_to_length(rng, length, WORDS, std::size(WORDS)));
    }
}

void fill_user(Board &b, int n, const std::vector<uint8_t> &blank, const std::vector<bool> &kept,
               std::vector<uint8_t> &rec) {
    rec = blank;
    Rng noise(b.recipe.seed, ST_NOISE, uint64_t(n));
    uint64_t bits = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i % 8 == 0) bits = noise.next();
        if (!kept[i]) rec[i] = uint8_t(bits >> (8 * (i % 8)));
    }
    rf_set_name(SLOT_USERS, rec.data(), bg_user_name(b.recipe.seed, n).c_str());
    rf_set_lastread_slot(SLOT_USERS, rec.data(), b.keys[size_t(n)]);
    rf_set_desc_offset(SLOT_USERS, rec.data(), b.offsets[size_t(n)]);
    const RfLayout &unix_build = RF_LAYOUTS[RF_LAYOUT_UNIX];
    if (!b.recipe.unix_layout) {
        // Board data never carries the Unix build's size code where that build keeps it: a board
        // of a few records would read as both layouts, and the tools would refuse it.
        uint8_t &mark = rec[unix_build.size_mark];
        if (mark == rf_code_of_size(unix_build.record_size)) mark ^= 1;
        return;
    }
    // Digits up to 18, so that byte 161 holds one in every third record (users 1, 4, 7, ...).
    Rng phone(b.recipe.seed, ST_PHONE, uint64_t(n));
    size_t digits = n % 3 == 1 ? UNIX_DATAPHONE_SIZE - 1 : phone.below(UNIX_DATAPHONE_SIZE - 1);
    for (size_t i = 0; i < UNIX_DATAPHONE_SIZE; ++i)
        rec[UNIX_DATAPHONE + i] = i < digits ? uint8_t('0' + phone.below(10)) : 0;
}

int write_users(Board &b, std::string *error) {
    const BoardRecipe &r = b.recipe;
    const std::string name = named(b, "USER.BBS");
    std::string path = b.dir + "/" + name;
    if (!rf_setup(SLOT_USERS, b.dos_dir.c_str(), name.c_str()) ||
        !rf_create(SLOT_USERS, 1, int16_t(r.record_size)))
        return fail(error, "cannot create " + path);
    std::vector<uint8_t> blank = make_template(r);
    std::vector<bool> kept = make_kept_mask(r);
    std::vector<uint8_t> rec;
    int ok = 1;
    for (int n = 0; n < r.users && ok; ++n) {
        fill_user(b, n, blank, kept, rec);
        ok = rf_append(SLOT_USERS, rec.data());
        for (size_t t = 0; t < b.task_user.size(); ++t)
            if (b.task_user[t] == n) b.copy[t] = rec;
    }
    ok = ok && rf_flush(SLOT_USERS);
    rf_close(SLOT_USERS);
    return ok ? 1 : fail(error, "cannot write " + path);
}

int write_current_users(Board &b, std::string *error) {
    std::vector<uint8_t> blank = make_template(b.recipe);
    for (int t = 0; t < b.recipe.tasks; ++t) {
        char name[RF_NAME_SIZE];
        if (t == 0)
            std::snprintf(name, sizeof name, "LASTUSER.BBS");
        else
            std::snprintf(name, sizeof name, "LASTUS%02x.BBS", unsigned(t) & 0xFFu);
        const std::vector<uint8_t> &rec = b.task_user[size_t(t)] < 0 ? blank : b.copy[size_t(t)];
        std::snprintf(name, sizeof name, "%s", named(b, name).c_str());
        int ok = rf_setup(SLOT_LASTUSER, b.dos_dir.c_str(), name) &&
                 rf_create(SLOT_LASTUSER, 0, int16_t(b.recipe.record_size)) &&
                 rf_append(SLOT_LASTUSER, rec.data()) && rf_flush(SLOT_LASTUSER);
        rf_close(SLOT_LASTUSER);
        if (!ok) return fail(error, "cannot write " + b.dir + "/" + name);
    }
    return 1;
}

// Entries of a lastread file: one per owner key, all non-zero so a reset entry stands out.
std::vector<uint8_t> lastread_entries(const BoardRecipe &r, int area, int width) {
    std::vector<uint8_t> bytes(size_t(r.users) * size_t(width));
    Rng rng(r.seed, ST_LASTREAD, uint64_t(area));
    for (size_t i = 0; i < bytes.size(); i += size_t(width)) {
        uint32_t v = 1 + rng.below(width == 2 ? 0xFFFFu : 0xFFFFFFFEu);
        for (int k = 0; k < width; ++k)
            bytes[i + size_t(k)] = uint8_t(v >> (8 * k));
    }
    return bytes;
}

// AREA.DAT with alternating areas: even ones a directory holding LASTREAD.BBS, odd ones a
// message base whose lastread file is the path followed by ".SQL". All live under MSG/.
int write_areas(Board &b, std::string *error) {
    const BoardRecipe &r = b.recipe;
    char absolute[HOST_PATH_KEEP];
    if (!host_absolute_path(b.dir.c_str(), absolute, sizeof absolute))
        return fail(error, "cannot tell where " + b.dir + " is");
    std::string base = absolute;
    if (!host_make_dirs((b.dir + "/MSG").c_str()))
        return fail(error, "cannot make " + b.dir + "/MSG");
    std::vector<uint8_t> dat(AREA_RECORD_SIZE * size_t(r.areas), 0);
    for (int a = 0; a < r.areas; ++a) {
        char stem[16];
        std::snprintf(stem, sizeof stem, "AREA%03d", a);
        std::string area_path = base + "\\MSG\\" + stem;
        if (area_path.size() > AREA_PATH_MAX)
            return fail(error, "board directory path too long for AREA.DAT: " + base);
        uint8_t *rec = dat.data() + AREA_RECORD_SIZE * size_t(a);
        std::memcpy(rec, "ADAT", 4);
        rf_put_le16(rec + 4, uint16_t(AREA_RECORD_SIZE));
        rf_put_le16(rec + 48, uint16_t(a % 2));
        std::memcpy(rec + 50, area_path.c_str(), area_path.size() + 1);
        std::string local = b.dir + "/MSG/" + stem;
        if (a % 2 == 0) {
            const std::string lastread = local + "/" + named(b, "LASTREAD.BBS");
            if (!host_make_dirs(local.c_str()) || !write_file(lastread, lastread_entries(r, a, 2)))
                return fail(error, "cannot write " + lastread);
        } else if (!write_file(local + ".SQL", lastread_entries(r, a, 4))) {
            return fail(error, "cannot write " + local + ".SQL");
        }
    }
    const std::string area_dat = b.dir + "/" + named(b, "AREA.DAT");
    if (!write_file(area_dat, dat)) return fail(error, "cannot write " + area_dat);
    return 1;
}

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t z = s.find_last_not_of(" \t\r\n");
    return s.substr(a, z - a + 1);
}

struct RecipeKey {
    const char *name;
    int BoardRecipe::*field;
};
const RecipeKey RECIPE_KEYS[] = {{"users", &BoardRecipe::users},
                                 {"record_size", &BoardRecipe::record_size},
                                 {"tasks", &BoardRecipe::tasks},
                                 {"areas", &BoardRecipe::areas},
                                 {"desc_percent", &BoardRecipe::desc_percent},
                                 {"released_percent", &BoardRecipe::released_percent},
                                 {"moved_percent", &BoardRecipe::moved_percent},
                                 {"min_text", &BoardRecipe::min_text}};

int parse_number(const std::string &text, long long lo, long long hi, long long *out) {
    if (text.empty()) return 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || v < lo || v > hi) return 0;
    *out = v;
    return 1;
}

} // namespace

std::string bg_user_name(uint32_t seed, int n) {
    Rng rng(seed, ST_NAME, uint64_t(n));
    const char *first = pick(FIRST_NAMES, rng);
    if (n % 97 == 1) { // names that fill the whole field, the first one at user 1
        std::string s = std::string(first) + " " + pick(LAST_NAMES, rng);
        while (s.size() < USER_NAME_SIZE - 1)
            s += std::string(" ") + pick(LAST_NAMES, rng);
        s.resize(USER_NAME_SIZE - 1);
        if (s.back() == ' ') s.back() = 'x';
        return s;
    }
    if (n % 13 == 5) return first; // a single short name now and then
    std::string s = first;
    if (rng.below(4) == 0) s += std::string(" ") + char('A' + rng.below(26)) + ".";
    return s + " " + pick(LAST_NAMES, rng);
}

bool bg_lower_names(const BoardRecipe &recipe) {
    return recipe.lower_names < 0 ? recipe.unix_layout : recipe.lower_names != 0;
}

int bg_record_size(const BoardRecipe &recipe) {
    return recipe.unix_layout ? int(RF_LAYOUTS[RF_LAYOUT_UNIX].record_size) : recipe.record_size;
}

int bg_read_recipe(const char *path, BoardRecipe *recipe, std::string *error) {
    Stream *f = open_shared(path, "r");
    if (!f) return fail(error, std::string("cannot open recipe ") + path);
    StreamCloser closer(f);
    char line[256];
    for (int number = 1; stream_gets(line, sizeof line, f); ++number) {
        std::string s = line;
        size_t hash = s.find('#');
        if (hash != std::string::npos) s.resize(hash);
        s = trim(s);
        if (s.empty()) continue;
        std::string where = std::string(path) + ":" + std::to_string(number) + ": ";
        size_t eq = s.find('=');
        if (eq == std::string::npos) return fail(error, where + "expected key = value");
        std::string key = trim(s.substr(0, eq));
        long long v = 0;
        if (key == "layout") {
            std::string value = trim(s.substr(eq + 1));
            if (value != "dos" && value != "unix")
                return fail(error, where + "layout must be dos or unix");
            recipe->unix_layout = value == "unix";
            continue;
        }
        if (key == "names") {
            std::string value = trim(s.substr(eq + 1));
            if (value != "upper" && value != "lower")
                return fail(error, where + "names must be upper or lower");
            recipe->lower_names = value == "lower";
            continue;
        }
        if (key == "seed") {
            if (!parse_number(trim(s.substr(eq + 1)), 0, 0xFFFFFFFFll, &v))
                return fail(error, where + "bad value for seed");
            recipe->seed = uint32_t(v);
            continue;
        }
        int *field = nullptr;
        for (const RecipeKey &k : RECIPE_KEYS)
            if (key == k.name) field = &(recipe->*k.field);
        if (!field) return fail(error, where + "unknown key " + key);
        if (!parse_number(trim(s.substr(eq + 1)), 0, 1000000000, &v))
            return fail(error, where + "bad value for " + key);
        *field = int(v);
    }
    if (stream_error(f)) return fail(error, std::string("cannot read recipe ") + path);
    return 1;
}

int bg_make_board(const char *dir, const BoardRecipe &recipe, std::string *error) {
    std::string problem = validate(recipe);
    if (!problem.empty()) return fail(error, problem);
    Board b;
    b.dir = dir && *dir ? dir : ".";
    while (b.dir.size() > 1 && b.dir.back() == '/')
        b.dir.pop_back();
    if (b.dir.size() > RF_DIR_KEEP) return fail(error, "directory path too long");
    b.dos_dir = b.dir + "\\";
    b.recipe = recipe;
    b.recipe.record_size = bg_record_size(recipe);
    b.keys = make_keys(recipe);
    b.ext = {'M', '!'};
    for (int t = 0; t < recipe.tasks; ++t)
        b.task_user.push_back(
            recipe.users ? int(Rng(recipe.seed, ST_TASK, uint64_t(t)).below(uint32_t(recipe.users)))
                         : -1);
    b.copy.resize(b.task_user.size());
    build_ext(b);

    if (!write_users(b, error) || !write_current_users(b, error)) return 0;
    const std::string ext = b.dir + "/" + named(b, "USER.EXT");
    if (recipe.desc_percent > 0 && !write_file(ext, b.ext))
        return fail(error, "cannot write " + ext);
    if (recipe.areas > 0 && !write_areas(b, error)) return 0;
    return 1;
}
