// Binary records: zero-filled capacity (also after growth), lengths,
// slices, truncation, hexadecimal text, concatenation.
#include "foundation/value/value_fixture.h"

namespace {

using vrx_test::ValueTest;
using Bytes = std::vector<unsigned char>;

// Checks binary records through their visible bytes, copied out here by length so that zero bytes
// count like others. Records start with spare capacity that must read as zero, because setting a
// longer length exposes it. Calls that may grow a record return it, and the tests carry on with
// the returned pointer, since growth can move the record. The later tests run the same records
// through value cells, hexadecimal text and copies.
Bytes data(const bnry* b) { return Bytes(bnry_data(b), bnry_data(b) + bnry_len(b)); }

TEST_F(ValueTest, BnryCreateIsZeroFilled) {
    const unsigned char in[] = {1, 2, 3};
    bnry* b = bnry_create(m, in, 3);
    // Three bytes still get a capacity of 8, which leaves five spare bytes to check.
    EXPECT_EQ(b->capacity, 8);
    EXPECT_EQ(bnry_len(b), 3);
    for (int i = 3; i < 8; ++i) EXPECT_EQ(bnry_data(b)[i], 0) << i;
    EXPECT_TRUE(bnry_set_len(b, 8));
    EXPECT_EQ(data(b), (Bytes{1, 2, 3, 0, 0, 0, 0, 0}));
    // A length beyond the capacity is refused, while a negative one is taken as 0.
    EXPECT_FALSE(bnry_set_len(b, 9));
    EXPECT_TRUE(bnry_set_len(b, -5));
    EXPECT_EQ(bnry_len(b), 0);
}

TEST_F(ValueTest, BnryReserveZeroFillsWhatItAdds) {
    // Dirty the heap so that uninitialised growth would show.
    bnry* b = bnry_create(m, nullptr, 0);
    // The rounds reserve 64, 128, 256 and 512 bytes, and each first frees a block filled with 0xAB
    // that the growth may be given.
    for (int round = 0; round < 4; ++round) {
        void* junk = mtx_alloc(m, 4096);
        std::memset(junk, 0xAB, 4096);
        mtx_free(m, junk);
        b = bnry_reserve(m, b, 64 << round);
        ASSERT_EQ(b->capacity, 64 << round);
        ASSERT_TRUE(bnry_set_len(b, 64 << round));
        for (int i = 0; i < (64 << round); ++i) ASSERT_EQ(bnry_data(b)[i], 0) << i;
    }
    b = bnry_reserve(m, b, 16);  // never shrinks
    EXPECT_EQ(b->capacity, 512);
}

TEST_F(ValueTest, BnryTruncateAndSlice) {
    const unsigned char in[] = {1, 2, 3};
    bnry* b = bnry_create(m, in, 3);
    // The result tells whether something was cut: 3 bytes truncated to 3 gives false, and to 1
    // gives true.
    EXPECT_FALSE(bnry_truncate(b, 3));
    EXPECT_TRUE(bnry_truncate(b, 1));
    EXPECT_EQ(bnry_len(b), 1);
    EXPECT_TRUE(bnry_truncate(b, -1));
    EXPECT_EQ(bnry_len(b), 0);

    const unsigned char four[] = {1, 2, 3, 4};
    bnry* f = bnry_create(m, four, 4);
    // A count of -1 takes the rest. A start past the end gives an empty record, and a count of 50
    // from index 3 is clipped to the one byte left.
    EXPECT_EQ(data(bnry_slice(m, f, 2, -1)), (Bytes{3, 4}));
    EXPECT_EQ(data(bnry_slice(m, f, 1, 2)), (Bytes{2, 3}));
    EXPECT_EQ(data(bnry_slice(m, f, 9, -1)), Bytes{});
    EXPECT_EQ(data(bnry_slice(m, f, 0, 0)), Bytes{});
    EXPECT_EQ(data(bnry_slice(m, f, 3, 50)), (Bytes{4}));
}

TEST_F(ValueTest, BnryAppendSetAndDup) {
    bnry* b = bnry_create(m, nullptr, 0);
    const unsigned char z[] = {0, 1, 0};
    b = bnry_append(m, b, z, 3);
    b = bnry_append(m, b, z, 0);
    EXPECT_EQ(data(b), (Bytes{0, 1, 0}));
    bnry* o = bnry_create(m, z, 2);
    b = bnry_append_bnry(m, b, o);
    EXPECT_EQ(data(b), (Bytes{0, 1, 0, 0, 1}));
    b = bnry_set_bnry(m, b, o);
    EXPECT_EQ(data(b), (Bytes{0, 1}));
    EXPECT_EQ(bnry_data(b)[2], 0);  // cleared before the set
    bnry* d = bnry_dup(m, b);
    EXPECT_EQ(data(d), data(b));
    bnry_clear(b);
    EXPECT_EQ(bnry_len(b), 0);
}

TEST_F(ValueTest, BnryHexTexts) {
    dval c = binary({0x01, 0xAB, 0x00, 0xFF});
    // A null destination makes the call create the string; each byte becomes two upper-case
    // digits.
    dstr* s = bnry_hex_append(m, nullptr, &c);
    EXPECT_STREQ(dstr_text(s), "01AB00FF");
    dstr* h = dstr_create(m, "01abF", 0);  // the odd digit is ignored
    EXPECT_EQ(data(bnry_from_hex(m, h)), (Bytes{0x01, 0xAB}));
}

TEST_F(ValueTest, BnryConcatCells) {
    dval d = proto(BT_BINARY);
    dval s = binary({1, 2});
    EXPECT_TRUE(bnry_concat(&d, &s));
    EXPECT_EQ(bytes_of(&d), (Bytes{1, 2}));
    EXPECT_TRUE(d.header & dval::INIT);
    // Source and destination are the same cell, so the two bytes to append must survive the
    // destination's own growth.
    EXPECT_TRUE(bnry_concat(&d, &d));
    EXPECT_EQ(bytes_of(&d), (Bytes{1, 2, 1, 2}));
    dval u = proto(BT_BINARY);
    // An unset source adds nothing and still counts as success.
    EXPECT_TRUE(bnry_concat(&d, &u));
    EXPECT_EQ(bytes_of(&d), (Bytes{1, 2, 1, 2}));
    EXPECT_EQ(bnry_getdata(&d)[3], 2);
}

TEST_F(ValueTest, ZeroBytesSurviveCopyAndSlice) {
    dval b = binary({0, 0, 7, 0});
    dval c = proto(BT_BINARY);
    ASSERT_TRUE(dutl_copy(m, &b, &c));
    EXPECT_EQ(bytes_of(&c), (Bytes{0, 0, 7, 0}));
    // From index 1, {0, 0, 7, 0} leaves {0, 7, 0}: the length ends the data, not a zero byte.
    EXPECT_EQ(data(bnry_slice(m, static_cast<bnry*>(c.ptrval.pval), 1, -1)), (Bytes{0, 7, 0}));
}

}  // namespace
