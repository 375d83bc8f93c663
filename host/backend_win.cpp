// backend_win.cpp - the OS seam's calls on Windows: handles with the share modes of DOS (delete
// sharing on every one, so a file another run holds open can still be renamed or removed), the
// lock between runs as a byte-range lock far past any data, renames that replace and write
// through, and sharing violations (a virus scanner, an indexer) retried for a short time before
// they count.
// Paths pass through the ANSI code page as the bytes typed; backslashes and drive letters stay.

#include "host/backend.h"
#include "host/backend_win.h"

#include <windows.h>
#include <aclapi.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD MOST_PER_CALL = DWORD(1) << 30;

// The lock between runs sits on one byte far past anything USER.EXT can hold (its offsets are 32
// bits), so it keeps other runs out without blocking anyone's reads or writes of the data.
constexpr uint64_t LOCK_OFFSET = uint64_t(1) << 40;

// Calls refused for a reason that passes are tried again, a little later each time: about 1.4
// seconds in all, after which the refusal counts (the same bound SQLite's Windows layer uses).
constexpr int RETRIES = 10;
constexpr int RETRY_STEP_MS = 25;

HANDLE handle(HbFile f) {
    return reinterpret_cast<HANDLE>(f);
}

bool passing(DWORD e) {
    return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_ACCESS_DENIED ||
           e == ERROR_DEV_NOT_EXIST || e == ERROR_NETNAME_DELETED || e == ERROR_SEM_TIMEOUT ||
           e == ERROR_NETWORK_UNREACHABLE;
}

// Waits before the next try of a call just refused; false when the tries are used up or the
// reason is not one that passes. The refusal's code stays for hb_error either way.
bool try_again(int *tries) {
    DWORD e = GetLastError();
    if (*tries >= RETRIES || !passing(e)) return false;
    ++*tries;
    Sleep(DWORD(RETRY_STEP_MS * *tries));
    SetLastError(e);
    return true;
}

OVERLAPPED at_offset(uint64_t at) {
    OVERLAPPED ov = {};
    ov.Offset = DWORD(at);
    ov.OffsetHigh = DWORD(at >> 32);
    return ov;
}

// The attributes of a path, or INVALID_FILE_ATTRIBUTES; the last error stays as it was.
DWORD attributes(const std::wstring &path) {
    DWORD e = GetLastError();
    DWORD a = GetFileAttributesW(path.c_str());
    SetLastError(e);
    return a;
}

bool is_directory(const std::wstring &path) {
    DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

const char HB_SEPARATOR = '\\';
const bool HB_REPORT_BESIDE_PROGRAM = true; // as under DOS: the program's own directory

// Standard output and standard error end their lines in CR LF, as the tools' did under DOS:
// both are set to text mode, whatever the C runtime's default would be.
void hb_console_text() {
    _setmode(_fileno(stdout), _O_TEXT);
    _setmode(_fileno(stderr), _O_TEXT);
}

// "C:\", "C:" (the drive's current directory), "\", "\\server\share\", "\\?\C:\".
size_t hb_root_length(const std::string &p) {
    if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
        size_t server_end = p.find('\\', 2);
        if (server_end == std::string::npos) return p.size();
        size_t share_end = p.find('\\', server_end + 1);
        return share_end == std::string::npos ? p.size() : share_end + 1;
    }
    size_t n = 0;
    if (p.size() >= 2 && p[1] == ':') n = 2;
    if (n < p.size() && p[n] == '\\') ++n;
    return n;
}

int hb_error() {
    return int(GetLastError());
}

int hb_reason_code(HbReason reason) {
    switch (reason) {
    case HB_IO_ERROR:
        return ERROR_IO_DEVICE;
    case HB_NO_SPACE:
        return ERROR_DISK_FULL;
    case HB_NO_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
    case HB_BUSY:
        return ERROR_LOCK_VIOLATION;
    }
    return ERROR_IO_DEVICE;
}

// The system's message on one line, without the CR LF it ends in.
void hb_error_text(int code, char *out, size_t size) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             DWORD(code), 0, out, DWORD(size), nullptr);
    for (DWORD i = 0; i < n; ++i)
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    while (n > 0 && out[n - 1] == ' ')
        --n;
    if (n == 0) {
        std::snprintf(out, size, "Unknown error %d", code);
        return;
    }
    out[n] = '\0';
}

HbFile hb_open(const char *path, const HbOpen &how) {
    std::wstring w = hb_wide(path);
    // Reading attributes as well, a write-only handle can still tell which file it is.
    DWORD access = (how.read ? GENERIC_READ : 0) | (how.write ? GENERIC_WRITE : 0);
    access |= FILE_READ_ATTRIBUTES;
    DWORD share = how.deny_write ? FILE_SHARE_READ | FILE_SHARE_DELETE : SHARE_ALL;
    DWORD disposition = how.create == HB_EXISTING   ? OPEN_EXISTING
                        : how.create == HB_OPEN_ANY ? OPEN_ALWAYS
                        : how.create == HB_TRUNCATE ? CREATE_ALWAYS
                                                    : CREATE_NEW;
    // Made new, the name is never resolved through a link or junction someone left there.
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (how.create == HB_CREATE_NEW) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    int tries = 0;
    for (;;) {
        HANDLE h = CreateFileW(w.c_str(), access, share, nullptr, disposition, flags, nullptr);
        if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<HbFile>(h);
        if (is_directory(w) || !try_again(&tries)) return HB_NO_FILE; // a directory is refused
    }
}

// A lock still held is released before the close: one left to the close itself is released only
// "depending on available system resources", and the next run could find it still taken.
int hb_close(HbFile f) {
    DWORD e = GetLastError();
    hb_unlock(f); // refused when this handle holds no lock, which is no failure
    SetLastError(e);
    return CloseHandle(handle(f)) != 0;
}

HbFile hb_open_input(const char *path) {
    std::wstring w = hb_wide(path);
    int tries = 0;
    for (;;) {
        HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<HbFile>(h);
        if (is_directory(w) || !try_again(&tries)) return HB_NO_FILE;
    }
}

// A pipe whose writer has closed its end reports a broken pipe: that is its end.
int64_t hb_read_next(HbFile f, void *buf, size_t n) {
    DWORD want = n > MOST_PER_CALL ? MOST_PER_CALL : DWORD(n);
    DWORD got = 0;
    if (ReadFile(handle(f), buf, want, &got, nullptr)) return got;
    DWORD e = GetLastError();
    return e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF ? 0 : -1;
}

int64_t hb_read_at(HbFile f, void *buf, size_t n, int64_t at) {
    DWORD want = n > MOST_PER_CALL ? MOST_PER_CALL : DWORD(n);
    int tries = 0;
    for (;;) {
        OVERLAPPED ov = at_offset(uint64_t(at));
        DWORD got = 0;
        if (ReadFile(handle(f), buf, want, &got, &ov)) return got;
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        if (!try_again(&tries)) return -1;
    }
}

namespace {

int64_t write_with(HbFile f, const void *buf, size_t n, uint64_t at) {
    DWORD want = n > MOST_PER_CALL ? MOST_PER_CALL : DWORD(n);
    int tries = 0;
    for (;;) {
        OVERLAPPED ov = at_offset(at);
        DWORD put = 0;
        if (WriteFile(handle(f), buf, want, &put, &ov)) return put;
        if (!try_again(&tries)) return -1;
    }
}

} // namespace

int64_t hb_write_at(HbFile f, const void *buf, size_t n, int64_t at) {
    return write_with(f, buf, n, uint64_t(at));
}

int64_t hb_append(HbFile f, const void *buf, size_t n) {
    return write_with(f, buf, n, ~uint64_t(0)); // both halves 0xFFFFFFFF: the end of the file
}

int hb_length(HbFile f, int64_t *length) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle(f), &size)) return 0;
    *length = size.QuadPart;
    return 1;
}

// The handle's own file pointer is used by nothing else (every transfer names its offset), so
// moving it to the new end is all SetEndOfFile needs.
int hb_truncate(HbFile f, int64_t length) {
    LARGE_INTEGER at;
    at.QuadPart = length;
    return SetFilePointerEx(handle(f), at, nullptr, FILE_BEGIN) && SetEndOfFile(handle(f));
}

int hb_sync(HbFile f) {
    return FlushFileBuffers(handle(f)) != 0;
}

int hb_try_lock(HbFile f) {
    OVERLAPPED ov = at_offset(LOCK_OFFSET);
    if (LockFileEx(handle(f), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov))
        return 1;
    DWORD e = GetLastError();
    return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? 0 : -1;
}

void hb_unlock(HbFile f) {
    OVERLAPPED ov = at_offset(LOCK_OFFSET);
    UnlockFileEx(handle(f), 0, 1, 0, &ov);
}

int hb_file_id(HbFile f, HostFileId *id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle(f), &info)) return 0;
    id->volume = info.dwVolumeSerialNumber;
    id->index = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return 1;
}

int hb_path_id(const char *path, HostFileId *id) {
    HANDLE h = CreateFileW(hb_wide(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? 0 : -1;
    }
    bool known = hb_file_id(reinterpret_cast<HbFile>(h), id);
    DWORD e = GetLastError();
    CloseHandle(h);
    SetLastError(e);
    return known ? 1 : -1;
}

// The old file's security goes to the new one: its DACL always, its owner where this process may
// set it. A DACL the old file inherits from the directory is inherited the same way by the new.
int hb_keep_owner(HbFile from, HbFile to, int *owner_kept) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD e = GetSecurityInfo(handle(from), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd);
    if (e != ERROR_SUCCESS) {
        SetLastError(e);
        return 0;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    HANDLE h = ReOpenFile(handle(to), READ_CONTROL | WRITE_DAC | WRITE_OWNER, SHARE_ALL, 0);
    bool may_own = h != INVALID_HANDLE_VALUE;
    if (!may_own) h = ReOpenFile(handle(to), READ_CONTROL | WRITE_DAC, SHARE_ALL, 0);
    if (h == INVALID_HANDLE_VALUE) {
        LocalFree(sd);
        return 0;
    }
    if (may_own && SetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr,
                                   nullptr, nullptr) == ERROR_SUCCESS) {
        if (owner_kept) *owner_kept = 1;
    }
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
    what |= (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                          : UNPROTECTED_DACL_SECURITY_INFORMATION;
    e = SetSecurityInfo(h, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    CloseHandle(h);
    LocalFree(sd);
    SetLastError(e);
    return e == ERROR_SUCCESS;
}

int hb_exists(const char *path) {
    if (GetFileAttributesW(hb_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return 1;
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ||
                   e == ERROR_BAD_NETPATH || e == ERROR_BAD_NET_NAME
               ? 0
               : -1;
}

// Only a symbolic link or a junction counts: other reparse points (a cloud file's placeholder, a
// deduplicated file) are the file itself.
int hb_is_link(const char *path) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(hb_wide(path).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return hb_exists(path) == 0 ? 0 : -1;
    FindClose(h);
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
    return found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                   found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT
               ? 1
               : 0;
}

namespace {

// A delete that takes the name away at once (POSIX semantics, Windows 10 1709 on), so no run meets
// a journal "delete pending" that it cannot open; 0 where the system lacks it or refuses it.
int posix_delete(const std::wstring &path) {
    HANDLE h = CreateFileW(path.c_str(), DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    DWORD flags = 0x1 | 0x2; // FILE_DISPOSITION_FLAG_DELETE, _POSIX_SEMANTICS
    BOOL ok = SetFileInformationByHandle(h, FILE_INFO_BY_HANDLE_CLASS(21), &flags, sizeof flags);
    CloseHandle(h);
    return ok ? 1 : 0;
}

// The rename that replaces a file other handles hold open (with delete sharing) in one step, as
// POSIX does. 1 done, 0 refused, -1 the system has no such rename (before Windows 10 1709, or
// a file system without it, such as FAT, many network shares, or wine).
int posix_rename(const std::wstring &from, const std::wstring &to) {
    DWORD full = GetFullPathNameW(to.c_str(), 0, nullptr, nullptr);
    if (full == 0) return -1;
    std::wstring target(full, L'\0');
    full = GetFullPathNameW(to.c_str(), full, &target[0], nullptr);
    target.resize(full);
    HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    // FILE_RENAME_INFO with the flags word of FileRenameInfoEx over its first member.
    static_assert(offsetof(FILE_RENAME_INFO, RootDirectory) >= sizeof(DWORD), "flags word");
    const auto rename_info_ex = FILE_INFO_BY_HANDLE_CLASS(22);
    const DWORD flags = 0x1 | 0x2; // FILE_RENAME_FLAG_REPLACE_IF_EXISTS, _POSIX_SEMANTICS
    size_t bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + bytes, 0);
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buf.data());
    std::memcpy(info, &flags, sizeof flags);
    info->RootDirectory = nullptr;
    info->FileNameLength = DWORD(bytes);
    std::memcpy(info->FileName, target.data(), bytes);
    BOOL ok = SetFileInformationByHandle(h, rename_info_ex, info, DWORD(buf.size()));
    DWORD e = GetLastError();
    CloseHandle(h);
    SetLastError(e);
    if (ok) return 1;
    bool missing = e == ERROR_INVALID_PARAMETER || e == ERROR_NOT_SUPPORTED ||
                   e == ERROR_INVALID_FUNCTION || e == ERROR_CALL_NOT_IMPLEMENTED;
    return missing ? -1 : 0;
}

// Where the one-step rename is missing, MoveFileExW replaces and writes through, but refuses a
// target that any handle holds open: the tools close theirs before a rename, and another
// holder's refusal is retried by the caller. ReplaceFileW is not used: it takes an open target
// in two steps, and a run that came between them would find no USER.EXT at all.
int rename_once(const std::wstring &from, const std::wstring &to) {
    int posix = posix_rename(from, to);
    if (posix >= 0) return posix;
    return MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

} // namespace

namespace {

// The target as its directory spells it, when a file of that name is there: the file that
// replaces it keeps that spelling (user.ext stays user.ext), as where spellings are told apart.
std::wstring as_spelled(const std::wstring &to) {
    if (to.find_first_of(L"*?") != std::wstring::npos) return to;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(to.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return to;
    FindClose(find);
    size_t sep = to.find_last_of(L"\\/:");
    return (sep == std::wstring::npos ? std::wstring() : to.substr(0, sep + 1)) + entry.cFileName;
}

} // namespace

int hb_remove(const char *path) {
    std::wstring w = hb_wide(path);
    if (posix_delete(w)) return 1;
    int tries = 0;
    while (!DeleteFileW(w.c_str()))
        if (!try_again(&tries)) return 0;
    return 1;
}

int hb_rename(const char *from, const char *to) {
    std::wstring f = hb_wide(from), t = as_spelled(hb_wide(to));
    int tries = 0;
    while (!rename_once(f, t))
        if (!try_again(&tries)) return 0;
    return 1;
}

// Nothing is flushed here: the renames ask the system to write through (FILE_FLAG_WRITE_THROUGH,
// MOVEFILE_WRITE_THROUGH), and a removal's directory entry is left to the file system's own log.
int hb_sync_dir(const char *) {
    return 1;
}

int hb_program_path(char *out, size_t out_size) {
    std::vector<wchar_t> buf(32768);
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    std::string path;
    if (n == 0 || n >= buf.size() || !hb_narrow(buf.data(), &path) || path.size() + 1 > out_size)
        return 0;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return 1;
}

void hb_local_time(HostTime *t) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    t->year = st.wYear;
    t->month = st.wMonth;
    t->day = st.wDay;
    t->hour = st.wHour;
    t->minute = st.wMinute;
    t->second = st.wSecond;
    t->weekday = st.wDayOfWeek;
}

int64_t hb_monotonic_ms() {
    return int64_t(GetTickCount64());
}

void hb_sleep_ms(int ms) {
    Sleep(DWORD(ms < 0 ? 0 : ms));
}
