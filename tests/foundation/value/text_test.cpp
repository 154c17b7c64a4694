// The text form: writing, reading back, and refusing bad texts without
// reading past their end. Inputs that must not be over-read are copied
// into heap blocks of exactly their length, so ASan sees any stray read.
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "foundation/value/cpst.h"
#include "foundation/value/dary.h"
#include "foundation/value/tabl.h"
#include "foundation/value/text_cases.h"
#include "foundation/value/value_fixture.h"

namespace {

using vrx_test::ValueTest;
using namespace std::string_literals;
using Bytes = std::vector<unsigned char>;

// A text in a heap block of exactly its length, without a terminator.
class Exact {
  public:
    explicit Exact(const std::string& t) : n_(t.size()), p_(new char[t.size() ? t.size() : 1]) {
        std::memcpy(p_.get(), t.data(), t.size());
    }
    // Together with end() this is the half-open range the readers take. No NUL follows the last
    // character, so a reader has to stop by comparing with end().
    const char* begin() const { return p_.get(); }
    const char* end() const { return p_.get() + n_; }

  private:
    size_t n_;
    std::unique_ptr<char[]> p_;
};

class TextTest : public ValueTest {
  protected:
    // Reads one value from an exact-length copy; returns the characters
    // consumed, or -1 on failure.
    long read(const std::string& text, dval* cell, bool raw = false) {
        // The copy is gone when read returns, so a cell that is still used afterwards must not
        // point into the text. For the same reason the result is a distance and not the reader's
        // pointer.
        Exact e(text);
        const char* r = raw ? dutl_asc2dval_raw(m, e.begin(), e.end(), cell)
                            : dutl_asc2dval(m, e.begin(), e.end(), cell);
        return r ? r - e.begin() : -1;
    }
    // A text counts as read only when every character is consumed. On failure the marker is
    // returned in place of a written cell, so the caller's comparison fails too and an
    // uninitialised cell is not passed to the writer.
    std::string round_trip(const std::string& text, bool raw = false) {
        dval c{};
        const long n = read(text, &c, raw);
        EXPECT_EQ(n, static_cast<long>(text.size())) << text;
        return n < 0 ? "<failed>" : write(c, raw);
    }
};

TEST_F(TextTest, ExamplesRoundTrip) {
    // A capital label stands for a type without a value, and the small letter for one with its
    // value: "A" against "a42". A leading 'o' marks the cell as generic and is followed by the
    // ordinary text of what it holds, as in "os1,FF".
    for (const char* t :
         {"a42", "A",   "l3,ab'B", "oa3",    "s2,01AB", "oL",         "q",   "Q",
          "l0,", "s0,", "O",       "b1",     "B",       "j315626635", "g-7", "k0.1000000014901161",
          "K",   "S",   "oq",      "os1,FF", "ol2,'*x"}) {
        EXPECT_EQ(round_trip(t), t);
    }
}

TEST_F(TextTest, WritesWhatTheCellsHold) {
    EXPECT_EQ(write(integer(42)), "a42");
    EXPECT_EQ(write(proto(BT_INTEGER)), "A");
    EXPECT_EQ(write(string("ab\"")), "l3,ab'B");
    // The count is of the string's own bytes, not of the escaped characters: four bytes become
    // eight here. A quote mark precedes a byte raised by 0x20 (0x0A gives '*'), a backquote one
    // lowered by 0x80 (0xE9 gives 'i'), and a double quote one lowered by 0x20 (the backquote
    // itself gives '@').
    EXPECT_EQ(write(string("\n\xE9`'")), "l4,'*`i\"@'G");
    // The float is widened to double and written with sixteen significant digits, so the digits
    // show the nearest float to 0.1 and not the decimal that was typed.
    EXPECT_EQ(write(flt(0.1f)), "k0.1000000014901161");
    EXPECT_EQ(write(flt(1e20f)), "k1.000000020040877e+20");
    EXPECT_EQ(write(flt(std::numeric_limits<float>::infinity())), "k1e+999");
    EXPECT_EQ(write(flt(-std::numeric_limits<float>::infinity())), "k-1e+999");
    EXPECT_EQ(write(flt(std::nanf(""))), "k1.#QNAN");
    EXPECT_EQ(write(binary({0x01, 0xAB})), "s2,01AB");
    // The literal is split so that the hex escape does not swallow the 'A', and the length 6 is
    // given because the text holds a NUL: three characters of "s3," and three data bytes.
    EXPECT_EQ(write(binary({0x01, 0x00, 0x41}), true), std::string("s3,\x01\x00"
                                                                   "A",
                                                                   6));
    // The generic mark is a header flag on an otherwise ordinary cell. The writer turns it into
    // the 'o' prefix, for a cell with a value and for a bare prototype alike.
    dval g = integer(3);
    g.header |= dval::GENERIC;
    EXPECT_EQ(write(g), "oa3");
    dval gs = proto(BT_STRING);
    gs.header |= dval::GENERIC;
    EXPECT_EQ(write(gs), "oL");
}

TEST_F(TextTest, WriterAppendsToAnExistingRecord) {
    dstr* s = dstr_create(m, "x", 0);
    dval a = integer(1);
    dval b = string("yz");
    // The record to go on with is the one returned, so s is assigned anew after each call. Nothing
    // separates the values; the existing "x" stays in front.
    s = dutl_dval2asc(m, s, &a);
    s = dutl_dval2asc(m, s, &b);
    EXPECT_STREQ(dstr_text(s), "xa1l2,yz");
}

TEST_F(TextTest, ValuesFollowEachOther) {
    // No separators are needed because each value ends by its own syntax: the number before the
    // next label, the string after its two counted characters. Each returned pointer is therefore
    // where the next read starts.
    const std::string text = "k1e+20a5l2,hik-1.#INFq";
    Exact e(text);
    const char* p = e.begin();
    dval c{};
    p = dutl_asc2dval(m, p, e.end(), &c);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(c.ptrval.fval, 1e20f);
    p = dutl_asc2dval(m, p, e.end(), &c);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(c.ptrval.ival, 5);
    p = dutl_asc2dval(m, p, e.end(), &c);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(text_of(&c), "hi");
    p = dutl_asc2dval(m, p, e.end(), &c);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(c.ptrval.fval, -std::numeric_limits<float>::infinity());
    p = dutl_asc2dval(m, p, e.end(), &c);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(dval_get_basetype(&c), BT_VOID);
    EXPECT_TRUE(c.header & dval::INIT);
    EXPECT_EQ(p, e.end());
}

TEST_F(TextTest, FloatSpellings) {
    struct Case {
        const char* text;
        long consumed;
        double want;  // NaN: any NaN
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An 'e' without digits is not an exponent, so "k1e" stops after two characters. A label
    // without any number reads as zero and consumes only itself. 1e+39 fits a double but not a
    // float, so the cell holds infinity.
    const Case cases[] = {
        {"k1e+999a1", 7, inf},   {"k-1e+999a1", 8, -inf}, {"k1.#INFa1", 7, inf},
        {"k-1.#INFa1", 8, -inf}, {"k1.#QNANa1", 8, nan},  {"k-1.#QNANa1", 9, nan},
        {"k1.#INDa1", 7, nan},   {"k-1.#INDa1", 8, nan},  {"k1e-999a1", 7, 0.0},
        {"k1e+39a1", 6, inf},    {"ka1", 1, 0.0},         {"k1e5", 4, 1e5},
        {"k.5e1q", 5, 5.0},      {"k1e", 2, 1.0},
    };
    for (const auto& c : cases) {
        dval v{};
        EXPECT_EQ(read(c.text, &v), c.consumed) << c.text;
        // A NaN compares unequal to everything, itself included, so these cases need isnan in
        // place of the equality check below.
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(v.ptrval.fval)) << c.text;
        } else {
            EXPECT_EQ(v.ptrval.fval, static_cast<float>(c.want)) << c.text;
        }
    }
}

TEST_F(TextTest, IntegersAreDecimalAndClamped) {
    struct Case {
        const char* text;
        long consumed;
        int32_t want;
    };
    // Digits beyond the range are still consumed while the value stays at the limit. A lone sign
    // is consumed and gives zero, "a0x10" stops at the 'x', and a leading zero does not mean
    // octal: "c010" is 10.
    const Case cases[] = {
        {"a99999999999", 12, INT32_MAX},
        {"a-99999999999", 13, INT32_MIN},
        {"a", 1, 0},
        {"a-", 2, 0},
        {"a0x10", 2, 0},
        {"a-5-3", 5, -5},
        {"d2147483647", 11, INT32_MAX},
        {"c010", 4, 10},
    };
    for (const auto& c : cases) {
        dval v{};
        EXPECT_EQ(read(c.text, &v), c.consumed) << c.text;
        EXPECT_EQ(v.ptrval.ival, c.want) << c.text;
        // A scalar owns no storage, so its owner is the invalid id; compare the string and binary
        // reads, which leave m there.
        EXPECT_EQ(v.utlval, MTXID_BAD);
    }
}

TEST_F(TextTest, AllByteValuesThroughAString) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string text = write(string(all));
    // The search finds the first comma, which ends the count; commas among the data are part of
    // the payload. Every payload character must lie in the seven-bit range from 0x20 to 0x7F,
    // whatever byte it stands for.
    for (unsigned char ch : text.substr(text.find(',') + 1)) {
        EXPECT_TRUE(ch >= 0x20 && ch <= 0x7F) << static_cast<int>(ch);
    }
    EXPECT_EQ(text.rfind("l256,", 0), 0u);
    dval back{};
    ASSERT_EQ(read(text, &back), static_cast<long>(text.size()));
    EXPECT_EQ(text_of(&back), all);
}

TEST_F(TextTest, RawBinaryWithNulBytes) {
    // The data holds NULs and the very characters that make up a header ('s', '1', ','), so only
    // the count can tell where it ends. The "a7" added before reading back must stay unread.
    const Bytes data = {0, 's', 0, '1', ',', 0xFF, 0};
    const std::string text = write(binary(data), true);
    EXPECT_EQ(text.size(), 3 + data.size());
    dval back{};
    ASSERT_EQ(read(text + "a7", &back, true), static_cast<long>(text.size()));
    EXPECT_EQ(bytes_of(&back), data);
    EXPECT_EQ(back.utlval, m);
    // The hex reader refuses raw bytes.
    EXPECT_EQ(read(text, &back), -1);
    EXPECT_EQ(emi_top(0), 5400);
}

TEST_F(TextTest, ReadersKeepSlotBitsAndSetOwners) {
    dval c{};
    // The low bits belong to the slot and must survive each read, while type, flags and owner are
    // replaced. The same cell goes from a string (ABSP set, owner m) to an integer (ABSP clear, no
    // owner), so leftovers of the earlier value would show.
    c.header = 0xCAFEu;
    ASSERT_GT(read("l1,x", &c), 0);
    EXPECT_EQ(c.header, (BT_STRING << 24) | dval::INIT | dval::ABSP | 0xCAFEu);
    EXPECT_EQ(c.utlval, m);
    ASSERT_GT(read("a1", &c), 0);
    EXPECT_EQ(c.header, (BT_INTEGER << 24) | dval::INIT | 0xCAFEu);
    EXPECT_EQ(c.utlval, MTXID_BAD);
    ASSERT_GT(read("O", &c), 0);
    EXPECT_TRUE(gnrc_is_unassigned(&c));
    EXPECT_EQ(c.header & dval::SLOT_MASK, 0xCAFEu);
    // Repeated 'o' labels collapse into the single generic flag: the cell holds the integer 9
    // itself, not a generic within a generic.
    ASSERT_GT(read("ooa9", &c), 0);
    EXPECT_TRUE(dval_is_generic(&c));
    EXPECT_EQ(c.ptrval.ival, 9);
}

TEST_F(TextTest, NulTerminatedOverload) {
    dval c{};
    const char* text = "l2,hia1";
    const char* r = dutl_asc2dval(m, text, &c);
    ASSERT_EQ(r, text + 5);
    EXPECT_EQ(text_of(&c), "hi");
    // A null text and an empty one are refused alike. Popping the message, instead of just looking
    // at it, lets the next check see its own.
    EXPECT_EQ(dutl_asc2dval(m, nullptr, &c), nullptr);
    EXPECT_EQ(emi_pop(0), 5300);
    EXPECT_EQ(dutl_asc2dval(m, "", &c), nullptr);
    EXPECT_EQ(emi_pop(0), 5300);
    // A NUL inside a string's declared length is the text's end.
    EXPECT_EQ(dutl_asc2dval(m, "l3,a", &c), nullptr);
    EXPECT_EQ(emi_pop(0), 5400);
}

TEST_F(TextTest, Rejections) {
    for (const auto& c : vrx_test::text_rejections()) {
        // The stack is cleared for each text, so the message found on top can only come from this
        // read and not from the one before.
        emi_clear(0);
        dval v{};
        EXPECT_EQ(read(c.text, &v, c.raw), -1) << c.text;
        EXPECT_EQ(emi_top(0), c.msg) << c.text;
        // A failed read leaves an uninitialised cell.
        EXPECT_FALSE(v.header & dval::INIT) << c.text;
        EXPECT_TRUE(dutl_free(&v));
    }
    dval v{};
    emi_clear(0);
    EXPECT_EQ(read("s3,\x01\x02", &v, true), -1);
    EXPECT_STREQ(emi_gettop(0), "illegal format for ASCII-encoded Pelmar string");
    emi_clear(0);
    EXPECT_EQ(read("R", &v), -1);
    EXPECT_STREQ(emi_gettop(0), "illegal string representation of Pelmar data");
    // These three come from different kinds, with the numbers 4404, 4504 and 4902, yet share one
    // message text and severity. Only the number tells them apart.
    for (const char* t : {"m0,1A", "n5,-2Qm1,1Am1,1L", "p-1"}) {
        emi_clear(0);
        EXPECT_EQ(read(t, &v), -1);
        EXPECT_STREQ(emi_gettop(0), "illegal ASCII representation of Pelmar data") << t;
        EXPECT_EQ(emi_topsev(0), 2);
    }
}

TEST_F(TextTest, ContainerRoundTrips) {
    for (const auto& c : vrx_test::text_round_trips()) {
        EXPECT_EQ(round_trip(c.text, c.raw), c.text);
    }
}

// A float without an exponent directly before an initialised collector
// would take the collector's "e<digits>" as its exponent: the writer gives
// that float an explicit "e+00".
TEST_F(TextTest, FloatsBeforeCollectorsStayApart) {
    dval c = parse("p2k1e+00e-12");
    // Members are counted from index 1 in the body, so body[1] is the float and body[2] the
    // collector.
    const dval* body = cpst_body(&c);
    EXPECT_EQ(body[1].ptrval.fval, 1.0f);
    EXPECT_EQ(dval_get_basetype(body + 2), BT_COLLECTOR);
    EXPECT_EQ(body[2].ptrval.ival, -12);
    // Built from cells, the same text comes out.
    dval built = parse("p2KE");
    cpst_body(&built)[1] = flt(1.0f);
    cpst_body(&built)[2] = scalar(BT_COLLECTOR, -12);
    EXPECT_EQ(write(built), "p2k1e+00e-12");
    cpst_body(&built)[2] = scalar(BT_INTEGER, 5);
    EXPECT_EQ(write(built), "p2k1a5");  // other kinds need nothing
    // The plain text is a float with an exponent, one member short.
    dval v{};
    // Here "k1e5" is taken whole as the float 100000, which leaves the second of the two announced
    // members missing.
    EXPECT_EQ(read("p2k1e5", &v), -1);
}

TEST_F(TextTest, ContainerValuesAsRead) {
    dval a{};
    // The count includes the prototype: m3 is the prototype 'A' and two elements, and the 1 is the
    // size of a slot in cells. Elements are indexed from 0 without the prototype, so element 1 is
    // 7.
    ASSERT_EQ(read("m3,1Aa5a7", &a), 9);
    EXPECT_EQ(dval_get_basetype(&a), BT_ARRAY);
    EXPECT_EQ(a.header & (dval::INIT | dval::ABSP), dval::INIT | dval::ABSP);
    EXPECT_EQ(a.utlval, m);
    EXPECT_FALSE(dary_proto(&a)->header & dval::INIT);
    EXPECT_EQ(dary_elem(&a, 1, 0)->ptrval.ival, 7);
    dval s{};
    ASSERT_GT(read("m2,1Ll2,hi", &s), 0);
    // Strings within an array belong to the array's own element context, a child of m, and not to
    // m directly as a single string would.
    EXPECT_EQ(mtx_parent(dary_elem_mtx(&s)), m);
    EXPECT_EQ(dary_elem(&s, 0, 0)->utlval, dary_elem_mtx(&s));
    // Uninitialised arrays share their interned prototype.
    dval u1{};
    dval u2{};
    ASSERT_EQ(read("MMA", &u1), 3);
    ASSERT_EQ(read("MMA", &u2), 3);
    EXPECT_EQ(u1.ptrval.pval, u2.ptrval.pval);
    EXPECT_FALSE(u1.header & dval::INIT);
    dval t{};
    // After the two numbers (max 5, lastdel 2) come the default, the array of keys and the array
    // of values. Keys and values pair by position, so key 2 finds "y", and a key that is absent
    // yields the default.
    ASSERT_GT(read("n5,2l3,defm3,1Aa1a2m3,1Ll1,xl1,y", &t), 0);
    EXPECT_EQ(tabl_size(&t), 2);
    EXPECT_EQ(tabl_record(&t)->max, 5);
    EXPECT_EQ(tabl_record(&t)->lastdel, 2);
    const dval k = integer(2);
    EXPECT_EQ(text_of(tabl_lookup(&t, &k, 0)), "y");
    const dval absent = integer(9);
    EXPECT_EQ(text_of(tabl_lookup(&t, &absent, 0)), "def");
    // Raw binary keys are hashed by their hex text.
    dval r{};
    ASSERT_GT(read("n0,-1Qm3,1Ss1,\x01s1,\x02m3,1Aa1a2"s, &r, true), 0);
    const dval key = binary({0x02});
    EXPECT_EQ(tabl_lookup(&r, &key, 0)->ptrval.ival, 2);
}

TEST_F(TextTest, NestingIsLimited) {
    dval v{};
    // Only the labels in front count: 64 of them and "a1" make 66 characters read, and one label
    // more is refused. The last text has no value at all behind its labels and is refused with the
    // same message.
    EXPECT_EQ(read(std::string(64, 'o') + "a1", &v), 66);
    EXPECT_EQ(read(std::string(65, 'o') + "a1", &v), -1);
    EXPECT_EQ(emi_top(0), 5300);
    emi_clear(0);
    EXPECT_EQ(read(std::string(100, 'o') + "a1", &v), -1);
    EXPECT_EQ(emi_top(0), 5300);
    emi_clear(0);
    EXPECT_EQ(read(std::string(100000, 'o'), &v), -1);
    EXPECT_EQ(emi_top(0), 5300);
}

// Every container level counts: prototypes, elements, members (inline
// composites too) and the parts of a table.
TEST_F(TextTest, ContainerNestingIsLimited) {
    // Composites nested inline, each the only member of the one above.
    const auto nested = [](int levels) {
        // The number after 'p' counts cells, not members, and an inline composite takes two cells
        // beyond its own count. So the innermost "p0" fills 2, and three levels give "p4p2p0".
        std::string t = "p0";
        int32_t cells = 2;
        for (int i = 1; i < levels; ++i) {
            t = "p" + std::to_string(cells) + t;
            cells += 2;
        }
        return t;
    };
    const auto tables = [](int levels) {
        // A table prototype is 'N', then its key type, then its value type. Two levels give
        // "NNALL", so the nesting runs down through the key.
        return std::string(static_cast<size_t>(levels), 'N') + "A" +
               std::string(static_cast<size_t>(levels), 'L');
    };
    struct Case {
        std::string ok, refused;
    };
    // All pairs meet one limit: with the outermost value at depth 0, depth 64 is read and 65
    // refused. 64 'M' put the 'A' at 64, and nested(65) ends there too. In the last pair the array
    // itself takes a level, leaving room for 63 'M'.
    const Case cases[] = {
        {std::string(64, 'M') + "A", std::string(65, 'M') + "A"},
        {nested(65), nested(66)},
        {tables(64), tables(65)},
        {"m2,1" + std::string(63, 'M') + "A" + std::string(63, 'M') + "A",
         "m2,1" + std::string(64, 'M') + "A" + std::string(64, 'M') + "A"},
    };
    for (const auto& c : cases) {
        dval v{};
        emi_clear(0);
        EXPECT_EQ(read(c.ok, &v), static_cast<long>(c.ok.size())) << c.ok;
        EXPECT_TRUE(emi_empty(0)) << emi_top(0);
        EXPECT_EQ(read(c.refused, &v), -1);
        EXPECT_EQ(emi_top(0), 5300) << c.refused;
    }
}

// ---- one kind's writers and readers ----

// The kind writers give what the dispatch gives, into a record of their own
// when none is passed, or appended to the one given.
TEST_F(TextTest, KindWritersMatchTheDispatch) {
    using Writer = std::function<dstr*(int32_t, dstr*, const dval*)>;
    dval g = integer(3);
    g.header |= dval::GENERIC;
    struct Case {
        const char* name;
        Writer writer;
        dval cell;
        bool raw;
    };
    // The generic writer has a fourth argument, 0 for the hex form, so a lambda gives it the shape
    // of the others.
    const Case cases[] = {
        {"dstr_to_ascii", dstr_to_ascii, string("a'b"), false},
        {"bnry_to_ascii", bnry_to_ascii, binary({0x01, 0xAB}), false},
        {"bnry_to_ascii_raw", bnry_to_ascii_raw, binary({0x00, 'x'}), true},
        {"dary_to_ascii", dary_to_ascii, parse("m3,1Ll1,xl0,"), false},
        {"dary_to_ascii uninitialised", dary_to_ascii, parse("MA"), false},
        {"dary_to_ascii_raw", dary_to_ascii_raw, parse("m2,1Ss1,\x01"s, true), true},
        {"gnrc_to_ascii",
         [](int32_t c, dstr* o, const dval* v) { return gnrc_to_ascii(c, o, v, 0); }, g, false},
    };
    for (const auto& c : cases) {
        const std::string want = write(c.cell, c.raw);
        dstr* fresh = c.writer(m, nullptr, &c.cell);
        ASSERT_NE(fresh, nullptr) << c.name;
        // The length comes from the record, not from a terminator, because the raw binary case has
        // a NUL in its data and would be cut short.
        EXPECT_EQ(std::string(dstr_text(fresh), static_cast<size_t>(dstr_len(fresh))), want)
            << c.name;
        dstr* s = c.writer(m, dstr_create(m, "q", 0), &c.cell);
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_EQ(std::string(dstr_text(s), static_cast<size_t>(dstr_len(s))), "q" + want)
            << c.name;
    }
}

// The kind readers: dary_from_ascii takes every label but 'M' for the
// initialised form and then needs the count (4404 otherwise), so a text of
// another kind never reads as that kind; gnrc_from_ascii refuses any label
// but 'O' and 'o' (5300). A missing text is the kind's own message, and a
// failed read leaves an uninitialised void.
TEST_F(TextTest, KindReaders) {
    using Reader = std::function<const char*(int32_t, const char*, const char*, dval*)>;
    const Reader array = dary_from_ascii;
    const Reader array_raw = dary_from_ascii_raw;
    // The last argument chooses the form of binary data inside the generic: 0 for hex, 1 for raw
    // bytes.
    const Reader generic = [](int32_t c, const char* p, const char* e, dval* v) {
        return gnrc_from_ascii(c, p, e, v, 0);
    };
    const Reader generic_raw = [](int32_t c, const char* p, const char* e, dval* v) {
        return gnrc_from_ascii(c, p, e, v, 1);
    };
    const Reader string_reader = dstr_from_ascii;
    const Reader binary_reader = bnry_from_ascii;
    const Reader binary_raw = bnry_from_ascii_raw;
    struct Case {
        const char* name;
        const Reader* reader;
        std::string text;
        long consumed;   // -1: refused
        int msg;         // the message of a refusal
        std::string as;  // what an accepted value writes as (the reader's form)
        bool raw;
    };
    // In "l3,1Aa5a7" the array reader skips the label and finds a valid count, slot size and
    // elements, so the value writes back with an 'm'. "a5" fails for want of a comma after the
    // count, and "l2,hi" because 'h' is no slot size.
    const Case cases[] = {
        {"array", &array, "m3,1Aa5a7q", 9, 0, "m3,1Aa5a7", false},
        {"uninitialised array", &array, "MA", 2, 0, "MA", false},
        {"raw array", &array_raw, "m2,1Ss2,\x01\x02"s, 10, 0, "m2,1Ss2,\x01\x02"s, true},
        {"label not checked", &array, "l3,1Aa5a7", 9, 0, "m3,1Aa5a7", false},
        {"integer text", &array, "a5", -1, 4404, "", false},
        {"string text", &array, "l2,hi", -1, 4404, "", false},
        {"empty array text", &array, "", -1, 4404, "", false},
        {"generic", &generic, "oa3l0,", 3, 0, "oa3", false},
        {"unassigned generic", &generic, "O", 1, 0, "O", false},
        {"raw generic", &generic_raw, "os1,\xFF"s, 5, 0, "os1,\xFF"s, true},
        {"generic of an array", &generic, "om2,1Aa1", 8, 0, "om2,1Aa1", false},
        {"label checked", &generic, "qa3", -1, 5300, "", false},
        {"array label to generic", &generic, "m2,1Aa1", -1, 5300, "", false},
        {"empty generic text", &generic, "", -1, 5300, "", false},
        {"generic of a bad value", &generic, "oR", -1, 5300, "", false},
        {"string", &string_reader, "l2,hia1", 5, 0, "l2,hi", false},
        {"empty string text", &string_reader, "", -1, 5400, "", false},
        {"binary", &binary_reader, "s1,0Aq", 5, 0, "s1,0A", false},
        {"empty binary text", &binary_reader, "", -1, 5400, "", false},
        {"empty raw binary text", &binary_raw, "", -1, 5400, "", true},
    };
    for (const auto& c : cases) {
        emi_clear(0);
        Exact e(c.text);
        // The cell starts as a valid integer, so the void found after a refusal shows that the
        // reader reset it and did not merely leave it untouched.
        dval v = integer(1);
        const char* r = (*c.reader)(m, e.begin(), e.end(), &v);
        EXPECT_EQ(r ? r - e.begin() : -1, c.consumed) << c.name;
        if (r == nullptr) {
            EXPECT_EQ(emi_top(0), c.msg) << c.name;
            EXPECT_EQ(dval_get_basetype(&v), BT_VOID) << c.name;
            EXPECT_FALSE(v.header & dval::INIT) << c.name;
        } else {
            EXPECT_TRUE(emi_empty(0)) << c.name << ": " << emi_top(0);
            EXPECT_EQ(write(v, c.raw), c.as) << c.name;
        }
    }
    // A nil text is refused like an empty one.
    dval v{};
    for (const Reader* r : {&array, &generic, &string_reader, &binary_reader}) {
        emi_clear(0);
        EXPECT_EQ((*r)(m, nullptr, nullptr, &v), nullptr);
        EXPECT_FALSE(emi_empty(0));
    }
}

// ---- the tools' profile ----

class ToolsTextTest : public TextTest {
  protected:
    void SetUp() override {
        // The override replaces the base set-up, so that must be called here. The profile is
        // switched last, once the fixture is built.
        TextTest::SetUp();
        vrx_set_profile(VRX_PROFILE_TOOLS);
    }
};

TEST_F(ToolsTextTest, TablesCompositesAndWideElementsGiveNilQuietly) {
    // The stack is not cleared between texts, since none of them may leave a message; a single one
    // would make the later checks fail as well.
    for (const auto& c : vrx_test::tools_refusals()) {
        dval v{};
        EXPECT_EQ(read(c.text, &v, c.raw), -1) << c.text;
        EXPECT_TRUE(emi_empty(0)) << c.text;
    }
    // Arrays of one-cell elements read and write as in the engine.
    EXPECT_EQ(round_trip("m3,1Aa5a7"), "m3,1Aa5a7");
    EXPECT_EQ(round_trip("m2,1MAm2,1Aa1"), "m2,1MAm2,1Aa1");
    EXPECT_EQ(round_trip("s2,\x01\x02"s, true), "s2,\x01\x02"s);
    // Arrays of generics read (their prototypes intern), but writing them
    // is the engine's.
    dval g{};
    EXPECT_EQ(read("m2,1Ooa1", &g), 8);
    EXPECT_EQ(read("MO", &g), 2);
}

TEST_F(ToolsTextTest, RawGenericLabelsGiveNil) {
    dval v{};
    EXPECT_EQ(read("oa1", &v, true), -1);
    EXPECT_EQ(read("O", &v, true), -1);
    EXPECT_EQ(read("n0,-1", &v), -1);
    EXPECT_EQ(read("p1a1", &v), -1);
    // An integer still reads through the raw reader, so the refusals above are due to the labels
    // and not to the raw form as such.
    EXPECT_EQ(read("a1", &v, true), 2);
    Exact g("oa1");
    // The kind reader follows the same rule when called directly: the identical text is refused
    // with the raw argument and read with 0. The empty stack at the end covers every refusal in
    // this test.
    EXPECT_EQ(gnrc_from_ascii(m, g.begin(), g.end(), &v, 1), nullptr);
    EXPECT_NE(gnrc_from_ascii(m, g.begin(), g.end(), &v, 0), nullptr);
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(ToolsTextTest, HexReaderReadsGenerics) {
    dval v{};
    EXPECT_EQ(read("oa1", &v), 3);
    EXPECT_TRUE(dval_is_generic(&v));
    EXPECT_EQ(read("O", &v), 1);
    EXPECT_TRUE(gnrc_is_unassigned(&v));
    EXPECT_EQ(round_trip("l2,'*x"), "l2,'*x");
    EXPECT_EQ(round_trip("s2,\x01\x02", true), "s2,\x01\x02");
}

using ToolsTextDeathTest = ToolsTextTest;

// EXPECT_DEATH runs its statement in a child process, so the assertion ends only the child.
// Reading the array must succeed first, which shows that the writer alone objects.
TEST_F(ToolsTextDeathTest, WritingArraysOfGenericsAsserts) {
    dval g{};
    ASSERT_EQ(read("m2,1Ooa1", &g), 8);
    EXPECT_DEATH(dutl_dval2asc(m, nullptr, &g), "Assertion failed: .*file src/pel/dutl, line");
}

TEST_F(ToolsTextDeathTest, WritingAGenericAsserts) {
    // The flag is set by hand on a plain integer, so the cell does not depend on any reader, and
    // both the hex and the raw writer must stop on it.
    dval g = integer(1);
    g.header |= dval::GENERIC;
    EXPECT_DEATH(dutl_dval2asc(m, nullptr, &g), "Assertion failed: .*file src/pel/dutl, line");
    EXPECT_DEATH(dutl_dval2asc_raw(m, nullptr, &g), "file src/pel/dutl");
}

TEST_F(ToolsTextTest, FreeAndCopyWorkAsInTheEngine) {
    dval s = string("tool");
    dval d{};
    // The copy goes into a zeroed cell and is checked by its text, then freed on its own; both
    // calls report success as true.
    ASSERT_TRUE(dutl_copy(m, &s, &d));
    EXPECT_EQ(text_of(&d), "tool");
    EXPECT_TRUE(dutl_free(&d));
}

}  // namespace
