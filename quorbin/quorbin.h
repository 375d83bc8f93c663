// quorbin.h - Quorbin, the maintenance tool: its settings, the run state its parts share, the
// scan table, the report-line parsers and the steps of a run (switches, import, scan with export,
// pack and the switch of the new USER.EXT into place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "descstore/descstore.h"
#include "front/front.h"
#include "stream/stream.h"

// -U and -F are taken whole, as long as the system takes a path (HOST_PATH_KEEP).
constexpr size_t MT_USER_DIR_KEEP = HOST_PATH_KEEP;
constexpr size_t MT_REPORT_KEEP = HOST_PATH_KEEP;
constexpr size_t MT_DIR_SIZE = HOST_PATH_KEEP + 2; // a directory, DOS form, with its backslash
constexpr size_t MT_PATH_SIZE = MT_DIR_SIZE + 16;
constexpr size_t MT_NAME_KEEP = 35;    // a report line's name
constexpr size_t MT_IMPORT_KEEP = 165; // a report line's description
constexpr size_t MT_LINE_SIZE = 256;   // a report line is read 255 characters at a time
constexpr size_t MT_STREAM_BUFFER = size_t(1) << 18;
// USER.EXT's stream window (the stream keeps two): a run that only reads the file takes it in
// large reads; an import, which writes it where a pack cannot run, in the small windows its
// write-backs were made for.
constexpr size_t MT_EXT_BUFFER = 16384;
constexpr size_t MT_EXT_READ_BUFFER = size_t(1) << 19;

// Exit codes.
constexpr int MT_OK = 0;
constexpr int MT_BAD_COMMAND_LINE = 1;
constexpr int MT_NO_USER_EXT = 2;
constexpr int MT_NO_USER_BBS = 3;
constexpr int MT_NO_MEMORY = 4;
constexpr int MT_PROCESSING = 5;
constexpr int MT_UNKNOWN = 6;

struct MaintSettings {
    int ascii_format; // -A: the report is in the ASCII delimited form
    int do_export;    // -E
    int do_import;    // -I (cleared when -E is given too)
    int do_check;     // -C: the board checked, nothing written; with -E the report alone
    int rekey;        // -K: the sysop's word that the board's tools renumbered lastread_slot
    char user_dir[MT_DIR_SIZE];
    char ext_path[MT_DIR_SIZE + 12];
    char program_dir[MT_DIR_SIZE];
    char report_path[MT_PATH_SIZE];
};

// One entry per record of USER.BBS.
struct ScanEntry {
    uint32_t desc_offset; // as the record holds it; 0 = no description
    uint16_t owner_key;   // the user's lastread_slot, the key the block must carry
    uint32_t text_offset; // the block the pack copies: desc_offset, or the import's block for it
    uint32_t new_offset;  // the user's block in USER.E$T; 0 when the user keeps no description
    uint16_t block_key;   // the key the block at text_offset carries when it is the user's
    bool read;            // the import read the record already; the scan leaves it
    bool rekeyed;         // the user's text lay in a block of another key, given it by -K
    bool kept;            // the block is of another key and kept as it is (see MtOwner)
};

// The ownership index: which records name which offsets, learnt by reading USER.BBS whole before
// the scan or the import's lines; the offsets the import gives and the records it reads again are
// added, and nothing is taken out.
struct MtNamer {
    uint32_t offset; // never 0
    int16_t record;
    uint16_t key; // the record's lastread_slot
};
struct MtOwners {
    // Every record as first read, sorted by offset once all are in (mt_owners_seal); what is
    // noted after that, when not there already, goes to `added`.
    std::vector<MtNamer> read;
    bool sealed = false;
    std::multimap<uint32_t, MtNamer> added;
};
// Whose the block at a record's offset is. A block carrying the record's key holds the record's
// own text; `cloned`: another record of that key names it too, and the import then neither
// rewrites it in place nor releases it. A live block of another key on the chain (from offset 2,
// covering the file exactly) may be a renumbered user's text or a stale offset's find, which the
// bytes cannot tell apart: with -K, when no other record names it, it is the record's (`rekeyed`,
// read under the block's key); otherwise, unless a record of the block's own key names it (the
// offset is then stale), it is `kept`: copied as it is under its own key, shown as no user's,
// and never rewritten or released by the import, which stores the user's text anew.
struct MtOwner {
    uint16_t read_key; // the key to read the block with as the user's: the record's, or -K's
    bool rekeyed;
    bool cloned;
    bool kept;
    uint16_t block_key; // rekeyed or kept: the key the block carries
};
// The entry takes what mt_owner_of found: the key its block is read under by the pack (a kept
// block's own), and whether it was re-keyed or is kept.
void mt_take_owner(ScanEntry *e, const MtOwner &own);
// Reads every record of SLOT_USERS (the layer's own buffer, not the run's): 1, or 0 with a note.
int mt_owners_read(MtOwners *o, int16_t count);
// Notes that record n names `offset`; before mt_owners_seal as the first reading of the record.
void mt_owners_note(MtOwners *o, int16_t n, uint32_t offset, uint16_t key);
void mt_owners_seal(MtOwners *o);
// 1, with *out, unless an I/O error kept the block's header from being read.
int mt_owner_of(const MtOwners *o, ExtStore *st, int16_t n, uint32_t offset, uint16_t key,
                MtOwner *out);
// The lines on standard error that count the texts -K gave to their records and the blocks kept
// under another key, when there are any.
void mt_tell_rekeyed(const ScanEntry *table, int16_t count);

// What a report line gives the import.
struct MtImportLine {
    uint16_t record_number;             // counted from 1, kept in 16 bits
    char name[MT_NAME_KEEP + 1];        // trailing white space removed
    char description[TEXT_BUFFER_SIZE]; // at most 165 characters, zero-filled after the text
};

// The run state: one of each per process, owned by the front end (quorbin.cpp).
extern MaintSettings mt_settings;
extern Stream *mt_ext_stream;   // USER.EXT; null once the pack has closed it
extern uint8_t *mt_user_record; // the one user record buffer
extern ExtStore mt_store;
// Makes `f`, USER.EXT opened and locked again, the run's USER.EXT stream, with its buffer and
// store.
void mt_bind_ext(Stream *f);
// Closes the run's USER.EXT stream, if open, and frees its store; 0 when the close failed.
int mt_close_ext();
// Opens USER.EXT under the lock (for reading only: -C), waiting for another run as every run
// does; null with the reason noted and the exit code in *code on failure.
Stream *mt_open_ext(int *code, bool read_only = false);
// What every run, the check included, does first: USER.BBS's slot made ready, USER.EXT's path
// set, and each of the two found in one spelling at most, before anything is opened. MT_OK, or
// with the reason noted MT_NO_MEMORY, MT_NO_USER_EXT or MT_NO_USER_BBS (two spellings of it).
int mt_board_paths();
// Opens USER.BBS in the slot (RF_READ_ONLY or RF_READ_WRITE) and measures its records; 0 with the
// reason noted (a layout the file's own records contradict is named).
int mt_open_users(int16_t mode);

// Front end.
const char *mt_message(int code);
void mt_banner();
// --help and --version, answered before anything else; any other command line returns.
void mt_gnu_options(int argc, char **argv);
void mt_program_dir(const char *program_path);
void mt_parse_switches(int argc, char **argv);
// The report file when -F names none: Quorbin.Txt beside the program where the system keeps it
// there (Windows, as under DOS), else in the board directory (the -U value or the current one),
// so that a system-wide install never writes beside its program (/usr/bin).
void mt_default_report(char *out, size_t out_size);
// 1 with the reason in `why` when the report file is one of the board's own files (USER.BBS,
// USER.EXT, USER.E$T, USER.EJ$, a current-user file), by its name in any case in the board
// directory or by identity (a hard or symbolic link): an export would overwrite that file and an
// import read it as a report. 0 otherwise, or when the system cannot tell.
int mt_report_is_board_file(char *why, size_t why_size);
// 1 when the report is none of the board's files; else 0, "cannot <action> <report>" noted.
int mt_report_not_board_file(const char *action);
[[noreturn]] void mt_show_syntax(int code);
// Prints the status line and ends the process; a code other than 0 first writes the run's reason
// line on standard error.
[[noreturn]] void mt_finish(int code);

// The reason line: one for a run that fails, naming what it was doing, the file and the system's
// reason; the first failure noted is the one told. The layers below return what failed (an
// ExtFailure, the why of the guarded open, host_last_error()) and Quorbin notes it here.
void mt_reason_start(); // forgets any earlier note (a new run)
// A file of the board directory; `reason` null: the system's, host_last_error().
void mt_note(const char *action, const char *name, const char *reason = nullptr);
void mt_note_path(const char *action, const char *path, const char *reason = nullptr);
void mt_note_ext(const ExtFailure &failure, const char *during = nullptr);
void mt_note_text(const char *text);
// -1, or the index of the first of `names` the board directory holds in two spellings (noted).
int mt_one_spelling(const char *const *names, int count);
// A note of a record's number: "<action> record <n + 1> of".
void mt_note_record(const char *action, int16_t n, const char *name, const char *reason = nullptr);
// The board directory as the reason line shows it: resolved, or "the current directory". Learnt
// at the first call after the switches, before any note of a board file.
const char *mt_shown_dir();
// The whole run after the program starts; returns the exit code (the syntax screen ends the
// process itself). main() hands the code to mt_finish.
int mt_run(int argc, char **argv);

// -I: the report's lines carried out on a copy of USER.EXT, then the scan and the pack, which
// takes every text from the copy. 1 when every usable line was carried out and the pack
// succeeded; 0 when something failed that must end the run with 5 (a description that could not
// be stored, an I/O error on a record, the report or USER.EXT, a pack that could not run). A pack
// that cannot run leaves the lines' changes written to USER.EXT and USER.BBS.
int mt_import_scan_pack();
// Scan, optional export, pack: 1 on success.
int mt_scan_export_pack();
// -C: the board's files read and checked, nothing written; returns the exit code (0 clean, 5
// something found, or the code of a file that cannot be opened).
int mt_check();
// The scan: every record of USER.BBS that the import did not read already, in order, into the
// table (with -E also its report line), whose block is judged in `source` by the ownership
// index (read here when none is given). 1 on success.
int mt_scan(ScanEntry *table, int16_t count, ExtStore *source = &mt_store,
            MtOwners *owners = nullptr);
// One pack: what it copies, handed in by its caller, and what it keeps while it runs, for the
// caller to ask afterwards (mt_board_as_before).
struct MtPack {
    ScanEntry *table = nullptr;
    int16_t count = 0;
    ExtStore *source = nullptr; // each user's text is read from here at the entry's text_offset
    // An import's changes are not yet in USER.EXT, so a pack that fails leaving the board as it
    // was keeps USER.EXT open (and so locked) for the import to write them there.
    bool keep_ext = false;
    // The pack's own:
    bool switch_begun = false; // a journal may be on the disk: then USER.E$T stays beside it
    Stream *copy = nullptr;    // USER.E$T while this run writes and switches it: open, and locked
    HostFileId closed_ext;     // the old USER.EXT, closed for the rename
    bool closed_known = false; // closed_ext was learnt before the close
    std::string new_path;      // USER.E$T
    uint64_t copy_sum = 0;     // ext_sum_value of every byte written into USER.E$T, for its journal
};

// The live texts of the old USER.EXT, walked once before a pack writes anything, so that what
// the pack does not carry over is told (mt_tell_drops).
struct MtLiveBlock {
    uint32_t offset;
    uint16_t key;
    bool cut_short; // the block runs past the end of the file
};
struct MtDrops {
    std::vector<MtLiveBlock> live;
};
// Walks the chain of `source`; 1, or 0 noted: an I/O error, or a file with live texts that no
// record of the table names (a pack would drop them all: it is refused before it writes).
int mt_drops_begin(MtDrops *d, ExtStore *source, const ScanEntry *table, int16_t count);
// After a pack: one line on standard error counting the live texts the new file does not hold,
// by reason (no record names it; unreadable as any record's; cut short), with their first keys.
void mt_tell_drops(const MtDrops &d, const ScanEntry *table, int16_t count);

// The pack: USER.E$T written completely and flushed to disk, then mt_switch. 1 on success. On a
// failure before the rename, USER.EXT and every user record are as they were and USER.E$T is
// removed, except where the switch cannot be put back whole (a record it cannot restore, an old
// USER.EXT it cannot take back): then the journal and USER.E$T stay, for the next run to roll the
// switch forward. After the rename (a directory flush, the journal's removal or a close refused)
// the new USER.EXT is in place. A USER.EXT that is a symbolic link is refused before anything is
// written (mt_refuse_link).
int mt_pack(MtPack *pack);
// After a pack that failed (`pack` null: before any pack ran): 1 when USER.EXT is still open and
// still the file the run opened, and no journal of the pack is left, so the board is as it was.
int mt_board_as_before(const MtPack *pack);
// Puts the new file in place (USER.E$T, open and locked by mt_pack): the journal written, then
// ext_switch, the switch a roll forward runs too. On failure every record it can is put back, the
// old USER.EXT is taken back when an import's changes wait for it, and the journal and then
// USER.E$T are removed; what cannot be put back keeps both for a roll forward.
int mt_switch(MtPack *pack);
// 1 when USER.EXT (mt_settings.ext_path) is no symbolic link; otherwise 0, noted: a pack would
// replace the link by a file of its own, and the directory the link points into would keep a
// USER.BBS naming blocks of a file that changed under it.
int mt_refuse_link();

// The report's lines as the import reads them, from bytes handed over as they come (a pipe gives
// them piece by piece). A line is what DOS text mode makes of the bytes: CR LF reads as one line
// feed, and a run of 0x1A that nothing else follows ends the report (a DOS editor's end mark).
// A report that holds carriage returns but no line feed at all (an old Mac editor's) has CR as
// its line end; in any other a lone CR is a character of the line. A line longer than 255
// characters is handed out in pieces of 255, each a line of its own. Whether the report holds a
// line feed is known once one is seen or the report ends: until then what came is held, up to
// MT_LINES_DECIDE_BY bytes, after which a report with carriage returns is taken as one with CR
// line ends (no report of a board comes near: 32,767 lines of at most 215 bytes).
constexpr size_t MT_LINES_DECIDE_BY = size_t(64) << 20;
struct MtReportLines {
    std::vector<char> held; // bytes received; those from `at` on are not yet handed out
    size_t at = 0;
    size_t scanned = 0;                  // held bytes looked at for a line feed while undecided
    bool any_cr = false;                 // a carriage return was among them
    int ends = 0;                        // 0 not yet known, 1 line feed, 2 carriage return
    bool finished = false;               // the report has ended: nothing more will be added
    size_t marks_from = 0, marks_to = 0; // a run of 0x1A from `marks_from` seen up to `marks_to`
};
enum MtLineResult { MT_LINE_READY, MT_LINE_NEEDS_MORE, MT_LINE_END };
// The next bytes of the report; throws std::bad_alloc when there is no room for them.
void mt_lines_add(MtReportLines *r, const void *bytes, size_t n);
void mt_lines_finish(MtReportLines *r); // the report has ended
// The next line into `line` (MT_LINE_SIZE bytes): its characters, the line feed that ended it
// included, then a NUL; *length counts the characters, any NUL among them included.
MtLineResult mt_lines_next(MtReportLines *r, char *line, size_t *length);

// What the import made of its report's lines, told on standard error when it ends (standard
// output stays as it is): every line read is skipped, mismatched, changed, unchanged or failed.
struct MtImportTally {
    unsigned read = 0, changed = 0, unchanged = 0, mismatched = 0, skipped = 0, failed = 0;
    unsigned usable = 0;        // lines past the header and length tests
    unsigned in_other_form = 0; // skipped lines the form not chosen takes for a record
};
// The notices of an import, each one line on standard error naming the report: a report that
// cannot be opened or is one of the board's files (the import is passed over, the run goes on), a
// line skipped for the NUL it holds (its description would end there and be taken as a removal),
// and at the end the tally, after a line saying so when no line was in the chosen form. `reason`
// null: the system's.
void mt_tell_report_unopened(const char *path, const char *reason = nullptr);
void mt_tell_line_with_nul(const char *path, unsigned line_number);
// A line of -A whose description holds "" (a spreadsheet doubles every quote it saves).
void mt_tell_doubled_quotes(const char *path, unsigned line_number);
void mt_tell_import(const char *path, int ascii, const MtImportTally &t);

// Report lines. The parsers take a line already stripped of its line end and do no I/O.
int mt_parse_fixed_line(const char *line, MtImportLine *out);
int mt_parse_ascii_line(const char *line, MtImportLine *out);
// 1 when the names are equal with a-z taken as A-Z.
int mt_names_match(const char *a, const char *b);
// Writes one user's line in the chosen form; `text` null for a user without a description.
int mt_write_report_line(Stream *f, int ascii, unsigned record_number, const char *name,
                         const char *text);
int mt_write_report_header(Stream *f);
void mt_show_import_line(const char *label, unsigned record_number, const char *name,
                         const char *description);
// dir followed by name, cut to fit.
void mt_join(char *out, size_t out_size, const char *dir, const char *name);
// A title-cased copy of a path for the console; the path itself stays as given.
const char *mt_shown_path(const char *path, char *out, size_t out_size);
// The console's record counter of the scan and the pack: the title line, shown from 00001; the
// count redrawn over itself at every fifth record (1-based); the last count and what follows it.
void mt_progress_begin(const char *title, const char *path);
void mt_progress_step(unsigned number);
void mt_progress_end(unsigned count, const char *after);
// A run that stops inside a counter's line ends that line, so the status line and a log's
// reason line stand on lines of their own; nothing when no counter is open.
void mt_progress_close();
