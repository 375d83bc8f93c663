// fuzz_check.cpp - Quorbin's check (-C, through mt_run) on any USER.BBS and USER.EXT, with or
// without a leftover journal and copy beside them and with -E or -I given too: it ends with 0 or
// 5 (2 or 3 where a file cannot be used), never crashes, and writes nothing of the board: every
// file of the board keeps its bytes, none is made and none removed. With -E (the read-only
// export) the report is the one file it may write.
//
// Input: flags (1 byte: bit 0 a USER.EJ$, bit 1 a USER.E$T, bit 2 -E, bit 3 -I, bit 4 a report
// file), USER.BBS's length (2) and bytes, then USER.EXT.

#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzzutil.h"
#include "quorbin/quorbin.h"

namespace {

std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> out;
    DIR *d = opendir(dir.c_str());
    FUZZ_CHECK(d, "cannot list %s", dir.c_str());
    while (dirent *e = readdir(d))
        out.insert(e->d_name);
    closedir(d);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzReader in(data, size);
    uint8_t flags = in.u8();
    Bytes users = in.take(in.u16());
    Bytes ext = in.rest();
    const std::string &dir = fuzz_dir();
    for (const char *name : {"USER.E$T", "USER.EJ$", "REPORT.TXT", "USER.BBS", "USER.EXT"})
        std::remove((dir + name).c_str());
    put_file(dir + "USER.BBS", users);
    put_file(dir + "USER.EXT", ext);
    const Bytes journal = {'E', 'J', 'N', '1', 0, 0, 0, 0, 1, 2, 3, 4};
    const Bytes copy = {'M', '!'};
    const Bytes report = {'0', '0', '0', '0', '1', ' ', 'x', ' ', 'y', '\n'};
    if (flags & 1) put_file(dir + "USER.EJ$", journal);
    if (flags & 2) put_file(dir + "USER.E$T", copy);
    if (flags & 16) put_file(dir + "REPORT.TXT", report);
    const std::set<std::string> before = names_in(dir);

    std::string u = "-U" + fuzz_tool_dir(), f = "-F" + dir + "REPORT.TXT";
    std::vector<char *> argv = {const_cast<char *>("quorbin"), &u[0], &f[0]};
    argv.push_back(const_cast<char *>("-C"));
    if (flags & 4) argv.push_back(const_cast<char *>("-E"));
    if (flags & 8) argv.push_back(const_cast<char *>("-I"));
    argv.push_back(nullptr);
    int code = mt_run(int(argv.size()) - 1, argv.data());

    FUZZ_CHECK(code == MT_OK || code == MT_PROCESSING || code == MT_NO_USER_BBS,
               "the check ended with %d", code);
    std::set<std::string> after = names_in(dir);
    if (flags & 4) after.insert("REPORT.TXT"); // -C -E writes the report, and nothing else
    std::set<std::string> expected = before;
    if (flags & 4) expected.insert("REPORT.TXT");
    FUZZ_CHECK(after == expected, "the check made or removed a file (exit %d)", code);
    FUZZ_CHECK(get_file(dir + "USER.BBS") == users, "the check changed USER.BBS");
    FUZZ_CHECK(get_file(dir + "USER.EXT") == ext, "the check changed USER.EXT");
    if (flags & 1) FUZZ_CHECK(get_file(dir + "USER.EJ$") == journal, "the journal changed");
    if (flags & 2) FUZZ_CHECK(get_file(dir + "USER.E$T") == copy, "the copy changed");
    if ((flags & 16) && !(flags & 4))
        FUZZ_CHECK(get_file(dir + "REPORT.TXT") == report, "the report changed");
    return 0;
}
