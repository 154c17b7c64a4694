// The dispatch: compare, copy, assign, move, free, compatibility and the
// casts between kinds, including generics.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "foundation/value/value_fixture.h"

namespace {

using vrx_test::ValueTest;
using Bytes = std::vector<unsigned char>;

// Runs cells of different kinds through the dispatching operations and checks the result, the
// header bits and who owns the record afterwards. A string or binary cell points to a record in a
// memory context, so copy, assign and move are tested by closing the source's context and reading
// the result again. Across these calls the destination keeps its slot bits, and reserved bits are
// not carried over. The casts return either the source cell itself or a separate one, depending on
// the kinds and on the copy argument. Generic cells go through the same calls, with attention to
// when their mark stays.
TEST_F(ValueTest, CompareUninitialisedCells) {
    dval a = proto(BT_INTEGER);
    dval b = proto(BT_INTEGER);
    dval c = integer(1);
    // Two unset cells are equal, while one unset cell against a set one gives 2, the answer for
    // different without an order.
    EXPECT_EQ(dutl_compare(&a, &b), 0);
    EXPECT_EQ(dutl_compare(&a, &c), 2);
    EXPECT_EQ(dutl_compare(&c, &a), 2);
}

TEST_F(ValueTest, CompareByKind) {
    struct Case {
        dval a, b;
        int want;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Ordered kinds answer -1, 0 or 1, and booleans that differ answer 2. A NaN on either side
    // gives -1, even against itself, so a float comparison is not symmetric; void cells are equal
    // whatever their payload.
    const Case cases[] = {
        {integer(1), integer(2), -1},
        {integer(-5), integer(-5), 0},
        {integer(INT32_MAX), integer(INT32_MIN), 1},
        {scalar(BT_CV, 7), scalar(BT_CV, 3), 1},
        {scalar(BT_BOOLEAN, 1), scalar(BT_BOOLEAN, 1), 0},
        {scalar(BT_BOOLEAN, 0), scalar(BT_BOOLEAN, 1), 2},
        {flt(1.5f), flt(2.5f), -1},
        {flt(2.5f), flt(2.5f), 0},
        {flt(3.5f), flt(2.5f), 1},
        {flt(nan), flt(1.0f), -1},
        {flt(1.0f), flt(nan), -1},
        {flt(nan), flt(nan), -1},
        {scalar(BT_VOID, 0), scalar(BT_VOID, 9), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dutl_compare(&c.a, &c.b), c.want)
            << dutl_type_name(&c.a) << " " << c.a.ptrval.ival << " " << c.b.ptrval.ival;
    }
}

TEST_F(ValueTest, CompareStringsAsUnsignedBytes) {
    dval z = string("z");
    dval e9 = string("\xE9");
    dval ab = string("ab");
    dval abc = string("abc");
    dval ab2 = string("ab");
    // 'z' is 0x7A and must sort before 0xE9, which would be negative if the bytes were compared as
    // signed chars.
    EXPECT_EQ(dutl_compare(&z, &e9), -1);
    EXPECT_EQ(dutl_compare(&e9, &z), 1);
    EXPECT_EQ(dutl_compare(&ab, &abc), -1);
    EXPECT_EQ(dutl_compare(&abc, &ab), 1);
    EXPECT_EQ(dutl_compare(&ab, &ab2), 0);
    dval a0 = string(std::string("a\0b", 3));
    dval a1 = string(std::string("a\0c", 3));
    // The strings differ only after their NUL, so the comparison has to run over the stored
    // length.
    EXPECT_EQ(dutl_compare(&a0, &a1), -1);
}

TEST_F(ValueTest, CompareBinariesGenericsAndPointers) {
    dval b1 = binary({1, 2});
    dval b2 = binary({1, 2});
    dval b3 = binary({1, 3});
    dval b4 = binary({1, 2, 0});
    EXPECT_EQ(dutl_compare(&b1, &b2), 0);
    EXPECT_EQ(dutl_compare(&b1, &b3), 2);
    // Equality needs the same length too; the extra byte counts even though it is 0.
    EXPECT_EQ(dutl_compare(&b1, &b4), 2);

    dval g1 = integer(4);
    g1.header |= dval::GENERIC;
    dval g2 = integer(5);
    g2.header |= dval::GENERIC;
    dval gs = string("x");
    gs.header |= dval::GENERIC;
    EXPECT_EQ(dutl_compare(&g1, &g2), -1);
    // Generics holding the same kind compare by contents, whereas an integer against a string is
    // merely different.
    EXPECT_EQ(dutl_compare(&g1, &gs), 2);
    EXPECT_EQ(g1.header & dval::GENERIC, dval::GENERIC);  // marks untouched

    dval target = integer(0);
    dval p1{}, p2{}, p3{};
    dval_set(&p1, BT_POINTER, 1, MTXID_BAD, 0);
    p1.ptrval.pval = &target;
    p2 = p1;
    dval_set(&p3, BT_POINTER, 1, MTXID_BAD, 0);
    p3.ptrval.pval = &b1;
    EXPECT_EQ(dutl_compare(&p1, &p2), 0);
    EXPECT_EQ(dutl_compare(&p1, &p3), 2);
}

TEST_F(ValueTest, CopyKeepsSlotBitsAndClearsReserved) {
    dval src = integer(77);
    src.header |= 0x00700000u | 0xBEEFu;  // reserved bits and a foreign slot
    dval dst{};
    dst.header = 0x1234u;
    ASSERT_TRUE(dutl_copy(m, &src, &dst));
    // The type and INIT come from the source and the slot 0x1234 from the destination; the
    // reserved bits 0x00700000 and the source's own slot are gone.
    EXPECT_EQ(dst.header, (BT_INTEGER << 24) | dval::INIT | 0x1234u);
    EXPECT_EQ(dst.ptrval.ival, 77);

    dval s = string("text");
    s.header |= 0x00500000u;
    dval d{};
    d.header = 0x00FFu;
    ASSERT_TRUE(dutl_copy(m, &s, &d));
    EXPECT_EQ(d.header, (BT_STRING << 24) | dval::INIT | dval::ABSP | 0x00FFu);
    EXPECT_EQ(d.utlval, m);
    EXPECT_NE(d.ptrval.pval, s.ptrval.pval);
    // Changing the source's text shows that the copy has a record of its own rather than a shared
    // pointer.
    dstr_text(static_cast<dstr*>(s.ptrval.pval))[0] = 'X';
    EXPECT_EQ(text_of(&d), "text");
}

TEST_F(ValueTest, CopyIntoAnotherContext) {
    const int32_t other = mtx_open(__FILE__, __LINE__);
    dval s = binary({9, 8});
    dval d = proto(BT_BINARY);
    ASSERT_TRUE(dutl_copy(other, &s, &d));
    EXPECT_EQ(d.utlval, other);
    mtx_close(m);  // the copy lives on in its own context
    EXPECT_EQ(bytes_of(&d), (Bytes{9, 8}));
}

TEST_F(ValueTest, AssignCopiesOrTakesOver) {
    const int32_t other = mtx_open(__FILE__, __LINE__);
    dval dst = string("old");
    dst.header |= 0x0042u;
    dval src{};
    dval_set(&src, BT_STRING, (dval::INIT | dval::ABSP) >> 16, other, 0);
    // The source's record lives in another context than the destination's, so each assignment
    // below has to bring it under m.
    src.ptrval.pval = dstr_create(other, "new text", 0);

    // With 1 as the last argument the text is duplicated into the destination's context and the
    // source keeps its record.
    ASSERT_TRUE(dutl_assign(&dst, &src, 1));
    EXPECT_EQ(text_of(&dst), "new text");
    EXPECT_EQ(dst.utlval, m);
    EXPECT_EQ(dst.header & dval::SLOT_MASK, 0x0042u);
    EXPECT_NE(dst.ptrval.pval, src.ptrval.pval);

    void* rec = src.ptrval.pval;
    // With 0 the record itself changes hands without being duplicated: it is re-owned by m, and
    // the source loses its pointer and INIT so that two cells never claim one record.
    ASSERT_TRUE(dutl_assign(&dst, &src, 0));
    EXPECT_EQ(dst.ptrval.pval, rec);
    EXPECT_EQ(dst.utlval, m);
    EXPECT_EQ(src.ptrval.pval, nullptr);
    EXPECT_FALSE(src.header & dval::INIT);
    EXPECT_EQ(dst.header, (BT_STRING << 24) | dval::INIT | dval::ABSP | 0x0042u);
    mtx_close(other);  // the record moved out of the closed context
    EXPECT_EQ(text_of(&dst), "new text");

    dval i = integer(1);
    i.header |= 0x0007u;
    dval j = integer(2);
    j.header |= 0x00300000u;
    ASSERT_TRUE(dutl_assign(&i, &j, 1));
    // Scalars follow the same header rule: slot 7 stays and the reserved bits 0x00300000 are
    // dropped.
    EXPECT_EQ(i.header, (BT_INTEGER << 24) | dval::INIT | 0x0007u);
    EXPECT_EQ(i.ptrval.ival, 2);
}

TEST_F(ValueTest, MoveReownsTheRecord) {
    const int32_t other = mtx_open(__FILE__, __LINE__);
    dval src = binary({5, 6, 7});
    dval dst{};
    dst.header = 0x0009u;
    // The new owner is named by the caller here, while dutl_assign keeps the context already in
    // the destination.
    ASSERT_TRUE(dutl_move(other, &src, &dst));
    EXPECT_EQ(dst.utlval, other);
    EXPECT_EQ(dst.header, (BT_BINARY << 24) | dval::INIT | dval::ABSP | 0x0009u);
    EXPECT_EQ(src.ptrval.pval, nullptr);
    // Closing the old context would free the record if it had not been moved into the other one.
    mtx_close(m);
    EXPECT_EQ(bytes_of(&dst), (Bytes{5, 6, 7}));
}

// A generic holder keeps its owner over a scalar (whose context word is
// none), so a string assigned later is copied into the holder's context and
// outlives the context it came from.
TEST_F(ValueTest, GenericKeepsItsOwnerOverScalars) {
    dval g = proto(BT_STRING);
    // Builds an empty generic by hand: void contents, the mark, and no INIT; the owner m is what
    // later assignments must keep.
    g.header = (BT_VOID << 24) | dval::GENERIC;
    g.utlval = m;
    dval i{};
    // The integer's context word is MTXID_BAD. If it replaced the holder's owner, the string
    // assigned below would have no context to be copied into.
    dval_set(&i, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, 7);
    ASSERT_TRUE(gnrc_assign(&g, &i, 1));
    EXPECT_EQ(g.utlval, m);
    const int32_t call = mtx_open(__FILE__, __LINE__);
    dval s{};
    dval_set(&s, BT_STRING, (dval::INIT | dval::ABSP) >> 16, call, 0);
    s.ptrval.pval = dstr_create(call, "arg", 0);
    ASSERT_TRUE(gnrc_assign(&g, &s, 1));
    EXPECT_EQ(g.utlval, m);
    // The argument's context ends here, so the text read next must come from the holder's own
    // copy.
    mtx_close(call);
    g.header &= ~dval::GENERIC;
    EXPECT_EQ(text_of(&g), "arg");
    // The mark goes back on so that the cell is freed as a generic.
    g.header |= dval::GENERIC;
    EXPECT_TRUE(dutl_free(&g));
}

TEST_F(ValueTest, FreeReleasesAndGenericsBecomeUnassigned) {
    dval s = string("bye");
    ASSERT_TRUE(dutl_free(&s));
    // The pointer is cleared along with the release, so the cell does not keep the address of a
    // freed record.
    EXPECT_EQ(s.ptrval.pval, nullptr);
    dval g = string("held");
    g.header |= dval::GENERIC;
    ASSERT_TRUE(dutl_free(&g));
    // A freed generic stays usable: it turns back into an unassigned one instead of keeping the
    // string type.
    EXPECT_TRUE(gnrc_is_unassigned(&g));
    dval u = proto(BT_STRING);
    // Unset cells and scalars have no record to release, and freeing them succeeds.
    EXPECT_TRUE(dutl_free(&u));
    dval i = integer(3);
    EXPECT_TRUE(dutl_free(&i));
}

TEST_F(ValueTest, CompatibleAndIsType) {
    dval i = integer(1);
    dval j = proto(BT_INTEGER);
    dval s = string("a");
    // Compatibility looks at the kinds alone, so an unset integer cell matches a set one.
    EXPECT_TRUE(dutl_compatible(&i, &j));
    EXPECT_FALSE(dutl_compatible(&i, &s));
    EXPECT_TRUE(dutl_is_type(&i, BT_INTEGER, 0));
    EXPECT_FALSE(dutl_is_type(&i, BT_STRING, 0));
    dval g = integer(2);
    g.header |= dval::GENERIC;
    // For a generic the third argument names the kind it must contain.
    EXPECT_TRUE(dutl_is_type(&g, BT_GENERIC, BT_INTEGER));
    EXPECT_FALSE(dutl_is_type(&g, BT_GENERIC, BT_STRING));
}

// ---- casts ----

class CastTest : public ValueTest {
  protected:
    void SetUp() override {
        ValueTest::SetUp();
        // Time texts are read and written in local time, so the zone is fixed before a cast and
        // tzset makes the C library take it up.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // Casts src to the kind to. The prototype only names the target kind and dies on return, so
    // the result is either src itself or a cell kept elsewhere. With copy at 0 the call may change
    // src, which is why it is not const.
    dval* cast(dval& src, uint32_t to, int copy = 0) {
        dval p = proto(to);
        return dutl_cast(m, &src, &p, copy);
    }
};

TEST_F(CastTest, StringsToScalars) {
    struct Case {
        const char* text;
        uint32_t to;
        int32_t want;
    };
    // Integers follow the C prefixes: "0x10" is 16, "010" is 8, and "09" stops at the 9, which is
    // no octal digit, and gives 0. Parsing ends at the first unusable character and too large
    // values are clamped. For booleans the case matters, as "yes" is true and "Yes" is not. Text
    // that is no time gives -1.
    const Case cases[] = {
        {"yes", BT_BOOLEAN, 1},
        {"Yes", BT_BOOLEAN, 0},
        {"TRUE", BT_BOOLEAN, 1},
        {"t", BT_BOOLEAN, 1},
        {"1", BT_BOOLEAN, 1},
        {"2", BT_BOOLEAN, 0},
        {"", BT_BOOLEAN, 0},
        {"0x10", BT_INTEGER, 16},
        {"010", BT_INTEGER, 8},
        {"99999999999", BT_INTEGER, INT32_MAX},
        {"-99999999999", BT_INTEGER, INT32_MIN},
        {"  -42xyz", BT_INTEGER, -42},
        {"+7", BT_INTEGER, 7},
        {"0x", BT_INTEGER, 0},
        {"09", BT_INTEGER, 0},
        {"-0X1f", BT_INTEGER, -31},
        {"abc", BT_INTEGER, 0},
        {"whenever", BT_TIME, -1},
        {"Wed Jan 02 02:03:55 1980", BT_TIME, 315626635},
        {"i123", BT_TIME, 123},
    };
    for (const auto& c : cases) {
        dval s = string(c.text);
        dval* r = cast(s, c.to);
        ASSERT_NE(r, nullptr) << c.text;
        EXPECT_EQ(dval_get_basetype(r), c.to) << c.text;
        EXPECT_EQ(r->ptrval.ival, c.want) << c.text;
        // A scalar result has no record to own, so its context is none even though the source
        // string had one.
        EXPECT_EQ(r->utlval, MTXID_BAD);
        EXPECT_TRUE(r->header & dval::INIT);
    }
}

TEST_F(CastTest, FloatsToIntegersAndBack) {
    struct Case {
        float f;
        int32_t want;
    };
    // Fractions are cut towards zero. NaN and anything outside the int32 range give INT32_MIN
    // whatever the sign, so 3e9 does not become INT32_MAX as a too large text does.
    const Case cases[] = {{2.9f, 2},
                          {-2.9f, -2},
                          {0.0f, 0},
                          {std::nanf(""), INT32_MIN},
                          {3e9f, INT32_MIN},
                          {-3e9f, INT32_MIN},
                          {std::numeric_limits<float>::infinity(), INT32_MIN}};
    for (const auto& c : cases) {
        dval f = flt(c.f);
        dval* r = cast(f, BT_INTEGER);
        EXPECT_EQ(r->ptrval.ival, c.want) << c.f;
    }
    dval i = integer(-3);
    EXPECT_EQ(cast(i, BT_FLOAT)->ptrval.fval, -3.0f);
    dval s = string("  +2.5e1");
    EXPECT_EQ(cast(s, BT_FLOAT)->ptrval.fval, 25.0f);
    dval big = string("1e300");
    // 1e300 is valid as a double but beyond the range of a float, so it becomes infinity rather
    // than an error.
    EXPECT_TRUE(std::isinf(cast(big, BT_FLOAT)->ptrval.fval));
    dval old = string("-1.#INF");
    EXPECT_EQ(cast(old, BT_FLOAT)->ptrval.fval, -std::numeric_limits<float>::infinity());
}

TEST_F(CastTest, ScalarsBetweenKinds) {
    dval i = integer(5);
    EXPECT_EQ(cast(i, BT_BOOLEAN)->ptrval.ival, 1);
    dval z = integer(0);
    EXPECT_EQ(cast(z, BT_BOOLEAN)->ptrval.ival, 0);
    // Relies on the kinds from BT_ENUM to BT_TIME being numbered without gaps; the integer payload
    // must pass into each of them unchanged.
    for (uint32_t to = BT_ENUM; to <= BT_TIME; ++to) {
        dval* r = cast(i, to);
        EXPECT_EQ(dval_get_basetype(r), to);
        EXPECT_EQ(r->ptrval.ival, 5);
    }
    dval cv = scalar(BT_CV, 1234);
    EXPECT_EQ(cast(cv, BT_INTEGER)->ptrval.ival, 1234);
    dval b = scalar(BT_BOOLEAN, 1);
    EXPECT_EQ(cast(b, BT_INTEGER)->ptrval.ival, 1);
}

TEST_F(CastTest, ToStrings) {
    struct Case {
        dval src;
        const char* want;
    };
    // Floats are widened to double and written with up to 16 significant digits, which is why 0.1f
    // shows the digits of its nearest binary value. The time -1 becomes an empty text.
    const Case cases[] = {
        {integer(-17), "-17"},
        {scalar(BT_BOOLEAN, 1), "TRUE"},
        {scalar(BT_BOOLEAN, 0), "FALSE"},
        {scalar(BT_TIME, 315626635), "Wed Jan 02 02:03:55 1980"},
        {scalar(BT_TIME, 0), "Thu Jan 01 00:00:00 1970"},
        {scalar(BT_TIME, -1), ""},
        {flt(0.1f), "0.1000000014901161"},
        {flt(1e20f), "1.000000020040877e+20"},
        {flt(std::numeric_limits<float>::infinity()), "1e+999"},
        {flt(std::nanf("")), "1.#QNAN"},
    };
    for (const auto& c : cases) {
        // The table row is const, and cast needs a source it may change, so it works on a copy of
        // the cell.
        dval s = c.src;
        dval* r = cast(s, BT_STRING);
        ASSERT_NE(r, nullptr);
        // Unlike a scalar, the resulting string has a record, owned by the context passed to the
        // cast.
        EXPECT_EQ(r->utlval, m);
        EXPECT_EQ(r->header & (dval::INIT | dval::ABSP), dval::INIT | dval::ABSP);
        EXPECT_EQ(text_of(r), c.want);
    }
}

TEST_F(CastTest, BinariesAndScalarsLeastSignificantFirst) {
    dval i = integer(258);
    // 258 is 0x00000102, so the lowest byte 0x02 comes first.
    EXPECT_EQ(bytes_of(cast(i, BT_BINARY)), (Bytes{0x02, 0x01, 0x00, 0x00}));
    dval f = flt(1.0f);
    // 1.0f has the bit pattern 0x3F800000, stored here lowest byte first.
    EXPECT_EQ(bytes_of(cast(f, BT_BINARY)), (Bytes{0x00, 0x00, 0x80, 0x3F}));
    dval b = binary({0x01, 0x02});
    // The missing upper bytes count as 0: 0x01 + 0x02 * 256 = 513.
    EXPECT_EQ(cast(b, BT_INTEGER)->ptrval.ival, 513);
    dval fb = binary({0x00, 0x00, 0x80, 0x3F, 0x55});
    // Four bytes are enough for a float; the fifth, 0x55, is ignored.
    EXPECT_EQ(cast(fb, BT_FLOAT)->ptrval.fval, 1.0f);
    // Bytes past the length read as 0 even when the capacity still holds
    // old ones.
    dval t = binary({0x01, 0x02, 0x03, 0x04});
    bnry_truncate(static_cast<bnry*>(t.ptrval.pval), 1);
    // One byte is left, so the result is 1; reading on to the old bytes would give 0x04030201.
    EXPECT_EQ(cast(t, BT_INTEGER)->ptrval.ival, 1);
}

TEST_F(CastTest, StringsAndBinariesBetweenEachOther) {
    dval s = string(std::string("a\0b", 3));
    dval* b = cast(s, BT_BINARY);
    EXPECT_EQ(bytes_of(b), (Bytes{'a', 0, 'b'}));
    // Copies the cell but not its bytes, so bin and b point to the same record.
    dval bin = *b;
    dval* back = cast(bin, BT_STRING);
    EXPECT_EQ(text_of(back), std::string("a\0b", 3));
}

TEST_F(CastTest, SameKindGivesTheSourceOrATemporaryCopy) {
    dval s = string("same");
    // Without a copy request the source cell itself comes back, so the caller must not treat the
    // result as an independent value.
    EXPECT_EQ(cast(s, BT_STRING), &s);
    dval* c = cast(s, BT_STRING, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, &s);
    EXPECT_NE(c->ptrval.pval, s.ptrval.pval);
    EXPECT_EQ(text_of(c), "same");
}

TEST_F(CastTest, WrappingInAGeneric) {
    dval i = integer(8);
    dval* r = cast(i, BT_GENERIC);
    // Without a copy the source is marked generic in place and returned, which changes the
    // caller's own cell; with a copy, as below, just the copy gets the mark.
    EXPECT_EQ(r, &i);
    EXPECT_TRUE(dval_is_generic(&i));
    EXPECT_EQ(dval_get_rawtype(&i), BT_INTEGER);

    dval s = string("w");
    dval* c = cast(s, BT_GENERIC, 1);
    EXPECT_NE(c, &s);
    EXPECT_TRUE(dval_is_generic(c));
    EXPECT_FALSE(dval_is_generic(&s));
}

TEST_F(CastTest, FromGenerics) {
    dval* u = dval_create(m, BT_GENERIC, 0, m, 0);
    EXPECT_EQ(cast(*u, BT_INTEGER), nullptr);
    // An unassigned generic fails quietly: a null result and no message on the error stack.
    EXPECT_TRUE(emi_empty(0));

    dval gs = string("5");
    gs.header |= dval::GENERIC;
    // The cast does not convert what is inside a generic: "5" would convert as a plain string, but
    // here it fails with error 5001 and the source keeps its mark.
    EXPECT_EQ(cast(gs, BT_INTEGER), nullptr);
    EXPECT_EQ(emi_top(0), 5001);
    EXPECT_TRUE(dval_is_generic(&gs));
    // Takes the expected error off the stack before the casts that should succeed.
    emi_clear(0);

    dval gi = integer(6);
    gi.header |= dval::GENERIC;
    dval* c = cast(gi, BT_INTEGER, 1);
    EXPECT_NE(c, &gi);
    EXPECT_FALSE(dval_is_generic(c));
    EXPECT_TRUE(dval_is_generic(&gi));
    // Without a copy the mark is removed from the source itself, so gi is a plain integer from
    // here on.
    dval* r = cast(gi, BT_INTEGER);
    EXPECT_EQ(r, &gi);
    EXPECT_FALSE(dval_is_generic(&gi));
    EXPECT_EQ(gi.ptrval.ival, 6);
}

TEST_F(ValueTest, GenericCopyAndAssign) {
    dval g = string("inside");
    g.header |= dval::GENERIC | 0x0003u;
    dval d{};
    d.header = 0x0011u;
    ASSERT_TRUE(dutl_copy(m, &g, &d));
    EXPECT_TRUE(dval_is_generic(&d));
    EXPECT_EQ(dval_get_rawtype(&d), BT_STRING);
    // The source's slot 3 is not copied; the destination keeps 0x11.
    EXPECT_EQ(d.header & dval::SLOT_MASK, 0x0011u);
    EXPECT_NE(d.ptrval.pval, g.ptrval.pval);
    EXPECT_EQ(text_of(&d), "inside");

    // Assigning an integer into a generic holding a string frees the string
    // and takes the integer; the mark stays.
    dval* target = dval_create(m, BT_GENERIC, 0, m, 0);
    ASSERT_TRUE(dutl_assign(target, &d, 1));
    EXPECT_EQ(text_of(target), "inside");
    dval i = integer(12);
    // The assignment replaces both the kind and the contents of a generic, which a plain typed
    // cell would not need.
    ASSERT_TRUE(dutl_assign(target, &i, 1));
    EXPECT_TRUE(dval_is_generic(target));
    EXPECT_EQ(dval_get_rawtype(target), BT_INTEGER);
    EXPECT_EQ(target->ptrval.ival, 12);

    // Taking over from a generic source leaves the source marked.
    ASSERT_TRUE(dutl_assign(target, &d, 0));
    EXPECT_EQ(text_of(target), "inside");
    EXPECT_TRUE(dval_is_generic(&d));
    EXPECT_EQ(d.ptrval.pval, nullptr);

    dval* unassigned = dval_create(m, BT_GENERIC, 0, m, 0);
    ASSERT_TRUE(dutl_assign(target, unassigned, 1));
    // Assigning an unassigned generic drops the string the target held and leaves it without a
    // value.
    EXPECT_TRUE(gnrc_is_unassigned(target));
}

using CastDeathTest = CastTest;

TEST_F(CastDeathTest, UnlistedPairsAreProgrammingErrors) {
    dval s = string("x");
    // There is no conversion from a string to an enum, and asking for one aborts instead of
    // returning null. The statement runs in a child process, so the test itself goes on.
    EXPECT_DEATH(cast(s, BT_ENUM), "Assertion failed: .*file src/pel/dutl, line");
    dval v = proto(BT_VOID);
    v.header |= dval::INIT;
    EXPECT_DEATH(cast(v, BT_GENERIC), "file src/pel/dutl");
    dval p{};
    dval_set(&p, BT_POINTER, 1, MTXID_BAD, 0);
    dval d{};
    // Pointer cells can be compared, but copying one aborts.
    EXPECT_DEATH(dutl_copy(m, &p, &d), "file src/pel/dutl");
}

}  // namespace

namespace {

using ContainerDeathTest = vrx_test::ValueTest;

// The tools' profile has no table or composite rows: dispatching on them
// there is a programming error (dutl_free leaves them alone instead).
TEST_F(ContainerDeathTest, ToolsDispatchOnTablesAndCompositesAsserts) {
    vrx_set_profile(VRX_PROFILE_TOOLS);
    for (uint32_t bt : {BT_TABLE, BT_COMP}) {
        dval c{};
        // The payload can stay 0, because the lookup of the kind's row fails before the contents
        // matter.
        dval_set(&c, bt, (dval::INIT | dval::ABSP) >> 16, m, 0);
        dval d{};
        EXPECT_DEATH(dutl_copy(m, &c, &d), "Assertion failed: k != nullptr, file src/pel/dutl");
        EXPECT_DEATH(dutl_dval2asc(m, nullptr, &c), "file src/pel/dutl");
        // Freeing does not assert on a missing row; it reports success, so cleanup code can pass
        // such cells in this profile.
        EXPECT_TRUE(dutl_free(&c));
    }
}

}  // namespace
