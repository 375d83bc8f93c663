// layout_test.cpp - telling the record layout from the file by the layout rules (recfile/
// layout.cpp): the one layout that explains the whole file is taken, a file that both or neither
// explain is refused with the reason the tools show, and the fields lie where the layout has them.

#include "tests/recfile/fixture.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr const RfLayout &DOS = DOS_LAYOUT;
constexpr size_t UNIX = UNIX_LAYOUT.record_size;

// `count` Unix-build records: a pattern, size code 23 at 163, and an 18-digit data phone that
// puts '9' (57, a 1,140-byte record by the packed rule) at byte 161.
Bytes unix_records(int count) {
    Bytes b(UNIX * size_t(count));
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 11 + 3);
    for (int r = 0; r < count; ++r) {
        uint8_t *rec = b.data() + UNIX * size_t(r);
        std::memset(rec + 144, '9', 18);
        rec[162] = 0;
        rec[UNIX_LAYOUT.size_mark] = 23;
    }
    return b;
}

// `count` Unix-build records as a young board holds them: zeros but for a short name, the key,
// the size code and desc_offset. Byte 161 of every 180 bytes is 0, so the packed rule's oldest
// size (code 0, 180 bytes) finds its mark in every 180-byte record the file would hold.
Bytes plain_unix_records(int count) {
    Bytes b(UNIX * size_t(count), 0);
    for (int r = 0; r < count; ++r) {
        size_t at = UNIX * size_t(r);
        b[at + UNIX_LAYOUT.name_at] = uint8_t('A' + r);
        put16(b, at + UNIX_LAYOUT.lastread_at, uint16_t(r + 1));
        b[at + UNIX_LAYOUT.size_mark] = 23;
        put32(b, at + UNIX_LAYOUT.desc_at, uint32_t(2 + 20 * r));
    }
    return b;
}

// The bytes are passed by value here and in the two helpers below, so one base file can serve many
// rows unchanged.
Bytes set_byte(Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}

Bytes cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

Bytes add_bytes(Bytes b, size_t n, uint8_t v = 0xA5) {
    b.insert(b.end(), n, v);
    return b;
}

// Record `n` of `size` bytes made all zeros, as a crash leaves a record it did not write.
Bytes zero_record(Bytes b, size_t size, size_t n) {
    for (size_t i = n * size; i < (n + 1) * size && i < b.size(); ++i)
        b[i] = 0;
    return b;
}

// Nine Unix-build records whose second lost its size code: by the packed rule the first record
// says 980 bytes ('1' at 161), and the "second" 980-byte record has 7 at its byte 161.
Bytes second_lost_its_code() {
    Bytes b = unix_records(9);
    b[161] = '1';
    b[UNIX + UNIX_LAYOUT.size_mark] = 0;
    b[980 + 161] = 7;
    return b;
}

struct LayoutCase {
    const char *what;
    Bytes bytes;
    int ok;
    int16_t layout, size, count;
    const char *reason; // the whole reason, or nullptr: any; after '~' a part of it
};

void expect_reason(const char *want) {
    const char *got = rf_measure_reason(SLOT_USERS);
    if (!want)
        EXPECT_NE(got[0], '\0');
    else if (want[0] == '~')
        EXPECT_NE(std::string(got).find(want + 1), std::string::npos) << got;
    else
        EXPECT_STREQ(got, want);
}

void run_cases(SlotTest &t, const LayoutCase *cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const LayoutCase &c = cases[i];
        SCOPED_TRACE(c.what);
        write_bytes(t.file(), c.bytes);
        ASSERT_EQ(rf_setup(SLOT_USERS, t.tmp.path.c_str(), "USER.BBS"), 1);
        ASSERT_EQ(rf_open(SLOT_USERS, RF_READ_WRITE, int16_t(i % 2)), 1);
        t.users().record_count = 0;
        EXPECT_EQ(rf_measure(SLOT_USERS), c.ok);
        EXPECT_EQ(rf_layout(SLOT_USERS), c.layout);
        EXPECT_EQ(rf_record_size(SLOT_USERS), c.size);
        EXPECT_EQ(rf_record_count(SLOT_USERS), c.count);
        EXPECT_EQ(rf_last_io_error(SLOT_USERS), 0);
        expect_reason(c.ok ? "" : c.reason);
        // The stream is back at the start, and the measure wrote nothing.
        EXPECT_EQ(t.users().last_record, -1);
        rf_close(SLOT_USERS);
        EXPECT_EQ(read_bytes(t.file()), c.bytes);
    }
}

// Layout rules 1-3 and 5: a file is taken under the one layout that explains it, whatever the
// number of its records.
TEST_F(SlotTest, MeasureTakesTheOneLayoutThatExplainsTheFile) {
    const LayoutCase cases[] = {
        {"Unix build, one record", unix_records(1), 1, RF_LAYOUT_UNIX, 468, 1, ""},
        {"Unix build, two records", unix_records(2), 1, RF_LAYOUT_UNIX, 468, 2, ""},
        {"Unix build, three records", unix_records(3), 1, RF_LAYOUT_UNIX, 468, 3, ""},
        {"Unix build, 50 records", unix_records(50), 1, RF_LAYOUT_UNIX, 468, 50, ""},
        {"Unix build, plain, one record", plain_unix_records(1), 1, RF_LAYOUT_UNIX, 468, 1, ""},
        {"Unix build, plain, three records", plain_unix_records(3), 1, RF_LAYOUT_UNIX, 468, 3, ""},
        {"packed, one 240-byte record", make_records(240, 1), 1, RF_LAYOUT_DOS, 240, 1, ""},
        {"packed, two 240-byte records", make_records(240, 2), 1, RF_LAYOUT_DOS, 240, 2, ""},
        {"packed, three 240-byte records", make_records(240, 3), 1, RF_LAYOUT_DOS, 240, 3, ""},
        {"packed, two 180-byte records", make_records(180, 2), 1, RF_LAYOUT_DOS, 180, 2, ""},
        {"packed, three 180-byte records", make_records(180, 3), 1, RF_LAYOUT_DOS, 180, 3, ""},
        {"packed, one 300-byte record", make_records(300, 1), 1, RF_LAYOUT_DOS, 300, 1, ""},
        {"packed, 180-byte records", make_records(180, 6), 1, RF_LAYOUT_DOS, 180, 6, ""},
        {"packed, 23 at 163 of the first of five records", set_byte(make_records(240, 5), 163, 23),
         1, RF_LAYOUT_DOS, 240, 5, ""},
        {"empty file", Bytes(), 1, RF_LAYOUT_DOS, 240, 0, ""},
        {"shorter than 240 bytes", Bytes(239, 23), 1, RF_LAYOUT_DOS, 240, 0, ""},
    };
    run_cases(*this, cases, std::size(cases));
}

// Layout rules 3 and 4: a trailing partial record and a trailing run of all-zero records
// contradict no layout and are evidence for none.
TEST_F(SlotTest, MeasureTakesNoEvidenceFromPartialOrZeroRecordsAtTheEnd) {
    const Bytes dos = make_records(240, 5);
    const LayoutCase cases[] = {
        {"Unix build, a partial record after 3", add_bytes(unix_records(3), 467), 1, RF_LAYOUT_UNIX,
         468, 3, ""},
        // The shape: the packed rule would read 180-byte records (byte 161 is 0).
        {"Unix build, plain, the last of 9 records all zeros",
         zero_record(plain_unix_records(9), UNIX, 8), 1, RF_LAYOUT_UNIX, 468, 9, ""},
        {"Unix build, the last two of 9 records all zeros",
         zero_record(zero_record(unix_records(9), UNIX, 8), UNIX, 7), 1, RF_LAYOUT_UNIX, 468, 9,
         ""},
        {"Unix build, one record and one of zeros", zero_record(unix_records(2), UNIX, 1), 1,
         RF_LAYOUT_UNIX, 468, 2, ""},
        {"Unix build, a partial record of zeros after 2", add_bytes(unix_records(2), 100, 0), 1,
         RF_LAYOUT_UNIX, 468, 2, ""},
        {"packed, the last record all zeros", zero_record(dos, 240, 4), 1, RF_LAYOUT_DOS, 240, 5,
         ""},
        {"packed, a partial record is not checked", add_bytes(dos, 239), 1, RF_LAYOUT_DOS, 240, 5,
         ""},
        {"packed, a partial record of zeros", add_bytes(make_records(240, 2), 100, 0), 1,
         RF_LAYOUT_DOS, 240, 2, ""},
        // A Unix record cut short: the 180-byte reading needs the partial record, and the first
        // carries the Unix mark.
        {"Unix build cut to 300 bytes", cut(plain_unix_records(1), 300), 0, RF_LAYOUT_DOS, 180, 0,
         "no layout explains it: as DOS records, the size code 0 at byte 161 names 180-byte "
         "records, with 120 bytes left over, while the first carries 23 at byte 163; as Unix "
         "records, 468-byte records carry 23 at byte 163, but the file holds 300 bytes"},
        {"Unix build, plain, 2 records and a partial one", add_bytes(plain_unix_records(2), 40, 0),
         1, RF_LAYOUT_UNIX, 468, 2, ""},
        {"all zeros", Bytes(1800, 0), 0, RF_LAYOUT_DOS, 180, 0,
         "~as DOS records, the size code 0 at byte 161 names 180-byte records, but the first is "
         "all zeros; as Unix records, 468-byte records carry 23 at byte 163, but the first is all "
         "zeros"},
        {"packed, the first record all zeros", zero_record(dos, 240, 0), 0, RF_LAYOUT_DOS, 180, 0,
         "~but the first is all zeros"},
    };
    run_cases(*this, cases, std::size(cases));
}

// Layout rules 5 and 6: one odd record anywhere refuses a layout; a file that both layouts or
// neither explain is refused, with what each found.
TEST_F(SlotTest, MeasureRefusesAFileThatNoOrBothLayoutsExplain) {
    const Bytes dos = make_records(240, 5);
    const LayoutCase cases[] = {
        // The shape: one 468-byte record by the Unix rule, two or three by the code.
        {"packed, two records, 23 at 163 of the first", set_byte(make_records(240, 2), 163, 23), 0,
         RF_LAYOUT_DOS, 240, 0,
         "more than one layout explains it: as DOS records, the size code 12 at byte 161 names "
         "240-byte records, and none of its 2 contradicts it; as Unix records, 468-byte records "
         "carry 23 at byte 163, and none of its 1 contradicts it"},
        {"packed, three records, 23 at 163 of the first", set_byte(make_records(240, 3), 163, 23),
         0, RF_LAYOUT_DOS, 240, 0, "~more than one layout explains it"},
        {"Unix build, plain, 10 records: 26 of 180 bytes as well", plain_unix_records(10), 0,
         RF_LAYOUT_DOS, 180, 0, "~none of its 26 contradicts it; as Unix records"},
        {"Unix build, plain, 10 records, the last all zeros",
         zero_record(plain_unix_records(10), UNIX, 9), 0, RF_LAYOUT_DOS, 180, 0,
         "~more than one layout explains it"},
        {"Unix build cut inside its first record", cut(unix_records(1), 467), 0, RF_LAYOUT_DOS,
         1140, 0,
         "no layout explains it: as DOS records, the size code 57 at byte 161 names 1140-byte "
         "records, but the file holds 467 bytes; as Unix records, 468-byte records carry 23 at "
         "byte 163, but the file holds 467 bytes"},
        {"Unix build, second record without its size code", second_lost_its_code(), 0,
         RF_LAYOUT_DOS, 980, 0,
         "no layout explains it: as DOS records, the size code 49 at byte 161 names 980-byte "
         "records, with 292 bytes left over, while the first carries 23 at byte 163; as Unix "
         "records, 468-byte records carry 23 at byte 163, but record 1 has 0 there"},
        {"Unix build, last record without its size code",
         set_byte(unix_records(9), 8 * UNIX + UNIX_LAYOUT.size_mark, 22), 0, RF_LAYOUT_DOS, 1140, 0,
         "~but record 8 has 22 there"},
        {"Unix build, a middle record without its size code",
         set_byte(unix_records(9), 4 * UNIX + UNIX_LAYOUT.size_mark, 0), 0, RF_LAYOUT_DOS, 1140, 0,
         "~but record 4 has 0 there"},
        {"Unix build, a middle record all zeros", zero_record(unix_records(9), UNIX, 4), 0,
         RF_LAYOUT_DOS, 1140, 0, "~but record 4 has 0 there"},
        {"packed, second record disagrees", set_byte(dos, 240 + 161, 7), 0, RF_LAYOUT_DOS, 240, 0,
         "no layout explains it: as DOS records, the size code 12 at byte 161 names 240-byte "
         "records, but record 1 has 7 there; as Unix records, 468-byte records carry 23 at byte "
         "163, but record 0 has 163 there"},
        {"packed, a middle record disagrees", set_byte(dos, 2 * 240 + 161, 13), 0, RF_LAYOUT_DOS,
         240, 0, "~but record 2 has 13 there"},
        {"packed, a middle record all zeros", zero_record(dos, 240, 2), 0, RF_LAYOUT_DOS, 240, 0,
         "~but record 2 has 0 there"},
        {"packed, last record disagrees", set_byte(dos, 4 * 240 + 161, 0), 0, RF_LAYOUT_DOS, 240, 0,
         "~but record 4 has 0 there"},
        {"packed, the last whole record before a partial one disagrees",
         add_bytes(set_byte(dos, 4 * 240 + 161, 13), 239), 0, RF_LAYOUT_DOS, 240, 0,
         "~but record 4 has 13 there"},
        {"packed, one record shorter than it says", set_byte(make_records(240, 1), 161, 49), 0,
         RF_LAYOUT_DOS, 980, 0,
         "~the size code 49 at byte 161 names 980-byte records, but the file holds 240 bytes"},
        {"packed, records too short for their size code", set_byte(dos, 161, 3), 0, RF_LAYOUT_DOS,
         60, 0, "~the size code 3 at byte 161 names 60-byte records, too short to hold the code"},
    };
    run_cases(*this, cases, std::size(cases));
}

// Layout rule 2.
// The one place the tests spell out both layouts' positions, as the board's user record puts its
// fields packed (DOS, OS/2, NT) and with every field aligned to its size (Unix): the size code
// (struct_len), the name, lastread_ptr and the dword the system keeps desc_offset in. Every
// other test takes them from the table.
TEST(LayoutTable, HoldsTheBoardsFieldPositions) {
    EXPECT_EQ(DOS.record_size, 0u); // named by the size code
    EXPECT_EQ(DOS.size_mark, 161u);
    EXPECT_EQ(DOS.name_at, 0u);
    EXPECT_EQ(DOS.lastread_at, 108u);
    EXPECT_EQ(DOS.desc_at, 236u);
    EXPECT_EQ(UNIX_LAYOUT.record_size, 468u);
    EXPECT_EQ(UNIX_LAYOUT.size_mark, 163u);
    EXPECT_EQ(UNIX_LAYOUT.name_at, 0u);
    EXPECT_EQ(UNIX_LAYOUT.lastread_at, 108u);
    EXPECT_EQ(UNIX_LAYOUT.desc_at, 244u);
    EXPECT_EQ(rf_code_of_size(468), 23);
    const std::pair<uint8_t, int64_t> codes[] = {
        {0, 180}, {9, 180}, {12, 240}, {23, 460}, {255, 5100}};
    for (const auto &[code, size] : codes)
        EXPECT_EQ(rf_size_of_code(code), size) << int(code);
}

// Layout rule 2.
// Every accessor reads and writes where the slot's layout has the field.
TEST_F(SlotTest, AccessorsUseTheSlotsLayout) {
    for (int16_t layout : {RF_LAYOUT_DOS, RF_LAYOUT_UNIX}) {
        SCOPED_TRACE(RF_LAYOUTS[layout].name);
        const RfLayout &l = RF_LAYOUTS[layout];
        open_file(layout == RF_LAYOUT_UNIX ? unix_records(2) : make_records(240, 2));
        ASSERT_EQ(rf_layout(SLOT_USERS), layout);
        EXPECT_EQ(&rf_layout_of(SLOT_USERS), &l);
        Bytes rec(UNIX, 0);
        rf_set_desc_offset(SLOT_USERS, rec.data(), 0x11223344u);
        rf_set_lastread_slot(SLOT_USERS, rec.data(), 0xBEEF);
        rf_set_name(SLOT_USERS, rec.data(), "Ann Lee");
        EXPECT_EQ(get32(rec, l.desc_at), 0x11223344u);
        EXPECT_EQ(get16(rec, l.lastread_at), 0xBEEF);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.data() + l.name_at)), "Ann Lee");
        EXPECT_EQ(std::count(rec.begin(), rec.end(), 0), long(UNIX - 4 - 2 - 7));
        char name[USER_NAME_SIZE];
        rf_get_name(SLOT_USERS, rec.data(), name);
        EXPECT_STREQ(name, "Ann Lee");
        EXPECT_EQ(rf_get_lastread_slot(SLOT_USERS, rec.data()), 0xBEEF);
        EXPECT_EQ(rf_get_desc_offset(SLOT_USERS, rec.data()), 0x11223344u);
        rf_close(SLOT_USERS);
    }
}

// Layout rule 2.
TEST_F(SlotTest, UnixRecordsKeepTheirOffsetAt244AndEveryOtherByte) {
    Bytes bytes = unix_records(3);
    open_file(bytes);
    EXPECT_EQ(rf_desc_at(SLOT_USERS), UNIX_LAYOUT.desc_at);
    uint8_t *rec = nullptr;
    ASSERT_EQ(rf_alloc_record(SLOT_USERS, &rec), 1);
    ASSERT_EQ(rf_read(SLOT_USERS, 1, rec), 1);
    EXPECT_EQ(rf_get_desc_offset(SLOT_USERS, rec), get32(bytes, UNIX + UNIX_LAYOUT.desc_at));
    rf_set_desc_offset(SLOT_USERS, rec, 0x11223344u);
    ASSERT_EQ(rf_write(SLOT_USERS, 1, rec), 1);
    rf_free_record(rec);
    rf_close(SLOT_USERS);
    put32(bytes, UNIX + UNIX_LAYOUT.desc_at, 0x11223344u);
    EXPECT_EQ(read_bytes(file()), bytes);
}

// Layout rule 5.
TEST_F(SlotTest, MeasureAfterAUnixFileForgetsItsLayout) {
    open_file(unix_records(2));
    EXPECT_EQ(rf_layout(SLOT_USERS), RF_LAYOUT_UNIX);
    rf_close(SLOT_USERS);
    open_file(make_records(240, 2));
    EXPECT_EQ(rf_layout(SLOT_USERS), RF_LAYOUT_DOS);
    EXPECT_EQ(rf_desc_at(SLOT_USERS), DOS.desc_at);
    EXPECT_STREQ(rf_measure_reason(SLOT_USERS), "");
}

// Layout rule 6.
TEST_F(SlotTest, AFailedReadOfALaterRecordFailsTheMeasure) {
    write_bytes(file(), unix_records(5));
    ASSERT_EQ(rf_setup(SLOT_USERS, tmp.path.c_str(), "USER.BBS"), 1);
    ASSERT_EQ(rf_open(SLOT_USERS, RF_READ_ONLY, 0), 1);
    // The failure has to be told apart from a refusal: the I/O error is set and the reason stays
    // empty, since the records contradicted nothing.
    host_fault_arm(HOST_OP_READ, 2);
    EXPECT_EQ(rf_measure(SLOT_USERS), 0);
    EXPECT_EQ(rf_last_io_error(SLOT_USERS), 1);
    EXPECT_STREQ(rf_measure_reason(SLOT_USERS), "");
    host_fault_reset();
    // The slot was not reopened, so a failed measure must leave it fit to be measured again.
    EXPECT_EQ(rf_measure(SLOT_USERS), 1);
    EXPECT_EQ(rf_record_count(SLOT_USERS), 5);
}

// Layout rule 2.
TEST_F(SlotTest, CreatingUnixRecordsGivesTheUnixLayout) {
    ASSERT_EQ(rf_setup(SLOT_USERS, tmp.path.c_str(), "USER.BBS"), 1);
    ASSERT_EQ(rf_create(SLOT_USERS, 0, int16_t(UNIX)), 1);
    EXPECT_EQ(rf_layout(SLOT_USERS), RF_LAYOUT_UNIX);
    uint8_t *rec = nullptr;
    ASSERT_EQ(rf_alloc_record(SLOT_USERS, &rec), 1);
    rf_blank_user(SLOT_USERS, rec);
    EXPECT_EQ(rec[UNIX_LAYOUT.size_mark], 23);
    EXPECT_EQ(rec[DOS.size_mark], 0);
    rf_set_desc_offset(SLOT_USERS, rec, 9);
    ASSERT_EQ(rf_append(SLOT_USERS, rec), 1);
    ASSERT_EQ(rf_append(SLOT_USERS, rec), 1);
    rf_free_record(rec);
    rf_close(SLOT_USERS);
    ASSERT_EQ(rf_open(SLOT_USERS, RF_READ_ONLY, 0), 1);
    ASSERT_EQ(rf_measure(SLOT_USERS), 1);
    EXPECT_EQ(rf_layout(SLOT_USERS), RF_LAYOUT_UNIX);
    EXPECT_EQ(rf_record_count(SLOT_USERS), 2);
    EXPECT_EQ(get32(read_bytes(file()), UNIX + UNIX_LAYOUT.desc_at), 9u);
}

} // namespace
