// capture.cpp - VELDRA's one piece of work: the import file folded into one line, or the stamp,
// stored in USER.EXT for the user online on the task (-L), or the one -R names when it holds
// that user, and its offset written into the user's record and the current-user record, in an
// order that never leaves a record naming a block that is not on the disk (or released).

#include "veldra/veldra.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "descstore/textutil.h"
#include "recfile/recfile.h"

namespace {

const char *const DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char *slot_name(int16_t slot) {
    return slot == SLOT_USERS ? "USER.BBS" : ot_run.lastuser_name;
}

void note_record(int16_t code, const char *action, int16_t slot, int16_t n) {
    char what[64];
    std::snprintf(what, sizeof what, "%s record %d of", action, int(n));
    ot_note_failure(code, what, slot_name(slot));
}

// Reads a record into the buffer, as the file holds it now. A number out of range is no failure;
// an I/O error is.
bool read_record(int16_t slot, int16_t n, int16_t code) {
    host_clear_last_error();
    if (rf_read_fresh(slot, n, ot_run.user_record)) return true;
    if (rf_last_io_error(slot)) note_record(code, "read", slot, n);
    return false;
}

// Who a record holds, as the board tells its users apart: the name up to its NUL, lastread_ptr.
struct UserId {
    char name[USER_NAME_SIZE];
    uint16_t key;
};

// Read where USER.BBS's layout has the fields: a current-user file of another layout is refused
// when the files are opened.
UserId held_user() {
    UserId id;
    rf_get_name(SLOT_USERS, ot_run.user_record, id.name);
    id.key = rf_get_lastread_slot(SLOT_USERS, ot_run.user_record);
    return id;
}

bool same_user(const UserId &a, const UserId &b) {
    return a.key == b.key && std::strcmp(a.name, b.name) == 0;
}

// The first record of USER.BBS that holds `who`, read into the buffer; -1 when none does (or a
// read failed, noted).
int16_t find_user(const UserId &who) {
    for (int16_t n = 0; n < rf_record_count(SLOT_USERS); ++n) {
        if (!read_record(SLOT_USERS, n, OT_USERS_ERROR)) return -1;
        if (same_user(held_user(), who)) return n;
    }
    return -1;
}

// Ends the choice of the user with 6: nothing is changed.
bool no_such_user(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
bool no_such_user(const char *fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    ot_note_failure(OT_NO_RECORD);
    ot_note_text(text);
    return false;
}

// -L: the first record of USER.BBS holding the user of record 0 of the current-user file.
bool take_online_user(bool online_known, const UserId &online, int16_t *record) {
    const char *lastuser = ot_run.lastuser_name;
    if (!online_known)
        return no_such_user("%s holds no record 0, so no user is online on task %d; nothing "
                            "was changed",
                            lastuser, int(ot_settings.task_number));
    *record = find_user(online);
    if (*record >= 0 || ot_run.failure) return *record >= 0;
    return no_such_user("%s holds the online user \"%s\" (lastread_ptr %u), whom no record of "
                        "USER.BBS holds; nothing was changed",
                        lastuser, online.name, unsigned(online.key));
}

// -R: the record given, which must hold the user online on the task when the current-user file
// holds one (the board writes that user back at logoff, with the offset it was given).
bool take_given_user(bool online_known, const UserId &online, int16_t *record) {
    *record = ot_settings.record_number;
    if (!read_record(SLOT_USERS, *record, OT_USERS_ERROR)) {
        if (ot_run.failure) return false;
        int count = rf_record_count(SLOT_USERS);
        if (count == 0)
            return no_such_user("USER.BBS holds no users, so record %d is none of them; nothing "
                                "was changed",
                                int(*record));
        return no_such_user("USER.BBS holds %d users (records 0 to %d, -R counts from 0), so "
                            "record %d is none of them; nothing was changed",
                            count, count - 1, int(*record));
    }
    UserId user = held_user();
    if (!online_known || same_user(user, online)) return true;
    int16_t holds = find_user(online);
    if (ot_run.failure) return false;
    char where[64] = "no record of USER.BBS";
    if (holds >= 0) std::snprintf(where, sizeof where, "record %d", int(holds));
    return no_such_user("record %d of USER.BBS holds \"%s\" (lastread_ptr %u), but %s holds "
                        "the online user \"%s\" (lastread_ptr %u), who is in %s; nothing was "
                        "changed (-L takes the online user)",
                        int(*record), user.name, unsigned(user.key), ot_run.lastuser_name,
                        online.name, unsigned(online.key), where);
}

// Reads the user to attach to into the buffer, in *record; false when there is none (noted) and
// nothing is to change. Record 0 of the current-user file names the user online on the task.
bool take_user(int16_t *record) {
    bool online_known = read_record(SLOT_LASTUSER, 0, OT_LASTUSER_ERROR);
    if (ot_run.failure) return false;
    UserId online = {};
    if (online_known) online = held_user();
    return ot_settings.online_user ? take_online_user(online_known, online, record)
                                   : take_given_user(online_known, online, record);
}

// Sets the record's offset to the new block's while it still names `expected`: its four bytes
// alone (rf_swap_offsets), so whatever else the board wrote into the record since stays. Then to
// the OS, and to the disk as well when a release of the old block depends on it. false when it
// was not set: a failure (noted), or an offset the board wrote since, which stays (told).
bool write_record(int16_t slot, int16_t n, uint32_t expected, uint32_t offset, bool durable,
                  int16_t code) {
    host_clear_last_error();
    RfOffsetSwap item = {n, expected, offset, RF_SWAP_KEPT};
    if (rf_swap_offsets(slot, &item, 1) != 1 || item.result == RF_SWAP_GONE) {
        note_record(code, item.result == RF_SWAP_GONE ? "read" : "write", slot, n);
        return false;
    }
    if (item.result == RF_SWAP_KEPT) {
        std::fprintf(stderr,
                     "veldra: record %d of %s was given another description place while the "
                     "text was stored; the record keeps it\n",
                     int(n), slot_name(slot));
        return false;
    }
    host_clear_last_error();
    if (durable ? rf_sync(slot) : rf_flush(slot)) return true;
    note_record(code, "write", slot, n);
    return false;
}

// Stores the text for the user whose record is in the buffer: the block's offset, or 0 on a
// failure. A text that moves leaves its old block live, handed back in *old_block.
uint32_t store_text(const char *text, uint32_t *old_block) {
    ExtStore *st = &ot_run.store;
    uint32_t current = rf_get_desc_offset(SLOT_USERS, ot_run.user_record);
    *old_block = 0;
    host_clear_last_error();
    uint32_t offset = current ? ext_rewrite(st, current, text, old_block) : ext_store_new(st, text);
    if (!offset) {
        ot_note_failure(OT_EXT_ERROR, "store the description in", EXT_FILE_NAME,
                        st->io_error ? nullptr : "the description store refused it");
        return 0;
    }
    // The block has to be on the disk before any record names it.
    if (stream_sync(ot_run.ext_stream)) return offset;
    ot_note_failure(OT_EXT_ERROR, "flush to disk", EXT_FILE_NAME);
    return 0;
}

// A torn tail of USER.EXT (a full disk or a stopped run left it) met before the run's first
// write: cut off when no record names it, else kept, the store then adding nothing past it.
// Either is told on standard error; a failure to tell or to cut ends the run.
bool settle_tail() {
    static const int16_t slots[] = {SLOT_USERS, SLOT_LASTUSER};
    ExtTail t;
    host_clear_last_error();
    switch (ext_settle_tail(&ot_run.store, slots, 2, &t)) {
    case EXT_TAIL_NONE:
        return true;
    case EXT_TAIL_CUT:
        front_tell("veldra: USER.EXT ended in a block cut short at offset %u (by a full disk "
                   "or a stopped run); no record named it, so the file was cut back to %u "
                   "bytes\n",
                   unsigned(t.start), unsigned(t.start));
        return true;
    case EXT_TAIL_KEPT:
        front_tell("veldra: USER.EXT ends in a block cut short at offset %u, and record %d of "
                   "%s names offset %u: nothing is added past it until a pack rewrites the "
                   "file\n",
                   unsigned(t.start), int(t.record), slot_name(t.slot), unsigned(t.named));
        return true;
    case EXT_TAIL_FAILED:
        break;
    }
    // The run ends with the store's code whichever step failed; the reason names the step.
    if (t.failed == EXT_TAIL_CUT_EXT)
        ot_note_failure(OT_EXT_ERROR, "cut the torn end off", EXT_FILE_NAME);
    else if (t.failed == EXT_TAIL_READ_RECORD && t.record >= 0)
        note_record(OT_EXT_ERROR, "read", t.slot, t.record);
    else if (t.failed == EXT_TAIL_READ_RECORD)
        ot_note_failure(OT_EXT_ERROR, "allocate memory for", slot_name(t.slot),
                        "Cannot allocate memory");
    else
        ot_note_failure(OT_EXT_ERROR, "read", EXT_FILE_NAME);
    return false;
}

void release_block(uint32_t offset) {
    host_clear_last_error();
    if (!ext_release(&ot_run.store, offset) || !stream_flush(ot_run.ext_stream))
        ot_note_failure(OT_EXT_ERROR, "release the old block in", EXT_FILE_NAME);
}

} // namespace

int ot_fold_import(Stream *f, char *text) {
    const int cap = int(EXT_MAX_TEXT);
    int count = 0;
    while (count < cap) {
        int c = stream_getc(f);
        if (c < 0) {
            if (stream_error(f)) return -1;
            break;
        }
        if (c == '\r') continue;
        if (c == '\n') {
            text[count++] = ' ';
        } else if (c == '\t') {
            text[count++] = ' ';
            if (count < cap) text[count++] = ' ';
        } else {
            text[count++] = char(c);
        }
    }
    text[count] = '\0';
    return count;
}

void ot_format_stamp(const HostTime *t, char *text, size_t size) {
    const char *day = t->weekday >= 0 && t->weekday <= 6 ? DAY_NAMES[t->weekday] : "???";
    const char *month = t->month >= 1 && t->month <= 12 ? MONTH_NAMES[t->month - 1] : "???";
    char when[96];
    std::snprintf(when, sizeof when, "%s %s %02d %02d:%02d:%02d %4d\n", day, month, t->day, t->hour,
                  t->minute, t->second, t->year);
    txt_strip_eol(when);
    char stamp[128];
    std::snprintf(stamp, sizeof stamp, "* Record Created: %s", when);
    size_t n = std::strlen(stamp);
    if (size == 0) return;
    if (n >= size) n = size - 1;
    std::memcpy(text, stamp, n);
    text[n] = '\0';
}

void ot_make_stamp(char *text) {
    HostTime now;
    host_local_time(&now);
    ot_format_stamp(&now, text, OT_STAMP_SIZE);
}

int ot_capture_attach() {
    OnlineSettings *s = &ot_settings;
    char text[TEXT_BUFFER_SIZE] = {};
    int count;
    if (s->import_path[0]) {
        host_clear_last_error();
        Stream *f = open_shared(s->import_path, "rb");
        if (!f) {
            ot_note_path("open the import file", s->import_path);
            return 0;
        }
        char given[OT_IMPORT_PATH_SIZE];
        std::memcpy(given, s->import_path, sizeof given);
        std::printf("Reading input file \"%s\"\n\n", txt_title_case(s->import_path));
        count = ot_fold_import(f, text);
        stream_close(f);
        if (count < 0) { // a file that cannot be read is not half taken
            ot_note_path("read the import file", given);
            return 0;
        }
    } else {
        ot_make_stamp(text);
        count = int(std::strlen(text));
    }
    if (count == 0 || txt_is_blank(text)) return 1;

    int16_t record = -1;
    if (!take_user(&record)) return 1;
    UserId user = held_user();
    if (!settle_tail()) return 1;
    uint32_t named = rf_get_desc_offset(SLOT_USERS, ot_run.user_record), old_block;
    uint32_t offset = store_text(text, &old_block);
    if (!offset) return 1;
    bool durable = old_block != 0;
    bool both = write_record(SLOT_USERS, record, named, offset, durable, OT_USERS_ERROR);
    // Record 0, the online user's copy, gets the offset while it still holds this user.
    if (read_record(SLOT_LASTUSER, 0, OT_LASTUSER_ERROR) && same_user(held_user(), user))
        both = write_record(SLOT_LASTUSER, 0, rf_get_desc_offset(SLOT_LASTUSER, ot_run.user_record),
                            offset, durable, OT_LASTUSER_ERROR) &&
               both;
    // The old block goes only when both records name the new one: after any failure a record,
    // or the board's copy re-read from the current-user file, may still name the old block.
    if (old_block && both && ot_run.failure == OT_NORMAL) release_block(old_block);
    return 1;
}
