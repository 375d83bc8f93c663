// veldra.h - VELDRA, the online addition tool: attaches one description to one user's record
// while the user is online. The front end (veldra.cpp) parses the command line and opens the
// files; the capture (capture.cpp) folds the import file or builds the stamp and attaches it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "descstore/descstore.h"
#include "front/front.h"
#include "stream/stream.h"

// -U and -F are taken whole, as long as the system takes a path (HOST_PATH_KEEP).
constexpr size_t OT_USER_DIR_KEEP = HOST_PATH_KEEP;
constexpr size_t OT_USER_DIR_SIZE = OT_USER_DIR_KEEP + 2; // one added backslash, the NUL
constexpr size_t OT_IMPORT_PATH_KEEP = HOST_PATH_KEEP;
constexpr size_t OT_IMPORT_PATH_SIZE = OT_IMPORT_PATH_KEEP + 1;
constexpr size_t OT_LASTUSER_NAME_SIZE = 16; // "LASTUSffff.BBS" for task -1 and its NUL
constexpr size_t OT_STAMP_SIZE = 43;         // "* Record Created: " + 24 characters + NUL
// USER.EXT's stream window: the headers of thousands of blocks, so that the one first-fit walk of
// a run reads the file in few calls.
constexpr size_t OT_EXT_BUFFER = 65536;

// Exit codes; ot_message gives the text of each.
constexpr int16_t OT_NORMAL = 0;
constexpr int16_t OT_BAD_COMMAND_LINE = 1;
constexpr int16_t OT_EXT_ERROR = 2;
constexpr int16_t OT_USERS_ERROR = 3;
constexpr int16_t OT_LASTUSER_ERROR = 4;
constexpr int16_t OT_NO_MEMORY = 5;
constexpr int16_t OT_NO_RECORD = 6;
constexpr int16_t OT_NO_INPUT = 7;
constexpr int16_t OT_UNKNOWN = 8;

struct OnlineSettings {
    char user_dir[OT_USER_DIR_SIZE];       // empty (current directory) or ending in a backslash
    char import_path[OT_IMPORT_PATH_SIZE]; // empty: the description is the creation stamp
    int16_t task_number;                   // chooses the current-user file
    int16_t record_number;                 // the user's record in USER.BBS; -1: none given
    int date_mmddyy;                       // set by -D; nothing reads it
    int online_user; // -L: the user is the one record 0 of the current-user file holds
};

// What the run holds between the set-up and the exit.
struct OnlineRun {
    Stream *ext_stream;   // USER.EXT, read and write
    uint8_t *user_record; // holds the larger of 240 bytes and both files' record sizes
    ExtStore store;       // bound to ext_stream and user_record
    int16_t failure;      // exit code of the first failure after the set-up; 0 when none
    int ext_created;      // this run created USER.EXT: it goes again when nothing is stored
    char lastuser_name[OT_LASTUSER_NAME_SIZE]; // the task's current-user file
};

extern OnlineSettings ot_settings;
extern OnlineRun ot_run;

// The exit-code message; codes above 8 (and negative ones) give the text of 8.
const char *ot_message(int16_t code);
// A switch's number: blanks skipped, one sign, decimal digits; 32-bit wrap, low 16 bits kept.
int16_t ot_read_number(const char *text);
// The current-user file of a task: "LASTUSER.BBS" for 0, else "LASTUS" and "%02x.BBS" of the
// task as unsigned 16-bit (tasks above 255 give a longer base name). 1 when it fits `size`.
int ot_lastuser_name(int16_t task, char *out, size_t size);
// Reads the switches into `s` without ending the run: -1 when the run goes on, otherwise the
// exit code that the syntax screen is to end with (0 for no arguments or -?, 1 for a bad one,
// which is then handed back in *bad when `bad` is given).
int ot_read_switches(int argc, char *const *argv, OnlineSettings *s, const char **bad = nullptr);
// Fills ot_settings and prepares both slots, or ends the run.
void ot_parse_switches(int argc, char *const *argv);
[[noreturn]] void ot_show_syntax(int16_t code);
// Prints "Done! (%u - %s)" and ends the process with the code; a code other than 0 first writes
// the run's reason line on standard error.
[[noreturn]] void ot_finish(int16_t code);
// The whole run: banner, switches, files, capture and attachment, exit.
[[noreturn]] void ot_main(int argc, char *const *argv);

// Notes a failure after the set-up; the first one noted becomes the exit code, and its reason the
// reason line: what was being done (`action`) to `file`, a name in the board directory, and the
// system's reason (`reason` null: host_last_error()).
void ot_note_failure(int16_t code, const char *action = nullptr, const char *file = nullptr,
                     const char *reason = nullptr);
// The reason line alone, unless one is noted: for a file of the board directory, for another file
// (its path), for a failure of the guarded open, or a whole text.
void ot_note_reason(const char *action, const char *file, const char *reason = nullptr);
void ot_note_path(const char *action, const char *path, const char *reason = nullptr);
void ot_note_ext(const ExtFailure &failure, const char *during = nullptr);
void ot_note_text(const char *text);
// Folds an import file into one line of at most 165 characters (CR dropped, LF a blank, tab two
// blanks). Returns the count placed in `text` (which gains its NUL), or -1 on a read error.
int ot_fold_import(Stream *f, char *text);
// "* Record Created: Tue Mar 05 14:07:09 1991" from a given local time.
void ot_format_stamp(const HostTime *t, char *text, size_t size);
// The creation stamp at the current local time, into a buffer of at least OT_STAMP_SIZE bytes.
void ot_make_stamp(char *text);
// Captures the description and attaches it to ot_settings.record_number. 0 only when the
// import file cannot be opened or read; other failures are noted with ot_note_failure.
int ot_capture_attach();
