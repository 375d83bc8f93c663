// veldra.cpp - VELDRA's front end: banner, switches, the current-user file name, opening (or
// creating) USER.EXT, opening and measuring both record files, the one user record buffer,
// and the exit routine through which every run ends.

#include "veldra/veldra.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "descstore/textutil.h"
#include "recfile/recfile.h"

OnlineSettings ot_settings = {"", "", 0, -1, 0, 0};
OnlineRun ot_run = {};

namespace {

const char *const MESSAGES[] = {
    "Normal Exit",
    "Error; Bad command line",
    "Error; Accessing User.Ext",
    "Error; User.Bbs file not found",
    "Error; Lastuser file not found",
    "Error; Out of memory",
    "Error; Missing record number",
    "Error; Input file not found",
    "Error; Unknown",
};

const char SYNTAX[] = "    Syntax:  VELDRA [-switch -switch ... ]\n\n"
                      "\t -U<path>  Path to Maximus-CBCS User files\n"
                      "\t -F<name>  Optional import file path & name\n"
                      "\t -N        Task number, default is zero\n"
                      "\t -R        User record number; zero based\n"
                      "\t -D        Date format mm/dd/yy; default: dd/mm/yy\n"
                      "\t -?        Program help screen\n\n";

// --help: the GNU form of the syntax screen, which itself stays as the DOS tool showed it.
const char HELP[] =
    "Usage: veldra -R<record> | -L [-N<task>] [-U<dir>] [-F<file>] [-D]\n"
    "Attaches a description to one user of a Maximus-CBCS board: the text of an import file,\n"
    "folded into one line of at most 165 characters, or a dated stamp.\n"
    "\n"
    "  -U<dir>    the board directory, holding USER.BBS (default: the current directory)\n"
    "  -F<file>   the import text file (default: a \"* Record Created:\" stamp)\n"
    "  -N<task>   the task number: 0 is LASTUSER.BBS, 2 is LASTUS02.BBS (default 0)\n"
    "  -R<n>      the user's record in USER.BBS, counted from 0: the user on line 00017 of\n"
    "             Quorbin's report is -R16\n"
    "  -L         the user online on the task: the record of USER.BBS whose name and\n"
    "             lastread_ptr are those of record 0 of the current-user file\n"
    "  -D         accepted, changes nothing\n"
    "  -?         the syntax screen\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "Of -R and -L the last given counts. With -R the record must hold the user online on the\n"
    "task, when the current-user file holds one, or nothing is changed (exit status 6).\n"
    "\n"
    "Exit status: 0 normal, 1 bad command line, 2 USER.EXT, 3 USER.BBS, 4 the current-user\n"
    "file, 5 out of memory, 6 no such user (no -R, past the last user, not the online user),\n"
    "7 the import file cannot be read.\n";

void show_banner() {
    std::fputs("\nVELDRA v1.00 - Maximus Online User Descriptions Addition\n"
               "     Attaches a description to one user, from a text file or a dated stamp\n\n",
               stdout);
}

FrontReason g_reason = {"veldra", ot_settings.user_dir, {}, {}};

const FrontOpenCodes OPEN_CODES = {OT_EXT_ERROR, OT_EXT_ERROR, OT_NO_MEMORY, OT_EXT_ERROR};

// Gives back what the run holds, in the order it was taken: USER.EXT, USER.BBS, the
// current-user file, the buffer. A close that fails is a failure of that file's own.
void close_board_files() {
    ext_done(&ot_run.store);
    if (ot_run.ext_stream) {
        // A run that made USER.EXT and stored nothing (a wrong -U, say) leaves no file behind.
        if (ot_run.ext_created) ext_remove_unused(ot_run.ext_stream, ot_settings.user_dir);
        host_clear_last_error();
        if (!stream_close(ot_run.ext_stream)) ot_note_failure(OT_EXT_ERROR, "close", EXT_FILE_NAME);
        ot_run.ext_stream = nullptr;
    }
    host_clear_last_error();
    if (!rf_close(SLOT_USERS)) ot_note_failure(OT_USERS_ERROR, "close", "USER.BBS");
    host_clear_last_error();
    if (!rf_close(SLOT_LASTUSER)) ot_note_failure(OT_LASTUSER_ERROR, "close", ot_run.lastuser_name);
    rf_free_record(ot_run.user_record);
    ot_run.user_record = nullptr;
}

[[noreturn]] void give_up(int16_t code) {
    close_board_files();
    ot_finish(code);
}

// Opens USER.EXT for update under the lock every run of either tool takes, finishing a pack
// that was interrupted, or creates it holding its signature "M!" when it is missing. The lock
// is held until the stream is closed, after the last write of the run.
void open_ext() {
    int code = OT_EXT_ERROR;
    ot_run.ext_stream = front_open_waiting(&g_reason, ot_settings.user_dir, SLOT_USERS, 1,
                                           OPEN_CODES, &code, &ot_run.ext_created);
    if (!ot_run.ext_stream) ot_finish(int16_t(code));
}

int open_slot(int16_t slot, const char *name) {
    host_clear_last_error();
    if (!rf_open(slot, RF_READ_WRITE, 0)) {
        ot_note_reason("open", name);
        return 0;
    }
    // A current-user file is read by USER.BBS's layout, so it must have that layout.
    if (rf_measure(slot) && (slot == SLOT_USERS || rf_check_same_layout(slot, SLOT_USERS)))
        return 1;
    // A layout the file's own records contradict is never written on: the reason names them.
    ot_note_reason("measure", name, rf_last_io_error(slot) ? nullptr : rf_measure_reason(slot));
    return 0;
}

// Two spellings of one of the board's files in a directory that tells case apart: which is the
// board's cannot be told, so nothing is opened (a recovery would write to the one it picked).
void refuse_two_spellings() {
    const char *const files[] = {EXT_FILE_NAME, "USER.BBS", ot_run.lastuser_name};
    static const int16_t codes[] = {OT_EXT_ERROR, OT_USERS_ERROR, OT_LASTUSER_ERROR};
    int twin = front_reason_one_spelling(&g_reason, files, 3);
    if (twin >= 0) ot_finish(codes[twin]);
}

[[noreturn]] void out_of_memory(const char *action, const char *file) {
    host_clear_last_error();
    ot_note_reason(action, file, "Cannot allocate memory");
    give_up(OT_NO_MEMORY);
}

} // namespace

const char *ot_message(int16_t code) {
    if (code < 0 || code > OT_UNKNOWN) code = OT_UNKNOWN;
    return MESSAGES[code];
}

int16_t ot_read_number(const char *text) {
    while (txt_is_space(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    uint32_t value = 0;
    for (; txt_is_digit(static_cast<unsigned char>(*text)); ++text)
        value = value * 10u + uint32_t(*text - '0');
    if (negative) value = 0u - value;
    return static_cast<int16_t>(static_cast<uint16_t>(value));
}

int ot_lastuser_name(int16_t task, char *out, size_t size) {
    char name[24];
    if (task == 0)
        std::snprintf(name, sizeof name, "LASTUSER.BBS");
    else
        std::snprintf(name, sizeof name, "LASTUS%02x.BBS", unsigned(uint16_t(task)));
    size_t n = std::strlen(name);
    if (n >= size) return 0;
    std::memcpy(out, name, n + 1);
    return 1;
}

int ot_read_switches(int argc, char *const *argv, OnlineSettings *s, const char **bad) {
    s->user_dir[0] = '\0';
    s->import_path[0] = '\0';
    if (argc < 2) return OT_NORMAL;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (bad) *bad = arg;
        if (arg[0] != '-' && arg[0] != '/') return OT_BAD_COMMAND_LINE;
        const char *value = arg[1] ? arg + 2 : arg + 1;
        switch (txt_to_lower(static_cast<unsigned char>(arg[1]))) {
        case 'u':
            txt_copy_cut(s->user_dir, value, OT_USER_DIR_KEEP);
            path_add_slash(s->user_dir);
            break;
        case 'f':
            txt_copy_cut(s->import_path, value, OT_IMPORT_PATH_KEEP);
            break;
        case 'n':
            s->task_number = ot_read_number(value);
            break;
        case 'r':
            s->record_number = ot_read_number(value);
            s->online_user = 0;
            break;
        case 'l':
            s->online_user = 1;
            break;
        case 'd':
            s->date_mmddyy = 1;
            break;
        case '?':
            return OT_NORMAL;
        default:
            return OT_BAD_COMMAND_LINE;
        }
    }
    return -1;
}

void ot_parse_switches(int argc, char *const *argv) {
    OnlineSettings *s = &ot_settings;
    const char *bad = "";
    int syntax = ot_read_switches(argc, argv, s, &bad);
    if (syntax == OT_BAD_COMMAND_LINE) {
        char text[200];
        std::snprintf(text, sizeof text, "cannot read the command line: \"%.80s\" %s", bad,
                      bad[0] == '-' || bad[0] == '/'
                          ? "is none of the switches -U -F -N -R -L -D -?"
                          : "does not begin with - or /");
        ot_note_text(text);
    }
    if (syntax >= 0) ot_show_syntax(int16_t(syntax));
    if (!s->online_user && s->record_number == -1) {
        ot_note_text("no user record to attach to: give its number with -R (counted from 0), "
                     "or -L for the user online on the task");
        ot_finish(OT_NO_RECORD);
    }
    char *name = ot_run.lastuser_name;
    ot_lastuser_name(s->task_number, name, OT_LASTUSER_NAME_SIZE);
    // A slot whose record-number map cannot be allocated is a shortage of memory.
    bool users = rf_setup(SLOT_USERS, s->user_dir, "USER.BBS");
    if (!users || !rf_setup(SLOT_LASTUSER, s->user_dir, name)) {
        ot_note_reason("allocate memory for", users ? name : "USER.BBS", "Cannot allocate memory");
        ot_finish(OT_NO_MEMORY);
    }
}

void ot_show_syntax(int16_t code) {
    std::fputs(SYNTAX, stdout);
    ot_finish(code);
}

void ot_finish(int16_t code) {
    if (code < 0 || code > OT_UNKNOWN) code = OT_UNKNOWN;
    front_finish(&g_reason, code, ot_message(code));
}

void ot_note_failure(int16_t code, const char *action, const char *file, const char *reason) {
    if (ot_run.failure != OT_NORMAL) return;
    ot_run.failure = code;
    if (action) ot_note_reason(action, file, reason);
}

void ot_note_reason(const char *action, const char *file, const char *reason) {
    front_reason_note(&g_reason, action, file, reason);
}

void ot_note_path(const char *action, const char *path, const char *reason) {
    front_reason_path(&g_reason, action, path, reason);
}

const char *ot_shown_path(const char *path, char (&out)[OT_IMPORT_PATH_SIZE]) {
    txt_copy_cut(out, path, OT_IMPORT_PATH_KEEP);
    return txt_title_case(out);
}

void ot_note_ext(const ExtFailure &failure, const char *during) {
    front_reason_failure(&g_reason, failure, during);
}

void ot_note_text(const char *text) {
    front_reason_text(&g_reason, text);
}

namespace {

[[noreturn]] void run(int argc, char *const *argv) {
    show_banner();
    ot_parse_switches(argc, argv);
    refuse_two_spellings();
    open_ext();
    if (!open_slot(SLOT_USERS, "USER.BBS")) give_up(OT_USERS_ERROR);
    if (!open_slot(SLOT_LASTUSER, ot_run.lastuser_name)) give_up(OT_LASTUSER_ERROR);
    // The buffer takes the current-user record as well as the user's, whichever is longer.
    int16_t larger =
        rf_record_size(SLOT_LASTUSER) > rf_record_size(SLOT_USERS) ? SLOT_LASTUSER : SLOT_USERS;
    if (!rf_alloc_record(larger, &ot_run.user_record))
        out_of_memory("allocate a record buffer for", "USER.BBS");
    stream_own_buffer(ot_run.ext_stream, OT_EXT_BUFFER);
    ext_init(&ot_run.store, ot_run.ext_stream, ot_run.user_record);
    ext_remember_chain(&ot_run.store, 0); // one text is stored: no search asks the chain again
    ot_run.failure = OT_NORMAL;
    if (!ot_capture_attach()) give_up(OT_NO_INPUT);
    close_board_files();
    ot_finish(ot_run.failure);
}

} // namespace

// An allocation that fails anywhere ends the run with 5, the files given what was written so far
// as on any other failure at that point.
void ot_main(int argc, char *const *argv) {
    front_gnu_options(argc, argv, "veldra", HELP);
    try {
        run(argc, argv);
    } catch (const std::bad_alloc &) {
        out_of_memory("allocate memory while attaching to", "USER.BBS");
    }
}
