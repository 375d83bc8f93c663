// mkboard.cpp - the command line of the sample board generator: a recipe file, options that
// override it, and a board directory. It refuses to overwrite a directory that already holds a
// board, so it can never be pointed at a live one by mistake.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "descstore/descstore.h"
#include "host/host.h"
#include "stream/stream.h"
#include "tools/boardgen.h"

namespace {

const char USAGE[] =
    "usage: mkboard [--recipe FILE] [--users N] [--record-size S] [--seed K] [--tasks T]\n"
    "               [--areas A] [--desc-percent P] [--released-percent R]\n"
    "               [--layout dos|unix] [--names upper|lower] DIR\n"
    "  --layout unix  the board's Unix build: 468-byte records, whatever --record-size says\n"
    "  --names lower  lower-case file names (user.bbs, lastus01.bbs), as the Unix build has\n"
    "                 them; the default with the unix layout, upper case with the dos one\n";

const char *const BOARD_FILES[] = {"USER.BBS", "USER.EXT", "LASTUSER.BBS", "AREA.DAT"};

int usage_error(const std::string &message) {
    std::fprintf(stderr, "mkboard: %s\n%s", message.c_str(), USAGE);
    return 1;
}

int number(const char *text, long long lo, long long hi, long long *out) {
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (!*text || *end || v < lo || v > hi) return 0;
    *out = v;
    return 1;
}

struct Counts {
    long live = 0, released = 0;
};

// Walks USER.EXT block by block, as a check of what was written.
Counts count_blocks(const std::string &path) {
    Counts c;
    Stream *f = open_shared(path.c_str(), "rb");
    if (!f) return c;
    StreamCloser closer(f);
    uint8_t head[EXT_HEADER_SIZE];
    if (stream_read(f, head, 2) != 2) return c;
    while (stream_read(f, head, EXT_HEADER_SIZE) == EXT_HEADER_SIZE) {
        uint16_t key, state, length;
        ext_decode_header(head, &key, &state, &length);
        (state == BLOCK_FREE ? c.released : c.live) += 1;
        if (!stream_seek(f, length, STREAM_SEEK_CUR)) break;
    }
    return c;
}

// One numeric option: its range, and the value given, if any.
struct Override {
    const char *option;
    long long lo, hi;
    bool given;
    long long value;
};

// The command line as given: the recipe, the layout, the overrides in the order of
// apply_overrides' fields, the directory.
struct Args {
    const char *recipe_path = nullptr;
    const char *dir = nullptr;
    const char *layout = nullptr;
    const char *names = nullptr;
    Override overrides[7] = {
        {"--users", 0, 32767, false, 0},         {"--record-size", 180, 5100, false, 0},
        {"--seed", 0, 0xFFFFFFFFll, false, 0},   {"--tasks", 0, 256, false, 0},
        {"--areas", 0, 1000, false, 0},          {"--desc-percent", 0, 100, false, 0},
        {"--released-percent", 0, 100, false, 0}};
};

// One option and its value; -1 to go on, else the exit code.
int take_option(Args *a, const char *arg, const char *value) {
    if (std::strcmp(arg, "--recipe") == 0) {
        a->recipe_path = value;
        return -1;
    }
    if (std::strcmp(arg, "--layout") == 0) {
        if (std::strcmp(value, "dos") != 0 && std::strcmp(value, "unix") != 0)
            return usage_error(std::string("bad value for --layout: ") + value);
        a->layout = value;
        return -1;
    }
    if (std::strcmp(arg, "--names") == 0) {
        if (std::strcmp(value, "upper") != 0 && std::strcmp(value, "lower") != 0)
            return usage_error(std::string("bad value for --names: ") + value);
        a->names = value;
        return -1;
    }
    Override *o = nullptr;
    for (Override &each : a->overrides)
        if (std::strcmp(arg, each.option) == 0) o = &each;
    if (!o) return usage_error(std::string("unknown option ") + arg);
    if (!number(value, o->lo, o->hi, &o->value))
        return usage_error(std::string("bad value for ") + arg + ": " + value);
    o->given = true;
    return -1;
}

// -1 when the command line asks for a board, else the exit code (the help, a usage error).
int parse_args(int argc, char **argv, Args *a) {
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (std::strncmp(arg, "--", 2) != 0) {
            if (a->dir) return usage_error(std::string("more than one directory: ") + arg);
            a->dir = arg;
            continue;
        }
        if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
        int code = take_option(a, arg, argv[++i]);
        if (code >= 0) return code;
    }
    if (!a->dir) return usage_error("no board directory given");
    return -1;
}

void apply_overrides(const Args &a, BoardRecipe *recipe) {
    int *fields[] = {&recipe->users,           &recipe->record_size, nullptr,
                     &recipe->tasks,           &recipe->areas,       &recipe->desc_percent,
                     &recipe->released_percent};
    for (size_t k = 0; k < std::size(a.overrides); ++k) {
        if (!a.overrides[k].given) continue;
        if (fields[k])
            *fields[k] = int(a.overrides[k].value);
        else
            recipe->seed = uint32_t(a.overrides[k].value);
    }
    if (a.layout) recipe->unix_layout = std::strcmp(a.layout, "unix") == 0;
    if (a.names) recipe->lower_names = std::strcmp(a.names, "lower") == 0;
}

// The directory made if need be; 0 (with the message) when it cannot be, or holds a board.
int fresh_directory(const char *dir) {
    if (!host_make_dirs(dir)) {
        std::fprintf(stderr, "mkboard: cannot make directory %s\n", dir);
        return 0;
    }
    std::string base = dir;
    for (const char *name : BOARD_FILES) {
        if (host_exists((base + "/" + name).c_str())) {
            std::fprintf(stderr, "mkboard: %s already holds a board (%s); choose a new directory\n",
                         dir, name);
            return 0;
        }
    }
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    Args args;
    int code = parse_args(argc, argv, &args);
    if (code >= 0) return code;
    const char *dir = args.dir;
    BoardRecipe recipe;
    recipe.lower_names = -1; // the names follow the layout unless the recipe or --names says
    std::string error;
    if (args.recipe_path && !bg_read_recipe(args.recipe_path, &recipe, &error)) {
        std::fprintf(stderr, "mkboard: %s\n", error.c_str());
        return 1;
    }
    apply_overrides(args, &recipe);
    if (!fresh_directory(dir)) return 1;
    if (!bg_make_board(dir, recipe, &error)) {
        std::fprintf(stderr, "mkboard: %s\n", error.c_str());
        return 1;
    }
    Counts c = count_blocks(std::string(dir) + "/USER.EXT");
    std::printf("mkboard: %s: %d users of %d bytes, %d current-user files, %d areas, "
                "%ld descriptions, %ld released blocks (seed %u)\n",
                dir, recipe.users, bg_record_size(recipe), recipe.tasks, recipe.areas, c.live,
                c.released, unsigned(recipe.seed));
    return 0;
}
