// scan.cpp - the first pass of every run: each user record of USER.BBS read in order into the
// scan table (those an import read already are taken as it read them), and with -E each user's
// line written to the report file, then the pack.

#include "quorbin/quorbin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "recfile/recfile.h"

namespace {

// A user's line; an I/O error while reading the block fails the export rather than writing the
// user without a description, which a later import would take as "remove it".
int export_user(Stream *report, unsigned record_number, const ScanEntry &e) {
    uint32_t offset = e.desc_offset;
    char *text = nullptr;
    if (offset && !e.kept) { // a block kept under another key is no user's to show
        text = ext_read(&mt_store, offset, e.block_key);
        if (!text && ext_io_failed(&mt_store)) {
            mt_note_record("read the description of", int16_t(record_number - 1), EXT_FILE_NAME);
            return 0;
        }
    }
    char name[USER_NAME_SIZE];
    rf_get_name(SLOT_USERS, mt_user_record, name);
    int ok = mt_write_report_line(report, mt_settings.ascii_format, record_number, name, text);
    std::free(text);
    if (!ok) mt_note_path("write the report file", mt_settings.report_path);
    return ok;
}

Stream *open_report() {
    host_clear_last_error();
    Stream *report = open_shared(mt_settings.report_path, "w");
    if (!report) {
        if (!mt_settings.report_path[0])
            mt_note_text("cannot create the report file: -F gave no name");
        mt_note_path("create the report file", mt_settings.report_path);
        return nullptr;
    }
    stream_own_buffer(report, MT_STREAM_BUFFER);
    char shown[MT_PATH_SIZE];
    std::printf("Writing output file \"%s\"\n\n",
                mt_shown_path(mt_settings.report_path, shown, sizeof shown));
    if (!mt_settings.ascii_format && !mt_write_report_header(report)) {
        mt_note_path("write the report file", mt_settings.report_path);
        stream_close(report);
        return nullptr;
    }
    return report;
}

// The record just read into entry n; with `owners`, whose block its offset names (0 on an I/O
// error in USER.EXT), else left for judge_all.
int note_entry(ScanEntry *e, int16_t n, ExtStore *source, MtOwners *owners) {
    e->desc_offset = e->text_offset = rf_get_desc_offset(SLOT_USERS, mt_user_record);
    e->owner_key = e->block_key = rf_get_lastread_slot(SLOT_USERS, mt_user_record);
    e->new_offset = 0;
    e->rekeyed = e->kept = false;
    if (!owners) return 1;
    mt_owners_note(owners, n, e->desc_offset, e->owner_key);
    MtOwner own;
    if (!mt_owner_of(owners, source, n, e->desc_offset, e->owner_key, &own)) return 0;
    mt_take_owner(e, own);
    return 1;
}

// A scan without an export judges whose each block is once every record is read: the table is
// then the ownership index, and USER.BBS is read once.
int judge_all(ScanEntry *table, int16_t count, ExtStore *source) {
    MtOwners owners;
    owners.read.reserve(size_t(count));
    for (int16_t n = 0; n < count; ++n)
        mt_owners_note(&owners, n, table[n].desc_offset, table[n].owner_key);
    mt_owners_seal(&owners);
    for (int16_t n = 0; n < count; ++n) {
        ScanEntry &e = table[n];
        MtOwner own;
        if (!mt_owner_of(&owners, source, n, e.desc_offset, e.owner_key, &own)) {
            mt_note_record("read the description of", n, EXT_FILE_NAME);
            return 0;
        }
        mt_take_owner(&e, own);
    }
    return 1;
}

bool g_progress_open = false; // a counter stands at the end of standard output's last line

} // namespace

void mt_take_owner(ScanEntry *e, const MtOwner &own) {
    e->block_key = own.kept ? own.block_key : own.read_key;
    e->rekeyed = own.rekeyed;
    e->kept = own.kept;
}

void mt_progress_begin(const char *title, const char *path) {
    char shown[MT_PATH_SIZE];
    std::printf("%-9s%-34s  -  %05u", title, mt_shown_path(path, shown, sizeof shown), 1u);
    g_progress_open = true;
}

// Every fifth record, as printf's "%05u" would put it: five backspaces and five digits, made
// here, since a full board shows its counter 13,000 times in a run.
void mt_progress_step(unsigned number) {
    if (number % 5 != 0) return;
    if (number > 99999) { // more than five digits: printf's own form
        std::printf("\b\b\b\b\b%05u", number);
        return;
    }
    char shown[10] = {'\b', '\b', '\b', '\b', '\b'};
    for (int i = 9; i >= 5; --i, number /= 10)
        shown[i] = char('0' + number % 10);
    std::fwrite(shown, 1, sizeof shown, stdout);
}

void mt_progress_end(unsigned count, const char *after) {
    std::printf("\b\b\b\b\b%05u%s", count, after);
    g_progress_open = false;
}

void mt_progress_close() {
    if (g_progress_open) std::printf("\n");
    g_progress_open = false;
}

int mt_scan(ScanEntry *table, int16_t count, ExtStore *source, MtOwners *owners) {
    // An export writes each line as its record is read, so it needs the index first.
    MtOwners own_index;
    bool judge_after = !owners && !mt_settings.do_export;
    if (!owners && mt_settings.do_export) {
        owners = &own_index;
        if (!mt_owners_read(owners, count)) return 0;
    }
    Stream *report = nullptr;
    if (mt_settings.do_export && !(report = open_report())) return 0;

    char title[MT_PATH_SIZE];
    mt_join(title, sizeof title, mt_settings.user_dir, "User.Bbs");
    mt_progress_begin("Scanning", title);
    RfRun run;
    run.slot = SLOT_USERS;
    for (int16_t n = 0; n < count; ++n) {
        unsigned number = unsigned(n) + 1;
        mt_progress_step(number);
        if (table[n].read) continue;
        bool read = rf_run_read(&run, n, mt_user_record);
        if (!read) mt_note_record("read", n, "USER.BBS");
        if (read && !note_entry(&table[n], n, source, owners)) {
            mt_note_record("read the description of", n, EXT_FILE_NAME);
            read = false;
        }
        if (!read || (report && !export_user(report, number, table[n]))) {
            stream_close(report);
            return 0;
        }
    }
    if (judge_after && !judge_all(table, count, source)) return 0;
    mt_progress_end(unsigned(count), "\n");
    if (!report || stream_close(report)) return 1;
    mt_note_path("write the report file", mt_settings.report_path);
    return 0;
}

int mt_scan_export_pack() {
    int16_t count = rf_record_count(SLOT_USERS);
    if (count < 0) return 0;
    std::vector<ScanEntry> table(size_t(count) + 1); // without memory the run ends with 4
    MtPack pack;
    pack.table = table.data();
    pack.count = count;
    pack.source = &mt_store;
    if (!mt_scan(table.data(), count) || !mt_pack(&pack)) return 0;
    mt_tell_rekeyed(table.data(), count);
    return 1;
}
