// switches.cpp - Quorbin's console front: banner, message table, syntax screen, the exit routine,
// the program's own directory, the default report file and the refusal of a report that is one of
// the board's own files, and the command-line switches.
//
// Switch rules:
//  1. A switch starts with - or /, its letter in any case; a word that starts with neither, or a
//     switch not known, ends the run with 1 before anything is read or written (the reason line
//     of an unknown switch names every switch there is).
//  2. After -E, -I and -K only the rest of the switch's word may follow; -U and -F take the rest
//     of their word whole up to the length the system takes, and the last of each counts.
//  3. Without -F the report is Quorbin.Txt in the board directory (beside the program on
//     Windows, as under DOS).
//  4. A report that is one of the board's own files, by any name, case or link, is refused
//     before it is opened.
//  5. --help and --version answer on standard output with 0 before anything else; -? keeps the
//     DOS tool's screen.

#include "quorbin/quorbin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "descstore/textutil.h"
#include "recfile/recfile.h"

namespace {

// Indexed by exit code, so the entries must stay in the numeric order of the MT_ codes. mt_message
// maps a number outside the table to MT_UNKNOWN before it looks one up.
const char *const MESSAGES[] = {
    "Normal Exit",
    "Error; Bad command line",
    "Error; User.Ext file not found",
    "Error; User.Bbs file not found",
    "Error; Out of memory",
    "Error; Processing problem",
    "Error; Unknown",
};

const char SYNTAX[] = "    Syntax:  Quorbin [-switch -switch ... ]\n\n"
                      "\t -U<path>  Path to Maximus-CBCS User files\n"
                      "\t -E        Export records to report file\n"
                      "\t -I        Import records from report file\n"
                      "\t -A        Ascii delimited format for Export/Import\n"
                      "\t -F<name>  Export/Import file path & name\n"
                      "\t -?        Program help screen\n\n";

// --help: the GNU form of the syntax screen, which itself stays as the DOS tool showed it.
const char HELP[] =
    "Usage: quorbin [-U<dir>] [-E | -I | -C | -C -E] [-K] [-A] [-F<file>]\n"
    "Scans USER.BBS and packs USER.EXT, the user descriptions of a Maximus-CBCS board; first\n"
    "exports every user's description to a report file, or imports descriptions from one.\n"
    "\n"
    "  -U<dir>    the board directory, holding USER.BBS and USER.EXT (default: the current one)\n"
    "  -E         export every user's description to the report file\n"
    "  -I         import descriptions from the report file (-E wins when both are given)\n"
    "  -A         the report in the ASCII delimited form instead of fixed columns\n"
    "  -C         check the board's files, changing nothing (exit status 5 when it finds\n"
    "             anything); with -E only the report is written, the board opened read-only\n"
    "  -K         the board's tools renumbered its users' lastread pointers (cvtusr -l,\n"
    "             fixlr): a block of another key that one record alone names is its text\n"
    "  -F<file>   the report file (default: Quorbin.Txt in the board directory; on Windows\n"
    "             beside quorbin.exe)\n"
    "  -?         the syntax screen\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "The report numbers users from 1: the user on line 00017 is VELDRA's -R16.\n"
    "\n"
    "Exit status: 0 normal, 1 bad command line, 2 USER.EXT missing or busy, 3 USER.BBS,\n"
    "4 out of memory, 5 processing problem (the export, import or pack failed).\n";

FrontReason g_reason;

} // namespace

namespace {

// Ends the program by way of mt_show_syntax and mt_finish, so the parser needs no error path after
// a call. The note has to come first, because nothing after mt_show_syntax runs.
[[noreturn]] void bad_switch(const char *arg, const char *why) {
    char text[200];
    // The argument is cut to 80 characters so that a very long one cannot push the explanation
    // behind it out of the 200 bytes.
    std::snprintf(text, sizeof text, "cannot read the command line: \"%.80s\" %s", arg, why);
    mt_note_text(text);
    mt_show_syntax(MT_BAD_COMMAND_LINE);
}

// After -E, -I and -K nothing but the rest of the switch's word may follow (-Export, -imp,
// -KEYS): a path typed there where -F was meant (-I/bbs/edited.txt) would otherwise import, or
// export over, the default report.
void check_word(const char *arg, const char *rest, const char *word) {
    const char *p = rest;
    for (const char *v = arg + 2; *v; ++v, ++p)
        if (!*p || txt_to_upper(static_cast<unsigned char>(*v)) != *p) {
            char why[120];
            std::snprintf(why, sizeof why,
                          "is -%c with more after it than the rest of %s; a report file is named "
                          "with -F<name>",
                          arg[1], word);
            bad_switch(arg, why);
        }
}

} // namespace

const char *mt_message(int code) {
    if (code < 0 || code > MT_UNKNOWN) code = MT_UNKNOWN;
    return MESSAGES[code];
}

void mt_gnu_options(int argc, char **argv) {
    front_gnu_options(argc, argv, "quorbin", HELP);
}

void mt_banner() {
    std::printf("\nQuorbin v1.00 - Maximus User Descriptions Maintenance\n"
                "Exports, imports and packs the user descriptions kept in USER.EXT\n\n");
}

void mt_show_syntax(int code) {
    std::fputs(SYNTAX, stdout);
    mt_finish(code);
}

void mt_finish(int code) {
    mt_progress_close();
    if (code < 0 || code > MT_PROCESSING) code = MT_UNKNOWN;
    front_finish(&g_reason, code, mt_message(code));
}

// Busy, a switch that needs attention, a file missing or refused, no memory.
Stream *mt_open_ext(int *code, bool read_only) {
    const FrontOpenCodes codes = {MT_NO_USER_EXT, MT_PROCESSING, MT_NO_MEMORY, MT_NO_USER_EXT};
    if (read_only) return front_open_waiting_read(&g_reason, mt_settings.user_dir, codes, code);
    return front_open_waiting(&g_reason, mt_settings.user_dir, SLOT_USERS, 0, codes, code);
}

void mt_reason_start() {
    front_reason_start(&g_reason, "quorbin", mt_settings.user_dir);
}

const char *mt_shown_dir() {
    return front_reason_dir(&g_reason);
}

void mt_note(const char *action, const char *name, const char *reason) {
    front_reason_note(&g_reason, action, name, reason);
}

int mt_one_spelling(const char *const *names, int count) {
    return front_reason_one_spelling(&g_reason, names, count);
}

void mt_note_record(const char *action, int16_t n, const char *name, const char *reason) {
    char what[96];
    // Record numbers count from 0 inside the program and from 1 for the reader: n = 16 is shown as
    // "record 17 of". The step through uint16_t keeps a number above 32,767 from printing as
    // negative.
    std::snprintf(what, sizeof what, "%s record %u of", action, unsigned(uint16_t(n)) + 1u);
    mt_note(what, name, reason);
}

void mt_note_path(const char *action, const char *path, const char *reason) {
    front_reason_path(&g_reason, action, path, reason);
}

void mt_note_ext(const ExtFailure &failure, const char *during) {
    front_reason_failure(&g_reason, failure, during);
}

void mt_note_text(const char *text) {
    front_reason_text(&g_reason, text);
}

// The drive and directory of the program file in DOS form, ending in a backslash; empty when the
// path holds no directory (or one too long to keep), which means the current directory.
void mt_program_dir(const char *program_path) {
    char *dir = mt_settings.program_dir;
    dir[0] = '\0';
    size_t n = std::strlen(program_path);
    // Besides the NUL, one byte stays free for the backslash that path_add_slash may append. A
    // longer path leaves the directory empty.
    if (n >= MT_DIR_SIZE - 1) return;
    std::memcpy(dir, program_path, n + 1);
    size_t cut = 0;
    for (size_t i = 0; i < n; ++i) {
        if (dir[i] == '/') dir[i] = '\\';
        // The cut lands just behind the last separator or drive colon: "C:/bin/quorbin.exe" gives
        // cut = 7 and leaves "C:\bin\". With no separator it stays 0 and the result is empty.
        if (dir[i] == '\\' || dir[i] == ':') cut = i + 1;
    }
    dir[cut] = '\0';
    path_add_slash(dir);
}

void mt_parse_switches(int argc, char **argv) {
    MaintSettings &s = mt_settings;
    char program[MT_DIR_SIZE];
    if (host_program_path(program, sizeof program))
        mt_program_dir(program);
    else
        mt_program_dir(argc > 0 && argv[0] ? argv[0] : "");
    s.user_dir[0] = '\0';
    s.ext_path[0] = '\0';
    s.ascii_format = s.do_export = s.do_import = s.do_check = s.rekey = 0;
    bool report_given = false;

    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-' && arg[0] != '/') bad_switch(arg, "does not begin with - or /");
        const char *value = arg + 2;
        switch (txt_to_upper(static_cast<unsigned char>(arg[1]))) {
        case 'A':
            s.ascii_format = 1;
            break;
        case 'E':
            check_word(arg, "XPORT", "-Export");
            s.do_export = 1;
            break;
        case 'I':
            check_word(arg, "MPORT", "-Import");
            s.do_import = 1;
            break;
        case 'K':
            check_word(arg, "EYS", "-Keys");
            s.rekey = 1;
            break;
        case 'C':
            s.do_check = 1;
            break;
        case 'F':
            txt_copy_cut(s.report_path, value, MT_REPORT_KEEP);
            report_given = true;
            break;
        case 'U':
            txt_copy_cut(s.user_dir, value, MT_USER_DIR_KEEP);
            path_add_slash(s.user_dir);
            break;
        case '?':
            mt_show_syntax(MT_OK);
        default:
            bad_switch(arg, "is none of the switches -U -E -I -A -C -K -F -?");
        }
    }
    if (s.do_export && s.do_import) s.do_import = 0;
    if (!report_given) mt_default_report(s.report_path, sizeof s.report_path);
}

void mt_default_report(char *out, size_t out_size) {
    const MaintSettings &s = mt_settings;
    // Both directories are already empty or end in a backslash, the form path_add_slash leaves.
    mt_join(out, out_size, host_report_beside_program() ? s.program_dir : s.user_dir,
            "Quorbin.Txt");
}

namespace {

std::string upper(const std::string &s) {
    std::string out(s);
    for (char &c : out)
        c = char(txt_to_upper(static_cast<unsigned char>(c)));
    return out;
}

// A name the board's files go by, in any case: USER.BBS, USER.EXT, the pack's USER.E$T and
// USER.EJ$, and the current-user files LASTUSER.BBS and LASTUSxx.BBS (the task in hex digits).
// The board's spelling in capitals, or empty for any other name.
std::string board_file_name(const std::string &name) {
    std::string n = upper(name);
    // Windows drops dots and blanks that end a name: "USER.EXT." opens USER.EXT there.
    while (!n.empty() && (n.back() == '.' || n.back() == ' '))
        n.pop_back();
    if (n == "USER.BBS" || n == "USER.EXT" || n == "USER.E$T" || n == "USER.EJ$") return n;
    bool current_user = n.size() >= 12 && n.size() <= 14 && n.compare(0, 6, "LASTUS") == 0 &&
                        n.compare(n.size() - 4, 4, ".BBS") == 0;
    return current_user ? n : std::string();
}

bool same_path_id(const std::string &a, const std::string &b) {
    HostFileId x, y;
    return host_path_id(a.empty() ? "." : a.c_str(), &x) == 1 &&
           host_path_id(b.empty() ? "." : b.c_str(), &y) == 1 && x == y;
}

} // namespace

int mt_report_is_board_file(char *why, size_t why_size) {
    const std::string report = mt_settings.report_path, dir = mt_settings.user_dir;
    if (report.empty()) return 0;
    size_t cut = report.find_last_of("/\\") + 1; // 0 when the name has no directory
    std::string name = report.substr(cut);
    // By name: a file of that name in the board directory, there or not yet.
    std::string board_name = board_file_name(name);
    if (!board_name.empty() && same_path_id(report.substr(0, cut), dir)) {
        std::snprintf(why, why_size, "it is the board's %s; -F must name a file of its own",
                      board_name.c_str());
        return 1;
    }
    // By identity: a hard or symbolic link to one of them (on Windows also the file ID).
    HostFileId id, other;
    std::vector<std::string> names;
    if (host_path_id(report.c_str(), &id) != 1 || !host_dir_names(dir.c_str(), &names)) return 0;
    for (const std::string &n : names) {
        if (board_file_name(n).empty() || host_path_id((dir + n).c_str(), &other) != 1 ||
            !(other == id))
            continue;
        std::snprintf(why, why_size,
                      "it is the board's %s under another name (a link); -F must name a file of "
                      "its own",
                      n.c_str());
        return 1;
    }
    return 0;
}

int mt_report_not_board_file(const char *action) {
    char why[160];
    if (!mt_report_is_board_file(why, sizeof why)) return 1;
    mt_note_path(action, mt_settings.report_path, why);
    return 0;
}
