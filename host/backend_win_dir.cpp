// backend_win_dir.cpp - the Windows backend's calls on directories and names: the listing the
// case lookup reads, a directory made, a path made absolute; and the code-page conversions both
// files of the backend use (host/backend_win.h).

#include "host/backend.h"
#include "host/backend_win.h"

#include <windows.h>

std::wstring hb_wide(const char *s) {
    int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, s, -1, &w[0], n);
    w.resize(size_t(n) - 1);
    return w;
}

bool hb_narrow(const wchar_t *w, std::string *out) {
    BOOL lossy = FALSE;
    bool utf8 = GetACP() == CP_UTF8; // that code page takes no default-character flag
    DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL *lossy_p = utf8 ? nullptr : &lossy;
    int n = WideCharToMultiByte(CP_ACP, flags, w, -1, nullptr, 0, nullptr, lossy_p);
    if (n <= 0 || lossy) return false;
    out->assign(size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, flags, w, -1, &(*out)[0], n, nullptr, nullptr);
    out->resize(size_t(n) - 1);
    return true;
}

int hb_list_dir(const char *dir, std::vector<std::string> *names) {
    std::wstring pattern = hb_wide(dir);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L':') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        std::string name; // a name with no ANSI form matches nothing the sysop can type
        if (hb_narrow(entry.cFileName, &name)) names->push_back(name);
    } while (FindNextFileW(find, &entry));
    // the end of the directory, or a failure to read on that must not pass for it
    DWORD e = GetLastError();
    FindClose(find);
    SetLastError(e);
    return e == ERROR_NO_MORE_FILES;
}

// Made, or there already as a directory; any other entry of that name is a refusal.
int hb_make_dir(const char *path) {
    std::wstring w = hb_wide(path);
    if (CreateDirectoryW(w.c_str(), nullptr)) return 1;
    DWORD e = GetLastError();
    DWORD a = GetFileAttributesW(w.c_str());
    SetLastError(e);
    return e == ERROR_ALREADY_EXISTS && a != INVALID_FILE_ATTRIBUTES &&
           (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The system's own rule for a relative path (the drive's current directory for "C:x"), with "."
// and ".." taken out.
int hb_absolute_path(const char *path, std::string *out) {
    std::wstring w = hb_wide(path);
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return 0;
    std::wstring full(size_t(n), L'\0');
    DWORD got = GetFullPathNameW(w.c_str(), n, &full[0], nullptr);
    if (got == 0 || got >= n) return 0;
    full.resize(got);
    if (hb_narrow(full.c_str(), out)) return 1;
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
}
