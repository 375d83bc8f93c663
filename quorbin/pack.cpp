// pack.cpp - the second pass of every run: each user's readable description copied into a fresh
// USER.E$T, one block per user in record order, then the switch that points every user record at
// its new block and puts USER.E$T in the place of USER.EXT. Nothing that the board reads changes
// until USER.E$T is complete on disk, and a failed switch is put back.

#include "quorbin/quorbin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
void put_back(const ScanEntry *table, int16_t end) {
    host_clear_error(rf_slots[SLOT_USERS].stream);
    for (int16_t n = 0; n < end; ++n)
        if (table[n].desc_offset) mt_set_offset(n, table[n].desc_offset);
    host_flush(rf_slots[SLOT_USERS].stream);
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
    mt_join(new_path, sizeof new_path, mt_settings.user_dir, "USER.E$T");
    HostFile *out = open_shared(new_path, "wb");
    if (!out) return 0;
    host_set_buffer(out, g_new_buffer, sizeof g_new_buffer);

    int ok = write_new_file(out, table, count) && host_sync(out);
    if (!host_close(out)) ok = 0;
    if (!ok) {
        host_remove(new_path);
        return 0;
    }
    return mt_switch(table, count, new_path);
}

// The switch, in this order: (1) USER.EXT is closed, (2) every user record that named a block
// gets the block's place in USER.E$T, or 0, each re-read just before it is written, (3) USER.BBS
// is flushed, (4) USER.E$T is renamed over USER.EXT, spelled as the existing file is. USER.E$T is
// already complete on disk. A failure in (2) to (4) puts the old offsets back and removes
// USER.E$T, so USER.EXT and the records stay as they were.
int mt_switch(const ScanEntry *table, int16_t count, const char *new_path) {
    char target[MT_PATH_SIZE * 2];
    if (!host_resolve(mt_settings.ext_path, target, sizeof target))
        mt_join(target, sizeof target, mt_settings.ext_path, "");
    ext_done(&mt_store);
    // USER.EXT was only read since the import flushed its writes; nothing can be lost here.
    host_close(mt_ext_stream);
    mt_ext_stream = nullptr;

    int16_t done = 0; // records below this one may have been rewritten
    int ok = 1;
    while (ok && done < count) {
        if (table[done].desc_offset && !mt_set_offset(done, table[done].new_offset)) ok = 0;
        ++done;
    }
    ok = ok && host_flush(rf_slots[SLOT_USERS].stream) && host_rename(new_path, target);
    if (ok) return 1;
    put_back(table, done);
    host_remove(new_path);
    return 0;
}
