// layout_test.cpp - telling the record layout from the file: the Unix build's 468-byte records
// first, then the size code at byte 161, and the refusal of a size that the file's own records
// contradict, with the reason the tools show.

#include "tests/recfile/fixture.h"

#include <cstring>

namespace {

// Record files are built in memory, some of them damaged at single bytes, and measured through the
// users slot, which has to be set up and opened first. The table compares the layout, size, count
// and reason the slot then reports, and checks that measuring left the file as it was. The
// remaining tests go on from a measured or newly created file: they write records and compare
// bytes, reuse the slot for another layout, or make a read fail.
constexpr size_t UNIX = USER_UNIX_RECORD_SIZE;

// `count` Unix-build records: a pattern, size code 23 at 163, and an 18-digit data phone that
// puts '9' (57, a 1,140-byte record by the packed rule) at byte 161.
Bytes unix_records(int count) {
    Bytes b(UNIX * size_t(count));
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 11 + 3);
    for (int r = 0; r < count; ++r) {
        uint8_t *rec = b.data() + UNIX * size_t(r);
        // This fills bytes 144 to 161, so the last digit lands on the byte where packed records
        // keep their size code; the zero after it ends the number.
        std::memset(rec + 144, '9', 18);
        rec[162] = 0;
        rec[USER_UNIX_SIZE_CODE] = 23;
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

Bytes add_bytes(Bytes b, size_t n) {
    b.insert(b.end(), n, uint8_t(0xA5));
    return b;
}

// Nine Unix-build records whose second lost its size code: by the packed rule the first record
// says 980 bytes ('1' at 161), and the "second" 980-byte record has 7 at its byte 161.
Bytes second_lost_its_code() {
    // Nine records make 4,212 bytes, room for four whole records of 980, so the packed rule does
    // find a second record to compare.
    Bytes b = unix_records(9);
    b[161] = '1';
    // The code that goes missing is at 468 + 163 = 631, in the second record; the first still has
    // its 23.
    b[UNIX + USER_UNIX_SIZE_CODE] = 0;
    b[980 + 161] = 7;
    return b;
}

// An empty reason means that none may be given, and a null pointer that there must be one whose
// wording is not compared. For a refusal, the size is the one the first record claimed and the
// count is 0.
struct LayoutCase {
    const char *what;
    Bytes bytes;
    int ok;
    int16_t layout, size, count;
    const char *reason; // the reason of a refusal
};

TEST_F(SlotTest, MeasureTellsTheLayoutAndRefusesSizesTheRecordsContradict) {
    const Bytes dos = make_records(240, 5);
    // Incomplete records at the end are left out of the count: 3 * 468 + 467 bytes still hold 3
    // records, and 5 * 240 + 239 hold 5. The last row has 23 at both places where a size code may
    // stand, yet with 239 bytes the codes are not consulted and the result is the default of 240
    // and no records.
    const LayoutCase cases[] = {
        {"Unix build, 50 records", unix_records(50), 1, RF_LAYOUT_UNIX, 468, 50, ""},
        {"Unix build, one record", unix_records(1), 1, RF_LAYOUT_UNIX, 468, 1, ""},
        {"Unix build, two records", unix_records(2), 1, RF_LAYOUT_UNIX, 468, 2, ""},
        {"Unix build, a partial record after 3", add_bytes(unix_records(3), 467), 1, RF_LAYOUT_UNIX,
         468, 3, ""},
        {"Unix build cut inside its first record", cut(unix_records(1), 467), 0, RF_LAYOUT_DOS,
         1140, 0, "its first record says 1140-byte records, but the file holds 467 bytes"},
        // A record that lost the Unix size code: the packed rule reads byte 161 of the data phone.
        {"Unix build, second record without its size code", second_lost_its_code(), 0,
         RF_LAYOUT_DOS, 980, 0,
         "its first record says 980-byte records (size code 49 at byte 161); the second says 7 "
         "(140-byte records); nor are they the Unix build's 468-byte records (the second says 0 at "
         "byte 163)"},
        {"Unix build, last record without its size code",
         set_byte(unix_records(9), 8 * UNIX + USER_UNIX_SIZE_CODE, 22), 0, RF_LAYOUT_DOS, 1140, 0,
         nullptr},
        {"packed, second record disagrees", set_byte(dos, 240 + 161, 7), 0, RF_LAYOUT_DOS, 240, 0,
         "its first record says 240-byte records (size code 12 at byte 161); the second says 7 "
         "(140-byte records)"},
        {"packed, last record disagrees", set_byte(dos, 4 * 240 + 161, 0), 0, RF_LAYOUT_DOS, 240, 0,
         "its first record says 240-byte records (size code 12 at byte 161); the last says 0 "
         "(180-byte records)"},
        {"packed, a partial record is not checked", add_bytes(dos, 239), 1, RF_LAYOUT_DOS, 240, 5,
         ""},
        {"packed, the last whole record before a partial one disagrees",
         add_bytes(set_byte(dos, 4 * 240 + 161, 13), 239), 0, RF_LAYOUT_DOS, 240, 0, nullptr},
        {"packed, one record checks itself", make_records(300, 1), 1, RF_LAYOUT_DOS, 300, 1, ""},
        {"packed, one record shorter than it says", set_byte(make_records(240, 1), 161, 49), 0,
         RF_LAYOUT_DOS, 980, 0,
         "its first record says 980-byte records, but the file holds 240 bytes"},
        {"packed, 23 at 163 of the first record only", set_byte(dos, 163, 23), 1, RF_LAYOUT_DOS,
         240, 5, ""},
        {"packed, 180-byte records", make_records(180, 6), 1, RF_LAYOUT_DOS, 180, 6, ""},
        {"packed, records too short for their size code", set_byte(dos, 161, 3), 0, RF_LAYOUT_DOS,
         60, 0, "its first record says 60-byte records, too short to hold a size code"},
        {"empty file", Bytes(), 1, RF_LAYOUT_DOS, 240, 0, ""},
        {"shorter than 240 bytes", Bytes(239, 23), 1, RF_LAYOUT_DOS, 240, 0, ""},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(file(), c.bytes);
        ASSERT_EQ(rf_setup(SLOT_USERS, tmp.path.c_str(), "USER.BBS"), 1);
        ASSERT_EQ(rf_open(SLOT_USERS, RF_READ_WRITE, 1), 1);
        // Cleared by hand, so that a count left from an earlier row cannot show up where a refusal
        // is expected to report 0.
        users().record_count = 0;
        EXPECT_EQ(rf_measure(SLOT_USERS), c.ok);
        EXPECT_EQ(rf_layout(SLOT_USERS), c.layout);
        EXPECT_EQ(rf_record_size(SLOT_USERS), c.size);
        EXPECT_EQ(rf_record_count(SLOT_USERS), c.count);
        // A refusal is a verdict on the contents, not a failed read, so no I/O error may be set.
        EXPECT_EQ(rf_last_io_error(SLOT_USERS), 0);
        if (c.reason)
            EXPECT_STREQ(rf_measure_reason(SLOT_USERS), c.reason);
        else
            EXPECT_NE(rf_measure_reason(SLOT_USERS)[0], '\0');
        // The stream is back at the start, and the measure wrote nothing.
        EXPECT_EQ(users().last_record, -1);
        // Closing comes before the file is read back, so that anything still waiting in a buffer
        // would have reached it and be noticed.
        rf_close(SLOT_USERS);
        EXPECT_EQ(read_bytes(file()), c.bytes);
    }
}

// The second record is the one changed, so its field lies at 468 + 244 = 712 in the file.
// Comparing the whole file also proves that its neighbours and the rest of the record went through
// the read and the write untouched.
TEST_F(SlotTest, UnixRecordsKeepTheirOffsetAt244AndEveryOtherByte) {
    Bytes bytes = unix_records(3);
    open_file(bytes);
    EXPECT_EQ(rf_desc_at(SLOT_USERS), USER_UNIX_DESC_OFFSET);
    uint8_t *rec = nullptr;
    ASSERT_EQ(rf_alloc_record(SLOT_USERS, &rec), 1);
    ASSERT_EQ(rf_read(SLOT_USERS, 1, rec), 1);
    EXPECT_EQ(rf_get_desc_offset(SLOT_USERS, rec), get32(bytes, UNIX + 244));
    rf_set_desc_offset(SLOT_USERS, rec, 0x11223344u);
    ASSERT_EQ(rf_write(SLOT_USERS, 1, rec), 1);
    rf_free_record(rec);
    rf_close(SLOT_USERS);
    // The expected bytes get the same change at those four places only.
    put32(bytes, UNIX + 244, 0x11223344u);
    EXPECT_EQ(read_bytes(file()), bytes);
}

// Both files go through the same slot under the same name. Layout and offset position must follow
// the second file, or descriptions would be looked up at 244 in records of 240 bytes.
TEST_F(SlotTest, MeasureAfterAUnixFileForgetsItsLayout) {
    open_file(unix_records(2));
    EXPECT_EQ(rf_layout(SLOT_USERS), RF_LAYOUT_UNIX);
    rf_close(SLOT_USERS);
    open_file(make_records(240, 2));
    EXPECT_EQ(rf_layout(SLOT_USERS), RF_LAYOUT_DOS);
    EXPECT_EQ(rf_desc_at(SLOT_USERS), USER_DESC_OFFSET);
    EXPECT_STREQ(rf_measure_reason(SLOT_USERS), "");
}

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

TEST_F(SlotTest, CreatingUnixRecordsGivesTheUnixLayout) {
    ASSERT_EQ(rf_setup(SLOT_USERS, tmp.path.c_str(), "USER.BBS"), 1);
    // No measure follows, so the layout can come only from the record size passed in.
    ASSERT_EQ(rf_create(SLOT_USERS, 0, int16_t(UNIX)), 1);
    EXPECT_EQ(rf_layout(SLOT_USERS), RF_LAYOUT_UNIX);
    uint8_t *rec = nullptr;
    ASSERT_EQ(rf_alloc_record(SLOT_USERS, &rec), 1);
    rf_blank_user(SLOT_USERS, rec);
    // 468 is no multiple of 20: 468 / 20 gives 23 with 8 left over, and the code alone would mean
    // 460 bytes.
    EXPECT_EQ(rec[USER_UNIX_SIZE_CODE], 23);
    EXPECT_EQ(rec[USER_SIZE_CODE], 0);
    rf_set_desc_offset(SLOT_USERS, rec, 9);
    ASSERT_EQ(rf_append(SLOT_USERS, rec), 1);
    // The same buffer is appended twice, so both records carry the code and the later measure
    // finds them in agreement.
    ASSERT_EQ(rf_append(SLOT_USERS, rec), 1);
    rf_free_record(rec);
    rf_close(SLOT_USERS);
    // The slot still knows the path from its setup, so opening it again is enough; the layout is
    // then found from the file itself.
    ASSERT_EQ(rf_open(SLOT_USERS, RF_READ_ONLY, 0), 1);
    ASSERT_EQ(rf_measure(SLOT_USERS), 1);
    EXPECT_EQ(rf_layout(SLOT_USERS), RF_LAYOUT_UNIX);
    EXPECT_EQ(rf_record_count(SLOT_USERS), 2);
    // Position 712 is the second record's field, which shows that the second append went behind
    // the first record, 468 bytes in.
    EXPECT_EQ(get32(read_bytes(file()), UNIX + 244), 9u);
}

} // namespace
