// switches.cpp - Quorbin's console front: banner, message table, syntax screen, the exit routine,
// the program's own directory (home of the default report file) and the command-line switches.

#include "quorbin/quorbin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "descstore/textutil.h"
#include "recfile/recfile.h"

namespace {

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

void copy_cut(char *dst, const char *src, size_t keep) {
    size_t n = std::strlen(src);
    if (n > keep) n = keep;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

} // namespace

const char *mt_message(int code) {
    if (code < 0 || code > MT_UNKNOWN) code = MT_UNKNOWN;
    return MESSAGES[code];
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
    if (code < 0 || code > MT_PROCESSING) code = MT_UNKNOWN;
    std::printf("Done! (%u - %s)\n", unsigned(code), mt_message(code));
    std::exit(code);
}

// The drive and directory of the program file in DOS form, ending in a backslash; empty when the
// path holds no directory (or one too long to keep), which means the current directory.
void mt_program_dir(const char *program_path) {
    char *dir = mt_settings.program_dir;
    dir[0] = '\0';
    size_t n = std::strlen(program_path);
    if (n >= MT_DIR_SIZE - 1) return;
    std::memcpy(dir, program_path, n + 1);
    size_t cut = 0;
    for (size_t i = 0; i < n; ++i) {
        if (dir[i] == '/') dir[i] = '\\';
        if (dir[i] == '\\' || dir[i] == ':') cut = i + 1;
    }
    dir[cut] = '\0';
    path_add_slash(dir);
}

void mt_parse_switches(int argc, char **argv) {
    MaintSettings &s = mt_settings;
    char program[1024];
    if (host_program_path(program, sizeof program))
        mt_program_dir(program);
    else
        mt_program_dir(argc > 0 && argv[0] ? argv[0] : "");
    s.user_dir[0] = '\0';
    s.ext_path[0] = '\0';
    mt_join(s.report_path, sizeof s.report_path, s.program_dir, "Quorbin.Txt");
    s.ascii_format = s.do_export = s.do_import = 0;

    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-' && arg[0] != '/') mt_show_syntax(MT_BAD_COMMAND_LINE);
        const char *value = arg + 2;
        switch (txt_to_upper(static_cast<unsigned char>(arg[1]))) {
        case 'A':
            s.ascii_format = 1;
            break;
        case 'E':
            s.do_export = 1;
            break;
        case 'I':
            s.do_import = 1;
            break;
        case 'F':
            copy_cut(s.report_path, value, MT_REPORT_KEEP);
            break;
        case 'U':
            copy_cut(s.user_dir, value, MT_USER_DIR_KEEP);
            path_add_slash(s.user_dir);
            break;
        case '?':
            mt_show_syntax(MT_OK);
        default:
            mt_show_syntax(MT_BAD_COMMAND_LINE);
        }
    }
    if (s.do_export && s.do_import) s.do_import = 0;
}
