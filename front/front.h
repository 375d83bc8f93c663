// front.h - what the fronts of both tools share: the one reason line a failed run writes on
// standard error, the open of USER.EXT under its lock with the wait a sysop is told of, and the
// finish (reason line, status line, exit status). The layers below only hand back what failed.
//
// Reason-line rules, kept by both tools:
//  1. A run that fails writes one reason line on standard error, "<tool>: [<during>, ]cannot
//     <action> <file>[ in <dir>]: <reason>", with the system's words for the reason; the first
//     failure noted is the one told. Each exit code of either tool has its line.
//  2. A file of the board directory is named with the directory as the system resolves it, and
//     USER.EXT, USER.E$T and USER.EJ$ as the board spells them, in the file's place and in the
//     step's words alike.
//  3. A file the board directory holds in two spellings is refused, naming both, before anything
//     is opened or removed.
//  4. Standard output stays as it was: the status line "Done! (<code> - <message>)" ends it, and
//     no reason line goes there; standard output is flushed before each line on standard error.
//  5. A run that ends with 0 writes nothing on standard error but an import's own lines.
//  6. A wait for the lock longer than a second is told once, and once more when the run gives
//     up (busy, never "not found").
#pragma once

#include <cstdint>
#include <string>

#include "descstore/descstore.h"
#include "stream/stream.h"

// The one reason line a failed run writes on standard error, kept by the tool: "<tool>:
// [<during>, ]cannot <action> <file>[ in <dir>]: <reason>". The first failure noted is the one
// told. A file of the board directory is named with the directory as the system resolves it
// (from its first missing part on, in the case given), USER.EXT, USER.E$T and USER.EJ$ as the
// board spells them; another file by its resolved path.
struct FrontReason {
    const char *tool = "";
    const char *user_dir = nullptr; // the board directory as given; empty: the current one
    char shown_dir[4200] = {};      // room for a directory as long as the system takes
    char line[8600] = {};           // room for two such paths and the words around them
};
void front_reason_start(FrontReason *r, const char *tool, const char *user_dir);
const char *front_reason_dir(FrontReason *r); // resolved at its first use
// `reason` null: the system's, host_last_error().
void front_reason_note(FrontReason *r, const char *action, const char *file,
                       const char *reason = nullptr);
void front_reason_path(FrontReason *r, const char *action, const char *path,
                       const char *reason = nullptr);
void front_reason_failure(FrontReason *r, const ExtFailure &failure, const char *during = nullptr);
void front_reason_text(FrontReason *r, const char *text); // a whole reason after "<tool>: "
// USER.EXT, USER.E$T or USER.EJ$ of `user_dir` as the board spells it: the name on disk, or the
// one a run creates (ext_board_path); any other name as given.
std::string front_board_spelling(const char *user_dir, const char *file);
// -1 when the board directory holds each of `files` in one spelling at most; else the index of the
// first it holds in two (USER.EXT and user.ext, where the file system tells case apart), with
// the reason naming both noted: the run cannot tell which one the board uses, so it refuses
// rather than pick one.
int front_reason_one_spelling(FrontReason *r, const char *const *files, int count);

// Every line either tool writes on standard error goes through here: standard output is flushed
// first, so that in a log of both streams (`>>log 2>&1`) no line on standard error stands before
// what the run printed ahead of it (standard output is block-buffered when it is not a terminal,
// standard error never is).
void front_tell(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The exit code each way the open of USER.EXT can fail ends a tool's run with.
struct FrontOpenCodes {
    int busy;            // another run held the lock for the whole wait
    int recovery_failed; // an interrupted pack was found and could not be finished
    int no_memory;
    int other; // missing, refused, cannot be created
};

// Opens `user_dir` USER.EXT for update under the lock every run of either tool takes
// (ext_open_guarded, `users_slot` and `create` as there). A wait of more than
// EXT_LOCK_NOTICE_MS is told once on standard error, and the run waits on to EXT_LOCK_WAIT_MS
// in all. Null on failure: its reason noted in `r` and its exit code, from `codes`, in *code.
// *created as ext_open_guarded gives it.
Stream *front_open_waiting(FrontReason *r, const char *user_dir, int16_t users_slot, int create,
                           const FrontOpenCodes &codes, int *code, int *created = nullptr);
// The same wait and choice for a run that writes nothing: USER.EXT opened for reading only
// (ext_open_guarded_read), no interrupted pack finished.
Stream *front_open_waiting_read(FrontReason *r, const char *user_dir, const FrontOpenCodes &codes,
                                int *code);

// The end of every run: for a code other than 0 the reason line (the message itself when none
// was noted) on standard error, then "Done! (%u - %s)" with the code and `message` on standard
// output, and the process ends with the code.
[[noreturn]] void front_finish(FrontReason *r, int code, const char *message);

// The GNU long options both tools answer before anything else, banner included: the first
// argument that is "--help" prints `help` on standard output, "--version" prints "<tool>
// <version>" (the project's version); either ends the process with 0. Any other command line
// returns, untouched.
void front_gnu_options(int argc, char *const *argv, const char *tool, const char *help);
