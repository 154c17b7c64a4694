/*
 * Builds the test fixture that runs the object model's compver and bindsite methods through the
 * interpreter and turns their outcomes into comparable text. SetUp generates one assembler module
 * with a set of small functions for each table row that has an op, then creates the versions,
 * sites and relations the tests work on. An Arg is a deferred push, so run can build a fresh
 * argument frame, call a row's function and then ask its reader functions for the result and the
 * receiver left in globals. The d_ helpers spell expected values the way describe spells actual
 * ones, so both sides compare as plain strings.
 */
#include "builtins_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbt.h"
#include "fixtures/pel_asm.h"
#include "foundation/emi/emi.h"
#include "foundation/os/mfil.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "objmodel/acs/acs.h"
#include "objmodel/am/am.h"
#include "objmodel/bsm/bsm.h"
#include "objmodel/cvm/cvm_relate.h"
#include "objmodel/mgrs/mgrs.h"
#include "pel/interp/exec.h"
#include "pel/interp/exec_bsite.h"
#include "pel/obj/oimg.h"
#include "pel/obj/oseg.h"
#include "pel/obj/tinst_meths.h"
#include "stvclient/stv.h"

namespace builtins {

namespace {

const char* bt_text(uint32_t bt) {
    switch (bt) {
        case BT_INTEGER:
            return "integer";
        case BT_BOOLEAN:
            return "boolean";
        case BT_BSITE:
            return "bindsite";
        case BT_CV:
            return "compver";
        case BT_TIME:
            return "time";
        case BT_STRING:
            return "string";
        case BT_GENERIC:
            return "generic";
        default:
            return "void";
    }
}

// Gives the declared type of a formal from its kind letter. Only the array kinds are spelled here;
// the others go through the interpreter's own kind mapping, and a type bt_text does not list comes
// out as "void".
std::string kind_type(char k) {
    switch (k) {
        case 'A':
        case 'a':
            return "array(string)";
        case 'v':
            return "array(generic)";
        default:
            return bt_text(exec_om_kind_bt(k));
    }
}

std::string result_type(const tinst_meth* m) {
    if (m->result_rel == TR_ARRAY) return std::string("array(") + bt_text(m->result_bt) + ")";
    return bt_text(m->result_bt);
}

// The functions of one row: the call, and readers of the two globals.
std::string row_listing(uint32_t bt, const exec_om_row& r, const std::string& f) {
    // The row's code must have a method entry, since m is read at once for the result type.
    const tinst_meth* m = tinst_by_code(bt, r.code);
    const std::string rt = bt == BT_CV ? "compver" : "bindsite";
    std::string out = ".global res_" + f + " : " + result_type(m) + "\n";
    out += ".global rcv_" + f + " : " + rt + "\n";
    out += ".func " + f + "(r: " + rt;
    const int n = static_cast<int>(std::strlen(r.kinds));
    // One formal for each kind letter, numbered from 0: kinds "vA" adds ", a0: array(generic), a1:
    // array(string)".
    for (int k = 0; k < n; ++k) out += ", a" + std::to_string(k) + ": " + kind_type(r.kinds[k]);
    out += ") : integer\n";
    // The method works on a copy of the receiver in a local, so that the
    // argument cell stays as the caller passed it.
    out += "    .local c : " + rt + "\n";
    out += "    FPUSH SEG proto(" + rt + ")\n";
    // An uninitialised receiver jumps over the copy, so c stays unassigned and the method meets a
    // receiver without a value.
    out += "    INIT FRM r\n";
    out += "    JUMP false keep_" + f + "\n";
    out += "    PUSH FRM r\n";
    out += "    PASSIGN FRM c\n";
    out += "keep_" + f + ":\n";
    // The marker goes on the stack beneath the method's arguments. If the method takes exactly its
    // arguments and its one result is popped into the global, FRET STK 0 returns the marker; a
    // different value shows that the stack is out of balance.
    out += "    PUSH IMM integer " + std::to_string(kMarker) + "\n";
    for (int k = 0; k < n; ++k) out += "    IPUSH FRM a" + std::to_string(k) + "\n";
    out += std::string("    ") + (bt == BT_CV ? "CV " : "BSITE ") + r.name + " FRM c\n";
    out += "    PASSIGN SEG res_" + f + "\n";
    // The local is copied out after the call, so a method that changes its receiver shows the
    // change through the v function.
    out += "    IPUSH FRM c\n";
    out += "    PASSIGN SEG rcv_" + f + "\n";
    out += "    FRET STK 0\n.endfunc\n";
    out += ".func r" + f + "() : " + result_type(m) + "\n    PUSH SEG res_" + f +
           "\n    FRET STK 0\n.endfunc\n";
    out +=
        ".func v" + f + "() : " + rt + "\n    PUSH SEG rcv_" + f + "\n    FRET STK 0\n.endfunc\n";
    // Lets run ask whether the result global holds a value before it reads it.
    out += ".func i" + f + "() : boolean\n    INIT SEG res_" + f + "\n    FRET STK 0\n.endfunc\n";
    return out;
}

// The type and value are captured by copy because the push happens later, inside call_fn. A failed
// ASSERT leaves only the lambda, not the test that called it.
Arg push_int(uint32_t bt, int32_t v) {
    return [bt, v](PELARGS* a) { ASSERT_EQ(interp_push_int(a, v, bt), 1); };
}

}  // namespace

Arg t_s(const char* text) {
    const std::string t = text;
    return [t](PELARGS* a) { ASSERT_EQ(interp_push_string(a, t.c_str()), 1); };
}
Arg t_cv(int32_t id) { return push_int(BT_CV, id); }
Arg t_bs(int32_t id) { return push_int(BT_BSITE, id); }
Arg t_in(int32_t v) { return push_int(BT_INTEGER, v); }
Arg t_tm(int32_t v) { return push_int(BT_TIME, v); }
Arg t_bo(int v) { return push_int(BT_BOOLEAN, v); }

// The pointer array is built at push time from the captured strings, so the pointers stay valid
// for the call, and a null pointer ends it.
Arg t_strs(std::vector<std::string> texts) {
    return [texts](PELARGS* a) {
        std::vector<const char*> p;
        for (const std::string& t : texts) p.push_back(t.c_str());
        p.push_back(nullptr);
        ASSERT_EQ(interp_push_string_array(a, p.data()), 1);
    };
}

Arg t_uninit(uint32_t bt) {
    return [bt](PELARGS* a) {
        dval c{};
        if (bt == BT_ARRAY) {
            // An array value's prototype, without a value.
            const char* none[] = {nullptr};
            ASSERT_EQ(dutl_array_from_strings(interp_args_mtx(a), none, &c), 1);
            ASSERT_EQ(interp_push_dval(a, &c), 1);
            // The INIT bit is cleared on the pushed cell, the last one in the frame, so it keeps
            // its array type while counting as uninitialised.
            dval* pushed = &a->cells[a->numargs - 1];
            pushed->header &= ~dval::INIT;
            return;
        }
        dval_set(&c, bt, 0, MTXID_BAD, 0);
        ASSERT_EQ(interp_push_dval(a, &c), 1);
    };
}

Arg t_gstr(const char* text) {
    const std::string t = text;
    return [t](PELARGS* a) {
        ASSERT_EQ(interp_push_string(a, t.c_str()), 1);
        // The string is pushed as a plain one first, then its cell, the last in the frame, is
        // marked generic.
        dval_set_generic(&a->cells[a->numargs - 1], 1);
    };
}

Arg t_gint(int32_t v) {
    return [v](PELARGS* a) { ASSERT_EQ(interp_push_gnrc_int(a, v, BT_INTEGER), 1); };
}

Arg t_gints(std::vector<int32_t> v) {
    return [v](PELARGS* a) {
        std::vector<uint32_t> w(v.begin(), v.end());
        // No count is passed, so the added 0 marks the end of the list; the values themselves
        // should be nonzero.
        w.push_back(0);
        dval c{};
        ASSERT_EQ(dutl_array_from_scalars(interp_args_mtx(a), w.data(), BT_GENERIC, &c), 1);
        ASSERT_EQ(interp_push_dval(a, &c), 1);
    };
}

// Spells a cell as type and value, with "g/" in front when it is generic: a generic integer 5
// gives "g/integer:5". Arrays recurse, so two compvers 7 and 9 give "array[compver:7,compver:9]".
std::string describe(const dval& v) {
    const std::string g = dval_is_generic(&v) ? "g/" : "";
    const uint32_t bt = dval_get_rawtype(&v);
    // Tested before any value is read; the generic mark is not shown for such a cell.
    if (!(v.header & dval::INIT)) return "uninit";
    switch (bt) {
        case BT_BOOLEAN:
            return g + d_bool(v.ptrval.ival);
        case BT_CV:
            return g + d_cv(v.ptrval.ival);
        case BT_BSITE:
            return g + d_bs(v.ptrval.ival);
        case BT_INTEGER:
            return g + d_int(v.ptrval.ival);
        case BT_TIME:
            return g + "time:" + std::to_string(v.ptrval.ival);
        case BT_STRING:
            return g + d_str(dstr_getstr(&v));
        case BT_VOID:
            return g + "void";
        case BT_ARRAY: {
            std::string out = g + "array[";
            const int32_t n = dary_size(&v);
            for (int32_t k = 0; k < n; ++k) {
                if (k) out += ",";
                const dval* e = dary_elem(const_cast<dval*>(&v), k, 0);
                out += e ? describe(*e) : "?";
            }
            return out + "]";
        }
        default:
            return g + "bt" + std::to_string(bt);
    }
}

std::string d_bool(int v) { return std::string("boolean:") + (v != 0 ? "1" : "0"); }
std::string d_cv(int32_t id) { return "compver:" + std::to_string(id); }
std::string d_bs(int32_t id) { return "bindsite:" + std::to_string(id); }
std::string d_int(int32_t v) { return "integer:" + std::to_string(v); }
// A null pointer gives "<nil>", which stays distinct from an empty string, spelled "string:".
std::string d_str(const char* text) {
    return text ? std::string("string:") + text : std::string("<nil>");
}

// Takes a list ended by 0 and spells it as describe spells an array: {7, 9, 0} with BT_CV gives
// "array[compver:7,compver:9]". An empty list gives "array[]", a null one "<nil>", and any type
// but BT_CV is spelled as bindsite.
std::string d_ids(const int32_t* list, uint32_t bt) {
    if (list == nullptr) return "<nil>";
    std::string out = "array[";
    for (const int32_t* p = list; *p; ++p) {
        if (p != list) out += ",";
        out += bt == BT_CV ? d_cv(*p) : d_bs(*p);
    }
    return out + "]";
}

std::string d_texts(const char* const* list) {
    if (list == nullptr) return "<nil>";
    std::string out = "array[";
    for (const char* const* p = list; *p; ++p) {
        if (p != list) out += ",";
        out += d_str(*p);
    }
    return out + "]";
}

// Expected text for a result delivered as generic. The mark is set on a copy, so the caller's cell
// keeps its header; a failed call is expected as "g/void".
std::string d_gen(int ok, const dval& cell) {
    if (!ok) return "g/void";
    dval c = cell;
    dval_set_generic(&c, 1);
    return describe(c);
}

void BuiltinsTest::SetUp() {
    WriteTest::SetUp();
    // Allowed without audit lines.
    rules("1: */*: *: : yes;\n");
    set_ = omgr_newset(MTXID_BAD);
    exec_set_objset(set_);
    // The object model's calls into scripts stay with the fake host.
    host().install();
    // Holds the arguments and results of call_fn until TearDown, so res_ can still be described
    // after a call returns.
    res_mtx_ = mtx_open(__FILE__, __LINE__);

    std::string text = ".module bt\n.source \"bt.pasm\"\n";
    for (const exec_om_row& r : exec_cv_rows())
        if (r.op) text += row_listing(BT_CV, r, fn(BT_CV, r.code));
    for (const exec_om_row& r : exec_bsite_rows())
        if (r.op) text += row_listing(BT_BSITE, r, fn(BT_BSITE, r.code));
    load_text("bt", text);

    P = make_version("p", m_.project_t, 100, 1);
    const int32_t level = dbt_start();
    // The status is changed in its own transaction, and the status cache is cleared after the
    // commit so that later checks do not use an older value.
    ASSERT_TRUE(dbcv_set_status(P, "47"));
    ASSERT_EQ(dbt_commit(level), 1);
    Acs_clear_status_cache();
    top = Bsm_create("top", P, m_.site_t, "sub/file/*/", 0);
    R = version("r", 0x2F);
    A = version("a", 0x2F);
    B = version("b", 0x2F);
    // The tree becomes P, with R bound at top, and A bound at s1 under R; s2 stays unbound, and B
    // is tied to A only by the "uses" relation.
    ASSERT_EQ(Bsm_bind(top, P, R), 1) << emi_gettop(0);
    s1 = Bsm_create("s1", R, m_.site_t, "sub/file/*/", 0);
    s2 = Bsm_create("s2", R, m_.site_t, "sub/file/*/", 0);
    ASSERT_GT(s1, 0);
    ASSERT_GT(s2, 0);
    ASSERT_EQ(Bsm_bind(s1, P, A), 1) << emi_gettop(0);
    note = add_attr(A, "note", m_.attype_of("string"), "hello");
    ASSERT_EQ(Cvm_relate(A, "uses", B), 1) << emi_gettop(0);
    Am_clear_lookup_cache();
    // Messages and host records left by the setup are dropped, so a test sees only its own.
    drain_messages();
    host().clear();
}

void BuiltinsTest::restore_rows() {
    // Newest first, so a row saved twice ends as it was at first.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) *it->first = it->second;
    saved_.clear();
}

// The rows go back first, because the tables are changed in place and outlive the fixture. The
// interpreter state is reset before the object set it was given is deleted.
void BuiltinsTest::TearDown() {
    restore_rows();
    exec_reset_for_tests();
    interp_reset_for_tests();
    omgr_reset_for_tests();
    delete set_;
    set_ = nullptr;
    if (res_mtx_ != MTXID_BAD) mtx_close(res_mtx_);
    res_mtx_ = MTXID_BAD;
    // The memory files and image states live in contexts the object
    // model's reset closes.
    mfil_globals().reset_for_tests();
    oimg_state().reset_for_tests();
    oseg_state().reset_for_tests();
    WriteTest::TearDown();
}

// Names a row's function, as "c12" for compver code 12. The letter keeps equal codes of the two
// tables apart in the shared module; the readers put r, v or i in front, as in "rc12".
std::string BuiltinsTest::fn(uint32_t bt, uint32_t code) {
    return (bt == BT_CV ? "c" : "b") + std::to_string(code);
}

// Assembles the text into a memory file and adds that file to the set as a library, so set_ must
// exist already.
void BuiltinsTest::load_text(const std::string& name, const std::string& text) {
    const std::string mem = std::string(MFIL_MEMPREFIX) + name;
    std::string diag;
    ASSERT_TRUE(vrxtest::pel_assemble_text(text, mem, &diag)) << diag;
    ASSERT_EQ(omgr_addlib(set_, mem.c_str()), 1) << emi_gettop(0);
}

bool BuiltinsTest::call_fn(const char* module, const char* function, const std::vector<Arg>& args) {
    PELARGS* a = interp_new_args(res_mtx_);
    for (const Arg& x : args) x(a);
    // Cleared first, so a failed call cannot leave an earlier result to be read.
    res_ = dval{};
    // Unchecked: the cells go to the function as they are (uninitialised
    // ones too), and an assigned receiver formal is no modified argument.
    const bool ok = interp_call(res_mtx_, set_, -1, module, function, a, 0, &res_) == 1;
    interp_free_args(a);
    return ok;
}

// Calls the row's function with the receiver as first argument, then collects marker, messages,
// result and receiver. The order matters: each reader call overwrites res_, so the marker is taken
// before them.
Outcome BuiltinsTest::run(uint32_t bt, uint32_t code, const Arg& receiver,
                          const std::vector<Arg>& args) {
    Outcome out;
    const std::string f = fn(bt, code);
    std::vector<Arg> all{receiver};
    all.insert(all.end(), args.begin(), args.end());
    out.ok = call_fn("bt", f.c_str(), all);
    if (out.ok) out.marker = res_.ptrval.ival;
    while (emi_top(0) == 4301) emi_pop(0);
    // The top message text is copied before drain_messages empties the stack.
    if (!emi_empty(0) && emi_gettop(0)) out.text = emi_gettop(0);
    out.messages = drain_messages();
    // A failed call returns here, because the globals might not have been assigned by it.
    if (!out.ok) {
        out.result = "fail";
        return out;
    }
    const bool iok = call_fn("bt", ("i" + f).c_str(), {});
    const bool init = iok && res_.ptrval.ival != 0;
    if (!init)
        out.result = "uninit";
    else
        out.result = call_fn("bt", ("r" + f).c_str(), {}) ? describe(res_) : "<unread>";
    out.receiver = call_fn("bt", ("v" + f).c_str(), {}) ? describe(res_) : "<unread>";
    // Messages raised by the reader calls are dropped, so they do not leak into the next run.
    drain_messages();
    return out;
}

// Dumps six tables as text, so a test can compare the store before and after a call. Rows are
// sorted, which makes the order of fetching irrelevant.
std::string BuiltinsTest::snapshot() {
    std::string out;
    for (const char* t : {"attrib", "bind", "bsite", "compver", "control", "relate"}) {
        std::vector<std::string> rows;
        const std::string sql = std::string("select * from ") + t;
        EXPECT_TRUE(stv::declare_static("snap", sql));
        EXPECT_TRUE(stv::open("snap"));
        stv::Row row;
        while (stv::fetch("snap", row)) {
            std::string line;
            for (int k = 0; k < row.size(); ++k) {
                // An attribute's modify time comes from the store's own
                // clock: two runs may fall into different seconds.
                if (std::string_view(t) == "attrib" && k == 2)
                    line += "<time>";
                else
                    line += row.is_null(k) ? std::string("NULL") : std::string(row.bytes(k));
                line += "|";
            }
            rows.push_back(line);
        }
        // The cursor is closed and freed so the same name can be declared for the next table.
        stv::close("snap");
        stv::free_cursor("snap");
        std::sort(rows.begin(), rows.end());
        out += std::string(t) + ":\n";
        for (const std::string& r : rows) out += "  " + r + "\n";
    }
    return out;
}

// Empties the stack and returns the numbers from the top down, leaving out 4301.
std::vector<int32_t> BuiltinsTest::drain_messages() {
    std::vector<int32_t> out;
    while (!emi_empty(0)) {
        const int32_t n = emi_pop(0);
        if (n != 4301) out.push_back(n);
    }
    return out;
}

// Hands out the live table row for a test to change. A copy is saved first, and restore_rows puts
// it back.
exec_om_row& BuiltinsTest::row(uint32_t bt, uint32_t code) {
    for (exec_om_row& r : bt == BT_CV ? exec_cv_rows() : exec_bsite_rows()) {
        if (r.code == code) {
            saved_.emplace_back(&r, r);
            return r;
        }
    }
    ADD_FAILURE() << "no row " << code;
    // An unknown code fails the test, but the caller still needs a valid reference, so it gets a
    // static empty row outside the tables.
    static exec_om_row none{};
    return none;
}

}  // namespace builtins
