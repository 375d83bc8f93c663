// backend_win.h - what the two files of the Windows backend share, private to host/: a path's
// bytes as typed through the ANSI code page to the wide form the system's calls take, and back.
#pragma once

#include <string>

std::wstring hb_wide(const char *s);
// The bytes of a name in the ANSI code page; false when a character of it has no such form.
bool hb_narrow(const wchar_t *w, std::string *out);
