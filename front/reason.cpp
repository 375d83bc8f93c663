// reason.cpp - the one line a failed run of either tool writes on standard error: what it was
// doing, the file and the system's reason. The layers only hand back what failed; the tool
// notes it here and prints the line when it finishes (open.cpp). Every line on standard error is
// written through front_tell, which keeps it behind standard output.

#include "front/front.h"

#include "descstore/journal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *system_or(const char *reason) {
    return reason ? reason : host_last_error();
}

const char *const BOARD_NAMES[] = {EXT_FILE_NAME, EXT_TEMP_NAME, EXT_JOURNAL_NAME};

bool board_name(const char *file) {
    for (const char *name : BOARD_NAMES)
        if (std::strcmp(file, name) == 0) return true;
    return false;
}

// `text` with every name of BOARD_NAMES in it as the board spells that file ("rename user.e$t
// over user.ext" on a lower-case board).
std::string respelled(const char *user_dir, const char *text) {
    std::string out(text ? text : "");
    for (const char *name : BOARD_NAMES) {
        std::string shown;
        for (size_t at = out.find(name); at != std::string::npos;
             at = out.find(name, at + shown.size())) {
            if (shown.empty()) shown = front_board_spelling(user_dir, name);
            out.replace(at, std::strlen(name), shown);
        }
    }
    return out;
}

void put(FrontReason *r, const char *during, const char *action, const char *file, const char *dir,
         const char *reason) {
    std::string what = respelled(r->user_dir, action), name = respelled(r->user_dir, file);
    std::snprintf(r->line, sizeof r->line, "%s: %s%scannot %s %s%s%s: %s", r->tool,
                  during ? during : "", during ? ", " : "", what.c_str(), name.c_str(),
                  dir ? " in " : "", dir ? dir : "", reason);
}

} // namespace

// The name there on disk, or the one a run creates (lower case on a lower-case board), so the
// sysop finds the file a line names.
std::string front_board_spelling(const char *user_dir, const char *file) {
    if (!board_name(file)) return file;
    std::string path = ext_board_path(user_dir ? user_dir : "", file);
    std::vector<char> shown(path.size() + 1);
    if (host_resolve(path.c_str(), shown.data(), shown.size())) path = shown.data();
    size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

void front_reason_start(FrontReason *r, const char *tool, const char *user_dir) {
    r->tool = tool;
    r->user_dir = user_dir;
    r->shown_dir[0] = '\0';
    r->line[0] = '\0';
}

const char *front_reason_dir(FrontReason *r) {
    const char *dir = r->user_dir ? r->user_dir : "";
    if (!r->shown_dir[0] && dir[0] && !host_resolve(dir, r->shown_dir, sizeof r->shown_dir))
        std::snprintf(r->shown_dir, sizeof r->shown_dir, "%s", dir);
    return r->shown_dir[0] ? r->shown_dir : "the current directory";
}

void front_reason_note(FrontReason *r, const char *action, const char *file, const char *reason) {
    if (r->line[0]) return;
    put(r, nullptr, action, file, front_reason_dir(r), system_or(reason));
}

void front_reason_path(FrontReason *r, const char *action, const char *path, const char *reason) {
    if (r->line[0]) return;
    char shown[sizeof r->shown_dir];
    if (!host_resolve(path, shown, sizeof shown)) std::snprintf(shown, sizeof shown, "%s", path);
    put(r, nullptr, action, shown, nullptr, system_or(reason));
}

void front_reason_failure(FrontReason *r, const ExtFailure &failure, const char *during) {
    if (r->line[0] || !failure.action) return;
    put(r, during, failure.action, failure.file, front_reason_dir(r), failure.reason);
}

int front_reason_one_spelling(FrontReason *r, const char *const *files, int count) {
    char first[256], second[256];
    int twin =
        host_spellings(r->user_dir ? r->user_dir : "", files, count, first, second, sizeof first);
    if (twin < 0) return -1;
    char why[700];
    std::snprintf(why, sizeof why,
                  "both %s and %s are there, and which of them is the board's cannot be told; "
                  "keep the one the board uses and move the other away",
                  first, second);
    front_reason_note(r, "open", files[twin], why);
    return twin;
}

void front_reason_text(FrontReason *r, const char *text) {
    if (!r->line[0]) std::snprintf(r->line, sizeof r->line, "%s: %s", r->tool, text);
}

void front_tell(const char *format, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}
