// Attribute operations, built-in attributes, the dflt_ defaults and the
// value conversion table, on a real store with the fake script host: the
// conversion of each value type, refusals that leave everything as it
// was, the guards, events and touches, built-ins, methods, copy and the
// bulk read.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "fixtures/om_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "objmodel/am/am_builtin.h"
#include "objmodel/am/am_conv.h"
#include "objmodel/am/am_dflt.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/cvm/cvm_attrvals.h"
#include "objmodel/mgrs/mgrs.h"

namespace {

using om_fixture::OmTest;
using Names = std::vector<std::string>;

// The tests' own clock, in seconds. It stands still unless a test moves it, so a changed
// modify_time can only come from a touch made after the move. It is a global because the clock
// hook takes a plain function; SetUp puts it back to 5000 so that no test inherits another's time.
time_t g_now = 5000;
time_t fake_now() { return g_now; }

// Each test works on cv_, a version of the file type in a freshly built root model. Results are
// checked from two sides: through the Am_ calls, and through SQL helpers that read the tables
// directly and so show what was stored whatever a cache answers.
class AmOpsTest : public OmTest {
  protected:
    void SetUp() override {
        OmTest::SetUp();
        m_ = build_root_model();
        g_now = 5000;
        dbi_set_clock_for_tests(fake_now);
        mtx_ = mtx_open(__FILE__, __LINE__);
        cv_ = make_version("thing", m_.file_t);
        // Drops the script calls recorded while the model and the version were built, so that
        // events() starts empty. It has to stay last. Handlers registered with on() survive a
        // clear, which later tests rely on.
        host().clear();
    }

  public:
    // Public because the conversion table's lambdas call it through an AmOpsTest reference, which
    // protected access would not allow from a derived test class. num and flt are static and need
    // no such exception. The value is made in mtx_.
    dval str(const char* s) {
        dval v{};
        am_set_string(mtx_, &v, s);
        return v;
    }

  protected:
    // The fake clock is taken out before the base class tears down, and pending messages are
    // cleared so that none is left for the next test.
    void TearDown() override {
        emi_clear(0);
        dbi_set_clock_for_tests(nullptr);
        OmTest::TearDown();
    }
    static dval num(uint32_t bt, int32_t i) {
        dval v{};
        am_set_int(&v, bt, i);
        return v;
    }
    // The float is put straight into ptrval once dval_set has given the value its type and flags,
    // so it passes through no text or integer conversion on the way.
    static dval flt(float f) {
        dval v{};
        dval_set(&v, BT_FLOAT, dval::INIT >> 16, MTXID_BAD, 0);
        v.ptrval.fval = f;
        return v;
    }
    std::string text_of(const dval& v) {
        // A value that is not a string gives a null pointer here, from which a std::string must
        // not be built. The marker turns that case into a readable mismatch.
        const char* s = am_cell_string(&v);
        return s ? s : "<not a string>";
    }
    // Reads one column of an attribute held by cv_ itself, straight from the attrib table;
    // inherited attributes do not show. The name is pasted into the SQL unescaped, so it must not
    // contain a quote.
    std::string col(const char* c, const char* name) {
        return text("select " + std::string(c) + " from attrib where is_attr_of = " +
                    std::to_string(cv_) + " and name = '" + name + "'");
    }
    // Counts over every version, unlike col, so a test should use a name that nothing else in the
    // store carries.
    int rows(const char* name) {
        return scalar("select count(*) from attrib where name = '" + std::string(name) + "'");
    }
    // Event codes and texts reported, in order.
    Names events() {
        // Keeps only the calls to the two repevent functions, whether queued or reported, and
        // renders each as code and text: creating "a" gives "0:a". Argument 1 is left out of the
        // comparison.
        Names out;
        for (const auto& c : host().calls()) {
            if (c.module == "repevent" &&
                (c.function == "Queue_event" || c.function == "Report_event")) {
                out.push_back(c.args[0].plain + ":" + c.args[2].plain);
            }
        }
        return out;
    }
    // Asks the table and not the version cache, so it shows whether a touch really reached the
    // store.
    int32_t mod_time(CVID cv) {
        return scalar("select modify_time from compver where id = " + std::to_string(cv));
    }

    om_fixture::RootModel m_;
    MTXID mtx_ = MTXID_BAD;
    CVID cv_ = 0;
};

// ---- the conversion table ----

struct ConvCase {
    const char* type;
    // A maker and not a ready value: the test needs one copy to mark as generic and store, and a
    // second unmarked one to compare with what is read back.
    dval (*value)(AmOpsTest&);
    // The stored text is a letter for the type followed by the value; strings also carry their
    // length and a comma, so "ab" becomes "l2,ab".
    const char* textval;
    const char* display;
    const char* column;  // column name and its text
    const char* column_text;
};

TEST_F(AmOpsTest, ConversionTableSetReadDisplayAndColumn) {
    // The float row shows two precisions of one number. 0.1f is really 0.10000000149011611938...,
    // which is 0.1000000014901161 in the 16 digits of the stored text and display, and
    // 0.10000000149011612 in the 17 digits read from the column.
    const ConvCase cases[] = {
        {"boolean", [](AmOpsTest&) { return num(BT_BOOLEAN, 1); }, "b1", "TRUE", "intval", "1"},
        {"integer", [](AmOpsTest&) { return num(BT_INTEGER, -7); }, "a-7", "-7", "intval", "-7"},
        {"time", [](AmOpsTest&) { return num(BT_TIME, 1000); }, "j1000", "1000", "intval", "1000"},
        {"float", [](AmOpsTest&) { return flt(0.1f); }, "k0.1000000014901161", "0.1000000014901161",
         "floatval", "0.10000000149011612"},
        {"string", [](AmOpsTest& t) { return t.str("ab"); }, "l2,ab", "ab", "strval", "ab"},
        {"text", [](AmOpsTest& t) { return t.str("ab"); }, "l2,ab", "ab", "strval", "ab"},
    };
    for (const ConvCase& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string name = std::string("a_") + c.type;
        ASSERT_EQ(Am_attr_create(cv_, name.c_str(), mtx_, m_.attype_of(c.type)), 1) << top_text();
        dval v = c.value(*this);
        // Held in a generic: the stored text has the mark cleared.
        dval_set_generic(&v, 1);
        ASSERT_EQ(Am_attr_set_value(cv_, name.c_str(), mtx_, &v), 1) << top_text();
        EXPECT_STREQ(dbat_textval(dbat_identify(cv_, name)), c.textval);
        EXPECT_EQ(col(c.column, name.c_str()), c.column_text);
        dval back{};
        ASSERT_EQ(Am_attr_value(cv_, name.c_str(), mtx_, 1, 0, &back), 1);
        dval plain = c.value(*this);
        EXPECT_EQ(dval_get_rawtype(&back), dval_get_rawtype(&plain));
        EXPECT_EQ(dutl_compare(&back, &plain), 0);
        dval shown{};
        // With a null value argument the stored value is displayed; given a value, as in the
        // string conversion tests, the call displays that one using the attribute's type.
        ASSERT_EQ(Am_attr_string(cv_, name.c_str(), mtx_, nullptr, &shown), 1) << top_text();
        EXPECT_EQ(text_of(shown), c.display);
    }
}

TEST_F(AmOpsTest, EmptyValuesAtCreate) {
    // A new attribute already holds a value of its type, so it can be displayed before anything is
    // set. pel_data below is the contrast: it starts void, and displaying it fails with 13605.
    const std::pair<const char*, const char*> cases[] = {
        {"boolean", "FALSE"}, {"integer", "0"}, {"time", "0"}, {"float", "0"}, {"string", ""}};
    for (const auto& [type, shown] : cases) {
        const std::string name = std::string("e_") + type;
        ASSERT_EQ(Am_attr_create(cv_, name.c_str(), mtx_, m_.attype_of(type)), 1);
        dval s{};
        ASSERT_EQ(Am_attr_string(cv_, name.c_str(), mtx_, nullptr, &s), 1) << type;
        EXPECT_EQ(text_of(s), shown) << type;
    }
    ASSERT_EQ(Am_attr_create(cv_, "e_data", mtx_, m_.attype_of("pel_data")), 1);
    dval v{};
    ASSERT_EQ(Am_attr_value(cv_, "e_data", mtx_, 1, 0, &v), 1);
    EXPECT_EQ(dval_get_rawtype(&v), BT_VOID);
    dval s{};
    EXPECT_EQ(Am_attr_string(cv_, "e_data", mtx_, nullptr, &s), 0);
    EXPECT_EQ(top_msg(), 13605);
}

TEST_F(AmOpsTest, LongAndQuotedStringsKeepEveryByte) {
    ASSERT_EQ(Am_attr_create(cv_, "s", mtx_, m_.attype_of("string")), 1);
    // Lengths on both sides of 64 and one just past 1024, so that a fixed buffer or a cut at such
    // a size would show as a lost or altered byte.
    for (size_t len : {63u, 64u, 1025u}) {
        // Both quote characters and the backquote would upset unescaped SQL or script text, and
        // the accented letter takes two bytes in UTF-8, so length has to be counted in bytes. The
        // prefix is 5 bytes, well below the shortest length.
        std::string s = "\"'`é";
        while (s.size() < len) s += 'x';
        s.resize(len);
        dval v = str(s.c_str());
        ASSERT_EQ(Am_attr_set_value(cv_, "s", mtx_, &v), 1) << len;
        dval back{};
        ASSERT_EQ(Am_attr_value(cv_, "s", mtx_, 1, 0, &back), 1);
        EXPECT_EQ(text_of(back), s) << len;
    }
}

TEST_F(AmOpsTest, StringToValueAcceptsWholeValuesOnly) {
    struct Case {
        const char* type;
        const char* text;
        int ok;
        const char* shown;  // display of the result when ok
    };
    // Booleans accept any text, and what is not recognised as true becomes FALSE, even "yes".
    // Numbers must be used up whole, though blanks around an integer are allowed. 2147483648 is
    // one above the int32_t maximum and is refused, while -2147483648 is exactly the minimum and
    // passes. 1e39 exceeds the largest float, about 3.4e38, but the spelled infinity is accepted
    // and displays as 1e+999.
    const Case cases[] = {
        {"boolean", "True", 1, "TRUE"},
        {"boolean", "t", 1, "TRUE"},
        {"boolean", "yes", 1, "FALSE"},
        {"boolean", "", 1, "FALSE"},
        {"integer", " -7 ", 1, "-7"},
        {"integer", "", 0, nullptr},
        {"integer", "12abc", 0, nullptr},
        {"integer", "abc", 0, nullptr},
        {"integer", "1e3", 0, nullptr},
        {"integer", "2147483648", 0, nullptr},
        {"integer", "-2147483648", 1, "-2147483648"},
        {"time", "1000", 1, "1000"},
        {"time", "10x", 0, nullptr},
        {"float", "0.1", 1, "0.1000000014901161"},
        {"float", "1.#INF", 1, "1e+999"},
        {"float", "1e39", 0, nullptr},
        {"float", "0.1x", 0, nullptr},
        {"float", "", 0, nullptr},
        {"string", "a b", 1, "a b"},
    };
    // Each attribute is named after its type, so the type field of a case also serves as the
    // attribute name below.
    for (const char* type : {"boolean", "integer", "time", "float", "string"}) {
        ASSERT_EQ(Am_attr_create(cv_, type, mtx_, m_.attype_of(type)), 1);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " '" + c.text + "'");
        // Without this, top_msg() could still find the message of an earlier refused case.
        emi_clear(0);
        dval in = str(c.text), out{};
        ASSERT_EQ(Am_attr_string_to_at(cv_, c.type, mtx_, &in, &out), c.ok);
        if (!c.ok) {
            EXPECT_EQ(top_msg(), 13602);
            EXPECT_EQ(dval_get_rawtype(&out), BT_VOID);
            continue;
        }
        dval shown{};
        ASSERT_EQ(Am_attr_string(cv_, c.type, mtx_, &out, &shown), 1);
        EXPECT_EQ(text_of(shown), c.shown);
    }
    // The input must be a string: an integer is refused even though the attribute itself is an
    // integer.
    dval n = num(BT_INTEGER, 3), out{};
    EXPECT_EQ(Am_attr_string_to_at(cv_, "integer", mtx_, &n, &out), 0);
    EXPECT_EQ(top_msg(), 13602);
}

TEST_F(AmOpsTest, DisplayTextReadsBackBitForBit) {
    ASSERT_EQ(Am_attr_create(cv_, "f", mtx_, m_.attype_of("float")), 1);
    ASSERT_EQ(Am_attr_create(cv_, "i", mtx_, m_.attype_of("integer")), 1);
    // The seed is fixed and the standard defines this generator's output, so a failing value turns
    // up again on every run.
    std::mt19937 rng(31);
    std::vector<float> floats = {0.0f,
                                 -0.0f,
                                 std::numeric_limits<float>::denorm_min(),
                                 -std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()};
    // Random bit patterns, not random numbers: they spread over all exponents and both signs, and
    // include denormals and NaNs that a uniform range would hardly reach.
    for (int k = 0; k < 2000; ++k)
        floats.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
    for (float f : floats) {
        dval v = flt(f), s{}, back{};
        ASSERT_EQ(Am_attr_string(cv_, "f", mtx_, &v, &s), 1);
        ASSERT_EQ(Am_attr_string_to_at(cv_, "f", mtx_, &s, &back), 1) << text_of(s);
        // A NaN has many bit patterns and its text does not say which, so only being a NaN is
        // required to survive.
        if (std::isnan(f)) {
            EXPECT_TRUE(std::isnan(back.ptrval.fval));
        } else {
            // Compared as bits because == holds 0.0 and -0.0 equal and would miss a lost sign.
            EXPECT_EQ(std::bit_cast<uint32_t>(back.ptrval.fval), std::bit_cast<uint32_t>(f))
                << text_of(s);
        }
    }
    std::vector<int32_t> ints = {0, -1, std::numeric_limits<int32_t>::min(),
                                 std::numeric_limits<int32_t>::max()};
    for (int k = 0; k < 500; ++k) ints.push_back(static_cast<int32_t>(rng()));
    for (int32_t i : ints) {
        dval v = num(BT_INTEGER, i), s{}, back{};
        ASSERT_EQ(Am_attr_string(cv_, "i", mtx_, &v, &s), 1);
        ASSERT_EQ(Am_attr_string_to_at(cv_, "i", mtx_, &s, &back), 1);
        EXPECT_EQ(back.ptrval.ival, i);
    }
}

TEST_F(AmOpsTest, RefusalsStoreNothing) {
    ASSERT_EQ(Am_attr_create(cv_, "t", mtx_, m_.attype_of("time")), 1);
    const std::string before = col("textval", "t");
    // The create above reported an event of its own; it is dropped so that the empty list expected
    // at the end speaks for the refusals alone.
    host().clear();
    const int32_t touched = mod_time(cv_);
    // Moved on from 5000 before the refused writes: with the clock standing still, a touch would
    // store the same time and go unnoticed.
    g_now = 6000;
    // Integer and time values both live in the intval column, yet the types are not
    // interchangeable, and the write is refused with 13602.
    dval wrong = num(BT_INTEGER, 5);
    EXPECT_EQ(Am_attr_set_value(cv_, "t", mtx_, &wrong), 0);
    EXPECT_EQ(top_msg(), 13602);
    dval owner = num(BT_INTEGER, 5);
    EXPECT_EQ(Am_attr_set_value(cv_, "owner", mtx_, &owner), 0);
    EXPECT_EQ(top_msg(), 13704);
    dval v = num(BT_TIME, 5);
    EXPECT_EQ(Am_attr_set_value(cv_, "nosuch", mtx_, &v), 0);
    EXPECT_EQ(top_msg(), 13507);
    // The default called directly has its own message for a missing attribute, 13604, where the
    // guarded call above gives 13507.
    EXPECT_EQ(Am_dflt_attr_set_value(cv_, "nosuch", mtx_, &v), 0);
    EXPECT_EQ(top_msg(), 13604);
    EXPECT_EQ(col("textval", "t"), before);
    EXPECT_EQ(mod_time(cv_), touched);
    EXPECT_EQ(events(), Names{});
}

// ---- guards ----

TEST_F(AmOpsTest, MissingNamesAndGuards) {
    dval v{};
    // Reading a missing attribute succeeds with a void value, so callers must look at the type and
    // not only at the result. Displaying it is an error.
    EXPECT_EQ(Am_attr_value(cv_, "nosuch", mtx_, 1, 0, &v), 1);
    EXPECT_EQ(dval_get_rawtype(&v), BT_VOID);
    EXPECT_EQ(Am_attr_string(cv_, "nosuch", mtx_, nullptr, &v), 0);
    EXPECT_EQ(top_msg(), 13506);

    // Put on the type, so cv_ only inherits it. Changes apply to a version's own attributes: each
    // of the four calls below is refused and does not fall through to the type's attribute.
    add_attr(m_.file_t, "inh", m_.attype_of("string"), "x");
    dval s = str("y");
    EXPECT_EQ(Am_attr_set_value(cv_, "inh", mtx_, &s), 0);
    EXPECT_EQ(top_msg(), 13507);
    EXPECT_EQ(Am_attr_set_name(cv_, "inh", "other", mtx_), 0);
    EXPECT_EQ(top_msg(), 13502);
    EXPECT_EQ(Am_attr_delete(cv_, "inh", mtx_), 0);
    EXPECT_EQ(top_msg(), 13502);
    EXPECT_EQ(Am_attr_set_mod_time(cv_, "inh", 7), 0);
    EXPECT_EQ(top_msg(), 13502);

    ASSERT_EQ(Am_attr_create(cv_, "c", mtx_, m_.attype_of("string")), 1);
    EXPECT_EQ(Am_attr_create(cv_, "c", mtx_, m_.attype_of("integer")), 0);
    EXPECT_EQ(top_msg(), 13501);
    const std::string longname(33, 'n');
    EXPECT_EQ(Am_attr_create(cv_, longname.c_str(), mtx_, m_.attype_of("integer")), 0);
    EXPECT_EQ(top_msg(), 13510);

    // Root-model objects keep their built-ins, before any access check.
    dval t = num(BT_BOOLEAN, 1);
    EXPECT_EQ(Am_attr_set_value(400, "is_model", mtx_, &t), 0);
    EXPECT_EQ(top_msg(), 13511);
    dval o = str("bob");
    EXPECT_EQ(Am_attr_set_value(400, "owner", mtx_, &o), 0);
    EXPECT_EQ(top_msg(), 13511);
    EXPECT_EQ(Am_attr_create(400, "release", mtx_, m_.attype_of("string")), 0);
    EXPECT_EQ(top_msg(), 13511);
    EXPECT_EQ(Am_attr_delete(400, "release", mtx_), 0);
    EXPECT_EQ(top_msg(), 13511);
}

TEST_F(AmOpsTest, EvalRefusals) {
    dval r{};
    EXPECT_EQ(Am_attr_eval(cv_, "owner", mtx_, nullptr, &r), 0);
    EXPECT_EQ(top_msg(), 13500);
    add_attr(cv_, "data", m_.attype_of("string"), "x");
    EXPECT_EQ(Am_attr_eval(cv_, "data", mtx_, nullptr, &r), 0);
    EXPECT_EQ(top_msg(), 13508);
    add_method(cv_, "m", "fake:m");
    int runs = 0;
    host().on("m", "m", [&](const interp_call_info&) { return ++runs; });
    // The call is given no count, so the 0 ends the list: 21 arguments, each 1. They are refused
    // with 3004 before the method is started, which the run counter confirms.
    std::vector<uint32_t> words(21, 1);
    words.push_back(0);
    dval args{};
    ASSERT_EQ(dutl_array_from_scalars(mtx_, words.data(), BT_INTEGER, &args), 1);
    EXPECT_EQ(Am_attr_eval(cv_, "m", mtx_, &args, &r), 0);
    EXPECT_EQ(top_msg(), 3004);
    EXPECT_EQ(runs, 0);
}

// ---- events and touches ----

TEST_F(AmOpsTest, EventsOfEachChange) {
    g_now = 6000;
    ASSERT_EQ(Am_attr_create(cv_, "a", mtx_, m_.attype_of("string")), 1);
    EXPECT_EQ(mod_time(cv_), 6000);
    dval s = str("v");
    ASSERT_EQ(Am_attr_set_value(cv_, "a", mtx_, &s), 1);
    ASSERT_EQ(Am_attr_set_name(cv_, "a", "b", mtx_), 1);
    ASSERT_EQ(Am_attr_set_mod_time(cv_, "b", 77), 1);
    EXPECT_EQ(scalar("select modify_time from attrib where name = 'b'"), 77);
    ASSERT_EQ(Am_attr_delete(cv_, "b", mtx_), 1);
    // In the order of the calls: create 0, value set 3, rename 2 with the old and new name split
    // by a newline, time set 30, delete 1. The later events already carry the new name.
    EXPECT_EQ(events(), (Names{"0:a", "3:a", "2:a\nb", "30:b", "1:b"}));
    EXPECT_EQ(rows("b"), 0);

    host().clear();
    g_now = 7000;
    dval o = str("bob");
    ASSERT_EQ(Am_attr_set_value(cv_, "owner", mtx_, &o), 1);
    EXPECT_EQ(events(), Names{"3:owner"});
    EXPECT_EQ(mod_time(cv_), 7000);
    host().clear();
    g_now = 8000;
    dval t = num(BT_TIME, 1234);
    ASSERT_EQ(Am_attr_set_value(cv_, "modify_time", mtx_, &t), 1);
    EXPECT_EQ(events(), Names{"3:modify_time"});
    // Writing modify_time keeps the given 1234; a touch at the clock's 8000 afterwards would have
    // overwritten it. Writing owner, just above, does touch the version.
    EXPECT_EQ(mod_time(cv_), 1234);
}

TEST_F(AmOpsTest, NoUpdateListMatchesWholeWords) {
    for (const char* n : {"size", "sizes", "mysize"}) {
        ASSERT_EQ(Am_attr_create(cv_, n, mtx_, m_.attype_of("integer")), 1);
    }
    set_model_list(m_.model, "noupdate_attrs", "count size");
    with_permanent_cache();
    struct Case {
        const char* name;
        bool touched;
    };
    // The list holds the words "count" and "size". "sizes" and "mysize" merely contain the second
    // one, so a substring search would wrongly spare them the touch.
    for (const Case c : {Case{"size", false}, Case{"sizes", true}, Case{"mysize", true}}) {
        // Each case gets its own second, otherwise a touch would store the time already there and
        // look like none.
        g_now += 100;
        dval v = num(BT_INTEGER, 3);
        const int32_t before = mod_time(cv_);
        ASSERT_EQ(Am_attr_set_value(cv_, c.name, mtx_, &v), 1) << top_text();
        EXPECT_EQ(mod_time(cv_) != before, c.touched) << c.name;
    }
    g_now += 100;
    // The list holds back the touch of a value set only: renaming the listed attribute still
    // touches the version.
    ASSERT_EQ(Am_attr_set_name(cv_, "size", "size2", mtx_), 1);
    EXPECT_EQ(mod_time(cv_), g_now);
}

// ---- built-ins ----

TEST_F(AmOpsTest, BuiltinEdgeCases) {
    dval v{};
    ASSERT_EQ(Am_attr_value(cv_, "is_product", mtx_, 1, 0, &v), 1);
    EXPECT_EQ(dval_get_rawtype(&v), BT_BOOLEAN);  // make_version stores 0
    ASSERT_TRUE(exec("update compver set is_product = NULL where id = " + std::to_string(cv_)));
    // The update went round the version cache, which may still hold the old row with 0, so the row
    // must be dropped before the next read.
    dbcv_cache_clear(cv_);
    ASSERT_EQ(Am_attr_value(cv_, "is_product", mtx_, 1, 0, &v), 1);
    EXPECT_EQ(dval_get_rawtype(&v), BT_VOID);
    EXPECT_EQ(Am_attr_exists(cv_, "is_product", 0), 0);
    char** names = Am_attributes(cv_, mtx_, 0, 0);
    ASSERT_NE(names, nullptr);
    // A built-in whose column is NULL counts as absent: is_product is void when read, does not
    // exist and is missing from this list, which comes sorted by name.
    EXPECT_EQ(strs(names), (Names{"create_time", "cvtype", "is_asm", "is_model", "modify_time",
                                  "name", "owner", "status", "subsystem", "version"}));

    dval c = str("project");
    EXPECT_EQ(Am_attr_set_value(cv_, "cvtype", mtx_, &c), 0);
    EXPECT_EQ(top_msg(), 13707);
    // The privilege bit 0x4000 opens cvtype to writing. It does not open every read-only built-in:
    // is_asm is still refused below with the same bit set.
    session().set("alice", "dev", 0x4000);
    ASSERT_EQ(Am_attr_set_value(cv_, "cvtype", mtx_, &c), 1) << top_text();
    EXPECT_EQ(dbcv_type(cv_), m_.project_t);
    dval t = num(BT_BOOLEAN, 1);
    EXPECT_EQ(Am_attr_set_value(cv_, "is_asm", mtx_, &t), 0);
    EXPECT_EQ(top_msg(), 13707);
    dval ct = num(BT_TIME, 1);
    // The first role differs from the admin role by one trailing blank, which shows that the name
    // must match exactly.
    for (const char* role : {"vrx_admin ", "dev"}) {
        session().set("alice", role, 0);
        EXPECT_EQ(Am_attr_set_value(cv_, "create_time", mtx_, &ct), 0);
        EXPECT_EQ(top_msg(), 13709);
    }
    session().set("alice", "vrx_admin", 0);
    EXPECT_EQ(Am_attr_set_value(cv_, "create_time", mtx_, &ct), 1);
    EXPECT_EQ(Am_attr_delete(cv_, "owner", mtx_), 0);
    EXPECT_EQ(top_msg(), 13500);
    EXPECT_EQ(Am_attr_delete(cv_, "release", mtx_), 0);
    EXPECT_EQ(top_msg(), 13500);
}

// ---- methods ----

TEST_F(AmOpsTest, PreMethodFalseOpensNothingAndPostRunsAfterCommit) {
    ASSERT_EQ(Am_attr_create(cv_, "n", mtx_, m_.note_t), 1);
    add_method(m_.note_t, "attr_pre_set_value", "fake:pre");
    add_method(m_.note_t, "attr_post_set_value", "fake:post");
    // The handler captures this by reference, so flipping it changes the method's answer without
    // registering again.
    bool allow = false;
    host().on("pre", "attr_pre_set_value", [&](const interp_call_info& c) {
        return interp_set_int_result(c, BT_BOOLEAN, allow ? 1 : 0);
    });
    host().on("post", "attr_post_set_value", [&](const interp_call_info& c) {
        // No transaction may be open by now: the post method runs after the commit. Its own
        // answer, false here, no longer changes the result, and the set below still returns 1.
        EXPECT_EQ(Mgrs_in_tx(), 0);
        return interp_set_int_result(c, BT_BOOLEAN, 0);
    });
    // Lookups made since the create may have remembered that the type has no such methods; the
    // cache is emptied so that the new ones are found.
    Am_clear_lookup_cache();
    host().clear();
    dval s = str("x");
    EXPECT_EQ(Am_attr_set_value(cv_, "n", mtx_, &s), 0);
    EXPECT_EQ(events(), Names{});
    allow = true;
    EXPECT_EQ(Am_attr_set_value(cv_, "n", mtx_, &s), 1);
    EXPECT_EQ(
        host().names().back(),
        "attr:" +
            std::to_string(scalar("select id from attrib where name = 'attr_post_set_value'")) +
            ":attr_post_set_value");
}

TEST_F(AmOpsTest, MethodSourceSetTwiceInOneSecondRunsNewCode) {
    // The clock stays at 5000, so both sources carry the same modification time and the same
    // attribute id. A compiled method kept by those two alone would go on answering "one".
    const ATTRID at = add_method(cv_, "m", "fake:one");
    host().on("one", "m",
              [](const interp_call_info& c) { return interp_set_string_result(c, "one"); });
    host().on("two", "m",
              [](const interp_call_info& c) { return interp_set_string_result(c, "two"); });
    dval r{};
    ASSERT_EQ(Am_run_method(at, "m", {}, mtx_, &r), 1);
    EXPECT_EQ(text_of(r), "one");
    dval src = str("fake:two");
    ASSERT_EQ(Am_attr_set_value(cv_, "m", mtx_, &src), 1) << top_text();
    ASSERT_EQ(Am_run_method(at, "m", {}, mtx_, &r), 1);
    EXPECT_EQ(text_of(r), "two");
}

TEST_F(AmOpsTest, ChangeStatusWalksEveryAttribute) {
    ASSERT_EQ(Am_attr_create(cv_, "a", mtx_, m_.note_t), 1);
    ASSERT_EQ(Am_attr_create(cv_, "b", mtx_, m_.note_t), 1);
    add_method(m_.note_t, "attr_change_status", "fake:cs");
    Names seen;
    host().on("cs", "attr_change_status", [&](const interp_call_info& c) {
        seen.push_back(dstr_getstr(&c.args[1]) + std::string(":") + dstr_getstr(&c.args[2]) + ">" +
                       dstr_getstr(&c.args[3]));
        // False for "a" and true for "b". The walk goes on after the first refusal, and a later
        // success does not cover it: the result is 0 with 13509.
        return interp_set_int_result(c, BT_BOOLEAN, seen.size() == 2);
    });
    Am_clear_lookup_cache();
    EXPECT_EQ(Am_attr_change_status(cv_, mtx_, "new", "working"), 0);
    EXPECT_EQ(seen, (Names{"a:new>working", "b:new>working"}));
    EXPECT_EQ(top_msg(), 13509);
}

TEST_F(AmOpsTest, EditCallsTheScriptFunction) {
    ASSERT_EQ(Am_attr_create(cv_, "d", mtx_, m_.attype_of("pel_data")), 1);
    EXPECT_EQ(Am_attr_edit(cv_, "d", 1, mtx_), 0);
    EXPECT_EQ(top_msg(), 13600);
    add_attr(cv_, "s", m_.attype_of("string"), "x");
    EXPECT_EQ(Am_attr_edit(cv_, "s", 1, mtx_), 0);
    EXPECT_EQ(top_msg(), 3001);
    host().on("eisattr", "Eattr_start_edit",
              [](const interp_call_info& c) { return interp_set_int_result(c, BT_BOOLEAN, 1); });
    // Forgets earlier calls but keeps the handler, so that the last call examined below is the one
    // this edit makes.
    host().clear();
    EXPECT_EQ(Am_attr_edit(cv_, "s", 0, mtx_), 1);
    ASSERT_EQ(host().calls().back().name(), "eisattr:Eattr_start_edit");
    const auto& args = host().calls().back().args;
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[1].plain, "s");
    EXPECT_EQ(args[2].plain, "1");
    EXPECT_EQ(args[3].plain, "0");
}

// ---- copy and bulk read ----

TEST_F(AmOpsTest, CopyKeepsWhatItCopiedAndTouchesOnce) {
    const CVID src = make_version("src", m_.file_t);
    add_attr(src, "one", m_.attype_of("string"), "1");
    add_attr(src, "two", m_.attype_of("string"), "2");
    // The destination's "two" is an integer: the string cannot be set.
    ASSERT_EQ(Am_attr_create(cv_, "two", mtx_, m_.attype_of("integer")), 1);
    g_now = 9000;
    // The order matters: "one" is copied before "two" fails on its type. The copy then reports
    // failure, but "one" stays and the version is still touched at 9000.
    const char* names[] = {"one", "two", nullptr};
    EXPECT_EQ(Am_attr_copy(src, names, mtx_, cv_), 0);
    EXPECT_EQ(top_msg(), 13602);
    EXPECT_EQ(col("strval", "one"), "1");
    EXPECT_EQ(mod_time(cv_), 9000);
}

TEST_F(AmOpsTest, AttributeValuesInOneBatch) {
    add_attr(cv_, "comment", m_.attype_of("string"), "c");
    add_attr(m_.file_t, "inh", m_.attype_of("string"), "i");
    clear_log();
    // A leading "!" limits a name to the version's own attributes: "!inh" is void while plain
    // "inh" finds the type's value. Missing names also give a void element, so the result keeps
    // one element per name, in the order asked.
    const char* names[] = {"owner", "!comment", "!inh", "inh", "nosuch", nullptr};
    dval r{};
    ASSERT_EQ(Cvm_attribute_values(mtx_, cv_, 1, names, &r), 1);
    EXPECT_EQ(count_prefix("PREPARE") >= 1, true);
    ASSERT_EQ(dary_size(&r), 5);
    Names got;
    for (int i = 0; i < 5; ++i) {
        dval* e = dary_elem(&r, i, 0);
        EXPECT_TRUE(dval_is_generic(e));
        got.push_back(dval_get_rawtype(e) == BT_VOID ? "void" : text_of(*e));
    }
    EXPECT_EQ(got, (Names{"alice", "c", "void", "i", "void"}));
}

}  // namespace
