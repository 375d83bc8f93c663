// reason.cpp - the one line a failed run of either tool writes on standard error: what it was
// doing, the file and the system's reason. The layers only hand back what failed; the tool
// notes it here and prints the line when it finishes (open.cpp). Every line on standard error is
// written through ext_tell, which keeps it behind standard output.

#include "front/front.h"

#include <cstdarg>
#include <cstdio>

namespace {

const char *system_or(const char *reason) {
    return reason ? reason : host_last_error();
}

void put(ExtReason *r, const char *during, const char *action, const char *file, const char *dir,
         const char *reason) {
    std::snprintf(r->line, sizeof r->line, "%s: %s%scannot %s %s%s%s: %s", r->tool,
                  during ? during : "", during ? ", " : "", action, file, dir ? " in " : "",
                  dir ? dir : "", reason);
}

} // namespace

void ext_reason_start(ExtReason *r, const char *tool, const char *user_dir) {
    r->tool = tool;
    r->user_dir = user_dir;
    r->shown_dir[0] = '\0';
    r->line[0] = '\0';
}

const char *ext_reason_dir(ExtReason *r) {
    const char *dir = r->user_dir ? r->user_dir : "";
    if (!r->shown_dir[0] && dir[0] && !host_resolve(dir, r->shown_dir, sizeof r->shown_dir))
        std::snprintf(r->shown_dir, sizeof r->shown_dir, "%s", dir);
    return r->shown_dir[0] ? r->shown_dir : "the current directory";
}

void ext_reason_note(ExtReason *r, const char *action, const char *file, const char *reason) {
    if (!r->line[0]) put(r, nullptr, action, file, ext_reason_dir(r), system_or(reason));
}

void ext_reason_path(ExtReason *r, const char *action, const char *path, const char *reason) {
    if (r->line[0]) return;
    char shown[sizeof r->shown_dir];
    if (!host_resolve(path, shown, sizeof shown)) std::snprintf(shown, sizeof shown, "%s", path);
    put(r, nullptr, action, shown, nullptr, system_or(reason));
}

void ext_reason_failure(ExtReason *r, const ExtFailure &failure, const char *during) {
    if (!r->line[0] && failure.action)
        put(r, during, failure.action, failure.file, ext_reason_dir(r), failure.reason);
}

void ext_reason_text(ExtReason *r, const char *text) {
    if (!r->line[0]) std::snprintf(r->line, sizeof r->line, "%s: %s", r->tool, text);
}

void ext_tell(const char *format, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}
