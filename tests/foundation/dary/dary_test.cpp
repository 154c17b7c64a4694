// Dynamic arrays: element access and growth, insert, delete, clear,
// concatenation, sorting, joining, the value halves, the pointer hooks and
// the conversions to and from plain lists.
#include "foundation/value/dary.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>

#include "foundation/value/cpst.h"
#include "foundation/value/tabl.h"
#include "foundation/value/value_fixture.h"

namespace {

using vrx_test::ValueTest;

// Exercises dynamic arrays, whose slot 0 holds the element prototype and whose elements start at
// slot 1. Arrays begin as uninitialised cells that know their element type, and a growing access,
// an insert or an explicit init gives them a record. The helpers append, read and render elements,
// while the write form and the message queue serve as the main checks. Later fixtures add sort
// checks and a log of the pointer hooks, which report when slots move or vanish.
class DaryTest : public ValueTest {
  protected:
    dval ints() const { return array_of(proto(BT_INTEGER)); }
    dval strings() const { return array_of(proto(BT_STRING)); }
    // Appends a copy of the value.
    void push(dval* a, dval v) { ASSERT_TRUE(dary_insert(a, dary_size(a), &v)); }
    // A missing element fails the check and yields INT32_MIN, so the test goes on without reading
    // through null.
    int32_t at(dval* a, int32_t i) {
        const dval* e = dary_elem(a, i, 0);
        EXPECT_NE(e, nullptr);
        return e ? e->ptrval.ival : INT32_MIN;
    }
    std::vector<int32_t> values(dval* a) {
        std::vector<int32_t> out;
        for (int32_t i = 0; i < dary_size(a); ++i) out.push_back(at(a, i));
        return out;
    }
    std::string str_at(dval* a, int32_t i) {
        const dval* e = dary_elem(a, i, 0);
        return e && (e->header & dval::INIT) ? text_of(e) : "<none>";
    }
};

TEST_F(DaryTest, GrowingAccessAtNineMakesTenUninitialisedIntegers) {
    dval a = ints();
    EXPECT_EQ(dary_size(&a), 0);
    // One access with grow set initialises the array and creates elements 0 to 9 as copies of the
    // uninitialised prototype.
    dval* e = dary_elem(&a, 9, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(dary_size(&a), 10);
    for (int32_t i = 0; i < 10; ++i) {
        const dval* c = dary_elem(&a, i, 0);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(dval_get_basetype(c), BT_INTEGER);
        EXPECT_FALSE(c->header & dval::INIT);
    }
    EXPECT_EQ(e, dary_elem(&a, 9, 0));
    EXPECT_EQ(dary_elem_bt(&a), BT_INTEGER);
    EXPECT_EQ(dary_elem_mtx(&a), MTXID_BAD);  // integers own nothing
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(DaryTest, AccessMessagesAndSeverities) {
    struct Case {
        int32_t index;
        int grow;
        bool init;
        int32_t msg;
        int sev;
    };
    const Case cases[] = {
        {0, 0, false, 4400, 2},         {0, 0, true, 4401, 2},
        {-1, 0, true, 4402, 1},         {-1, 1, true, 4402, 1},
        {INT32_MAX, 1, true, 4402, 2},  {INT32_MAX - 1, 1, true, 4402, 2},
        {INT32_MAX, 1, false, 4402, 2},
    };
    // The prototype takes a slot of its own, so index INT32_MAX - 1 would need INT32_MAX + 1 slots
    // and is refused like INT32_MAX. A negative index in these accesses has severity 1, the other
    // refusals 2.
    for (const auto& c : cases) {
        // The queue is emptied for each case, so the message on top belongs to the access just
        // made.
        emi_clear(0);
        dval a = ints();
        if (c.init) {
            ASSERT_TRUE(dary_init(&a, 0));
        }
        EXPECT_EQ(dary_elem(&a, c.index, c.grow), nullptr) << c.index;
        EXPECT_EQ(emi_top(0), c.msg) << c.index;
        EXPECT_EQ(emi_topsev(0), c.sev) << c.index;
        // A refused access adds no elements, whether or not growth was asked for.
        EXPECT_EQ(dary_size(&a), 0);
    }
    emi_clear(0);
    dval a = ints();
    for (int32_t v : {1, 2, 3}) push(&a, integer(v));
    // Valid indexes are 0 to 2; the position just behind the last element can't be deleted.
    EXPECT_FALSE(dary_delete(m, &a, 3, nullptr));
    EXPECT_EQ(emi_top(0), 4402);
    EXPECT_EQ(emi_topsev(0), 2);
    EXPECT_FALSE(dary_delete(m, &a, -1, nullptr));
    EXPECT_FALSE(dary_insert(&a, -1, &a));
    EXPECT_EQ(emi_topsev(0), 2);
    dval v = integer(1);
    EXPECT_FALSE(dary_insert(&a, INT32_MAX, &v));
    EXPECT_EQ(emi_top(0), 4402);
    EXPECT_EQ(dary_size(&a), 3);
}

TEST_F(DaryTest, CapacityGrowsByAQuarter) {
    dval a = ints();
    ASSERT_TRUE(dary_init(&a, 0));
    std::vector<int32_t> caps{dary_record(&a)->capacity};
    for (int32_t i = 0; i < 14; ++i) {
        push(&a, integer(i));
        if (dary_record(&a)->capacity != caps.back()) caps.push_back(dary_record(&a)->capacity);
    }
    // Each step adds a quarter, rounded down, but at least one: 4 + 1 = 5, 8 + 2 = 10, 12 + 3 =
    // 15. Fourteen elements and the prototype just fill the last one.
    EXPECT_EQ(caps, (std::vector<int32_t>{4, 5, 6, 7, 8, 10, 12, 15}));
}

TEST_F(DaryTest, InsertPadsShiftsAndCopies) {
    dval a = ints();
    push(&a, integer(10));
    push(&a, integer(11));
    dval v = integer(99);
    // Inserting at 5 into two elements first pads positions 2 to 4 with uninitialised ones, which
    // makes six in all.
    ASSERT_TRUE(dary_insert(&a, 5, &v));
    ASSERT_EQ(dary_size(&a), 6);
    EXPECT_EQ(at(&a, 0), 10);
    EXPECT_EQ(at(&a, 1), 11);
    for (int32_t i = 2; i < 5; ++i) EXPECT_FALSE(dary_elem(&a, i, 0)->header & dval::INIT);
    EXPECT_EQ(at(&a, 5), 99);
    dval w = integer(7);
    // The array goes from 10, 11, three gaps, 99 to 10, 7, 11, and so on, and then the insert at 0
    // puts another 7 in front. The 99 ends at index 7.
    ASSERT_TRUE(dary_insert(&a, 1, &w));
    ASSERT_TRUE(dary_insert(&a, 0, &w));
    EXPECT_EQ(dary_size(&a), 8);
    EXPECT_EQ(at(&a, 0), 7);
    EXPECT_EQ(at(&a, 1), 10);
    EXPECT_EQ(at(&a, 2), 7);
    EXPECT_EQ(at(&a, 3), 11);
    EXPECT_EQ(at(&a, 7), 99);
    // An element of the array itself, inserted while the array grows.
    for (int i = 0; i < 40; ++i) {
        // The source pointer aims into the slots that this very call shifts or moves to a larger
        // record. The value must be taken from the right place in either case, so each round puts
        // another 99 in front; 8 + 40 gives 48.
        ASSERT_TRUE(dary_insert(&a, 0, dary_elem(&a, dary_size(&a) - 1, 0)));
    }
    EXPECT_EQ(at(&a, 0), 99);
    EXPECT_EQ(dary_size(&a), 48);
}

TEST_F(DaryTest, DeleteMovesIntoTheOutputCell) {
    dval a = strings();
    for (const char* t : {"x", "y", "z"}) push(&a, string(t));
    const int32_t other = mtx_open(__FILE__, __LINE__);
    dval out{};
    // The element's storage goes to the context named in the call, not to the array's own.
    ASSERT_TRUE(dary_delete(other, &a, 1, &out));
    EXPECT_EQ(text_of(&out), "y");
    EXPECT_EQ(out.utlval, other);
    ASSERT_EQ(dary_size(&a), 2);
    EXPECT_EQ(str_at(&a, 0), "x");
    EXPECT_EQ(str_at(&a, 1), "z");
    // The moved record survives the array's end.
    dutl_free(&a);
    EXPECT_EQ(text_of(&out), "y");
    // The array was freed above and is uninitialised again, so the delete is refused.
    ASSERT_TRUE(dary_delete(m, &a, 0, nullptr) == 0);
    dutl_free(&out);
}

TEST_F(DaryTest, ClearAndFree) {
    dval a = strings();
    EXPECT_TRUE(dary_clear(&a));  // initialises
    EXPECT_TRUE(a.header & dval::INIT);
    for (const char* t : {"a", "b"}) push(&a, string(t));
    const int32_t emtx = dary_elem_mtx(&a);
    EXPECT_NE(emtx, MTXID_BAD);
    // String elements are owned by a context of the array's own, placed below the one that owns
    // the array.
    EXPECT_EQ(mtx_parent(emtx), m);
    EXPECT_TRUE(dary_clear(&a));
    EXPECT_EQ(dary_size(&a), 0);
    push(&a, string("c"));
    EXPECT_EQ(str_at(&a, 0), "c");
    EXPECT_TRUE(dutl_free(&a));
    // Freed, the cell is an uninitialised array of the same kind again.
    EXPECT_FALSE(a.header & dval::INIT);
    EXPECT_EQ(dary_elem_bt(&a), BT_STRING);
    push(&a, string("d"));
    EXPECT_EQ(str_at(&a, 0), "d");
}

TEST_F(DaryTest, InitialisedPrototypeGivesEachElementItsOwnCopy) {
    // Slot 0 holds an initialised prototype, the string pro, so the array has one element, a.
    dval a = parse("m2,1l3,prol1,a");
    ASSERT_EQ(dary_size(&a), 1);
    // Growing from one element to four fills indexes 1 to 3 with copies of pro, each with its own
    // storage. A shared record would let the assignment below change the prototype too.
    dval* e = dary_elem(&a, 3, 1);
    ASSERT_NE(e, nullptr);
    const dval* p = dary_proto(&a);
    for (int32_t i = 1; i <= 3; ++i) {
        const dval* c = dary_elem(&a, i, 0);
        EXPECT_EQ(text_of(c), "pro");
        EXPECT_NE(c->ptrval.pval, p->ptrval.pval);
    }
    dval v = string("new");
    ASSERT_TRUE(dutl_assign(e, &v, 1));
    EXPECT_EQ(text_of(p), "pro");
    ASSERT_TRUE(dary_clear(&a));
    // The prototype outlives the clear, so both newly grown elements start as pro again.
    ASSERT_NE(dary_elem(&a, 1, 1), nullptr);
    EXPECT_EQ(str_at(&a, 0), "pro");
    EXPECT_EQ(str_at(&a, 1), "pro");
    // Two elements and the prototype use three slots, yet five are counted: the clear kept the
    // capacity, and the spare slots hold copies of the prototype as well.
    EXPECT_EQ(dutl_data_size(&a), 40 + 5 * (8 + 20));  // five slots of "pro"
    EXPECT_EQ(write(a), "m3,1l3,prol3,prol3,pro");
    dval c{};
    ASSERT_TRUE(dutl_copy(m, &a, &c));
    EXPECT_EQ(write(c), "m3,1l3,prol3,prol3,pro");
    EXPECT_TRUE(dutl_free(&a));
    // Freeing drops the elements but keeps the prototype with its value. The capital M marks the
    // array as uninitialised.
    EXPECT_EQ(write(a), "Ml3,pro");
}

TEST_F(DaryTest, ConcatenatingToItselfDoublesWithDeepCopies) {
    dval a = strings();
    for (const char* t : {"x", "y"}) push(&a, string(t));
    // The first argument is appended to the second. As both are the same array, the source's
    // length must be the one from before the call, and growth may move the elements being read.
    ASSERT_TRUE(dary_concat(&a, &a));
    ASSERT_EQ(dary_size(&a), 4);
    EXPECT_EQ(str_at(&a, 2), "x");
    EXPECT_EQ(str_at(&a, 3), "y");
    EXPECT_NE(dary_elem(&a, 0, 0)->ptrval.pval, dary_elem(&a, 2, 0)->ptrval.pval);
    EXPECT_EQ(dary_elem(&a, 2, 0)->utlval, dary_elem_mtx(&a));
    // Into an uninitialised array, and from one.
    dval b = strings();
    ASSERT_TRUE(dary_concat(&a, &b));
    EXPECT_EQ(dary_size(&b), 4);
    dutl_free(&a);
    EXPECT_EQ(str_at(&b, 3), "y");
    dval u = strings();
    EXPECT_FALSE(dary_concat(&u, &b));
    EXPECT_EQ(emi_top(0), 4400);
    dval e = strings();
    ASSERT_TRUE(dary_init(&e, 0));
    // An empty but initialised source is accepted and changes nothing, unlike the uninitialised
    // one above, which is refused with 4400.
    ASSERT_TRUE(dary_concat(&e, &b));
    EXPECT_EQ(dary_size(&b), 4);
}

TEST_F(DaryTest, Join) {
    dval a = strings();
    dval sep = string("-");
    dval out{};
    // An uninitialised array joins to an empty string instead of being refused.
    ASSERT_TRUE(dary_join(m, &a, &sep, &out));
    EXPECT_EQ(text_of(&out), "");
    for (const char* t : {"x", "y", "z"}) push(&a, string(t));
    ASSERT_TRUE(dary_join(m, &a, &sep, &out));
    EXPECT_EQ(text_of(&out), "x-y-z");
    EXPECT_EQ(out.utlval, m);
    ASSERT_NE(dary_elem(&a, 4, 1), nullptr);  // uninitialised elements join as ""
    // An uninitialised separator counts as empty. The two elements added by the growth above
    // contribute nothing either, so the result is xyz.
    dval none = proto(BT_STRING);
    ASSERT_TRUE(dary_join(m, &a, &none, &out));
    EXPECT_EQ(text_of(&out), "xyz");
    dval i = ints();
    EXPECT_FALSE(dary_join(m, &i, &sep, &out));
    EXPECT_EQ(emi_top(0), 4405);
}

TEST_F(DaryTest, CompareAndCompatibility) {
    dval a = parse("m3,1Aa5a7");
    dval b = parse("m3,1Aa5a7");
    EXPECT_EQ(dutl_compare(&a, &b), 0);
    EXPECT_EQ(dutl_compare(&a, &a), 0);
    // The assignment in parentheses yields b itself, so its address can be taken where a
    // temporary's could not.
    EXPECT_EQ(dutl_compare(&a, &(b = parse("m4,1Aa5a7a7"))), 2);
    EXPECT_EQ(dutl_compare(&a, &(b = parse("m3,1Aa5a8"))), 2);
    // An uninitialised element differs from any value, here from the 5 at index 0.
    EXPECT_EQ(dutl_compare(&a, &(b = parse("m3,1AAa7"))), 2);
    EXPECT_EQ(dutl_compare(&a, &(b = parse("m3,1Ll1,al1,b"))), 2);
    dval u = ints();
    EXPECT_EQ(dutl_compare(&a, &u), 2);
    // Compatibility looks at the element type, so an array without a record still matches.
    // Equality, checked just before, does not hold.
    EXPECT_TRUE(dutl_compatible(&a, &u));
    EXPECT_FALSE(dutl_compatible(&a, &(b = strings())));
    EXPECT_TRUE(dutl_is_type(&a, BT_ARRAY, BT_INTEGER));
    EXPECT_FALSE(dutl_is_type(&a, BT_ARRAY, BT_STRING));
    // The comparison goes down through nested prototypes: arrays of integer arrays don't match
    // arrays of string arrays.
    EXPECT_EQ(dutl_compatible(&(b = parse("MMA")), &(u = parse("MML"))), 0);
}

// Holds the check that sorting neither loses nor duplicates an element. It says nothing about
// order, so it also fits element types whose comparison gives none.
class DarySortTest : public DaryTest {
  protected:
    // Sorts and checks the result is a permutation of the input.
    void sort_permutes(dval* a) {
        // Elements are rendered as text before and after the sort, and both lists are then put in
        // the same order. If they are equal, each value occurs as often as before.
        std::vector<std::string> before;
        for (int32_t i = 0; i < dary_size(a); ++i) before.push_back(write(*dary_elem(a, i, 0)));
        ASSERT_TRUE(dary_sort(a));
        std::vector<std::string> after;
        for (int32_t i = 0; i < dary_size(a); ++i) after.push_back(write(*dary_elem(a, i, 0)));
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(before, after);
    }
};

TEST_F(DarySortTest, IntegersStringsAndFloatsComeOutAscending) {
    std::mt19937 rng(7);
    dval a = ints();
    // Five hundred values from -50 to 49 are sure to contain duplicates.
    for (int i = 0; i < 500; ++i) push(&a, integer(static_cast<int32_t>(rng() % 100) - 50));
    sort_permutes(&a);
    const auto v = values(&a);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));

    dval s = strings();
    for (const char* t : {"pear", "apple", "", "\xC3\xA9t\xC3\xA9", "app", "zoo"})
        push(&s, string(t));
    sort_permutes(&s);
    std::vector<std::string> texts;
    for (int32_t i = 0; i < dary_size(&s); ++i) texts.push_back(str_at(&s, i));
    // std::string compares bytes as unsigned, so the empty text must come first and the one
    // starting with 0xC3 after zoo.
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));

    dval f = array_of(proto(BT_FLOAT));
    for (float x : {3.5f, -1.0f, 2.25f, 0.0f, -7.5f}) push(&f, flt(x));
    sort_permutes(&f);
    for (int32_t i = 1; i < dary_size(&f); ++i) {
        EXPECT_LE(dary_elem(&f, i - 1, 0)->ptrval.fval, dary_elem(&f, i, 0)->ptrval.fval);
    }
}

// Booleans, binaries and NaNs compare 2 or -1 both ways: no ordering. The
// sort must still return every element exactly once (and ASan watches).
TEST_F(DarySortTest, ComparisonsThatAreNoOrderingStaySafe) {
    std::mt19937 rng(11);
    dval b = array_of(proto(BT_BOOLEAN));
    for (int i = 0; i < 300; ++i) push(&b, scalar(BT_BOOLEAN, static_cast<int32_t>(rng() % 2)));
    sort_permutes(&b);
    dval bin = array_of(proto(BT_BINARY));
    for (int i = 0; i < 200; ++i) {
        push(&bin, binary({static_cast<unsigned char>(rng()), static_cast<unsigned char>(rng())}));
    }
    sort_permutes(&bin);
    dval f = array_of(proto(BT_FLOAT));
    for (int i = 0; i < 300; ++i) {
        push(&f, rng() % 3 == 0 ? flt(std::nanf("")) : flt(static_cast<float>(rng() % 50)));
    }
    // For floats with NaNs the test checks the sort's success and the element count, not the
    // contents.
    ASSERT_TRUE(dary_sort(&f));
    EXPECT_EQ(dary_size(&f), 300);
    // Composites and short arrays are left as they are.
    dval one = ints();
    push(&one, integer(1));
    EXPECT_TRUE(dary_sort(&one));
    dval u = ints();
    // An uninitialised array sorts successfully, as does one with a single element.
    EXPECT_TRUE(dary_sort(&u));
}

TEST_F(DaryTest, CopyAndAssign) {
    dval a = strings();
    for (const char* t : {"one", "two"}) push(&a, string(t));
    const int32_t other = mtx_open(__FILE__, __LINE__);
    dval c{};
    ASSERT_TRUE(dutl_copy(other, &a, &c));
    EXPECT_EQ(c.utlval, other);
    EXPECT_EQ(dutl_compare(&a, &c), 0);
    dval v = string("changed");
    ASSERT_TRUE(dutl_assign(dary_elem(&a, 0, 0), &v, 1));
    EXPECT_EQ(str_at(&c, 0), "one");
    mtx_close(m);  // the copy owns nothing of the source's
    // The context is opened again because closing m left the fixture without a live one.
    m = mtx_open(__FILE__, __LINE__);
    EXPECT_EQ(str_at(&c, 1), "two");

    // Assignment keeps the destination's owner; without copying the
    // source gives its record up.
    dval d = strings();
    // The destination's owner is set by hand: a new prototype cell need not belong to m, and the
    // checks below rely on it.
    d.utlval = m;
    // A last argument of 0 lets the source's record be taken over instead of copied. The record
    // and its element context must then be relinked from other to m, or closing other would
    // destroy the strings d now holds.
    ASSERT_TRUE(dutl_assign(&d, &c, 0));
    EXPECT_EQ(d.utlval, m);
    EXPECT_EQ(dary_record(&d)->mtx, m);
    EXPECT_EQ(mtx_parent(dary_elem_mtx(&d)), m);
    EXPECT_FALSE(c.header & dval::INIT);
    mtx_close(other);
    EXPECT_EQ(str_at(&d, 1), "two");
    // Copying from an uninitialised source empties the destination but leaves it an array of
    // strings.
    ASSERT_TRUE(dutl_assign(&d, &c, 1));  // an uninitialised source
    EXPECT_FALSE(d.header & dval::INIT);
    EXPECT_EQ(dary_elem_bt(&d), BT_STRING);
}

// An element assigned into its own array, both ways: the value is taken
// before the old one goes.
TEST_F(DaryTest, AssignFromInsideTheDestination) {
    dval outer = parse("m3,1MLm2,1Ll1,am2,1Ll1,b");
    ASSERT_EQ(dary_size(&outer), 2);
    dval* first = dary_elem(&outer, 0, 0);
    // The source element is owned by the array being replaced, and first points into freed storage
    // after the call. The outer array also changes type, from an array of string arrays to an
    // array of strings.
    ASSERT_TRUE(dutl_assign(&outer, first, 1));
    EXPECT_EQ(write(outer), "m2,1Ll1,a");
    dval nested = parse("m2,1MLm2,1Ll1,c");
    // The same without a copy request: the inner record has to be detached from the array before
    // that array is freed.
    ASSERT_TRUE(dutl_assign(&nested, dary_elem(&nested, 0, 0), 0));
    EXPECT_EQ(write(nested), "m2,1Ll1,c");
}

TEST_F(DaryTest, MoveRelinksTheContexts) {
    dval a = strings();
    push(&a, string("kept"));
    const int32_t other = mtx_open(__FILE__, __LINE__);
    dval d{};
    // The record and the element context below it both have to follow the move. If either stayed
    // under m, closing m would take the string with it.
    ASSERT_TRUE(dutl_move(other, &a, &d));
    EXPECT_FALSE(a.header & dval::INIT);
    EXPECT_EQ(dary_record(&d)->mtx, other);
    EXPECT_EQ(mtx_parent(dary_elem_mtx(&d)), other);
    mtx_close(m);
    m = mtx_open(__FILE__, __LINE__);
    EXPECT_EQ(str_at(&d, 0), "kept");
}

TEST_F(DaryTest, TypeNamesDumpAndStorageEstimate) {
    dval t = table_of(proto(BT_INTEGER), proto(BT_STRING));
    dval a = array_of(t);
    EXPECT_STREQ(dutl_type_name(&a), "array(table(integer,string))");
    dval g{};
    dval_set(&g, BT_GENERIC, 0, MTXID_BAD, 0);
    EXPECT_STREQ(dutl_type_name(&(a = array_of(g))), "array(generic)");
    dval deep = proto(BT_INTEGER);
    std::string want = "integer";
    for (int i = 0; i < 60; ++i) {
        deep = array_of(deep);
        want = "array(" + want + ")";
    }
    // Each of the 60 levels adds seven characters to the seven of integer, so the name is 427
    // long.
    EXPECT_EQ(std::string(dutl_type_name(&deep)), want);  // never cut

    dval n = parse("m3,1Aa5a7");
    // Two elements and the prototype use three slots, but the capacity of four is counted: 40 + 48
    // = 88.
    EXPECT_EQ(dutl_data_size(&n), 40 + 4 * 12);  // every slot of the capacity
    // Without a record the estimate is just the cell itself.
    EXPECT_EQ(dutl_data_size(&(a = ints())), 12);
    // Templates are copies of slot 0: with initialised arrays as prototypes
    // the estimate grows by the capacity at each level (and is counted in
    // linear time, capped at INT32_MAX).
    EXPECT_EQ(dutl_data_size(&(a = parse("m1,1m1,1A"))), 40 + 4 * (40 + 4 * 12));
    std::string nest = "A";
    // Every level multiplies the inner estimate by four and adds 40, so 40 levels go far beyond 32
    // bits and the result must stop at INT32_MAX.
    for (int i = 0; i < 40; ++i) nest = "m1,1" + nest;
    EXPECT_EQ(dutl_data_size(&(a = parse(nest))), INT32_MAX);
    dval s = parse("m2,1Ll2,ab");
    // Four slots in all: the prototype and two spare ones at 12 each, and the slot with the string
    // at 8 + 20.
    EXPECT_EQ(dutl_data_size(&s), 40 + 3 * 12 + (8 + 20));

    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ASSERT_TRUE(dutl_dump(&n, 0, f));
    std::fclose(f);
    const std::string out(buf, len);
    std::free(buf);
    // The asize in the dump counts the prototype, so two elements show as 3.
    EXPECT_NE(out.find("  asize = 3, esize = 1, amtx = " + std::to_string(m)), std::string::npos)
        << out;
    EXPECT_NE(out.find("emtx = " + std::to_string(MTXID_BAD)), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;
}

// ---- pointer hooks ----

struct HookLog {
    // Addresses are kept as integers, since the storage may be gone by the time they are compared.
    // The last one is the last byte inside the range, not the one behind it.
    struct Move {
        uintptr_t first, last, to;
    };
    std::vector<Move> moves;
    std::vector<std::pair<uintptr_t, uintptr_t>> gone;
};
// The hooks are plain functions without a context argument, so they reach the running test's log
// through this pointer. It must be set before a move or invalidate hook fires.
HookLog* g_log = nullptr;

int rec_track() { return 1; }
int rec_move(const void* f, const void* l, const void* t) {
    g_log->moves.push_back({reinterpret_cast<uintptr_t>(f), reinterpret_cast<uintptr_t>(l),
                            reinterpret_cast<uintptr_t>(t)});
    return 1;
}
int rec_invalidate(const void* f, const void* l) {
    g_log->gone.emplace_back(reinterpret_cast<uintptr_t>(f), reinterpret_cast<uintptr_t>(l));
    return 1;
}

// Installs the recording hooks for each test and points them at the fixture's own log.
class DaryHookTest : public DaryTest {
  protected:
    void SetUp() override {
        DaryTest::SetUp();
        // The log is in place before the hooks are installed, because rec_move and rec_invalidate
        // use it without a null check.
        g_log = &log;
        const dval_pointer_hooks h{rec_track, rec_move, rec_invalidate};
        dval_set_pointer_hooks(&h);
    }
    void TearDown() override {
        // The log is a member of the fixture, so the pointer would dangle once the fixture is
        // gone.
        g_log = nullptr;
        DaryTest::TearDown();
    }
    static uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
    HookLog log;
};

TEST_F(DaryHookTest, GrowthReportsEveryMoveOfTheSlots) {
    dval a = ints();
    ASSERT_TRUE(dary_init(&a, 0));
    int moved = 0;
    for (int i = 0; i < 20000; ++i) {
        const DARY* before = dary_record(&a);
        // The slot address and count are read before the append, which may free the old record.
        // After it, before serves just for comparison and must not be followed.
        const uintptr_t slots = addr(before->slots);
        const int32_t used = before->used;
        log.moves.clear();
        push(&a, integer(i));
        const DARY* after = dary_record(&a);
        if (after != before) {
            ++moved;
            ASSERT_EQ(log.moves.size(), 1u);
            EXPECT_EQ(log.moves[0].first, slots);
            // The range covers the used slots with the prototype but not the new element: with
            // used at 4, it ends at slots + 4 * sizeof(dval) - 1.
            EXPECT_EQ(log.moves[0].last, slots + used * sizeof(dval) - 1);
            EXPECT_EQ(log.moves[0].to, addr(after->slots));
        } else {
            // An append that fits the capacity shifts nothing, so no move may be reported.
            EXPECT_TRUE(log.moves.empty());
        }
    }
    // Makes sure the loop did see growth; otherwise the checks on the reported moves would never
    // have run.
    EXPECT_GT(moved, 0);
}

TEST_F(DaryHookTest, DeleteInvalidatesTheElementAndItsNestedStorage) {
    // Three inner arrays: one holding 1, one holding 2 and 3, and one holding 4.
    dval a = parse("m4,1MAm2,1Aa1m3,1Aa2a3m2,1Aa4");
    DARY* rec = dary_record(&a);
    // Element 1 sits in slot 2, behind the prototype and element 0.
    const dval* e1 = dary_slot(rec, 2);
    DARY* inner = dary_record(e1);
    // The addresses are taken before the delete, because the inner record doesn't outlive it. Slot
    // 1 skips the inner prototype, so the expected range covers the two elements alone.
    const uintptr_t inner_first = addr(dary_slot(inner, 1));
    const uintptr_t e1_addr = addr(e1);
    const uintptr_t e2_addr = addr(dary_slot(rec, 3));
    ASSERT_TRUE(dary_delete(m, &a, 1, nullptr));
    ASSERT_GE(log.gone.size(), 2u);
    // The element's own cell is reported first, then the storage below it.
    EXPECT_EQ(log.gone[0].first, e1_addr);
    EXPECT_EQ(log.gone[0].second, e1_addr + sizeof(dval) - 1);
    EXPECT_EQ(log.gone[1].first, inner_first);
    EXPECT_EQ(log.gone[1].second, inner_first + 2 * sizeof(dval) - 1);
    // The last element moves down one slot into the gap, and this is the single move reported.
    ASSERT_EQ(log.moves.size(), 1u);
    EXPECT_EQ(log.moves[0].first, e2_addr);
    EXPECT_EQ(log.moves[0].last, e2_addr + sizeof(dval) - 1);
    EXPECT_EQ(log.moves[0].to, e1_addr);
    EXPECT_EQ(write(a), "m3,1MAm2,1Aa1m2,1Aa4");
    log.gone.clear();
    ASSERT_TRUE(dary_clear(&a));
    EXPECT_EQ(log.gone.size(), 3u);  // the elements, then each nested array's
}

// ---- lists ----

TEST_F(DaryTest, ListConversions) {
    // The list ends at the null pointer, so the empty string in the middle is an ordinary element.
    const char* texts[] = {"alpha", "", "gamma", nullptr};
    dval s{};
    ASSERT_TRUE(dutl_array_from_strings(m, texts, &s));
    EXPECT_EQ(write(s), "m4,1Ll5,alphal0,l5,gamma");
    int32_t n = -1;
    char** back = dutl_array_to_strings(m, &s, &n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(n, 3);
    EXPECT_STREQ(back[0], "alpha");
    EXPECT_STREQ(back[1], "");
    EXPECT_STREQ(back[2], "gamma");
    EXPECT_EQ(back[3], nullptr);
    void** ptrs = dutl_array_to_ptrs(m, &s, &n);
    ASSERT_NE(ptrs, nullptr);
    // This conversion hands out the elements' own pointers, not copies, so they hold only as long
    // as the elements keep their storage.
    EXPECT_EQ(ptrs[0], dary_elem(&s, 0, 0)->ptrval.pval);
    EXPECT_EQ(ptrs[3], nullptr);

    // A zero word ends the list, so the 9 behind it isn't taken and a zero can't be passed as an
    // element.
    const uint32_t words[] = {5, 0xFFFFFFFFu, 7, 0, 9};
    dval i{};
    ASSERT_TRUE(dutl_array_from_scalars(m, words, BT_INTEGER, &i));
    EXPECT_EQ(write(i), "m4,1Aa5a-1a7");
    uint32_t* w = dutl_array_to_scalars(m, &i, &n);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(w[1], 0xFFFFFFFFu);
    EXPECT_EQ(w[3], 0u);

    // -0.0 is not the end of a float list: only a word of all zero bits is.
    float fl[] = {1.5f, -0.0f, 2.0f, 0.0f};
    uint32_t fw[4];
    // Copies the bits unchanged; a cast of the float array to uint32_t would break the aliasing
    // rules.
    std::memcpy(fw, fl, sizeof fw);
    dval f{};
    ASSERT_TRUE(dutl_array_from_scalars(m, fw, BT_FLOAT, &f));
    float* fb = dutl_array_to_floats(m, &f, &n);
    ASSERT_NE(fb, nullptr);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(fb[0], 1.5f);
    // The sign is tested because -0.0f and 0.0f compare equal.
    EXPECT_TRUE(std::signbit(fb[1]));
    EXPECT_EQ(fb[2], 2.0f);

    dval g{};
    // For generics each word becomes an integer wrapped in a generic cell, written with a leading
    // o.
    ASSERT_TRUE(dutl_array_from_scalars(m, words, BT_GENERIC, &g));
    EXPECT_EQ(write(g), "m4,1Ooa5oa-1oa7");
    EXPECT_STREQ(dutl_type_name(&g), "array(generic)");
}

using DaryDeathTest = DaryTest;

TEST_F(DaryDeathTest, ProgrammingErrorsAssert) {
    dval i = ints();
    // The call under EXPECT_DEATH runs in a child process, so its abort leaves this test's state
    // as it was.
    EXPECT_DEATH(dutl_array_to_strings(m, &i, nullptr), "file src/pel/dutl");
    dval s = strings();
    EXPECT_DEATH(dutl_array_to_scalars(m, &s, nullptr), "file src/pel/dutl");
    dval n = integer(1);
    EXPECT_DEATH(dary_size(&n), "file src/pel/dary");
    dval c = parse("p2a1l1,x");
    dval a = array_of(c);
    // The profile is switched last, after the arrays above were built and checked under the one in
    // force before.
    vrx_set_profile(VRX_PROFILE_TOOLS);
    EXPECT_DEATH(dary_init(&a, 0), "Assertion failed: .*file src/pel/dary, line");
}

}  // namespace
