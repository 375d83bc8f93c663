// fuzz_records.cpp - the record layer over any USER.BBS: set-up, open and measure, the record
// buffer, then a script of reads (jumps and runs in order), writes, appends, buffering switches
// and fresh measures. Every read must give the file's bytes of that record and zeros up to 240,
// every write must change that record alone, and the name and offset fields must stay in bounds.
// A file whose records contradict the size they name is refused (layoutmodel.h), which ends the
// script there.
//
// Input: flags (1 byte: bit 0 large buffer, bit 1 read-only), script length S (2 bytes), S script
// bytes, then USER.BBS.

#include <sanitizer/allocator_interface.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzutil.h"
#include "fuzz/layoutmodel.h"
#include "recfile/slot_ref.h" // the target looks inside the slot

namespace {

// Caps the work of one input; a longer script is cut off here and the final file checks still run.
constexpr int MAX_STEPS = 64;

struct Run {
    Bytes model; // what USER.BBS must hold
    // Zero until the first successful measure, which therefore always sees the size grow and
    // allocates the buffer.
    int16_t size = 0, count = 0;
    bool unix_build = false;
    bool writable = true;
    uint8_t *record = nullptr;
    // Bytes really allocated; can exceed `size`, because the buffer is kept when a later measure
    // finds smaller records.
    size_t record_bytes = 0;
    int16_t last = -1; // the record last read or written, for runs in order
    std::string path;
};

RecordFileSlot &slot() {
    return rf_slots[SLOT_USERS];
}

// Needs r.size set first. A record gets its own size but at least 240 bytes: 180 gives 240, 300
// gives 300. The allocation must be exactly that large, so that the sanitizer sees the first byte
// touched beyond it.
void alloc_record(Run &r) {
    rf_free_record(r.record);
    FUZZ_CHECK(rf_alloc_record(SLOT_USERS, &r.record), "rf_alloc_record failed");
    r.record_bytes = size_t(r.size) < 240 ? 240 : size_t(r.size);
    FUZZ_CHECK(__sanitizer_get_allocated_size(r.record) == r.record_bytes,
               "record buffer of %zu bytes for %d-byte records",
               __sanitizer_get_allocated_size(r.record), r.size);
    for (size_t i = 0; i < r.record_bytes; ++i)
        FUZZ_CHECK(r.record[i] == 0, "record buffer not zeroed at %zu", i);
}

// false when the file was refused, as the rule says it must be.
bool measure(Run &r) {
    // The model is asked first and the refusal compared too, so accepting a bad file fails just as
    // refusing a good one does. A file under 240 bytes is accepted with size 240 and no records.
    ModelLayout m = model_layout(r.model);
    int ok = rf_measure(SLOT_USERS);
    FUZZ_CHECK(!!ok == m.ok, "rf_measure gave %d on a file of %zu bytes", ok, r.model.size());
    if (!ok) return false;
    int16_t size = int16_t(m.size);
    r.unix_build = m.unix_build;
    FUZZ_CHECK(slot().record_size == size, "record size %d, the first record says %d",
               slot().record_size, size);
    // Division drops a partial record at the end: 500 bytes of 240-byte records count as 2. The
    // cast cannot wrap, as the model refuses more than 32767 records.
    FUZZ_CHECK(slot().record_count == int16_t(r.model.size() / size_t(size)),
               "record count %d for %zu bytes of %d-byte records", slot().record_count,
               r.model.size(), size);
    // Compared before r.size is overwritten, or growth would go unnoticed and larger records would
    // overrun the old buffer.
    bool grew = size > r.size;
    r.size = size;
    r.count = slot().record_count;
    r.last = -1;
    if (grew || !r.record) alloc_record(r);
    return true;
}

int16_t pick_record(FuzzReader &in, const Run &r) {
    switch (in.u8() % 3) {
    case 0:
        // With 5 records this gives 0 to 6: the existing ones, the next free number 5, and 6,
        // which lies beyond even an append.
        return int16_t(in.u8() % (r.count + 2));
    case 1:
        // Covers the whole signed range, so 0xFFFF becomes record -1.
        return int16_t(in.u16());
    default:
        return int16_t(r.last + 1);
    }
}

void check_fields(const Run &r) {
    // A heap block of exactly the field's size, so a write past it is caught.
    char *name = static_cast<char *>(std::malloc(USER_NAME_SIZE));
    rf_get_name(SLOT_USERS, r.record, name);
    size_t n = strnlen(name, USER_NAME_SIZE);
    FUZZ_CHECK(n < USER_NAME_SIZE, "rf_get_name gave no NUL within 36 bytes");
    // A field filled to its last byte has no NUL, so one character less than its size is the most
    // that can come back.
    size_t want = strnlen(reinterpret_cast<const char *>(r.record), USER_NAME_SIZE - 1);
    FUZZ_CHECK(n == want && std::memcmp(name, r.record, n) == 0,
               "rf_get_name gave %zu characters, the field holds %zu", n, want);
    std::free(name);
    size_t at = RF_LAYOUTS[r.unix_build ? RF_LAYOUT_UNIX : RF_LAYOUT_DOS].desc_at;
    FUZZ_CHECK(rf_get_desc_offset(SLOT_USERS, r.record) == le32(r.record + at),
               "rf_get_desc_offset differs from the field");
}

void step_read(Run &r, int16_t n) {
    // A non-zero pattern, so bytes the read fails to fill or clear cannot pass for zeros.
    std::memset(r.record, 0x5A, r.record_bytes);
    int ok = rf_read(SLOT_USERS, n, r.record);
    bool want = n >= 0 && n < r.count;
    FUZZ_CHECK(!!ok == want, "rf_read(%d) gave %d with %d records", n, ok, r.count);
    FUZZ_CHECK(slot().io_error == 0, "rf_read(%d) reported an I/O error", n);
    if (!ok) {
        // Gives the buffer known contents again, since a later step may write it to the file.
        // r.last stays as it was.
        std::memset(r.record, 0, r.record_bytes);
        return;
    }
    size_t at = size_t(n) * size_t(r.size);
    FUZZ_CHECK(std::memcmp(r.record, r.model.data() + at, size_t(r.size)) == 0,
               "rf_read(%d) did not give the record's bytes", n);
    // Matters only for records shorter than 240: with 180-byte records, bytes 180 to 239 must be
    // cleared.
    for (size_t i = size_t(r.size); i < 240; ++i)
        FUZZ_CHECK(r.record[i] == 0, "rf_read(%d) left byte %zu past the record", n, i);
    r.last = n;
    check_fields(r);
}

void step_write(Run &r, int16_t n, bool append) {
    int ok = append ? rf_append(SLOT_USERS, r.record) : rf_write(SLOT_USERS, n, r.record);
    // An append ignores the number passed in and lands just after the last record.
    if (append) n = r.count;
    // Writing at n == count extends the file by one record, unless that would take the count past
    // 32767. With 5 records, 5 is accepted and 6 refused.
    bool want = r.writable && n >= 0 && n <= r.count && !(n == r.count && r.count == 32767);
    FUZZ_CHECK(!!ok == want, "rf_%s(%d) gave %d with %d records", append ? "append" : "write", n,
               ok, r.count);
    FUZZ_CHECK(slot().io_error == 0, "rf_write(%d) reported an I/O error", n);
    if (!ok) return;
    size_t at = size_t(n) * size_t(r.size);
    // Grows only when the record ends past the file. A partial record at the end is overwritten:
    // 250 bytes with 240-byte records become 480 after an append.
    if (r.model.size() < at + size_t(r.size)) r.model.resize(at + size_t(r.size));
    std::memcpy(r.model.data() + at, r.record, size_t(r.size));
    if (n == r.count) ++r.count;
    FUZZ_CHECK(slot().record_count == r.count, "record count %d after writing record %d",
               slot().record_count, n);
    r.last = n;
}

// Flushes first because the file is read back through a separate handle, which cannot see bytes
// still buffered in the slot's stream. Comparing the whole file shows that no other record
// changed.
void check_file(const Run &r) {
    FUZZ_CHECK(stream_flush(slot().stream), "flushing USER.BBS failed");
    Bytes disk = get_file(r.path);
    FUZZ_CHECK(disk == r.model, "USER.BBS differs at byte %zu (%zu vs %zu bytes)",
               first_difference(disk, r.model), disk.size(), r.model.size());
}

// Changes only the buffer in memory; the file and the model see it when a later step writes the
// record.
void step_change(FuzzReader &in, Run &r) {
    rf_set_desc_offset(SLOT_USERS, r.record, in.u32());
    std::string name;
    // Up to 47 characters, more than the 35 that are kept, so cutting is exercised too. Setting
    // the low bit keeps a NUL out of the name.
    for (uint8_t k = in.u8() % 48; k > 0; --k)
        name += char(in.u8() | 1);
    rf_set_name(SLOT_USERS, r.record, name.c_str());
    check_fields(r);
    char got[USER_NAME_SIZE];
    rf_get_name(SLOT_USERS, r.record, got);
    FUZZ_CHECK(name.substr(0, 35) == got, "rf_set_name then rf_get_name changed the name");
}

void run_script(FuzzReader &in, Run &r) {
    for (int steps = 0; steps < MAX_STEPS && !in.empty(); ++steps) {
        switch (in.u8() % 8) {
        case 0:
            step_read(r, pick_record(in, r));
            break;
        case 1:
            // One to 8 reads in order. Past the end r.last no longer moves, so the same refused
            // number is tried again.
            for (int k = in.u8() % 8; k >= 0; --k)
                step_read(r, int16_t(r.last + 1));
            break;
        case 2:
            step_write(r, pick_record(in, r), false);
            break;
        case 3:
            step_write(r, 0, true);
            break;
        case 4:
            rf_set_buffering(SLOT_USERS, int16_t(in.u8() & 1));
            break;
        case 5:
            check_file(r);
            break;
        case 6:
            check_file(r);
            // Earlier writes may have changed the marks or the size, so the file can be refused
            // now; no layout is then left to work with.
            if (!measure(r)) return;
            break;
        default:
            step_change(in, r);
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzReader in(data, size);
    uint8_t flags = in.u8();
    // The length is read first and take() stops at the end of the input, so an oversized length
    // leaves an empty USER.BBS.
    Bytes script = in.take(in.u16());
    Run r;
    r.model = in.rest();
    r.writable = !(flags & 2);
    r.path = fuzz_dir() + "USER.BBS";
    put_file(r.path, r.model);

    FUZZ_CHECK(rf_setup(SLOT_USERS, fuzz_tool_dir().c_str(), "USER.BBS"), "rf_setup failed");
    FUZZ_CHECK(rf_open(SLOT_USERS, r.writable ? RF_READ_WRITE : RF_READ_ONLY, int16_t(flags & 1)),
               "rf_open failed");
    // A refusal is a valid outcome: the script is skipped, but the file must still be unchanged.
    if (measure(r)) {
        FuzzReader steps(script.data(), script.size());
        run_script(steps, r);
    }
    // Must come before rf_close, as it flushes the slot's open stream.
    check_file(r);
    rf_close(SLOT_USERS);
    rf_free_record(r.record);
    // Read again after closing, to catch anything the close itself writes or loses.
    Bytes disk = get_file(r.path);
    FUZZ_CHECK(disk == r.model, "USER.BBS after close differs at byte %zu",
               first_difference(disk, r.model));
    return 0;
}
