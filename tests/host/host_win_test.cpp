// host_win_test.cpp - what only the Windows backend has: the share modes of DOS, the lock between
// runs as a byte range past the data, renames over open and closed files, bounded retries of a
// sharing violation, the kept DACL, and standard output in text mode (CR LF).

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "stream/stream.h"
#include "tests/support/testutil.h"

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Bytes B(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

std::wstring wide(const std::string &s) {
    return std::wstring(s.begin(), s.end()); // the test paths are ASCII
}

// Another process's handle on the file, as the board or a virus scanner would hold it.
HANDLE other_open(const std::string &path, DWORD access, DWORD share) {
    return CreateFileW(wide(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string read_through(HANDLE h, DWORD n) {
    std::string out(n, '\0');
    DWORD got = 0;
    OVERLAPPED at = {};
    if (!ReadFile(h, &out[0], n, &got, &at)) return "<refused>";
    out.resize(got);
    return out;
}

bool write_through(HANDLE h, const std::string &s, DWORD offset) {
    OVERLAPPED at = {};
    at.Offset = offset;
    DWORD put = 0;
    return WriteFile(h, s.data(), DWORD(s.size()), &put, &at) && put == s.size();
}

// Another holder lets go of its handle a little later, on a thread of its own.
std::thread close_later(std::function<void()> close, DWORD ms) {
    return std::thread([close, ms] {
        Sleep(ms);
        close();
    });
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct HostWindows : ::testing::Test {
    TempDir tmp;
    void SetUp() override { host_fault_reset(); }
};

// Host rule 3.
TEST_F(HostWindows, SharedOpenLetsOthersReadWriteAndDelete) {
    std::string path = tmp.file("USER.BBS");
    write_bytes(path, B("0123456789"));
    Stream *f = open_shared(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    HANDLE board = other_open(path, GENERIC_READ | GENERIC_WRITE, SHARE_ALL);
    ASSERT_NE(board, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(read_through(board, 10), "0123456789");
    EXPECT_TRUE(write_through(board, "AB", 0));
    char got[2] = {};
    ASSERT_EQ(stream_read(f, got, 2), 2u);
    EXPECT_EQ(std::string(got, 2), "AB");
    CloseHandle(board);
    EXPECT_TRUE(DeleteFileW(wide(path).c_str())) << GetLastError();
    stream_close(f);
    EXPECT_FALSE(file_exists(path));
}

// Host rule 3.
TEST_F(HostWindows, DenyWriteLetsOthersOnlyReadAndDelete) {
    std::string path = tmp.file("LASTREAD.BBS");
    write_bytes(path, B("lastread"));
    Stream *f = open_shared_deny_write(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    HANDLE writer = other_open(path, GENERIC_READ | GENERIC_WRITE, SHARE_ALL);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    HANDLE reader = other_open(path, GENERIC_READ, SHARE_ALL);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(read_through(reader, 8), "lastread");
    CloseHandle(reader);
    Stream *second = open_shared(path.c_str(), "r+b"); // not even the tools' own writer
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(second = open_shared(path.c_str(), "rb"), nullptr);
    stream_close(second);
    EXPECT_TRUE(DeleteFileW(wide(path).c_str())) << GetLastError();
    stream_close(f);
}

// Host rule 3.
// While the board has the file open for writing, deny-write is refused after a short wait.
TEST_F(HostWindows, DenyWriteIsRefusedWhileAnotherWriterHoldsTheFile) {
    std::string path = tmp.file("LASTREAD.BBS");
    write_bytes(path, B("lastread"));
    HANDLE board = other_open(path, GENERIC_READ | GENERIC_WRITE, SHARE_ALL);
    ASSERT_NE(board, INVALID_HANDLE_VALUE);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(open_shared_deny_write(path.c_str(), "r+b"), nullptr);
    EXPECT_LT(seconds_since(start), 5.0);
    Stream *plain = open_shared(path.c_str(), "r+b");
    EXPECT_NE(plain, nullptr);
    stream_close(plain);
    CloseHandle(board);
}

// Host rule 3.
// Windows byte-range locks are mandatory: the lock between runs lies far past the data, so it
// keeps a second run out and never a reader or writer of the data.
TEST_F(HostWindows, LockBetweenRunsNeverBlocksTheData) {
    std::string path = tmp.file("USER.EXT");
    write_bytes(path, Bytes(4096, 'x'));
    Stream *run = open_shared(path.c_str(), "r+b");
    Stream *second = open_shared(path.c_str(), "r+b");
    ASSERT_NE(run, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(stream_lock(run, 0), 1);
    HANDLE board = other_open(path, GENERIC_READ | GENERIC_WRITE, SHARE_ALL);
    ASSERT_NE(board, INVALID_HANDLE_VALUE);
    EXPECT_EQ(read_through(board, 4096), std::string(4096, 'x'));
    EXPECT_TRUE(write_through(board, "M!", 0));
    OVERLAPPED start = {};
    EXPECT_TRUE(LockFileEx(board, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 4096, 0,
                           &start)); // a record lock of the board's over all the data
    UnlockFileEx(board, 0, 4096, 0, &start);
    CloseHandle(board);
    char got[2];
    ASSERT_EQ(stream_read(second, got, 2), 2u); // the second run reads while it waits
    EXPECT_EQ(std::string(got, 2), "M!");

    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(stream_lock(second, 300), 0);
    EXPECT_GE(seconds_since(before), 0.29);
    stream_unlock(run);
    EXPECT_EQ(stream_lock(second, 0), 1);
    EXPECT_EQ(stream_lock(run, 0), 0);
    stream_close(second); // closing lets go of the lock
    EXPECT_EQ(stream_lock(run, 0), 1);
    stream_close(run);
}

// Whether the system renames in one step over a file others hold open (FileRenameInfoEx with
// POSIX semantics): Windows 10 1709 and later on NTFS; not wine 8, FAT or most network shares.
bool renames_over_open_files(const TempDir &tmp) {
    std::string from = tmp.file("probe.new"), to = tmp.file("probe.old");
    write_bytes(from, B("n"));
    write_bytes(to, B("o"));
    HANDLE held = other_open(to, GENERIC_READ, SHARE_ALL);
    HANDLE h = CreateFileW(wide(from).c_str(), DELETE | SYNCHRONIZE, SHARE_ALL, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    std::wstring target = wide(native_path(to));
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buf.data());
    const DWORD flags = 0x1 | 0x2; // FILE_RENAME_FLAG_REPLACE_IF_EXISTS, _POSIX_SEMANTICS
    std::memcpy(info, &flags, sizeof flags);
    info->FileNameLength = DWORD(target.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, target.data(), info->FileNameLength);
    bool ok = SetFileInformationByHandle(h, FILE_INFO_BY_HANDLE_CLASS(22), info, DWORD(buf.size()));
    CloseHandle(h);
    CloseHandle(held);
    DeleteFileW(wide(from).c_str());
    DeleteFileW(wide(to).c_str());
    return ok;
}

// Host rule 6.
// Why the tools close USER.EXT before a rename: a system without the one-step rename refuses to
// replace a file another handle holds open (after its short retries), and then changes nothing
// at all; one with it replaces the file, and the holder keeps reading the old one.
TEST_F(HostWindows, RenameOverAFileAnotherHandleHoldsOpen) {
    bool one_step = renames_over_open_files(tmp);
    std::string ext = tmp.file("USER.EXT"), temp = tmp.file("USER.E$T");
    write_bytes(ext, B("old contents"));
    write_bytes(temp, B("new"));
    Stream *holder = open_shared(ext.c_str(), "r+b");
    ASSERT_NE(holder, nullptr);
    auto start = std::chrono::steady_clock::now();
    int renamed = host_rename(temp.c_str(), ext.c_str());
    EXPECT_LT(seconds_since(start), 5.0);
    if (one_step) {
        ASSERT_EQ(renamed, 1) << host_last_error();
        EXPECT_EQ(read_bytes(ext), B("new"));
        EXPECT_FALSE(file_exists(temp));
        char got[12];
        ASSERT_EQ(stream_read(holder, got, 12), 12u);
        EXPECT_EQ(std::string(got, 12), "old contents");
        EXPECT_EQ(stream_same_file(holder, ext.c_str()), 0);
    } else {
        EXPECT_EQ(renamed, 0);
        EXPECT_EQ(read_bytes(ext), B("old contents"));
        EXPECT_EQ(read_bytes(temp), B("new"));
        EXPECT_EQ(stream_same_file(holder, ext.c_str()), 1);
    }
    stream_close(holder);
}

// Host rule 6.
// The pack's switch: USER.E$T, open and locked by the pack from its creation, replaces USER.EXT
// once the pack has closed the old file, on every system; the lock comes along with the new file,
// and a run that held the old one only for a moment holds the rename up only for that moment.
TEST_F(HostWindows, PackSwitchReplacesTheClosedOldFile) {
    std::string ext = tmp.file("USER.EXT"), temp = tmp.file("USER.E$T");
    write_bytes(ext, B("old contents"));
    Stream *pack_old = open_shared(ext.c_str(), "r+b");
    Stream *pack_new = stream_create_new(temp.c_str(), "wb");
    ASSERT_NE(pack_old, nullptr);
    ASSERT_NE(pack_new, nullptr);
    ASSERT_EQ(stream_lock(pack_old, 0), 1);
    ASSERT_EQ(stream_lock(pack_new, 0), 1);
    ASSERT_EQ(stream_write(pack_new, "new", 3), 3u);
    ASSERT_EQ(stream_sync(pack_new), 1);
    stream_close(pack_old);
    Stream *glance = open_shared(ext.c_str(), "rb"); // a waiting run's open, let go at once
    ASSERT_NE(glance, nullptr);
    std::thread let_go = close_later([glance] { stream_close(glance); }, 100);
    ASSERT_EQ(host_rename(temp.c_str(), ext.c_str()), 1) << host_last_error();
    let_go.join();
    EXPECT_EQ(read_bytes(ext), B("new"));
    EXPECT_FALSE(file_exists(temp));
    Stream *again = open_shared(ext.c_str(), "r+b");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(stream_try_lock(again), 0);
    stream_close(again);
    stream_close(pack_new);
}

// Host rule 6.
// A virus scanner or indexer that opens the file without delete sharing holds a rename up only
// for a moment: it is tried again for a short, bounded time.
TEST_F(HostWindows, SharingViolationIsRetriedForAShortTime) {
    std::string ext = tmp.file("USER.EXT"), temp = tmp.file("USER.E$T");
    write_bytes(ext, B("old"));
    write_bytes(temp, B("new"));
    HANDLE scanner = other_open(ext, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
    std::thread done_scanning = close_later([scanner] { CloseHandle(scanner); }, 200);
    EXPECT_EQ(host_rename(temp.c_str(), ext.c_str()), 1) << host_last_error();
    done_scanning.join();
    EXPECT_EQ(read_bytes(ext), B("new"));

    // One that never lets go makes the rename fail, within a few seconds, and changes nothing.
    write_bytes(temp, B("newer"));
    scanner = other_open(ext, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host_rename(temp.c_str(), ext.c_str()), 0);
    EXPECT_LT(seconds_since(start), 5.0);
    CloseHandle(scanner);
    EXPECT_EQ(read_bytes(ext), B("new"));
    EXPECT_EQ(read_bytes(temp), B("newer"));
}

// True when some ACE of the file's DACL grants writing its data.
bool grants_write(const std::string &path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring w = wide(native_path(path));
    if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool any = !dacl; // a null DACL grants everything
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACE_HEADER *ace = nullptr;
        if (GetAce(dacl, i, reinterpret_cast<void **>(&ace)) &&
            ace->AceType == ACCESS_ALLOWED_ACE_TYPE &&
            (reinterpret_cast<ACCESS_ALLOWED_ACE *>(ace)->Mask &
             (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)))
            any = true;
    }
    LocalFree(sd);
    return any;
}

// Everyone may read, no one may write; protected from the directory's inherited entries.
bool make_read_only_for_all(const std::string &path) {
    EXPLICIT_ACCESSW ea = {};
    ea.grfAccessPermissions = GENERIC_READ;
    ea.grfAccessMode = SET_ACCESS;
    ea.grfInheritance = NO_INHERITANCE;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    ea.Trustee.ptstrName = const_cast<wchar_t *>(L"EVERYONE");
    PACL acl = nullptr;
    if (SetEntriesInAclW(1, &ea, nullptr, &acl) != ERROR_SUCCESS) return false;
    std::wstring w = wide(native_path(path));
    DWORD e = SetNamedSecurityInfoW(&w[0], SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, acl, nullptr);
    LocalFree(acl);
    return e == ERROR_SUCCESS;
}

// Host rule 7.
TEST_F(HostWindows, KeepOwnerKeepsTheDacl) {
    std::string a = tmp.file("USER.EXT"), b = tmp.file("USER.E$T");
    write_bytes(a, B("a"));
    Stream *fa = open_shared(a.c_str(), "rb");
    Stream *fb = stream_create_new(b.c_str(), "wb");
    ASSERT_NE(fa, nullptr);
    ASSERT_NE(fb, nullptr);
    ASSERT_TRUE(make_read_only_for_all(a));
    if (grants_write(a))
        GTEST_SKIP() << "this system does not keep a DACL set on a file (wine keeps none here)";
    ASSERT_TRUE(grants_write(b));
    int owner = -1;
    EXPECT_EQ(stream_keep_owner(fa, fb, &owner), 1) << host_last_error();
    EXPECT_NE(owner, -1);
    stream_close(fa);
    stream_close(fb);
    EXPECT_FALSE(grants_write(b));
    std::string why;
    shut_directory(a, false, &why); // writable again, so the directory can go
    shut_directory(b, false, &why);
}

// Host rule 10.
// Standard output and error are in text mode: every line of a tool ends in CR LF, as under DOS,
// the progress lines' backspaces and the reason line included.
TEST(HostWindowsConsole, StandardOutputAndErrorEndLinesInCrLf) {
    TempDir tmp;
    struct Case {
        const char *what;
        std::string program;
        std::vector<std::string> args;
    } cases[] = {
        {"VELDRA's syntax screen", veldra_bin(), {}},
        {"VELDRA without its board", veldra_bin(), {"-U" + tmp.file("none"), "-R1"}},
        {"Quorbin without its board", quorbin_bin(), {"-U" + tmp.file("none")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = run_program(c.program, c.args);
        EXPECT_NE(r.raw_out.find("Done! ("), std::string::npos);
        for (const std::string *text : {&r.raw_out, &r.raw_err}) {
            EXPECT_EQ(text->find("\r\r"), std::string::npos);
            size_t lines = 0;
            for (size_t i = 0; i < text->size(); ++i) {
                if ((*text)[i] != '\n') continue;
                ++lines;
                EXPECT_TRUE(i > 0 && (*text)[i - 1] == '\r') << "bare line feed at byte " << i;
            }
            EXPECT_EQ(lines > 0, text == &r.raw_out || r.status != 0);
        }
    }
}

} // namespace
