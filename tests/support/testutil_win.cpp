// testutil_win.cpp - the tests' view of Windows: temporary directories, program runs through
// CreateProcessW with pipes (exact standard output and exit code), symbolic links and DACLs.
// Test paths are bytes of the ANSI code page, as the programs take them.

#include "tests/support/testutil.h"

#include <windows.h>
#include <aclapi.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace {

// Converts in two calls. With length -1 the first counts the terminating NUL as well, so "abc" in
// a single-byte code page gives n = 4 and the final resize trims the result to 3. A failed
// conversion gives an empty string.
std::wstring wide(const std::string &s) {
    int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? size_t(n) : 1, L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, &w[0], n);
    w.resize(n > 0 ? size_t(n) - 1 : 0);
    return w;
}

// The reverse of wide, with the same measuring call and the same trimming of the NUL.
std::string narrow(const std::wstring &w) {
    int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? size_t(n) : 1, '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
    s.resize(n > 0 ? size_t(n) - 1 : 0);
    return s;
}

// One argument as the C runtime splits a command line: quoted when it holds blanks or quotes,
// backslashes doubled only before a quote.
std::wstring quoted(const std::wstring &arg) {
    // An empty argument must fall through to be written as a pair of quotes, or it would vanish
    // from the command line. Backslashes in an argument returned here need no doubling, since no
    // quote follows them.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // The run of backslashes is written only once the next character is known. Before a quote,
        // one backslash becomes three: two stand for itself and the third escapes the quote.
        // Before another character the run is copied unchanged.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

std::wstring command_line(const std::vector<std::string> &argv) {
    std::wstring line;
    for (const std::string &a : argv)
        line += (line.empty() ? L"" : L" ") + quoted(wide(a));
    return line;
}

// Reads until the write ends of the pipe are closed, when ReadFile fails. It blocks until then, so
// the caller must first close its own copy of the write end.
void drain(HANDLE pipe, std::string *into) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0)
        into->append(buf, n);
}

// The system's message for a code, on one line without its CR LF (as host_last_error gives it).
std::string message(DWORD code) {
    char buf[512];
    // Inserts such as %1 stay as they are, because no arguments are supplied for them. An unknown
    // code gives n = 0 and so an empty string.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, buf, sizeof buf, nullptr);
    std::string s(buf, n);
    for (char &c : s)
        if (c == '\r' || c == '\n') c = ' ';
    // The line end has become blanks by now, so "Access is denied." followed by CR LF loses both
    // here.
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

} // namespace

TempDir::TempDir() {
    wchar_t base[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    // A result above MAX_PATH is the size the buffer would have needed, not the length of a path
    // stored in it.
    if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        wchar_t name[64];
        swprintf(name, 64, L"udtest-%lx-%x-%x", GetCurrentProcessId(), ++counter,
                 unsigned(GetTickCount64()));
        // GetTempPathW ends its path with a backslash, so the name is appended without a
        // separator.
        std::wstring dir = std::wstring(base) + name;
        if (CreateDirectoryW(dir.c_str(), nullptr)) {
            path = narrow(dir);
            return;
        }
        // Only a name already taken is worth another try with the next counter value; another
        // error would recur, so it ends the loop.
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw std::runtime_error("CreateDirectoryW failed");
}

TempDir::~TempDir() {
    // As on POSIX, the error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(wide(path), ec);
}

bool file_exists(const std::string &path) {
    // Directories count as existing too. For a symbolic link the attributes are those of the link
    // itself, so one whose target is missing still counts.
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// CreateProcessW, tried again for a while when it fails: under wine, with many tests starting
// programs at once, a start is now and then refused ("Internal error") though nothing is wrong
// with the program. A refusal that lasts is reported as before.
BOOL create_process(std::wstring &line, DWORD flags, const wchar_t *dir, STARTUPINFOW *si,
                    PROCESS_INFORMATION *pi) {
    for (int attempt = 0;; ++attempt) {
        // The command line is passed as a writable buffer because CreateProcessW may modify it.
        // Inheritance is on so that the child receives the standard handles set in `si`.
        if (CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, flags, nullptr, dir, si, pi))
            return TRUE;
        DWORD e = GetLastError();
        // A missing program or directory fails at once. Other errors are retried up to attempt 50,
        // which makes 51 tries with 50 pauses of 100 ms, about five seconds.
        if (attempt == 50 || e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
            SetLastError(e);
            return FALSE;
        }
        Sleep(100);
    }
}

} // namespace

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &cwd, const std::vector<std::string> &prefix) {
    std::vector<std::string> all(prefix);
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    // With no separate application name, CreateProcessW takes the program from the first word of
    // this line: the first element of `prefix` if there is one, otherwise `program`.
    std::wstring line = command_line(all);

    // The TRUE makes the handles created with this structure inheritable, without which the child
    // could not use them as its standard streams.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out_r, out_w, err_r, err_w;
    if (!CreatePipe(&out_r, &out_w, &inherit, 0) || !CreatePipe(&err_r, &err_w, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    // The read ends stay with the parent; CreatePipe made both ends inheritable.
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    PROCESS_INFORMATION pi = {};
    std::wstring dir = wide(cwd);
    BOOL started = create_process(line, 0, cwd.empty() ? nullptr : dir.c_str(), &si, &pi);
    // The child has its own copies now. If the parent kept these write ends open, drain would not
    // return even after the child ended.
    CloseHandle(out_w);
    CloseHandle(err_w);
    CloseHandle(in);
    RunResult r;
    if (started) {
        // The two pipes are read at the same time, standard error on a second thread, because a
        // child blocked on one full pipe would never finish the other. Each thread appends to its
        // own string, and the join comes before either is used.
        std::thread err_reader(drain, err_r, &r.err);
        drain(out_r, &r.out);
        err_reader.join();
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        // Codes from 0xC0000000 up are error statuses such as 0xC0000005, an access violation.
        // `signal` stays 0, as Windows has no counterpart.
        r.status = code >= 0xC0000000u ? -1 : int(code); // an exception ended it, not an exit
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    } else {
        // The same status the POSIX version's child gives when execvp fails, so a test can expect
        // 127 on either system.
        r.status = 127;
    }
    CloseHandle(out_r);
    CloseHandle(err_r);
    r.raw_out = r.out;
    r.raw_err = r.err;
    // Converted only after both raw copies are taken, so raw_out and raw_err keep the CR LF pairs.
    r.out = crlf_as_lf(r.raw_out);
    r.err = crlf_as_lf(r.raw_err);
    return r;
}

int run_program_to_file(const std::string &program, const std::vector<std::string> &args,
                        const std::string &cwd, const std::string &log) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::wstring line = command_line(all);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    // CREATE_ALWAYS empties an existing log. The file is opened in the test's process, so a
    // relative `log` does not depend on `cwd`.
    HANDLE out = CreateFileW(wide(log).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create the log file");
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    // The same handle serves both streams, so they share one file position and their lines follow
    // each other as written.
    si.hStdError = out;
    PROCESS_INFORMATION pi = {};
    std::wstring dir = wide(cwd);
    BOOL started = create_process(line, 0, cwd.empty() ? nullptr : dir.c_str(), &si, &pi);
    CloseHandle(out);
    CloseHandle(in);
    if (!started) return 127;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code >= 0xC0000000u ? -1 : int(code);
}

// Each program is created with its first thread suspended; opening the gate resumes them all.
ProcessGroup::ProcessGroup() {}

ProcessGroup::~ProcessGroup() {
    // Also resumes programs that were not yet released, which would otherwise stay suspended after
    // the group is gone.
    wait_all();
}

void ProcessGroup::start(const std::vector<std::string> &argv) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE null =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = null;
    PROCESS_INFORMATION pi = {};
    std::wstring line = command_line(argv);
    // CREATE_SUSPENDED is the gate here: the process exists, but its first thread runs no code
    // until release resumes it.
    BOOL started = create_process(line, CREATE_SUSPENDED, nullptr, &si, &pi);
    CloseHandle(null);
    if (!started) throw std::runtime_error("CreateProcessW failed: " + message(GetLastError()));
    // Both handles are kept open: the thread's for release, the process's for wait_all, and each
    // of those closes what it used.
    processes.push_back(reinterpret_cast<intptr_t>(pi.hProcess));
    threads.push_back(reinterpret_cast<intptr_t>(pi.hThread));
}

void ProcessGroup::release() {
    for (intptr_t t : threads) {
        ResumeThread(reinterpret_cast<HANDLE>(t));
        CloseHandle(reinterpret_cast<HANDLE>(t));
    }
    // Makes a repeated release do nothing. Unlike on POSIX, a program started after a release is
    // held again until the next one.
    threads.clear();
}

std::vector<int> ProcessGroup::wait_all() {
    // A suspended program cannot end, so the infinite wait below needs the threads resumed first.
    release();
    std::vector<int> codes;
    for (intptr_t p : processes) {
        HANDLE h = reinterpret_cast<HANDLE>(p);
        WaitForSingleObject(h, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(h, &code);
        codes.push_back(code >= 0xC0000000u ? -1 : int(code));
        CloseHandle(h);
    }
    // The handles are closed by now and must not be waited on again when the destructor calls this
    // method.
    processes.clear();
    return codes;
}

std::string this_program_path() {
    std::vector<wchar_t> buf(32768);
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    // A result equal to the buffer size means the path was cut short, so it is treated as a
    // failure and gives an empty string.
    return n > 0 && n < buf.size() ? narrow(std::wstring(buf.data(), n)) : std::string();
}

const bool SYSTEM_MATCHES_NAMES_IGNORING_CASE = true;

std::string native_path(const std::string &path) {
    std::string p = path;
    for (char &c : p)
        if (c == '/') c = '\\';
    return p;
}

std::string program_file_name(const std::string &stem) {
    return stem + ".exe";
}

std::string system_reason(SystemReason reason) {
    switch (reason) {
    case REASON_DIRECTORY_OPENED:
        // Windows refuses to open a directory as a file with "access denied", where POSIX has an
        // error of its own for it.
        return message(ERROR_ACCESS_DENIED);
    case REASON_NOT_FOUND:
        return message(ERROR_FILE_NOT_FOUND);
    case REASON_PATH_NOT_FOUND:
        return message(ERROR_PATH_NOT_FOUND);
    case REASON_IO_ERROR:
        return message(ERROR_IO_DEVICE);
    }
    return "";
}

bool make_symlink(const std::string &target, const std::string &link, std::string *why) {
    const DWORD unprivileged = 0x2; // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    std::wstring l = wide(native_path(link));
    // Both paths get backslashes first. The target need not exist, since the link only stores its
    // text.
    if (!CreateSymbolicLinkW(l.c_str(), wide(native_path(target)).c_str(), unprivileged)) {
        *why = "CreateSymbolicLinkW: " + message(GetLastError());
        return false;
    }
    // Success of the call is not enough: the link is looked up again, and the reparse flag tells a
    // real link from an ordinary file. The attributes describe the link, not its target.
    DWORD a = GetFileAttributesW(l.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
        *why = "this system makes no symbolic links (CreateSymbolicLinkW succeeded, no link is "
               "there: wine)";
        return false;
    }
    return true;
}

bool set_mode(const std::string &, unsigned, std::string *why) {
    *why = "Windows has no POSIX permission bits: the DACL is kept instead (HostWindows tests)";
    return false;
}

unsigned get_mode(const std::string &) {
    // The value the POSIX version gives when the mode cannot be read.
    return ~0u;
}

// Shut: a protected, empty DACL lets no one in (the owner may still change the DACL back).
// Open: an empty DACL that is not protected inherits the directory's again.
bool make_fifo(const std::string &, std::string *why) {
    *why = "Windows has no named pipes in a directory (they live under \\\\.\\pipe\\)";
    return false;
}

bool shut_directory(const std::string &dir, bool shut, std::string *why) {
    // The ACL is a bare header without entries, so its own size is all InitializeAcl needs.
    ACL empty;
    InitializeAcl(&empty, sizeof empty, ACL_REVISION);
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
    // An empty DACL grants nothing by itself. The protected flag also blocks entries inherited
    // from the parent directory, and the unprotected one lets them flow in again.
    what |= shut ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
    std::wstring w = wide(native_path(dir));
    DWORD e = SetNamedSecurityInfoW(&w[0], SE_FILE_OBJECT, what, nullptr, nullptr, &empty, nullptr);
    if (e == ERROR_SUCCESS) return true;
    *why = "SetNamedSecurityInfoW: " + message(e);
    return false;
}

bool flock_available(std::string *why) {
    *why = "flock is the deny-write convention of the board's Unix port; the share modes Windows "
           "uses instead are tested by HostWindows.*";
    return false;
}

int flock_other(const std::string &, bool) {
    // The value for a refused lock, so callers should ask flock_available first to tell the two
    // apart.
    return -1;
}
void flock_release(int) {}

intptr_t hold_as_board_writer(const std::string &path) {
    // Every share mode is granted, so this open hinders others as little as possible. What defeats
    // a deny-write open is the write access held here, which an open without FILE_SHARE_WRITE
    // cannot coexist with.
    HANDLE h = CreateFileW(wide(native_path(path)).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h);
}

void release_board_writer(intptr_t handle) {
    // Accepts the -1 of a failed hold_as_board_writer, so a caller may release without checking.
    if (handle != -1) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

bool may_give_files_away(std::string *why) {
    *why = "a Windows file has an owner SID and a DACL, not a uid, gid and mode: the DACL the pack "
           "keeps is checked by HostWindows.KeepOwnerKeepsTheDacl";
    return false;
}

bool give_file_to(const std::string &, unsigned, unsigned, std::string *why) {
    // Refuses with the same reason, so a test that skips on either call shows the same text.
    return may_give_files_away(why);
}

bool owner_of(const std::string &, unsigned *, unsigned *) {
    return false;
}

// Each path returns a reason and none an empty string, so SKIP_WITHOUT_TOOL skips on Windows
// whatever the tool.
std::string tool_missing(const std::string &name) {
    if (name == "strace")
        return "strace injects faults into Linux system calls and has no Windows form; the "
               "Windows build's faults are injected through the host's fault seam instead "
               "(QuorbinFaults.*, HostTest.FaultSeamFailsTheNthCallOfAKind, the store's and "
               "the record layer's fault tests)";
    if (name == "faketime")
        return "faketime preloads a clock into a Linux program and has no Windows form";
    if (name == "sh")
        return "these tests start the program through a POSIX shell (sh), which Windows lacks";
    // Names without a case of their own, setpriv among them, end here.
    return name + " is a POSIX tool that Windows lacks";
}
