// The handler rows against the built-in method table, and every row wired:
// a read compares the script's result with the operation's answer on the
// same state; a write runs once through the script and once through the
// direct call, each inside an outer level cancelled afterwards, and the
// tables and error stacks the two leave must be equal.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builtins_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "objmodel/acs/acs.h"
#include "objmodel/am/am.h"
#include "objmodel/am/am_dflt.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/bsm/bsm.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/cvm/cvm_attrvals.h"
#include "objmodel/cvm/cvm_life.h"
#include "objmodel/cvm/cvm_relate.h"
#include "objmodel/cvm/cvm_status.h"
#include "objmodel/cvm/cvm_touch.h"
#include "objmodel/mgrs/mgrs.h"
#include "pel/interp/exec_bsite.h"
#include "pel/obj/tinst_meths.h"

namespace {

using namespace builtins;

// Checks both directions: each handler row against its method entry, then each method entry of
// this receiver and opcode against the rows. A failed ASSERT leaves this function only, so the
// other receiver's table is still checked.
void check_rows(uint32_t bt, uint32_t opcode, std::span<exec_om_row> rows) {
    for (const exec_om_row& r : rows) {
        SCOPED_TRACE(r.name);
        const tinst_meth* m = tinst_by_code(bt, r.code);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, r.name);
        // One opcode serves all methods of a receiver type, and the row's code selects among them.
        EXPECT_EQ(m->opcode, opcode);
        // What is popped is the formal count, and each kind is the formal's.
        const int n = static_cast<int>(std::strlen(r.kinds));
        // This has to be an ASSERT, because the loop below reads one formal per kind letter and
        // must not run past the method's own count. A mismatch would also make the handler pop the
        // wrong number of cells.
        ASSERT_EQ(n, tinst_argc(m));
        for (int k = 0; k < n; ++k) {
            const char kind = r.kinds[k];
            // The three array letters differ in their elements: 'v' holds generics, 'A' and 'a'
            // hold strings. For an array formal the table keeps the element type in bt and says
            // that it is an array in rel, so 'v' expects TR_ARRAY with BT_GENERIC.
            const bool array = kind == 'A' || kind == 'a' || kind == 'v';
            EXPECT_EQ(m->args[k].rel, array ? TR_ARRAY : TR_BASE) << k;
            const uint32_t want =
                array ? (kind == 'v' ? BT_GENERIC : BT_STRING) : exec_om_kind_bt(kind);
            EXPECT_EQ(m->args[k].bt, want) << k;
        }
        // The form's type is the method's result type.
        const uint32_t ft = exec_om_form_bt(r.form);
        // An array form fixes its element type as well. OMF_ARR_CV must belong to a method
        // returning compvers and OMF_ARR_BS to one returning binding sites, and the remaining
        // array forms are expected to hold strings.
        if (ft == BT_ARRAY) {
            EXPECT_EQ(m->result_rel, TR_ARRAY);
            const uint32_t elem = r.form == OMF_ARR_CV   ? BT_CV
                                  : r.form == OMF_ARR_BS ? BT_BSITE
                                                         : BT_STRING;
            EXPECT_EQ(m->result_bt, elem);
        } else if (ft != BT_BAD && r.op != nullptr) {
            // Reached when the form names a type of its own and the row has an operation. A form
            // that gives BT_BAD has no fixed type to compare, and a row without an operation
            // produces no result.
            EXPECT_EQ(m->result_rel, TR_BASE);
            EXPECT_EQ(m->result_bt, ft);
        }
        // Only the assigning methods may take an uninitialised receiver.
        if (r.uninit_recv) {
            // Such a method writes its receiver, so the table has to mark it as changing it.
            EXPECT_EQ(m->changes, 1u);
        }
    }
    // Every row of the table for the opcode has a handler row.
    for (const tinst_meth* m = tinst_meths; m->name != nullptr; ++m) {
        // The table holds the methods of other receivers and opcodes too, and ends at an entry
        // with a null name.
        if (m->receiver != bt || m->opcode != opcode) continue;
        bool found = false;
        // Without this direction a method could be listed in the table and have no handler row,
        // and the loop above would not notice.
        for (const exec_om_row& r : rows) found = found || r.code == m->subop;
        EXPECT_TRUE(found) << m->name;
    }
}

TEST(BuiltinRows, HandlerRowsMatchTheMethodTable) {
    check_rows(BT_CV, 45, exec_cv_rows());
    check_rows(BT_BSITE, 42, exec_bsite_rows());
}

// One call described twice: recv and args are for the script, direct makes the same call in C++.
// The two must be kept in step by hand, since nothing else ties the arguments of one to those of
// the other. With write set, each of the two runs gets its own transaction level.
struct Case {
    uint32_t bt;
    uint32_t code;
    bool write;
    Arg recv;
    std::vector<Arg> args;
    // The operation called directly: its answer in the script's form.
    std::function<std::string()> direct;
};

// Holds the cases and the helpers that turn a direct answer into the text the script's outcome
// would show, so that the two can be compared as strings.
class WiredTest : public BuiltinsTest {
  protected:
    void SetUp() override {
        BuiltinsTest::SetUp();
        // The direct calls allocate their results here, apart from the context the script's result
        // lives in.
        t_ = mtx_open(__FILE__, __LINE__);
    }
    void TearDown() override {
        // Closed before the fixture goes down, and not earlier, because the direct calls of the
        // cases use it until the end of the test.
        mtx_close(t_);
        BuiltinsTest::TearDown();
    }
    // A cell the way the handler hands it to a filled operation.
    dval blank(uint32_t bt) {
        // No flag is set, so the cell has a type but counts as uninitialised. An operation that
        // writes nothing then gives the same description on both sides.
        dval c{};
        dval_set(&c, bt, 0, t_, 0);
        return c;
    }
    // With checked set, an answer of 0 stands for a run that ends, so the cell is not looked at.
    // Without it the answer is ignored and the cell is described as the operation left it.
    std::string filled(uint32_t bt, const std::function<int(dval*)>& op, bool checked) {
        dval c = blank(bt);
        const int ok = op(&c);
        if (checked && !ok) return "fail";
        return describe(c);
    }
    std::string gen(const std::function<int(dval*)>& op) {
        // The cell starts as void, since the type of a generic result is not known until the
        // operation has filled it.
        dval c = blank(BT_VOID);
        // The cell goes to d_gen by reference, so it is read after op has filled it, whatever the
        // order in which the two arguments are evaluated.
        return d_gen(op(&c), c);
    }
    // An id of -1 is the error answer that ends a run. Zero is an ordinary value here and is
    // described like any other id.
    static std::string cvid(int32_t id) { return id == -1 ? "fail" : d_cv(id); }
    // An assigning method has two results, the boolean and the new receiver, and this joins them
    // as the test does for the script. An id of 0 gives false, a bar and the description of id 0;
    // -1 gives "fail".
    static std::string assigned(int32_t id, bool site = false) {
        if (id == -1) return "fail";
        return d_bool(id != 0) + "|" + (site ? d_bs(id) : d_cv(id));
    }
    // Builds the same value as the script's t_gstr argument: a string cell whose text lives in t_,
    // then marked generic.
    dval gstring(const char* text) {
        dval c{};
        dval_set(&c, BT_STRING, (dval::INIT | dval::ABSP) >> 16, t_, 0);
        c.ptrval.pval = dstr_create(t_, text, 0);
        dval_set_generic(&c, 1);
        return c;
    }
    std::vector<Case> cases();
    MTXID t_ = MTXID_BAD;
};

// Builds the shared state once, before any transaction level is opened, so that cancelling a write
// does not take it away. The direct calls are stored and not run here, because each must see the
// state its own run starts from.
std::vector<Case> WiredTest::cases() {
    const CVID model = m_.model;
    const CVID strt = m_.attype_of("string");
    const std::string fa = Cvm_fullname(A);
    // Two iterations over the same name are opened and each is moved one step. The script's next
    // uses one and the direct call the other, so both take the same step. With a single iteration,
    // whichever ran second would get the following version instead.
    const int slot_s = Cvm_traverse("sub", "file", "a", "1");
    Cvm_next(slot_s);
    const int slot_d = Cvm_traverse("sub", "file", "a", "1");
    Cvm_next(slot_d);
    // Made outside the levels, so the two deletes of this version can each be cancelled, and it is
    // there again for the cases that follow.
    const CVID F = version("f", 0x2F);
    // The lambda that uses this captures by value, which copies the whole array with its closing
    // null, so the names are still there after this function has returned.
    const char* note_only[] = {"note", nullptr};
    std::vector<Case> c = {
        {BT_CV, 35, false, t_uninit(BT_CV), {t_s("sub"), t_s("file"), t_s("a"), t_s("1")},
         [] { return assigned(Cvm_identify("sub", "file", "a", "1")); }},
        {BT_CV, 175, false, t_uninit(BT_CV), {t_s(fa.c_str())},
         [fa] { return assigned(Cvm_identify_fullname(fa.c_str())); }},
        {BT_CV, 51, true, t_uninit(BT_CV), {t_s("sub"), t_s("file"), t_s("new"), t_s("1"), t_cv(model)},
         [=] { return assigned(Cvm_create("sub", "file", "new", "1", model)); }},
        {BT_CV, 88, true, t_uninit(BT_CV), {t_s("sub"), t_s("file"), t_s("new"), t_s("1"), t_cv(model)},
         [=] { return assigned(Cvm_dflt_create("sub", "file", "new", "1", model)); }},
        {BT_CV, 65, true, t_uninit(BT_CV),
         {t_cv(A), t_cv(model), t_s("sub"), t_s("file"), t_s("a"), t_s("2"), t_bo(1)},
         [=, this] { return assigned(Cvm_derive(A, model, "sub", "file", "a", "2", 1)); }},
        {BT_CV, 90, true, t_uninit(BT_CV),
         {t_cv(A), t_cv(model), t_s("sub"), t_s("file"), t_s("a"), t_s("2"), t_bo(1)},
         [=, this] { return assigned(Cvm_dflt_derive(A, model, "sub", "file", "a", "2", 1)); }},
        {BT_CV, 63, false, t_cv(A), {t_in(slot_s)}, [=] { return assigned(Cvm_next(slot_d)); }},
        {BT_CV, 172, false, t_cv(A), {}, [this] { return d_bool(Cvm_exists(A)); }},
        {BT_CV, 149, false, t_cv(A), {}, [this] { return d_str(Cvm_fullname(A)); }},
        {BT_CV, 173, false, t_cv(A), {},
         [this] { return filled(BT_STRING, [this](dval* c) { return Cvm_objectname(A, c); }, 0); }},
        {BT_CV, 174, false, t_cv(A), {},
         [this] {
             // The last argument is 0, so the answer of the operation is not looked at and the
             // cell alone is compared. The other object name and display name cases do the same.
             return filled(BT_STRING, [this](dval* c) { return Cvm_dflt_objectname(A, c); }, 0);
         }},
        {BT_CV, 176, false, t_cv(A), {},
         [this] {
             return filled(BT_STRING, [this](dval* c) { return Cvm_displayname(A, c); }, 0);
         }},
        {BT_CV, 177, false, t_cv(A), {},
         [this] {
             return filled(BT_STRING, [this](dval* c) { return Cvm_dflt_displayname(A, c); }, 0);
         }},
        {BT_CV, 38, false, t_cv(A), {}, [this] { return cvid(Cvm_type_cv(A)); }},
        {BT_CV, 166, false, t_cv(m_.note_t), {}, [this] { return cvid(Cvm_super_type(m_.note_t)); }},
        {BT_CV, 37, false, t_cv(P), {}, [this] { return cvid(Cvm_asm_root(P)); }},
        {BT_CV, 64, false, t_cv(A), {}, [this] { return cvid(Cvm_model(A)); }},
        {BT_CV, 141, false, t_cv(model), {t_s("cvtypes"), t_s("file")},
         [=] { return cvid(Cvm_type_by_name(model, "cvtypes", "file")); }},
        {BT_CV, 56, false, t_cv(A), {t_s("note")}, [this] { return cvid(Am_attr_type_cv(A, "note", 1)); }},
        {BT_CV, 122, false, t_cv(A), {t_s("note")}, [this] { return d_cv(Am_attr_owner(A, "note")); }},
        {BT_CV, 36, false, t_cv(A), {t_s("note")},
         [this] { return gen([this](dval* c) { return Am_attr_value(A, "note", t_, 1, 0, c); }); }},
        {BT_CV, 81, false, t_cv(A), {t_s("note")},
         [this] {
             // Here an answer of 0 is not a failure: gen passes it to d_gen, which describes the
             // void generic the script would get.
             return gen([this](dval* c) { return Am_dflt_attr_value(A, "note", t_, 1, 0, c); });
         }},
        {BT_CV, 78, false, t_cv(A), {t_s("note"), t_uninit(BT_ARRAY)},
         [this] {
             // The script passes an uninitialised argument array, and the matching direct call has
             // no argument list at all.
             return gen([this](dval* c) { return Am_attr_eval(A, "note", t_, nullptr, c); });
         }},
        {BT_CV, 137, false, t_cv(A), {t_s("note")},
         [this] {
             // Checked, because a 0 from this operation ends the run, as the "fill 0" case of the
             // forms test shows for the same code.
             return filled(
                 BT_STRING, [this](dval* c) { return Am_attr_string(A, "note", t_, nullptr, c); },
                 1);
         }},
        {BT_CV, 138, false, t_cv(A), {t_s("note")},
         [this] {
             return filled(
                 BT_STRING,
                 [this](dval* c) { return Am_dflt_attr_string(A, "note", t_, nullptr, c); }, 1);
         }},
        {BT_CV, 80, false, t_cv(A), {t_s("note")},
         [this] {
             // The cell is prepared as a time, since a filled cell starts with the result type of
             // its row.
             return filled(
                 BT_TIME, [this](dval* c) { return Am_attr_mod_time(A, "note", t_, c); }, 1);
         }},
        {BT_CV, 87, false, t_cv(A), {t_s("note")},
         [this] {
             return filled(
                 BT_TIME, [this](dval* c) { return Am_dflt_attr_mod_time(A, "note", c); }, 1);
         }},
        {BT_CV, 114, false, t_cv(A), {t_s("note")},
         [this] {
             // Unlike the string and time reads above, the file methods are compared without
             // looking at the answer, so a 0 would leave the blank cell to be described.
             return filled(
                 BT_STRING, [this](dval* c) { return Am_attr_file(A, "note", t_, c); }, 0);
         }},
        {BT_CV, 115, false, t_cv(A), {t_s("note")},
         [this] {
             return filled(
                 BT_STRING, [this](dval* c) { return Am_dflt_attr_file(A, "note", t_, c); }, 0);
         }},
        {BT_CV, 179, false, t_cv(A), {t_s("note")},
         [this] {
             return filled(
                 BT_STRING, [this](dval* c) { return Am_attr_file_name(A, "note", t_, c); }, 0);
         }},
        {BT_CV, 180, false, t_cv(A), {t_s("note")},
         [this] {
             return filled(
                 BT_STRING, [this](dval* c) { return Am_dflt_attr_file_name(A, "note", t_, c); },
                 0);
         }},
        {BT_CV, 178, false, t_cv(A), {},
         [this] {
             // The script gives no attribute name for this method, so the direct call names
             // "source" itself. If the row asked for another attribute, the two results would be
             // free to differ.
             return filled(
                 BT_STRING, [this](dval* c) { return Am_attr_file_name(A, "source", t_, c); }, 0);
         }},
        {BT_CV, 76, false, t_cv(A), {},
         [this] {
             // A 0 counts as a failure here and gen would not do, because it describes a 0 as a
             // void generic.
             dval c = blank(BT_VOID);
             return Cvm_ui_info(t_, A, &c) ? d_gen(1, c) : "fail";
         }},
        {BT_CV, 73, false, t_cv(A), {t_s("note")}, [this] { return d_int(Am_attr_edit_type(A, "note")); }},
        {BT_CV, 25, false, t_cv(A), {t_s("note"), t_bo(1)},
         [this] { return d_bool(Am_attr_exists(A, "note", 1)); }},
        {BT_CV, 50, true, t_cv(A), {t_s("note"), t_gstr("bye")},
         [this] {
             // The value is built when the direct call runs and is separate from the script's, so
             // nothing the first run did to its own argument can show up in the second.
             const dval v = gstring("bye");
             return d_bool(Am_attr_set_value(A, "note", t_, &v));
         }},
        {BT_CV, 82, true, t_cv(A), {t_s("note"), t_gstr("bye")},
         [this] {
             const dval v = gstring("bye");
             return d_bool(Am_dflt_attr_set_value(A, "note", t_, &v));
         }},
        {BT_CV, 71, true, t_cv(A), {t_s("n2"), t_cv(strt)},
         [=, this] { return d_bool(Am_attr_create(A, "n2", t_, strt)); }},
        {BT_CV, 185, true, t_cv(A), {t_s("n2"), t_cv(strt), t_gstr("v")},
         [=, this] {
             // The type given is the string type, matching the string held by the generic value.
             const dval v = gstring("v");
             return d_bool(Am_attr_create_setval(A, "n2", t_, strt, &v));
         }},
        {BT_CV, 83, true, t_cv(A), {t_s("n2"), t_cv(strt)},
         [=, this] { return d_bool(Am_dflt_attr_create(A, "n2", t_, strt)); }},
        {BT_CV, 186, true, t_cv(A), {t_s("n2"), t_cv(strt), t_gstr("v")},
         [=, this] {
             const dval v = gstring("v");
             return d_bool(Am_dflt_attr_create_setval(A, "n2", t_, strt, &v));
         }},
        {BT_CV, 72, true, t_cv(A), {t_s("note")},
         [this] { return d_bool(Am_attr_delete(A, "note", t_)); }},
        {BT_CV, 84, true, t_cv(A), {t_s("note")},
         [this] { return d_bool(Am_dflt_attr_delete(A, "note")); }},
        {BT_CV, 57, true, t_cv(A), {t_s("note"), t_bo(0)},
         [this] { return d_bool(Am_attr_edit(A, "note", 0, t_)); }},
        {BT_CV, 85, true, t_cv(A), {t_s("note"), t_bo(0)},
         [this] { return d_bool(Am_dflt_attr_edit(A, "note", 0, t_)); }},
        {BT_CV, 135, true, t_cv(A), {t_s("note"), t_s("note2")},
         [this] { return d_bool(Am_attr_set_name(A, "note", "note2", t_)); }},
        {BT_CV, 156, true, t_cv(A), {t_s("note"), t_s("note2")},
         [this] { return d_bool(Am_dflt_attr_set_name(A, "note", "note2")); }},
        {BT_CV, 157, true, t_cv(A), {t_s("note"), t_tm(1234)},
         [this] { return d_bool(Am_attr_set_mod_time(A, "note", 1234)); }},
        {BT_CV, 158, true, t_cv(A), {t_s("note"), t_tm(1234)},
         [this] { return d_bool(Am_dflt_attr_set_mod_time(A, "note", 1234)); }},
        {BT_CV, 118, false, t_cv(A), {t_s("note")},
         [this] { return d_bool(Am_attr_is_dependency(A, "note")); }},
        {BT_CV, 119, false, t_cv(A), {t_s("note")},
         [this] { return d_bool(Am_attr_is_protected(A, "note")); }},
        {BT_CV, 120, true, t_cv(A), {t_s("note"), t_bo(0)},
         [this] { return d_bool(Am_attr_compile(A, "note", 0)); }},
        // The receiver is the destination.
        {BT_CV, 136, true, t_cv(B), {t_cv(A), t_strs({"note"})},
         [=, this] { return d_bool(Am_attr_copy(A, note_only, t_, B)); }},
        {BT_CV, 116, true, t_cv(A), {t_s("note"), t_s("f")},
         [this] { return d_bool(Am_attr_delete_file(A, "note", "f")); }},
        {BT_CV, 117, true, t_cv(A), {t_s("note"), t_s("f")},
         [this] { return d_bool(Am_dflt_attr_delete_file(A, "note", "f")); }},
        {BT_CV, 53, false, t_cv(A), {t_bo(1)},
         [this] { return d_texts(Am_attributes(A, t_, 0, 1)); }},
        {BT_CV, 167, false, t_cv(A), {t_bo(1), t_strs({"note", "status"})},
         [this] {
             // A null ends the list, where the script's array carries its own count of two names.
             const char* names[] = {"note", "status", nullptr};
             return filled(
                 BT_ARRAY, [&](dval* c) { return Cvm_attribute_values(t_, A, 1, names, c); }, 1);
         }},
        {BT_CV, 54, false, t_cv(model), {t_s("cvtypes")},
         [=, this] { return d_ids(Cvm_model_types(t_, model, "cvtypes"), BT_CV); }},
        {BT_CV, 44, false, t_cv(R), {t_cv(P)}, [this] { return d_ids(Cvm_children(t_, R, P), BT_CV); }},
        {BT_CV, 45, false, t_cv(A), {t_cv(P)}, [this] { return d_ids(Cvm_parents(t_, A, P), BT_CV); }},
        {BT_CV, 187, false, t_cv(R), {t_cv(P)},
         [this] { return d_ids(Cvm_bound_bsites(t_, R, P), BT_BSITE); }},
        {BT_CV, 46, false, t_cv(A), {}, [this] { return d_ids(Cvm_asm_parents(t_, A), BT_CV); }},
        {BT_CV, 112, false, t_cv(P), {}, [this] { return d_ids(Cvm_asm_members(t_, P), BT_CV); }},
        {BT_CV, 152, false, t_cv(P), {}, [this] { return d_ids(Cvm_asm_children(t_, P), BT_CV); }},
        {BT_CV, 49, false, t_cv(R), {},
         [this] { return d_ids(Cvm_binding_sites(t_, R), BT_BSITE); }},
        {BT_CV, 79, false, t_cv(R), {},
         [this] { return d_ids(Cvm_ordered_bsites(t_, R), BT_BSITE); }},
        {BT_CV, 153, false, t_cv(R), {t_s("s2")},
         [this] { return d_ids(Cvm_tagged_bsites(t_, R, "s2"), BT_BSITE); }},
        {BT_CV, 69, false, t_cv(B), {}, [this] { return d_ids(Cvm_predecessors(t_, B), BT_CV); }},
        {BT_CV, 70, false, t_cv(A), {}, [this] { return d_ids(Cvm_successors(t_, A), BT_CV); }},
        {BT_CV, 188, false, t_cv(B), {},
         [this] { return d_ids(Cvm_all_predecessors(t_, B), BT_CV); }},
        {BT_CV, 189, false, t_cv(A), {}, [this] { return d_ids(Cvm_all_successors(t_, A), BT_CV); }},
        {BT_CV, 190, false, t_cv(A), {t_cv(B)},
         [this] { return d_bool(Cvm_is_predecessor_of(t_, A, B)); }},
        {BT_CV, 139, false, t_cv(A), {}, [this] { return d_texts(Acs_legal_states(A, t_)); }},
        {BT_CV, 164, false, t_cv(A), {t_s("uses"), t_bo(0)},
         [this] { return d_ids(Cvm_related_cvs(t_, A, "uses", 0), BT_CV); }},
        {BT_CV, 165, false, t_cv(A), {}, [this] { return d_texts(Cvm_relationships(A, t_)); }},
        {BT_CV, 162, true, t_cv(A), {t_s("uses2"), t_cv(B)},
         [this] { return d_bool(Cvm_relate(A, "uses2", B)); }},
        {BT_CV, 163, true, t_cv(A), {t_s("uses"), t_cv(B)},
         [this] { return d_bool(Cvm_unrelate(A, "uses", B)); }},
        {BT_CV, 195, true, t_cv(A), {t_s("uses2"), t_cv(B)},
         [this] { return d_bool(Cvm_dflt_relate(A, "uses2", B)); }},
        {BT_CV, 196, true, t_cv(A), {t_s("uses"), t_cv(B)},
         [this] { return d_bool(Cvm_dflt_unrelate(A, "uses", B)); }},
        {BT_CV, 197, true, t_cv(A), {t_s("uses2"), t_cv(B)},
         [this] { return d_bool(Cvm_relate_nomodtime(A, "uses2", B)); }},
        {BT_CV, 198, true, t_cv(A), {t_s("uses"), t_cv(B)},
         [this] { return d_bool(Cvm_unrelate_nomodtime(A, "uses", B)); }},
        {BT_CV, 199, false, t_cv(A), {t_s("uses"), t_cv(B)},
         [this] {
             // A 0 answer is described as time zero, since that is what the row makes of it. It
             // does not stand for a failed run.
             dval c = blank(BT_TIME);
             return Cvm_relation_create_time(A, "uses", B, &c) ? describe(c) : "time:0";
         }},
        {BT_CV, 200, true, t_cv(A), {t_s("uses"), t_cv(B), t_tm(99)},
         [this] { return d_bool(Cvm_set_relation_create_time(A, "uses", B, 99)); }},
        {BT_CV, 66, true, t_cv(B), {t_cv(F)}, [=, this] { return d_bool(Cvm_add_predecessor(B, F)); }},
        {BT_CV, 67, true, t_cv(B), {t_cv(A)}, [this] { return d_bool(Cvm_delete_predecessor(B, A)); }},
        {BT_CV, 52, true, t_cv(F), {}, [=] { return d_bool(Cvm_delete(F)); }},
        {BT_CV, 89, true, t_cv(F), {}, [=] { return d_bool(Cvm_dflt_delete(F)); }},
        {BT_CV, 92, true, t_cv(A), {t_s("released")},
         [this] { return d_bool(Cvm_dflt_set_status(A, "released")); }},
        {BT_CV, 77, true, t_cv(A), {t_gstr("x")},
         [this] {
             const dval v = gstring("x");
             return d_bool(Cvm_set_ui_info(A, &v));
         }},
        {BT_CV, 193, true, t_cv(P), {t_tm(77)}, [this] { return d_bool(Cvm_set_wa_times(P, 77)); }},
        {BT_CV, 194, true, t_cv(P), {t_tm(77)}, [this] { return d_bool(Cvm_set_sync_times(P, 77)); }},
        // The receiver is the source, the compver the destination.
        {BT_CV, 155, true, t_cv(A), {t_cv(F), t_s("x"), t_in(CVM_COPY_ATTRS)},
         [=, this] { return d_bool(Cvm_copy_parts(A, F, CVM_COPY_ATTRS)); }},

        {BT_BSITE, 51, true, t_uninit(BT_BSITE),
         {t_s("new"), t_cv(R), t_cv(m_.site_t), t_s("sub/file/*/"), t_bs(s2)},
         [this] {
             // The second argument makes assigned describe the id as a binding site and not as a
             // compver.
             return assigned(Bsm_create("new", R, m_.site_t, "sub/file/*/", s2), true);
         }},
        {BT_BSITE, 32, false, t_bs(s1), {t_cv(R)}, [this] { return assigned(Bsm_last(R), true); }},
        {BT_BSITE, 134, false, t_bs(s2), {}, [this] { return assigned(Bsm_previous(s2), true); }},
        {BT_BSITE, 63, false, t_bs(s1), {}, [this] { return d_bs(Bsm_next(s1)); }},
        {BT_BSITE, 122, false, t_bs(s1), {}, [this] { return cvid(Bsm_owner(s1)); }},
        {BT_BSITE, 38, false, t_bs(s1), {}, [this] { return cvid(Bsm_type_cv(s1)); }},
        {BT_BSITE, 42, false, t_bs(s1), {t_cv(P)}, [this] { return cvid(Bsm_binding(s1, P)); }},
        {BT_BSITE, 39, false, t_bs(s1), {}, [this] { return d_str(Bsm_tag(s1)); }},
        {BT_BSITE, 40, false, t_bs(s1), {}, [this] { return d_str(Bsm_descriptor(s1)); }},
        {BT_BSITE, 76, false, t_bs(s1), {},
         [this] {
             // As for the compver's method of this code, 0 means that the run ends.
             dval c = blank(BT_VOID);
             return Bsm_ui_info(t_, s1, &c) ? d_gen(1, c) : "fail";
         }},
        {BT_BSITE, 74, false, t_bs(s1), {},
         [this] {
             // The operation fills in the whole array cell itself, unlike the list rows above,
             // whose id lists are described by d_ids.
             return filled(
                 BT_ARRAY, [this](dval* c) { return Bsm_candidates(t_, s1, c); }, 1);
         }},
        {BT_BSITE, 91, false, t_bs(s1), {},
         [this] {
             return filled(
                 BT_ARRAY, [this](dval* c) { return Bsm_dflt_candidates(t_, s1, c); }, 1);
         }},
        {BT_BSITE, 75, false, t_bs(s1), {},
         [this] {
             return filled(
                 BT_ARRAY, [this](dval* c) { return Bsm_labels(t_, s1, c); }, 1);
         }},
        {BT_BSITE, 181, false, t_bs(s1), {t_cv(P)},
         [this] {
             return filled(
                 BT_TIME, [this](dval* c) { return Bsm_get_bind_time(s1, P, c); }, 1);
         }},
        {BT_BSITE, 183, false, t_bs(s1), {t_cv(P)},
         [this] {
             return filled(
                 BT_TIME, [this](dval* c) { return Bsm_get_sync_time(s1, P, c); }, 1);
         }},
        {BT_BSITE, 192, false, t_bs(s1), {t_cv(P)},
         [this] {
             return filled(
                 BT_TIME, [this](dval* c) { return Bsm_get_wa_time(s1, P, c); }, 1);
         }},
        {BT_BSITE, 182, true, t_bs(s1), {t_cv(P), t_tm(9)},
         [this] { return d_bool(Bsm_set_bind_time(s1, P, 9)); }},
        {BT_BSITE, 184, true, t_bs(s1), {t_cv(P), t_tm(9)},
         [this] { return d_bool(Bsm_set_sync_time(s1, P, 9)); }},
        {BT_BSITE, 191, true, t_bs(s1), {t_cv(P), t_tm(9)},
         [this] { return d_bool(Bsm_set_wa_time(s1, P, 9)); }},
        {BT_BSITE, 60, true, t_bs(s2), {t_cv(P), t_cv(B)},
         [this] { return d_bool(Bsm_bind(s2, P, B)); }},
        {BT_BSITE, 94, true, t_bs(s2), {t_cv(P), t_cv(B)},
         [this] { return d_bool(Bsm_dflt_bind(s2, P, B)); }},
        {BT_BSITE, 168, true, t_bs(s1), {t_cv(P), t_cv(B)},
         [this] { return d_bool(Bsm_rebind(s1, P, B)); }},
        {BT_BSITE, 169, true, t_bs(s1), {t_cv(P), t_cv(B)},
         [this] { return d_bool(Bsm_dflt_rebind(s1, P, B)); }},
        {BT_BSITE, 204, true, t_bs(s1), {t_cv(P), t_cv(B)},
         [this] { return d_int(Bsm_rebind_async(s1, P, B)); }},
        {BT_BSITE, 41, false, t_bs(s1), {t_cv(P)}, [this] { return d_bool(Bsm_is_bound(s1, P)); }},
        {BT_BSITE, 62, true, t_bs(s2), {t_bs(s1)},
         [this] { return d_bool(Bsm_set_next(s2, s1)); }},
        {BT_BSITE, 58, true, t_bs(s1), {t_s("t2")}, [this] { return d_bool(Bsm_set_tag(s1, "t2")); }},
        {BT_BSITE, 59, true, t_bs(s1), {t_s("sub/file/a/")},
         [this] { return d_bool(Bsm_set_descriptor(s1, "sub/file/a/")); }},
        {BT_BSITE, 77, true, t_bs(s1), {t_gstr("u")},
         [this] {
             const dval v = gstring("u");
             return d_bool(Bsm_set_ui_info(s1, &v));
         }},
        {BT_BSITE, 52, true, t_bs(s2), {}, [this] { return d_bool(Bsm_delete(s2)); }},
    };
    // The calls above may have left messages behind, and the first comparison must not count them.
    drain_messages();
    return c;
}

// These forms write the receiver, so for them the receiver afterwards is part of what has to
// match.
bool assigns(const exec_om_row& r) { return r.form == OMF_ASSIGN || r.form == OMF_TRAVERSE; }

TEST_F(WiredTest, EveryRowReachesItsOperation) {
    // This comes first because it creates a version and opens iterations, which must not happen
    // inside a level that is cancelled.
    const std::vector<Case> all = cases();
    // Every code with an operation has a case (traverse is the receivers'
    // test: its iteration number differs between two runs).
    for (uint32_t bt : {BT_CV, BT_BSITE}) {
        for (const exec_om_row& r : bt == BT_CV ? exec_cv_rows() : exec_bsite_rows()) {
            // Rows without an operation have nothing to call directly, and the forms test covers
            // the failure they give.
            if (r.op == nullptr || (bt == BT_CV && r.code == 133)) continue;
            bool found = false;
            for (const Case& c : all) found = found || (c.bt == bt && c.code == r.code);
            // An EXPECT, so that one run names all the rows that lack a case.
            EXPECT_TRUE(found) << fn(bt, r.code) << " " << r.name;
        }
    }
    // The runs that end (and so show no marker): only where the object
    // model itself fails the instruction on this state.
    std::vector<std::string> failed;
    for (const Case& c : all) {
        SCOPED_TRACE(fn(c.bt, c.code) + " " + row(c.bt, c.code).name);
        const bool assign = assigns(row(c.bt, c.code));
        std::string script, direct, snap_script, snap_direct;
        std::vector<int32_t> msgs_script, msgs_direct;
        // A read opens no level, as it leaves nothing to undo.
        int32_t level = c.write ? Mgrs_start_tx() : 0;
        if (c.write) {
            // Going on without a level would leave the script's changes in the tables for the
            // direct call and the later cases.
            ASSERT_GT(level, 0);
        }
        // The run empties the error stack into the outcome, so the direct call of a read starts
        // with no messages of the script's.
        const Outcome r = run(c.bt, c.code, c.recv, c.args);
        if (r.ok) {
            EXPECT_EQ(r.marker, kMarker);
        } else {
            // Collected and not asserted at once, so that the remaining rows are still compared
            // and the list at the end shows all that failed.
            failed.push_back(fn(c.bt, c.code));
        }
        // Gives the same text as assigned: for a version that was found, true, a bar and its id.
        // The receiver is left out when the run ended, because there is no assigned value to show.
        script = r.result + (assign && r.ok ? "|" + r.receiver : "");
        msgs_script = r.messages;
        if (c.write) {
            // Taken before the cancel, while the changes of the script are still in the tables.
            snap_script = snapshot();
            Mgrs_cancel_tx(level);
            // Cancelling restores the tables but values read during the run may still be cached.
            // Both caches are emptied so that the direct call reads the restored state.
            Dbi_uncache();
            Acs_clear_status_cache();
            // Whatever the cancel itself reported must not be counted as a message of the direct
            // call.
            drain_messages();
            // The second run starts from the same tables as the first, which the comparison relies
            // on: a create, for example, has to give the same id both times.
            level = Mgrs_start_tx();
        }
        direct = c.direct();
        // Read before the snapshot and the cancel, so that it holds the messages of the direct
        // call alone.
        msgs_direct = drain_messages();
        if (c.write) {
            snap_direct = snapshot();
            // Undone like the first run, so that the next case meets the world as cases() left it
            // and the order of the cases does not matter.
            Mgrs_cancel_tx(level);
            Dbi_uncache();
            Acs_clear_status_cache();
            drain_messages();
        }
        EXPECT_EQ(script, direct);
        EXPECT_EQ(msgs_script, msgs_direct);
        // For a read both snapshots are still empty strings, so this compares something for writes
        // alone.
        EXPECT_EQ(snap_script, snap_direct);
    }
    // Comparing the list with an empty one prints the names of the rows that ended, such as c52
    // for the compver delete.
    EXPECT_EQ(failed, std::vector<std::string>{});
}

}  // namespace
