// Composite values: body layout, copies, compare, assign, move, free, the
// casts to composites, arrays and tables, and composites as array elements.
#include "foundation/value/cpst.h"

#include <algorithm>

#include "foundation/value/dary.h"
#include "foundation/value/tabl.h"
#include "foundation/value/value_fixture.h"

namespace {

using vrx_test::ValueTest;

// Checks composites as flat runs of cells: a header cell holding the size, then the members, with
// a nested composite's body placed inline behind its own cell. Values are parsed from a short text
// form, put through the generic dutl operations or the array calls, and written back for
// comparison. Where a copy is due, the tests also compare storage pointers and owning contexts,
// because equal text alone would not reveal shared storage. Refused casts return null and leave a
// message number that is popped from the queue.
class CpstTest : public ValueTest {
  protected:
    void TearDown() override {
        dval_tmp_reset();
        ValueTest::TearDown();
    }
    static std::string member_text(const dval* c, int32_t cell) {
        return text_of(cpst_body(c) + cell);
    }
};

TEST_F(CpstTest, BodiesOfThreeAndSixCells) {
    dval a = parse("p2a1l1,x");
    // The size counts the header cell too: two members make three cells.
    ASSERT_EQ(cpst_size(&a), 3);
    const dval* b = cpst_body(&a);
    EXPECT_EQ(dval_get_basetype(b), BT_INTEGER);
    EXPECT_EQ(b[1].ptrval.ival, 1);
    EXPECT_EQ(text_of(b + 2), "x");
    EXPECT_TRUE(a.header & dval::ABSP);
    EXPECT_EQ(write(a), "p2a1l1,x");
    EXPECT_STREQ(dutl_type_name(&a), "*composite*(integer,string)");

    dval n = parse("p5a1p2a3a4");
    // The 5 in the text counts all cells behind the header: the integer, the nested composite's
    // cell and its three body cells. The header brings the size to 6.
    ASSERT_EQ(cpst_size(&n), 6);
    const dval* nb = cpst_body(&n);
    EXPECT_EQ(nb[1].ptrval.ival, 1);
    EXPECT_EQ(dval_get_basetype(nb + 2), BT_COMP);
    EXPECT_EQ(nb[2].header & (dval::INIT | dval::RELP), dval::INIT | dval::RELP);
    // The offset is counted in cells from the member itself, so 1 means that the nested body
    // starts at nb[3]. That cell is the nested header and holds the nested size, 3.
    EXPECT_EQ(nb[2].ptrval.rel, 1);
    EXPECT_EQ(nb[3].ptrval.ival, 3);
    EXPECT_EQ(nb[4].ptrval.ival, 3);
    EXPECT_EQ(nb[5].ptrval.ival, 4);
    // Stepping past a nested composite skips its cell and its body: 1 + 3 cells from nb + 2 is nb
    // + 6, the end of the outer body.
    EXPECT_EQ(cpst_next(nb + 2), nb + 6);
    EXPECT_EQ(write(n), "p5a1p2a3a4");
    EXPECT_STREQ(dutl_type_name(&n), "*composite*(integer,*composite*(integer,integer))");
    // The value's own cell, the header and the integer count 12 each; the string member counts 8 +
    // 20 in place of its 12, giving 64.
    EXPECT_EQ(dutl_data_size(&a), 12 + 12 + 12 + (8 + 20));
    EXPECT_EQ(dutl_data_size(&n), 12 + 6 * 12);

    // The dump: the cell, the body's header cell, each member, and the
    // nested body under its member.
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ASSERT_TRUE(dutl_dump(&n, 0, f));
    // Closing the stream brings buf and len up to date, so it must come before they are read. The
    // buffer stays the caller's to free.
    std::fclose(f);
    const std::string out(buf, len);
    std::free(buf);
    // Seven lines: the value's cell plus the six cells of its body.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 7) << out;
    EXPECT_NE(out.find("\n     dval("), std::string::npos) << out;  // two levels down
}

TEST_F(CpstTest, DeepCopyIsIndependent) {
    dval a = parse("p5l3,onep2l3,twoa2");
    const int32_t other = mtx_open(__FILE__, __LINE__);
    dval c{};
    ASSERT_TRUE(dutl_copy(other, &a, &c));
    EXPECT_EQ(c.utlval, other);
    EXPECT_EQ(dutl_compare(&a, &c), 0);
    EXPECT_NE(cpst_body(&a)[1].ptrval.pval, cpst_body(&c)[1].ptrval.pval);
    EXPECT_EQ(cpst_body(&c)[2].utlval, other);  // the nested header
    dval s = string("ONE");
    ASSERT_TRUE(dutl_assign(cpst_body(&a) + 1, &s, 1));
    EXPECT_EQ(dutl_compare(&a, &c), 2);
    // Closing m takes the source's storage away, so the copy must stand on its own in the other
    // context. A new m is opened for the code that still uses it.
    mtx_close(m);
    m = mtx_open(__FILE__, __LINE__);
    EXPECT_EQ(write(c), "p5l3,onep2l3,twoa2");
    EXPECT_TRUE(dutl_free(&c));
    EXPECT_FALSE(c.header & dval::INIT);
}

TEST_F(CpstTest, CompareAndCompatibility) {
    dval a = parse("p2a1l1,x");
    dval b = parse("p2a1l1,x");
    EXPECT_EQ(dutl_compare(&a, &b), 0);
    EXPECT_TRUE(dutl_compatible(&a, &b));
    b = parse("p2a2l1,x");
    EXPECT_EQ(dutl_compare(&a, &b), 2);
    EXPECT_TRUE(dutl_compatible(&a, &b));
    b = parse("p2a1l1,y");
    // Unequal composites give 2 whichever side is greater; the result carries no order.
    EXPECT_EQ(dutl_compare(&a, &b), 2);
    b = parse("p3a1l1,xa1");
    EXPECT_EQ(dutl_compare(&a, &b), 2);
    EXPECT_FALSE(dutl_compatible(&a, &b));
    b = parse("p2a1a1");
    EXPECT_FALSE(dutl_compatible(&a, &b));
    dval n1 = parse("p5a1p2a3a4");
    dval n2 = parse("p5a1p2a3a5");
    EXPECT_EQ(dutl_compare(&n1, &n2), 2);
    EXPECT_TRUE(dutl_compatible(&n1, &n2));
    // The nested member types are compared as well: here the last one is a string instead of an
    // integer.
    EXPECT_FALSE(dutl_compatible(&n1, &(n2 = parse("p5a1p2a3l0,"))));
}

TEST_F(CpstTest, CastsToCompositeTypes) {
    dval src = parse("p2a1a2");
    // Capital letters stand for uninitialised members, so this target gives just the types. Its
    // three members against the source's two are refused with 4900; an equal count with a
    // differing type gives 4901.
    dval four = parse("p3AAA");
    EXPECT_EQ(dutl_cast(m, &src, &four, 0), nullptr);
    EXPECT_EQ(emi_pop(0), 4900);
    dval mixed = parse("p2AL");
    EXPECT_EQ(dutl_cast(m, &src, &mixed, 0), nullptr);
    EXPECT_EQ(emi_pop(0), 4901);
    dval same = parse("p2AA");
    // With a last argument of 0 a cast to the same type hands back the source itself. With 1 it
    // makes a new value with its own body.
    EXPECT_EQ(dutl_cast(m, &src, &same, 0), &src);
    dval* c = dutl_cast(m, &src, &same, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, &src);
    EXPECT_NE(cpst_body(c), cpst_body(&src));
    EXPECT_EQ(write(*c), "p2a1a2");
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(CpstTest, CastsToArraysAndTables) {
    dval ints = array_of(proto(BT_INTEGER));
    dval src = parse("p3a5a6a7");
    dval* a = dutl_cast(m, &src, &ints, 1);
    ASSERT_NE(a, nullptr);
    // The 4 counts the prototype in slot 0 as well as the three elements.
    EXPECT_EQ(write(*a), "m4,1Aa5a6a7");
    dval bad = parse("p2a5l1,x");
    EXPECT_EQ(dutl_cast(m, &bad, &ints, 1), nullptr);
    EXPECT_EQ(emi_pop(0), 4403);
    dval comps = array_of(parse("p2AA"));
    EXPECT_EQ(dutl_cast(m, &src, &comps, 1), nullptr);
    EXPECT_EQ(emi_pop(0), 4403);

    dval table = table_of(proto(BT_INTEGER), proto(BT_STRING));
    // Members are taken in pairs, key then value: 1 goes with one and 2 with two. The written
    // table lists the array of keys, then the array of values.
    dval pairs = parse("p4a1l3,onea2l3,two");
    dval* t = dutl_cast(m, &pairs, &table, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tabl_size(t), 2);
    EXPECT_EQ(write(*t), "n0,-1Qm3,1Aa1a2m3,1Ll3,onel3,two");
    // The third member is a key with no value behind it, so the cast is refused.
    dval odd = parse("p3a1l3,onea2");
    EXPECT_EQ(dutl_cast(m, &odd, &table, 1), nullptr);
    EXPECT_EQ(emi_pop(0), 4502);
    dval wrong = parse("p2l1,1l3,one");
    EXPECT_EQ(dutl_cast(m, &wrong, &table, 1), nullptr);
    EXPECT_EQ(emi_pop(0), 4503);
    dval wrong_value = parse("p2a1a1");
    EXPECT_EQ(dutl_cast(m, &wrong_value, &table, 1), nullptr);
    EXPECT_EQ(emi_pop(0), 4503);
    // Composite values must fit their inline slots exactly.
    dval ctable = table_of(proto(BT_INTEGER), parse("p2AA"));
    // The value has three members where the table's slots are laid out for two.
    dval big = parse("p6a1p3a1a2a3");
    EXPECT_EQ(dutl_cast(m, &big, &ctable, 1), nullptr);
    EXPECT_EQ(emi_pop(0), 4503);
    dval fits = parse("p5a1p2a1a2");
    ASSERT_NE((t = dutl_cast(m, &fits, &ctable, 1)), nullptr);
    EXPECT_EQ(write(*t), "n0,-1Qm2,1Aa1m2,4p2AAp2a1a2");
}

TEST_F(CpstTest, AssignMoveAndFree) {
    dval a = parse("p2a1l1,x");
    dval b = parse("p2a9l3,new");
    ASSERT_TRUE(dutl_assign(&a, &b, 0));  // assignment always copies
    EXPECT_EQ(write(a), "p2a9l3,new");
    EXPECT_EQ(write(b), "p2a9l3,new");
    EXPECT_NE(cpst_body(&a)[2].ptrval.pval, cpst_body(&b)[2].ptrval.pval);
    // From a generic member that lives in the destination's own storage.
    dval outer = parse("p2a1op2a2l1,y");
    dval* inner = cpst_body(&outer) + 2;
    // A plain struct copy: contained points at the same body as the generic member, which belongs
    // to outer.
    dval contained = *inner;
    contained.header &= ~dval::GENERIC;
    dval c2 = parse("p2a0l0,");
    ASSERT_TRUE(dutl_assign(&c2, &contained, 1));
    EXPECT_EQ(write(c2), "p2a2l1,y");
    // The value has to be taken before outer's old storage goes, since the source lies inside it.
    // Afterwards contained and inner point at freed storage and must not be used.
    ASSERT_TRUE(dutl_assign(&outer, &contained, 1));  // frees the source's body
    EXPECT_EQ(write(outer), "p2a2l1,y");

    const int32_t other = mtx_open(__FILE__, __LINE__);
    dval moved{};
    ASSERT_TRUE(dutl_move(other, &a, &moved));
    EXPECT_EQ(moved.utlval, other);
    EXPECT_FALSE(a.header & dval::INIT);
    EXPECT_EQ(write(moved), "p2a9l3,new");
    EXPECT_TRUE(dutl_free(&moved));
    EXPECT_FALSE(moved.header & dval::INIT);
}

TEST_F(CpstTest, GenericsHoldStandAloneBodies) {
    dval arr = parse("m2,4p2AAp2a1a2");
    dval* slot = dary_elem(&arr, 0, 0);
    ASSERT_TRUE(slot->header & dval::RELP);
    dval g{};
    dval_set(&g, BT_GENERIC, 0, MTXID_BAD, 0);
    dval* r = dutl_cast(m, slot, &g, 0);
    ASSERT_NE(r, nullptr);
    // Even without a copy request a new cell comes back: the slot finds its body by an offset that
    // holds only inside the array.
    EXPECT_NE(r, slot);
    EXPECT_TRUE(r->header & dval::ABSP);
    EXPECT_TRUE(dval_is_generic(r));
    EXPECT_FALSE(dval_is_generic(slot));
    EXPECT_EQ(write(*r), "op2a1a2");
    dval back = parse("op2a1l1,x");
    EXPECT_TRUE(back.header & dval::ABSP);
    EXPECT_EQ(write(back), "op2a1l1,x");
}

// Composite elements live inline in their slots; insert, delete and
// concatenation move whole slots and copy members' storage.
TEST_F(CpstTest, CompositeElementsSurviveInsertDeleteAndConcatenation) {
    dval arr = parse("m3,4p2ALp2a1l1,xp2a2l1,y");
    // A slot is four cells wide: the composite's cell and its three-cell body.
    ASSERT_EQ(dary_record(&arr)->esize, 4);
    dval v = parse("p2a0l4,zero");
    ASSERT_TRUE(dary_insert(&arr, 0, &v));
    EXPECT_EQ(write(arr), "m4,4p2ALp2a0l4,zerop2a1l1,xp2a2l1,y");
    EXPECT_NE(cpst_body(dary_elem(&arr, 0, 0))[2].ptrval.pval, cpst_body(&v)[2].ptrval.pval);
    dval out{};
    ASSERT_TRUE(dary_delete(m, &arr, 1, &out));
    EXPECT_EQ(write(out), "p2a1l1,x");
    EXPECT_TRUE(out.header & dval::ABSP);
    EXPECT_EQ(write(arr), "m3,4p2ALp2a0l4,zerop2a2l1,y");
    // Source and destination are the same array, so the two elements present at the start are
    // appended once, giving four.
    ASSERT_TRUE(dary_concat(&arr, &arr));
    EXPECT_EQ(write(arr), "m5,4p2ALp2a0l4,zerop2a2l1,yp2a0l4,zerop2a2l1,y");
    const dval* e0 = dary_elem(&arr, 0, 0);
    const dval* e2 = dary_elem(&arr, 2, 0);
    EXPECT_NE(cpst_body(e0)[2].ptrval.pval, cpst_body(e2)[2].ptrval.pval);
    // Assigning one slot from another, and growing over templates.
    ASSERT_TRUE(dutl_assign(dary_elem(&arr, 1, 0), dary_elem(&arr, 0, 0), 1));
    // Growing to index 6 makes seven elements. The three new ones are copies of the prototype
    // p2AL, and the prototype itself makes the written count 8.
    ASSERT_NE(dary_elem(&arr, 6, 1), nullptr);
    EXPECT_EQ(write(arr), "m8,4p2ALp2a0l4,zerop2a0l4,zerop2a0l4,zerop2a2l1,yp2ALp2ALp2AL");
    dval copy{};
    ASSERT_TRUE(dutl_copy(m, &arr, &copy));
    EXPECT_EQ(dutl_compare(&arr, &copy), 0);
    EXPECT_STREQ(dutl_type_name(&arr), "array(*composite*(integer,string))");
    ASSERT_TRUE(dary_clear(&arr));
    EXPECT_EQ(write(arr), "m1,4p2AL");
    EXPECT_EQ(write(copy).substr(0, 12), "m8,4p2ALp2a0");
}

}  // namespace
