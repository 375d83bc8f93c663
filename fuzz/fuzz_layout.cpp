// fuzz_layout.cpp - rf_measure over any user file: the layout, record size and count it finds
// must be what the layout rules give (layoutmodel.h), no file is taken under a layout while the
// other also explains it, a refusal must carry its reason, and the measure must write nothing,
// also on a file opened for writing. Every record it admits reads back as the file's bytes, with
// desc_offset where the layout has it.
//
// Input: flags (1 byte: bit 0 the large buffer, bit 1 read-only), then the file.

#include <cstring>

#include "fuzz/fuzzutil.h"
#include "fuzz/layoutmodel.h"
#include "recfile/recfile.h"

namespace {

constexpr int16_t MAX_READS = 64;

void check_records(const Bytes &file, const ModelLayout &m) {
    uint8_t *rec = nullptr;
    FUZZ_CHECK(rf_alloc_record(SLOT_USERS, &rec), "rf_alloc_record failed");
    size_t at = RF_LAYOUTS[m.unix_build ? RF_LAYOUT_UNIX : RF_LAYOUT_DOS].desc_at;
    FUZZ_CHECK(rf_desc_at(SLOT_USERS) == at, "desc_offset at %zu, the layout has it at %zu",
               rf_desc_at(SLOT_USERS), at);
    for (int16_t n = 0; n < MAX_READS && size_t(n) < m.count; ++n) {
        FUZZ_CHECK(rf_read(SLOT_USERS, n, rec), "rf_read(%d) failed", n);
        const uint8_t *want = file.data() + size_t(n) * m.size;
        FUZZ_CHECK(std::memcmp(rec, want, m.size) == 0, "record %d is not the file's bytes", n);
        if (m.size >= at + 4)
            FUZZ_CHECK(rf_get_desc_offset(SLOT_USERS, rec) == le32(want + at),
                       "desc_offset of record %d is not the dword at %zu", n, at);
    }
    FUZZ_CHECK(!rf_read(SLOT_USERS, int16_t(m.count), rec), "read past the last whole record");
    rf_free_record(rec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzReader in(data, size);
    uint8_t flags = in.u8();
    Bytes file = in.rest();
    std::string path = fuzz_dir() + "USER.BBS";
    put_file(path, file);

    FUZZ_CHECK(rf_setup(SLOT_USERS, fuzz_tool_dir().c_str(), "USER.BBS"), "rf_setup failed");
    int16_t mode = flags & 2 ? RF_READ_ONLY : RF_READ_WRITE;
    FUZZ_CHECK(rf_open(SLOT_USERS, mode, int16_t(flags & 1)), "rf_open failed");
    ModelLayout m = model_layout(file);
    int ok = rf_measure(SLOT_USERS);
    FUZZ_CHECK(!!ok == m.ok, "rf_measure gave %d on %zu bytes, the rule says %d", ok, file.size(),
               int(m.ok));
    FUZZ_CHECK(rf_last_io_error(SLOT_USERS) == 0, "rf_measure reported an I/O error");
    FUZZ_CHECK(size_t(rf_record_size(SLOT_USERS)) == m.size, "record size %d, the rule says %zu",
               rf_record_size(SLOT_USERS), m.size);
    const char *reason = rf_measure_reason(SLOT_USERS);
    FUZZ_CHECK(ok ? reason[0] == '\0' : reason[0] != '\0', "reason \"%s\" after a result of %d",
               reason, ok);
    FUZZ_CHECK(std::strlen(reason) < RF_REASON_SIZE, "reason without its NUL");
    if (ok) {
        FUZZ_CHECK(rf_layout(SLOT_USERS) == (m.unix_build ? RF_LAYOUT_UNIX : RF_LAYOUT_DOS),
                   "layout %d, the rule says %s", rf_layout(SLOT_USERS),
                   m.unix_build ? "Unix" : "DOS");
        FUZZ_CHECK(size_t(rf_record_count(SLOT_USERS)) == m.count, "%d records, the rule says %zu",
                   rf_record_count(SLOT_USERS), m.count);
        if (file.size() >= 240) {
            int16_t other = m.unix_build ? RF_LAYOUT_DOS : RF_LAYOUT_UNIX;
            FUZZ_CHECK(!model_reading(file, other).explains,
                       "taken as %s records while the other layout explains the file too",
                       RF_LAYOUTS[rf_layout(SLOT_USERS)].name);
        }
        check_records(file, m);
    }
    FUZZ_CHECK(rf_close(SLOT_USERS), "rf_close failed");
    Bytes disk = get_file(path);
    FUZZ_CHECK(disk == file, "the measure changed USER.BBS at byte %zu",
               first_difference(disk, file));
    return 0;
}
