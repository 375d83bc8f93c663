// host_test.cpp - the OS seam: DOS paths (backslashes, names matched without regard to case),
// refusing directories, the deny-write lock convention shared with the board, file operations,
// the fault seam, the system's reasons and a sysop-named input. The same tests run on every
// system; what one system lacks is skipped with the reason shown.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "stream/stream.h"
#include "tests/support/host_fixture.h"
#include "tests/support/testutil.h"

namespace {

// Host rule 1.
TEST_F(HostTest, BackslashesBecomeSlashes) {
    std::filesystem::create_directories(tmp.file("max/data"));
    write_bytes(tmp.file("max/data/USER.BBS"), B("abc"));
    EXPECT_EQ(read_all(dos("max\\data\\USER.BBS"), "rb"), "abc");
    write_all(dos("max\\data\\NEW.DAT"), "wb", "xyz");
    EXPECT_EQ(read_bytes(tmp.file("max/data/NEW.DAT")), B("xyz"));
}

// Host rule 1.
TEST_F(HostTest, NamesMatchWithoutRegardToCaseWhenReading) {
    std::filesystem::create_directories(tmp.file("Max/Msg"));
    write_bytes(tmp.file("Max/Msg/user.bbs"), B("lower"));
    EXPECT_EQ(read_all(dos("MAX\\MSG\\USER.BBS"), "rb"), "lower");
    EXPECT_EQ(read_all(dos("max\\msg\\User.Bbs"), "rb"), "lower");
    EXPECT_EQ(host_exists(dos("MAX\\msg\\USER.bbs").c_str()), 1);
    EXPECT_EQ(host_exists(dos("MAX\\msg\\USER.BAK").c_str()), 0);
    char out[512];
    ASSERT_GT(host_resolve(dos("MAX\\MSG\\USER.BBS").c_str(), out, sizeof out), 0u);
    // Where the file system matches names itself, the path passes as given.
    EXPECT_EQ(std::string(out), SYSTEM_MATCHES_NAMES_IGNORING_CASE
                                    ? native_path(dos("MAX\\MSG\\USER.BBS"))
                                    : tmp.path + "/Max/Msg/user.bbs");
    // The exact spelling wins over a case-insensitive match.
    write_bytes(tmp.file("Max/Msg/USER.BBS"), B("upper"));
    // Where case counts, two files now differ in nothing but case, and the exact one must win.
    // Elsewhere the write replaced the contents of the one file, so "upper" is right there too.
    EXPECT_EQ(read_all(dos("Max\\Msg\\USER.BBS"), "rb"), "upper");
}

// Host rule 1.
TEST_F(HostTest, CreatingTakesTheNameOfAnExistingMatch) {
    write_bytes(tmp.file("user.ext"), B("old contents"));
    write_all(dos("USER.EXT"), "wb", "M!");
    EXPECT_EQ(read_bytes(tmp.file("user.ext")), B("M!"));
    // Where the system ignores case, USER.EXT finds user.ext, so asking whether it exists would
    // prove nothing.
    if (!SYSTEM_MATCHES_NAMES_IGNORING_CASE) {
        EXPECT_FALSE(file_exists(tmp.file("USER.EXT")));
    }
    // With no match the spelling given is used.
    write_all(dos("Quorbin.Txt"), "w", "report");
    EXPECT_TRUE(file_exists(tmp.file("Quorbin.Txt")));
    // rename and remove find their files the same way.
    EXPECT_EQ(host_rename(dos("QUORBIN.TXT").c_str(), dos("REPORT.TXT").c_str()), 1);
    EXPECT_TRUE(file_exists(tmp.file("REPORT.TXT")));
    EXPECT_EQ(host_remove(dos("report.txt").c_str()), 1);
    EXPECT_FALSE(file_exists(tmp.file("REPORT.TXT")));
    EXPECT_EQ(host_remove(dos("report.txt").c_str()), 0);
}

// Host rule 2.
TEST_F(HostTest, DirectoriesAreRefused) {
    std::filesystem::create_directories(tmp.file("USER.BBS"));
    for (const char *mode : {"rb", "r+b", "r"})
        EXPECT_EQ(open_shared(tmp.file("USER.BBS").c_str(), mode), nullptr) << mode;
    EXPECT_EQ(open_shared(tmp.path.c_str(), "rb"), nullptr);
    EXPECT_EQ(open_shared_deny_write(dos("user.bbs").c_str(), "rb"), nullptr);
}

// Host rule 2.
TEST_F(HostTest, MissingFileIsRefusedForReading) {
    EXPECT_EQ(open_shared(tmp.file("none.dat").c_str(), "rb"), nullptr);
    EXPECT_EQ(open_shared(tmp.file("none.dat").c_str(), "r+b"), nullptr);
    // "wb" may create a file but not the directory it should lie in.
    EXPECT_EQ(open_shared(dos("nodir\\x.dat").c_str(), "wb"), nullptr);
    EXPECT_FALSE(file_exists(tmp.file("none.dat")));
}

// Host rule 3.
TEST_F(HostTest, DenyWriteHoldsASharedLockWhileOpen) {
    std::string why;
    if (!flock_available(&why)) GTEST_SKIP() << why;
    std::string path = tmp.file("lastread.bbs");
    write_bytes(path, Bytes(8, 0xFF));
    Stream *f = open_shared_deny_write(dos("LASTREAD.BBS").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(flock_other(path, true), -1); // a writer of the board's kind is kept out
    int reader = flock_other(path, false);  // another deny-write reader is not
    EXPECT_GE(reader, 0);
    flock_release(reader);
    Stream *plain = open_shared(path.c_str(), "r+b"); // deny-none takes no lock at all
    EXPECT_NE(plain, nullptr);
    stream_close(plain);
    stream_close(f);
    int writer = flock_other(path, true);
    EXPECT_GE(writer, 0);

    // While the board holds the file exclusively, deny-write opening fails; deny-none does not.
    EXPECT_EQ(open_shared_deny_write(path.c_str(), "r+b"), nullptr);
    plain = open_shared(path.c_str(), "r+b");
    EXPECT_NE(plain, nullptr);
    stream_close(plain);
    flock_release(writer);
}

// Host rule 3.
TEST_F(HostTest, DenyNoneTakesNoLock) {
    std::string why;
    if (!flock_available(&why)) GTEST_SKIP() << why;
    std::string path = tmp.file("USER.BBS");
    write_bytes(path, Bytes(480, 1));
    Stream *f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    int other = flock_other(path, true);
    EXPECT_GE(other, 0);
    flock_release(other);
    stream_close(f);
}

// Host rule 5.
TEST_F(HostTest, FaultSeamFailsTheNthCallOfAKind) {
    std::string path = tmp.file("f.dat");
    write_bytes(path, Bytes(2000, 7));
    host_fault_arm(HOST_OP_OPEN, 2);
    Stream *a = open_shared(path.c_str(), "rb");
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(open_shared(path.c_str(), "rb"), nullptr);
    Stream *c = open_shared(path.c_str(), "rb");
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(host_fault_calls(HOST_OP_OPEN), 3);
    stream_close(c);

    char buf[600];
    host_fault_arm(HOST_OP_READ, 1);
    EXPECT_EQ(stream_read(a, buf, sizeof buf), 0u);
    EXPECT_EQ(stream_error(a), 1);
    EXPECT_EQ(stream_eof(a), 0);
    stream_clear_error(a);
    EXPECT_EQ(stream_read(a, buf, sizeof buf), sizeof buf);

    host_fault_arm(HOST_OP_SEEK, 1);
    EXPECT_EQ(stream_seek(a, 0, STREAM_FROM_START), 0);
    EXPECT_EQ(stream_seek(a, 0, STREAM_FROM_START), 1);
    stream_close(a);

    Stream *w = open_shared(path.c_str(), "r+b");
    ASSERT_NE(w, nullptr);
    host_fault_arm(HOST_OP_WRITE, 1);
    EXPECT_EQ(stream_write(w, buf, 10), 10u); // still in the buffer
    EXPECT_EQ(stream_flush(w), 0);            // the OS refuses it
    EXPECT_EQ(stream_error(w), 1);
    EXPECT_EQ(stream_close(w), 0);

    host_fault_arm(HOST_OP_REMOVE, 1);
    EXPECT_EQ(host_remove(path.c_str()), 0);
    EXPECT_TRUE(file_exists(path));
    host_fault_arm(HOST_OP_RENAME, 1);
    EXPECT_EQ(host_rename(path.c_str(), tmp.file("g.dat").c_str()), 0);
    EXPECT_TRUE(file_exists(path));

    host_fault_arm(HOST_OP_OPEN, 1);
    host_fault_reset(); // disarms and clears the counts
    EXPECT_EQ(host_fault_calls(HOST_OP_OPEN), 0);
    Stream *d = open_shared(path.c_str(), "rb");
    EXPECT_NE(d, nullptr);
    stream_close(d);
}

// Host rule 5.
// The seam's one counting mechanism covers every call host/ makes on a file or a directory:
// armed, the Nth call of the kind fails as the system would refuse it, and each call counts
// once whether it failed or not.
TEST_F(HostTest, FaultSeamFailsEveryKindOfCallOnce) {
    std::string path = tmp.file("f.dat");
    write_bytes(path, Bytes(300, 7));
    Stream *f = open_shared(path.c_str(), "r+b");
    Stream *g = stream_create_new(tmp.file("g.dat").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(g, nullptr);
    int64_t length = 0;
    HostFileId id;
    int kept = 0;
    int made = 0;
    struct Kind {
        HostOp op;
        const char *name;
        std::function<bool()> call; // true when the call did its work
    } kinds[] = {
        {HOST_OP_LENGTH, "length", [&] { return stream_length(f, &length) == 1; }},
        {HOST_OP_TRUNCATE, "truncate", [&] { return stream_truncate(f, 200) == 1; }},
        {HOST_OP_LOCK, "try lock",
         [&] {
             bool got = stream_try_lock(f) == 1;
             stream_unlock(f);
             return got;
         }},
        {HOST_OP_LOCK, "lock",
         [&] {
             bool got = stream_lock(f, 0) == 1;
             stream_unlock(f);
             return got;
         }},
        {HOST_OP_FILE_ID, "file id", [&] { return stream_file_id(f, &id) == 1; }},
        {HOST_OP_FILE_ID, "same file", [&] { return stream_same_file(f, path.c_str()) == 1; }},
        {HOST_OP_KEEP_OWNER, "owner", [&] { return stream_keep_owner(f, g, &kept) == 1; }},
        {HOST_OP_EXISTS, "exists", [&] { return host_exists(path.c_str()) == 1; }},
        {HOST_OP_EXISTS, "is link", [&] { return host_is_link(path.c_str()) == 0; }},
        {HOST_OP_MAKE_DIR, "make dir",
         [&] { return host_make_dirs(tmp.file("d" + std::to_string(made++) + "/e").c_str()); }},
    };
    for (const Kind &k : kinds) {
        host_fault_reset();
        host_fault_arm(k.op, 2);
        EXPECT_TRUE(k.call()) << k.name;
        EXPECT_FALSE(k.call()) << k.name << ": the armed call goes through";
        EXPECT_TRUE(k.call()) << k.name;
        EXPECT_EQ(host_fault_calls(k.op), 3) << k.name;
    }
    stream_close(g);
    stream_close(f);
}

// Host rule 1.
// A name looked up without regard to case keeps its spelling when the directory cannot be read.
TEST_F(HostTest, RefusedListingKeepsTheNameAsSpelled) {
    if (SYSTEM_MATCHES_NAMES_IGNORING_CASE)
        GTEST_SKIP() << "the file system matches the name itself";
    write_bytes(tmp.file("user.bbs"), Bytes(3, 1));
    char out[HOST_PATH_KEEP];
    ASSERT_GT(host_resolve(dos("USER.BBS").c_str(), out, sizeof out), 0u);
    EXPECT_EQ(std::string(out), tmp.file("user.bbs"));
    host_fault_arm(HOST_OP_LIST_DIR, 1);
    ASSERT_GT(host_resolve(dos("USER.BBS").c_str(), out, sizeof out), 0u);
    EXPECT_EQ(std::string(out), tmp.file("USER.BBS"));
    EXPECT_EQ(host_fault_calls(HOST_OP_LIST_DIR), 2); // one lookup each
}

// Host rule 9.
// Directories for the sample boards: every missing one on the way is made, one already there is
// no refusal, and a file in the way is; a relative path is made absolute from the current
// directory with "." and ".." taken out, as the system itself would name it.
TEST_F(HostTest, DirectoriesAreMadeAndPathsMadeAbsolute) {
    std::string deep = tmp.file("a/b/c");
    EXPECT_EQ(host_make_dirs(deep.c_str()), 1);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_EQ(host_make_dirs(deep.c_str()), 1);
    EXPECT_EQ(host_make_dirs((deep + "/").c_str()), 1);
    write_bytes(tmp.file("a/file"), Bytes(1, 0));
    EXPECT_EQ(host_make_dirs(tmp.file("a/file").c_str()), 0);
    EXPECT_EQ(host_make_dirs(tmp.file("a/file/below").c_str()), 0);

    char out[HOST_PATH_KEEP];
    namespace fs = std::filesystem;
    for (const char *rel : {"x", "x/./y/../z", "../x", "."}) {
        std::string want = fs::absolute(rel).lexically_normal().string();
        while (want.size() > 1 && (want.back() == '/' || want.back() == '\\') &&
               want[want.size() - 2] != ':')
            want.pop_back();
        ASSERT_GT(host_absolute_path(rel, out, sizeof out), 0u) << rel;
        EXPECT_EQ(std::string(out), want) << rel;
    }
    ASSERT_GT(host_absolute_path(deep.c_str(), out, sizeof out), 0u);
    EXPECT_EQ(std::string(out), fs::path(deep).lexically_normal().string());
    EXPECT_EQ(host_absolute_path("x", out, 2), 0u);
}

// Host rule 11.
TEST(Host, ProgramPathAndClock) {
    char path[4096];
    ASSERT_EQ(host_program_path(path, sizeof path), 1);
    std::string p = path;
    // Cut at either separator, since the system may give the path with slashes or backslashes. The
    // name expected is that of the test program, so renaming it breaks this check.
    EXPECT_EQ(p.substr(p.find_last_of("/\\") + 1), program_file_name("test_host"));
    HostTime t{};
    host_local_time(&t);
    EXPECT_GE(t.year, 2020);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_GE(t.day, 1);
    EXPECT_LE(t.day, 31);
    EXPECT_LE(t.hour, 23);
    EXPECT_LE(t.weekday, 6);
}

// Host rule 2.
TEST_F(HostTest, CreateNewRefusesAnExistingFile) {
    std::string path = tmp.file("NEW.TMP");
    Stream *f = stream_create_new(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(stream_write(f, "x", 1), 1u);
    EXPECT_EQ(stream_close(f), 1);
    EXPECT_EQ(stream_create_new(path.c_str(), "wb"), nullptr);
    EXPECT_EQ(read_bytes(path), B("x"));                                         // not cut short
    EXPECT_EQ(stream_create_new(tmp.file("OTHER.TMP").c_str(), "r+b"), nullptr); // only "w" modes
}

// Host rule 2.
TEST_F(HostTest, CreateNewRefusesALinkEvenADanglingOne) {
    std::string outside = tmp.file("outside");
    std::string link = tmp.file("LINK.TMP");
    std::string why;
    if (!make_symlink(outside, link, &why)) GTEST_SKIP() << why;
    EXPECT_EQ(stream_create_new(link.c_str(), "wb"), nullptr);
    EXPECT_FALSE(file_exists(outside));
    EXPECT_EQ(host_exists(link.c_str()), 1); // the link itself is there
    EXPECT_EQ(host_remove(link.c_str()), 1); // and goes, never its target
    EXPECT_EQ(host_exists(link.c_str()), 0);
}

// Host rule 4.
TEST_F(HostTest, ExistsTellsAbsentFromCannotTell) {
    EXPECT_EQ(host_exists(tmp.file("none").c_str()), 0);
    EXPECT_EQ(host_exists(tmp.file("none/deeper").c_str()), 0);
    std::filesystem::create_directories(tmp.file("shut"));
    write_bytes(tmp.file("shut/in"), B("x"));
    std::string why;
    ASSERT_TRUE(shut_directory(tmp.file("shut"), true, &why)) << why;
    // Permissions do not stop root, so the test first tries whether the shut directory really
    // keeps this user out, and expects -1 only then.
    bool still_readable = std::ifstream(tmp.file("shut/in")).good();
    if (!still_readable) {
        EXPECT_EQ(host_exists(tmp.file("shut/in").c_str()), -1);
    }
    // Opened again before the skip below can leave the test, so that the temporary directory can
    // be cleared away.
    ASSERT_TRUE(shut_directory(tmp.file("shut"), false, &why)) << why;
    if (still_readable) GTEST_SKIP() << "this user passes every permission check (root)";
}

// Host rule 7.
TEST_F(HostTest, KeepOwnerCopiesThePermissionBits) {
    std::string a = tmp.file("a"), b = tmp.file("b");
    write_bytes(a, B("a"));
    write_bytes(b, B("b"));
    std::string why;
    if (!set_mode(a, 0640, &why) || !set_mode(b, 0600, &why)) GTEST_SKIP() << why;
    Stream *fa = open_shared(a.c_str(), "rb");
    Stream *fb = open_shared(b.c_str(), "r+b");
    int owner = -1;
    EXPECT_EQ(stream_keep_owner(fa, fb, &owner), 1);
    EXPECT_NE(owner, -1);
    stream_close(fa);
    stream_close(fb);
    EXPECT_EQ(get_mode(b), 0640u);
}

// Host rule 4.
TEST_F(HostTest, LastErrorGivesTheSystemsReason) {
    host_clear_last_error();
    std::filesystem::create_directories(tmp.file("DIR"));
    EXPECT_EQ(open_shared(tmp.file("DIR").c_str(), "r+b"), nullptr);
    EXPECT_EQ(host_last_error(), system_reason(REASON_DIRECTORY_OPENED));
    EXPECT_EQ(open_shared(tmp.file("missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(host_last_error(), system_reason(REASON_NOT_FOUND));
    // The reason must be replaced by each new failure: after "not found", an injected fault has to
    // read as an input/output error.
    host_fault_arm(HOST_OP_REMOVE, 1);
    EXPECT_EQ(host_remove(tmp.file("DIR").c_str()), 0);
    EXPECT_EQ(host_last_error(), system_reason(REASON_IO_ERROR));
}

// Host rule 8.
// A sysop-named input is read in order, byte for byte, with no text translation; its name is a
// DOS path matched without regard to case; a directory is refused with the system's reason; the
// fault seam fails its open and its reads like any other.
TEST_F(HostTest, InputIsReadInOrderAsItStands) {
    // Line ends of both kinds and a closing 0x1A, the bytes that a text mode could change or take
    // for the end of the file.
    const std::string bytes = "one\r\ntwo\rthree\x1A";
    write_bytes(tmp.file("Report.Txt"), B(bytes));
    HostInput *in = host_open_input(dos("REPORT.TXT").c_str());
    ASSERT_NE(in, nullptr);
    std::string got;
    char buf[5];
    // The 15 bytes arrive in pieces of at most 5. A result of 0 ends the loop at the end of the
    // file and on an error alike, so host_input_error is asked afterwards.
    while (size_t n = host_input_read(in, buf, sizeof buf))
        got.append(buf, n);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(host_input_error(in), 0);
    host_close_input(in);

    host_clear_last_error();
    EXPECT_EQ(host_open_input(tmp.path.c_str()), nullptr);
    EXPECT_STRNE(host_last_error(), "Unknown error");
    EXPECT_EQ(host_open_input(tmp.file("none.txt").c_str()), nullptr);

    host_fault_arm(HOST_OP_OPEN, 1);
    EXPECT_EQ(host_open_input(tmp.file("Report.Txt").c_str()), nullptr);
    in = host_open_input(tmp.file("Report.Txt").c_str());
    ASSERT_NE(in, nullptr);
    // The second read is the one to fail: the first gives "one", the next gives 0 with the error
    // mark set, although 12 bytes are still unread.
    host_fault_arm(HOST_OP_READ, 2);
    EXPECT_EQ(host_input_read(in, buf, 3), 3u);
    EXPECT_EQ(host_input_read(in, buf, 3), 0u);
    EXPECT_EQ(host_input_error(in), 1);
    host_close_input(in);
}

} // namespace
