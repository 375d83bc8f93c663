// mkboard.cpp - the command line of the sample board generator: a recipe file, options that
// override it, and a board directory. It refuses to overwrite a directory that already holds a
// board, so it can never be pointed at a live one by mistake.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

#include "descstore/descstore.h"
#include "stream/stream.h"
#include "tools/boardgen.h"

namespace {

const char USAGE[] =
    "usage: mkboard [--recipe FILE] [--users N] [--record-size S] [--seed K] [--tasks T]\n"
    "               [--areas A] [--desc-percent P] [--released-percent R]\n"
    "               [--layout dos|unix] DIR\n"
    "  --layout unix  the board's Unix build: 468-byte records, whatever --record-size says\n";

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
    HostFile *f = open_shared(path.c_str(), "rb");
    if (!f) return c;
    HostFileCloser closer(f);
    uint8_t head[EXT_HEADER_SIZE];
    if (host_read(f, head, 2) != 2) return c;
    while (host_read(f, head, EXT_HEADER_SIZE) == EXT_HEADER_SIZE) {
        uint16_t key, state, length;
        ext_decode_header(head, &key, &state, &length);
        (state == BLOCK_FREE ? c.released : c.live) += 1;
        if (!host_seek(f, length, HOST_SEEK_CUR)) break;
    }
    return c;
}

} // namespace

int main(int argc, char **argv) {
    const char *recipe_path = nullptr;
    const char *dir = nullptr;
    const char *layout = nullptr;
    struct Override {
        const char *option;
        long long lo, hi;
        bool given;
        long long value;
    } overrides[] = {
        {"--users", 0, 32767, false, 0},         {"--record-size", 180, 5100, false, 0},
        {"--seed", 0, 0xFFFFFFFFll, false, 0},   {"--tasks", 0, 256, false, 0},
        {"--areas", 0, 1000, false, 0},          {"--desc-percent", 0, 100, false, 0},
        {"--released-percent", 0, 100, false, 0}};
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (std::strncmp(arg, "--", 2) != 0) {
            if (dir) return usage_error(std::string("more than one directory: ") + arg);
            dir = arg;
            continue;
        }
        if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
        const char *value = argv[++i];
        if (std::strcmp(arg, "--recipe") == 0) {
            recipe_path = value;
            continue;
        }
        if (std::strcmp(arg, "--layout") == 0) {
            if (std::strcmp(value, "dos") != 0 && std::strcmp(value, "unix") != 0)
                return usage_error(std::string("bad value for --layout: ") + value);
            layout = value;
            continue;
        }
        Override *o = nullptr;
        for (Override &each : overrides)
            if (std::strcmp(arg, each.option) == 0) o = &each;
        if (!o) return usage_error(std::string("unknown option ") + arg);
        if (!number(value, o->lo, o->hi, &o->value))
            return usage_error(std::string("bad value for ") + arg + ": " + value);
        o->given = true;
    }
    if (!dir) return usage_error("no board directory given");

    BoardRecipe recipe;
    std::string error;
    if (recipe_path && !bg_read_recipe(recipe_path, &recipe, &error)) {
        std::fprintf(stderr, "mkboard: %s\n", error.c_str());
        return 1;
    }
    int *fields[] = {&recipe.users,           &recipe.record_size, nullptr,
                     &recipe.tasks,           &recipe.areas,       &recipe.desc_percent,
                     &recipe.released_percent};
    for (size_t k = 0; k < std::size(overrides); ++k) {
        if (!overrides[k].given) continue;
        if (fields[k])
            *fields[k] = int(overrides[k].value);
        else
            recipe.seed = uint32_t(overrides[k].value);
    }

    if (layout) recipe.unix_layout = std::strcmp(layout, "unix") == 0;

    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) {
        std::fprintf(stderr, "mkboard: cannot make directory %s\n", dir);
        return 1;
    }
    std::string base = dir;
    for (const char *name : BOARD_FILES) {
        if (host_exists((base + "/" + name).c_str())) {
            std::fprintf(stderr, "mkboard: %s already holds a board (%s); choose a new directory\n",
                         dir, name);
            return 1;
        }
    }
    if (!bg_make_board(dir, recipe, &error)) {
        std::fprintf(stderr, "mkboard: %s\n", error.c_str());
        return 1;
    }
    Counts c = count_blocks(base + "/USER.EXT");
    std::printf("mkboard: %s: %d users of %d bytes, %d current-user files, %d areas, "
                "%ld descriptions, %ld released blocks (seed %u)\n",
                dir, recipe.users, bg_record_size(recipe), recipe.tasks, recipe.areas, c.live,
                c.released, unsigned(recipe.seed));
    return 0;
}
