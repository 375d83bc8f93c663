// pack.cpp - the second pass of every run: each user's readable description copied into a fresh
// USER.E$T, one block per user in record order, then the switch that points every user record at
// its new block and puts USER.E$T in the place of USER.EXT. Nothing that the board reads changes
// until USER.E$T is complete on disk, and a failed switch is put back.

#include "quorbin/quorbin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "recfile/recfile.h"

namespace {

char g_new_buffer[MT_STREAM_BUFFER];

void progress(int16_t n) {
    unsigned number = unsigned(n) + 1;
    if (number % 5 == 0) std::printf("\b\b\b\b\b%05u", number);
}

// Appends one user's block; the offset it got goes into the entry.
int copy_block(HostFile *out, ScanEntry *entry, const char *text, uint16_t state) {
    size_t length = std::strlen(text) + 1;
    int64_t at = host_tell(out);
    if (at < int64_t(EXT_FIRST_BLOCK)) return 0;
    uint16_t word = ext_make_word(state, uint16_t(length));
    uint8_t header[4] = {uint8_t(entry->owner_key), uint8_t(entry->owner_key >> 8), uint8_t(word),
                         uint8_t(word >> 8)};
    if (host_write(out, header, 4) != 4 || host_write(out, text, length) != length) return 0;
    entry->new_offset = uint32_t(at);
    return 1;
}

// The blocks an import appended follow the users in record order just as the older blocks do,
// so each run is read through a stream of its own and neither keeps reloading the other's part.
struct Readers {
    HostFile *appended_stream = nullptr;
    ExtStore appended;
    Readers() {
        if (!mt_appended_from) return;
        appended_stream = open_shared(mt_settings.ext_path, "rb");
        if (appended_stream) ext_init(&appended, appended_stream, mt_user_record);
    }
    ~Readers() {
        if (!appended_stream) return;
        ext_done(&appended);
        host_close(appended_stream);
    }
    ExtStore *store_for(uint32_t offset) {
        return appended_stream && offset >= mt_appended_from ? &appended : &mt_store;
    }
};

// Writes the whole of USER.E$T. A block that ext_read refuses (released, another owner key, no
// length) leaves the user without a description; a block it cannot read for an I/O error stops
// the pack, since the user's only copy would be lost.
int write_new_file(HostFile *out, ScanEntry *table, int16_t count) {
    if (host_write(out, EXT_SIGNATURE, 2) != 2) return 0;
    Readers readers;
    for (int16_t n = 0; n < count; ++n) {
        progress(n);
        ScanEntry *entry = &table[n];
        entry->new_offset = 0;
        if (!entry->desc_offset) continue;
        ExtStore *store = readers.store_for(entry->desc_offset);
        char *text = ext_read(store, entry->desc_offset, entry->owner_key);
        if (!text) {
            if (store->io_error) return 0;
            continue;
        }
        int ok = copy_block(out, entry, text, store->block_state);
        std::free(text);
        if (!ok) return 0;
    }
    std::printf("\b\b\b\b\b%05u\n\n", unsigned(count));
    return 1;
}

// Puts the old offset back into every record below `end` that the switch may have touched.
int put_back(const ScanEntry *table, int16_t end) {
    // A write-back refused on the way is known already: every record below `end` is written
    // again here, so that refusal is taken as reported and only the writes below count.
    rf_flush(SLOT_USERS);
    host_clear_error(rf_stream(SLOT_USERS));
    int ok = 1;
    for (int16_t n = 0; n < end; ++n)
        if (table[n].desc_offset && !mt_set_offset(n, table[n].desc_offset)) ok = 0;
    return ok;
}

// The old USER.EXT stays open, and so locked, until the new file has taken its place.
void close_old_file() {
    if (!mt_ext_stream) return;
    ext_done(&mt_store);
    host_close(mt_ext_stream);
    mt_ext_stream = nullptr;
}

} // namespace

int mt_set_offset(int16_t n, uint32_t offset) {
    if (!rf_read(SLOT_USERS, n, mt_user_record)) return 0;
    if (rf_get_desc_offset(mt_user_record) == offset) return 1;
    rf_set_desc_offset(mt_user_record, offset);
    return rf_write(SLOT_USERS, n, mt_user_record);
}

int mt_pack(ScanEntry *table, int16_t count) {
    char shown[MT_PATH_SIZE];
    std::printf("Writing  %-34s  -  %05u", mt_shown_path(mt_settings.ext_path, shown, sizeof shown),
                1u);
    char new_path[MT_PATH_SIZE];
    mt_join(new_path, sizeof new_path, mt_settings.user_dir, EXT_TEMP_NAME);
    HostFile *out = open_shared(new_path, "wb");
    if (!out) return 0;
    // Locked from the start, the new file is already locked when the rename puts it in place,
    // so no other run can reach USER.EXT between the switch and the end of this one.
    int ok = host_lock(out, 0);
    host_set_buffer(out, g_new_buffer, sizeof g_new_buffer);
    ok = ok && write_new_file(out, table, count) && host_sync(out);
    if (ok) {
        ok = mt_switch(table, count, new_path);
    } else {
        host_remove(new_path);
        close_old_file();
    }
    host_close(out);
    return ok;
}

// The switch, each step on the disk before the next: (1) USER.E$T is complete (done by the
// caller), (2) the journal lists every record with its old and new offset, (3) every user record
// that named a block gets its place in USER.E$T, or 0, each re-read just before it is written,
// and USER.BBS is synced, (4) USER.E$T is renamed over USER.EXT, spelled as the existing file is,
// and the directory synced, (5) the journal goes. A failure in (3) or (4) puts the old offsets
// back; if even that fails, the journal and USER.E$T stay for the next run to roll forward.
int mt_switch(const ScanEntry *table, int16_t count, const char *new_path) {
    const char *dir = mt_settings.user_dir;
    char target[MT_PATH_SIZE * 2];
    if (!host_resolve(mt_settings.ext_path, target, sizeof target))
        mt_join(target, sizeof target, mt_settings.ext_path, "");
    std::vector<ExtJournalEntry> journal;
    for (int16_t n = 0; n < count; ++n)
        if (table[n].desc_offset) journal.push_back({n, table[n].desc_offset, table[n].new_offset});
    if (!ext_journal_write(dir, journal.data(), journal.size())) {
        ext_journal_remove(dir);
        host_remove(new_path);
        close_old_file();
        return 0;
    }

    int16_t done = 0; // records below this one may have been rewritten
    int ok = 1;
    while (ok && done < count) {
        if (table[done].desc_offset && !mt_set_offset(done, table[done].new_offset)) ok = 0;
        ++done;
    }
    ok = ok && rf_sync(SLOT_USERS) && host_rename(new_path, target);
    if (ok) {
        // The switch is done. Should the directory not reach the disk, a crash can at worst
        // bring USER.E$T back beside the journal, and the next run rolls forward again.
        ok = host_sync_dir(target);
        // A journal that stays is harmless (with no USER.E$T beside it the next run removes
        // it), but the switch is not finished, and the run must not end as if it were.
        if (!ext_journal_remove(dir)) ok = 0;
    } else if (put_back(table, done) && rf_sync(SLOT_USERS) && host_remove(new_path)) {
        ext_journal_remove(dir);
    }
    close_old_file();
    return ok;
}
