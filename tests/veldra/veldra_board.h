// veldra_board.h - what VELDRA's tests share: a sample board in a temporary directory, runs of
// the built program in it, and the exact console texts and file bytes a run should leave.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "descstore/textutil.h"
#include "tests/support/testutil.h"
#include "tools/boardgen.h"

inline const std::string BANNER =
    "\nVELDRA v1.00 - Maximus Online User Descriptions Addition\n"
    "     Attaches a description to one user, from a text file or a dated stamp\n\n";

inline const std::string SYNTAX = "    Syntax:  VELDRA [-switch -switch ... ]\n\n"
                                  "\t -U<path>  Path to Maximus-CBCS User files\n"
                                  "\t -F<name>  Optional import file path & name\n"
                                  "\t -N        Task number, default is zero\n"
                                  "\t -R        User record number; zero based\n"
                                  "\t -D        Date format mm/dd/yy; default: dd/mm/yy\n"
                                  "\t -?        Program help screen\n\n";

inline std::string done_line(int code) {
    static const char *const messages[] = {"Normal Exit",
                                           "Error; Bad command line",
                                           "Error; Accessing User.Ext",
                                           "Error; User.Bbs file not found",
                                           "Error; Lastuser file not found",
                                           "Error; Out of memory",
                                           "Error; Missing record number",
                                           "Error; Input file not found",
                                           "Error; Unknown"};
    return "Done! (" + std::to_string(code) + " - " + messages[code] + ")\n";
}

// The line that names the import file, its path in title case.
inline std::string reading_line(std::string path) {
    txt_title_case(&path[0]);
    return "Reading input file \"" + path + "\"\n\n";
}

inline Bytes to_bytes(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One USER.EXT block: owner key, block word, then the text bytes exactly as given.
inline Bytes ext_block(uint16_t key, uint16_t word, const std::string &text) {
    Bytes b(4);
    put16(b, 0, key);
    put16(b, 2, word);
    return b + to_bytes(text);
}

// A fresh USER.EXT holding one live block for `text` (its NUL included).
inline Bytes ext_with(uint16_t key, const std::string &text) {
    return to_bytes("M!") + ext_block(key, uint16_t(text.size() + 1), text + std::string(1, '\0'));
}

// A record file as it should be after the run: `before` with desc_offset of one record set.
// Records shorter than 240 bytes have no room for it, so they stay as they were.
inline Bytes with_offset(Bytes file, int record_size, int record, uint32_t offset) {
    if (record_size >= 240)
        put32(file, size_t(record) * size_t(record_size) + DOS_LAYOUT.desc_at, offset);
    return file;
}

inline uint16_t key_of(const Bytes &users, int record_size, int record) {
    return get16(users, size_t(record) * size_t(record_size) + DOS_LAYOUT.lastread_at);
}

struct VeldraBoard {
    TempDir tmp;
    BoardRecipe recipe;

    explicit VeldraBoard(int users = 10, int record_size = 240, int tasks = 1) {
        recipe.users = users;
        recipe.record_size = record_size;
        recipe.tasks = tasks;
        std::string error;
        if (!bg_make_board(tmp.path.c_str(), recipe, &error)) throw std::runtime_error(error);
    }
    std::string dir() const { return tmp.path; }
    std::string path(const std::string &name) const { return tmp.file(name); }
    Bytes bytes(const std::string &name) const { return read_bytes(path(name)); }
    // The canonical path of a file, as the kernel (and strace) names it.
    std::string real(const std::string &name) const {
        return std::filesystem::weakly_canonical(path(name)).string();
    }
    // Makes user `record` the one online on the task of `lastuser` (put_online).
    void go_online(int record, const std::string &lastuser = "LASTUSER.BBS") const {
        put_online(tmp.path, lastuser, recipe.record_size, record);
    }
    // attach, for user `record` made the one online first (go_online).
    RunResult attach_online(int record, const std::string &text,
                            const std::vector<std::string> &prefix = {}) const {
        go_online(record);
        return attach(record, text, prefix);
    }
    // Runs VELDRA in the board directory with -U naming it, then the given arguments.
    RunResult run(std::vector<std::string> args,
                  const std::vector<std::string> &prefix = {}) const {
        args.insert(args.begin(), "-U" + tmp.path);
        return run_program(veldra_bin(), args, tmp.path, prefix);
    }
    // Writes an import file and attaches it to `record`.
    RunResult attach(int record, const std::string &text,
                     const std::vector<std::string> &prefix = {}) const {
        write_text(path("desc.txt"), text);
        return run({"-R" + std::to_string(record), "-F" + path("desc.txt")}, prefix);
    }
};

// A prefix that runs the program under a tool (strace, faketime). The sanitizer runtime of a
// sanitized build must neither look for leaks under ptrace nor insist on coming first when
// libfaketime is preloaded; in a plain build the setting is ignored.
inline std::vector<std::string> under(const std::vector<std::string> &tool) {
    std::vector<std::string> prefix = {"env",
                                       "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
    prefix.insert(prefix.end(), tool.begin(), tool.end());
    return prefix;
}
