// import_support.h - what the import's tests share: the six-user board with its texts before
// and after an import of the edited report, a fixed-form report line, and each user's readable
// text after a run.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "recfile/recfile.h"
#include "tests/quorbin/qsupport.h"

inline const std::string LONG60 = "Grown text " + std::string(49, 'g'); // 60 characters
inline const std::string D200 = std::string(150, 'p') + std::string(50, 'q');

struct Six {
    TempDir dir;
    Bytes users, ext;
    Six() {
        std::vector<Bytes> blocks = {block(1, 0, 12, "Hello world"), block(3, 0, 27, "x"),
                                     block(4, 0, 10, "Remove me"), block(6, 0, 5, "Keep")};
        auto at = block_offsets(blocks);
        users = users_file({{"Ann Able", 1, at[0]},
                            {"Bob Best", 2, 0},
                            {"Cy Cole", 3, at[1]},
                            {"Di Dunn", 4, at[2]},
                            {"Ed Eel", 5, 0},
                            {"Fay Fox", 6, at[3]}});
        ext = ext_file(blocks);
        write_bytes(dir.file("USER.BBS"), users);
        write_bytes(dir.file("USER.EXT"), ext);
    }
    // The board after the import and pack below: one compact block per user left with text.
    void expect_result() const {
        Bytes ext = ext_file({block(1, 0, 3, "Hi"), block(2, 0, 17, "New text for Bob"),
                              block(3, 0, 61, LONG60), block(6, 0, 166, D200.substr(0, 165))});
        EXPECT_EQ(read_bytes(dir.file("USER.EXT")), ext);
        Bytes expected = users;
        const uint32_t now[6] = {2, 9, 30, 0, 0, 95};
        for (size_t n = 0; n < 6; ++n)
            put32(expected, n * REC + DOS_LAYOUT.desc_at, now[n]);
        EXPECT_EQ(read_bytes(dir.file("USER.BBS")), expected);
    }
};

inline std::string fixed(unsigned n, const std::string &name, const std::string &rest) {
    char num[24];
    std::snprintf(num, sizeof num, "%05u", n);
    return std::string(num) + " " + pad(name, 35) + rest + "\r\n";
}

// Each user's readable text after a run, "" for none.
inline std::vector<std::string> texts_of(const TempDir &dir) {
    Bytes users = read_bytes(dir.file("USER.BBS")), ext = read_bytes(dir.file("USER.EXT"));
    std::vector<std::string> out;
    for (size_t n = 0; n * REC < users.size(); ++n) {
        std::string text;
        uint32_t offset = get32(users, n * REC + DOS_LAYOUT.desc_at);
        out.push_back(
            offset && model_read(ext, offset, get16(users, n * REC + DOS_LAYOUT.lastread_at), &text)
                ? text
                : "");
    }
    return out;
}

// Each user's readable text, "" for none, on a board of `size`-byte records.
inline std::vector<std::string> texts_at(const TempDir &dir, size_t size) {
    Bytes users = read_bytes(dir.file("USER.BBS")), ext = read_bytes(dir.file("USER.EXT"));
    std::vector<std::string> out;
    for (size_t n = 0; n * size < users.size(); ++n) {
        std::string text;
        uint32_t offset = get32(users, n * size + DOS_LAYOUT.desc_at);
        out.push_back(offset && model_read(ext, offset, get16(users, n * size + 108), &text) ? text
                                                                                             : "");
    }
    return out;
}
