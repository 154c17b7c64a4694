// The table of calls from C into scripts against the session library the
// build ships: every row's function exists in the assembled library with
// exactly the row's parameters and result, read from the library's symbol
// segments; the callbacks the library registers itself take what the
// remote-call module sends. And the call that holds a caller to its row.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/value/dary.h"
#include "foundation/value/dutl.h"
#include "foundation/value/script_calls.h"
#include "pel/interp/interp_helpers.h"
#include "pel/obj/dsym.h"
#include "pel/obj/fsym.h"
#include "pel/obj/ilst.h"
#include "pel/obj/tspc.h"

namespace {

// A function's declaration as the library holds it: "(t1, t2) : r", the
// types in the listing language's names; why it cannot be read otherwise.
std::string declaration(OSET* set, const char* module, const char* function) {
    const int32_t obj = getobjid(set, module);
    if (obj < 0) return "<no module " + std::string(module) + ">";
    OSEG* fsyms = omgr_seg(set, obj, OSID_FSYM);
    OSEG* strings = omgr_seg(set, obj, OSID_STRINGS);
    OSEG* ilst = omgr_seg(set, obj, OSID_ILST);
    OSEG* dsyms = omgr_seg(set, obj, OSID_DSYM);
    OSEG* tspcs = omgr_seg(set, obj, OSID_TSPC);
    OSEG* data = omgr_seg(set, obj, OSID_DVAL);
    if (!fsyms || !strings || !ilst || !dsyms || !tspcs || !data) return "<segments missing>";
    const FSYM* f = fsym_find(fsyms, strings, function, 0);
    if (f == nullptr) return "<no exported function " + std::string(function) + ">";
    auto type_of = [&](int32_t tspec) -> std::string {
        const TSPC* t = static_cast<const TSPC*>(oseg_elem_ref(tspcs, tspec));
        const dval* p =
            t ? static_cast<const dval*>(oseg_elem_ref(data, tspc_dvalinx(t))) : nullptr;
        if (p == nullptr) return "<bad type>";
        // A generic's prototype holds no value of its own.
        if (dval_is_generic(p) || dval_get_basetype(p) == BT_GENERIC) return "generic";
        return dutl_type_name(p);
    };
    std::string out = "(";
    int32_t ref = fsym_flst(f);
    for (int n = 0;; ++n) {
        const int32_t* e = static_cast<const int32_t*>(oseg_elem_ref(ilst, ref));
        if (e == nullptr || n > 255) return "<bad formal list>";
        if (*e == -1) break;
        const DSYM* d = static_cast<const DSYM*>(oseg_elem_ref(dsyms, *e));
        if (d == nullptr) return "<bad formal>";
        if (n > 0) out += ", ";
        out += type_of(dsym_tspec(d));
        ref = oseg_ref_add(ref, 1);
    }
    return out + ") : " + type_of(fsym_tspec(f));
}

// The row's declaration in the same words.
std::string wanted(const script_call& row) {
    std::string out = "(";
    for (int i = 0; i < row.nargs; ++i) {
        if (i > 0) out += ", ";
        out += script_kind_name(row.args[i]);
    }
    return out + ") : " + script_kind_name(row.result);
}

std::string row_name(const script_call& row) {
    return row.module ? std::string(row.module) + ":" + row.function : std::string(row.where);
}

class ShippedStubs : public interptest::InterpTest {
  protected:
    void SetUp() override {
        InterpTest::SetUp();
        interptest::load_session_library(&set_);
    }
};

TEST_F(ShippedStubs, EveryRowIsDeclaredAsTheTableSays) {
    int checked = 0;
    for (const script_call& row : script_calls()) {
        if (row.module == nullptr) continue;
        SCOPED_TRACE(row_name(row));
        EXPECT_EQ(declaration(set_, row.module, row.function), wanted(row));
        ++checked;
    }
    EXPECT_EQ(checked, 14);
}

// The callbacks the session library registers for itself.
TEST_F(ShippedStubs, TheSessionsOwnCallbacksTakeWhatTheRfcModuleSends) {
    struct Use {
        script_call_id row;
        const char* module;
        const char* function;
    };
    const Use uses[] = {{SC_RFC_CONNECTION_EVENT, "session", "on_connection"}};
    for (const Use& u : uses) {
        SCOPED_TRACE(std::string(u.module) + ":" + u.function);
        EXPECT_EQ(declaration(set_, u.module, u.function), wanted(script_call_row(u.row)));
    }
}

// Arguments of the row's kinds, in a frame of their own under mtx.
PELARGS* sample_args(const script_call& row, MTXID mtx) {
    static const int32_t jobs[] = {1, 0};
    PELARGS* a = interp_new_args(mtx);
    for (int i = 0; a != nullptr && i < row.nargs; ++i) {
        switch (row.args[i]) {
            case SK_INTEGER:
                interp_push_int(a, 1, BT_INTEGER);
                break;
            case SK_BOOLEAN:
                interp_push_int(a, 1, BT_BOOLEAN);
                break;
            case SK_COMPVER:
                interp_push_int(a, 600, BT_CV);
                break;
            case SK_STRING:
                interp_push_string(a, "x");
                break;
            case SK_GENERIC:
                interp_push_gnrc_int(a, 1, BT_BOOLEAN);
                break;
            case SK_INT_ARRAY:
                interp_push_int_array(a, jobs, BT_INTEGER);
                break;
            case SK_STRING_ARRAY: {
                static const char* const texts[] = {"x", nullptr};
                interp_push_string_array(a, texts);
                break;
            }
            case SK_VOID:
                break;
        }
    }
    return a;
}

// With the interpreter's own check of arguments against the formals, every
// row's call runs and answers its result's kind.
TEST_F(ShippedStubs, EveryRowPassesTheInterpretersArgumentCheck) {
    for (const script_call& row : script_calls()) {
        if (row.module == nullptr) continue;
        SCOPED_TRACE(row_name(row));
        vrx::ScopedMtx m;
        PELARGS* a = sample_args(row, m.id());
        ASSERT_NE(a, nullptr);
        emi_clear(0);
        // As from C: a void function is called for no result.
        dval res{};
        const bool want = row.result != SK_VOID;
        ASSERT_EQ(
            interp_call(m.id(), set_, -1, row.module, row.function, a, 1, want ? &res : nullptr), 1)
            << top_error();
        if (want) {
            EXPECT_EQ(dval_get_basetype(&res), script_kind_bt(row.result));
        }
    }
}

// A library whose functions differ from the table: the interpreter's
// numbers, each for its row.
TEST_F(ShippedStubs, AStubThatDiffersFailsWithTheInterpretersNumber) {
    reset();
    load_text("broken.pasm",
              ".module scheduler\n"
              ".func create_pseudo_job(extra: integer) : integer\n"
              "    FRET FRM extra\n.endfunc\n"
              ".func set_monitor(job: array(integer))\n    FRET\n.endfunc\n"
              ".func set_result(job: array(integer), value: generic)\n    FRET\n.endfunc\n");
    struct Case {
        script_call_id id;
        int32_t message;
    };
    const Case cases[] = {
        {SC_SCHEDULER_CREATE_PSEUDO_JOB, 3002},  // missing arguments
        {SC_SCHEDULER_SET_MONITOR, 3004},        // extra arguments
        {SC_SCHEDULER_SET_RESULT, 3003},         // no conversion
        {SC_SCHEDULER_WAIT_ALL, 4305},           // unknown function
        {SC_EISERR_HANDLER_FATAL, 3001},         // unknown module
    };
    for (const Case& c : cases) {
        const script_call& row = script_call_row(c.id);
        SCOPED_TRACE(row_name(row));
        vrx::ScopedMtx m;
        emi_clear(0);
        EXPECT_FALSE(call(row.module, row.function, sample_args(row, m.id())));
        EXPECT_EQ(top_error(), c.message);
    }
}

TEST(ScriptCallTable, RowsAreUniqueAndNamedOnce) {
    std::set<std::string> seen;
    for (const script_call& row : script_calls()) {
        EXPECT_TRUE(seen.insert(row_name(row)).second) << row_name(row);
        EXPECT_EQ(row.module == nullptr, row.function == nullptr) << row_name(row);
        EXPECT_LE(row.nargs, SCRIPT_CALL_MAXARGS);
    }
    EXPECT_EQ(static_cast<int>(seen.size()), SC_COUNT);
}

// What a caller may send for each kind, and what it may not.
TEST(ScriptCallTable, KindsTakeTheirArgumentsOnly) {
    static const int32_t words[] = {1, 0};
    static const char* const texts[] = {"a", nullptr};
    dval cell{};
    struct Case {
        script_kind kind;
        interp_arg arg;
        bool takes;
    };
    const Case cases[] = {
        {SK_INTEGER, interp_arg::integer(BT_INTEGER, 1), true},
        {SK_INTEGER, interp_arg::integer(BT_BOOLEAN, 1), false},
        {SK_BOOLEAN, interp_arg::integer(BT_BOOLEAN, 1), true},
        {SK_COMPVER, interp_arg::integer(BT_CV, 600), true},
        {SK_COMPVER, interp_arg::integer(BT_INTEGER, 600), false},
        {SK_STRING, interp_arg::string("x"), true},
        {SK_STRING, interp_arg::cell(&cell), false},
        {SK_GENERIC, interp_arg::cell(&cell), true},
        {SK_GENERIC, interp_arg::string("x"), true},
        {SK_INT_ARRAY, interp_arg::int_array(BT_INTEGER, words), true},
        // The one the scheduler's monitor was sent as.
        {SK_INT_ARRAY, interp_arg::integer(BT_INTEGER, 1), false},
        {SK_INT_ARRAY, interp_arg::string_array(texts), false},
        {SK_STRING_ARRAY, interp_arg::string_array(texts), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(script_kind_takes(c.kind, c.arg), c.takes)
            << script_kind_name(c.kind) << " code " << c.arg.code();
    int32_t i = 0;
    char** list = nullptr;
    EXPECT_TRUE(script_kind_gives(SK_VOID, interp_result::none()));
    EXPECT_TRUE(script_kind_gives(SK_BOOLEAN, interp_result::integer(BT_BOOLEAN, &i)));
    EXPECT_FALSE(script_kind_gives(SK_INTEGER, interp_result::integer(BT_BOOLEAN, &i)));
    EXPECT_TRUE(script_kind_gives(SK_STRING_ARRAY, interp_result::string_array(&list)));
    EXPECT_FALSE(script_kind_gives(SK_VOID, interp_result::string_array(&list)));
}

// A caller that sends other than its row says stops the program: the
// argument lists are ours, never outside input.
TEST(ScriptCallTableDeathTest, ACallerThatDisagreesWithItsRowStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int32_t job = 3;
    EXPECT_DEATH(script_call_va(SC_SCHEDULER_WAIT_ALL, MTXID_BAD, interp_result::none(),
                                {interp_arg::integer(BT_INTEGER, job)}),
                 "Assertion failed");
    EXPECT_DEATH(script_call_va(SC_ENGINE_STARTUP_PROGRESS, MTXID_BAD, interp_result::none(),
                                {interp_arg::string("text")}),
                 "Assertion failed");
    int32_t word = 0;
    EXPECT_DEATH(script_call_va(SC_REPEVENT_DEQUEUE_EVENTS, MTXID_BAD,
                                interp_result::integer(BT_INTEGER, &word)),
                 "Assertion failed");
    EXPECT_DEATH(script_call_va(SC_RFC_IDLE, MTXID_BAD, interp_result::none(),
                                {interp_arg::string("1"), interp_arg::string("2")}),
                 "Assertion failed");
}

// A caller that agrees reaches the function the row names.
TEST(ScriptCallTable, ACallThatAgreesRunsTheRowsFunction) {
    interp_seam_reset_for_tests();
    std::vector<std::string> seen;
    interp_register("engine_startup", "Eng_init_process_update", [&](const interp_call_info& c) {
        seen.push_back(std::string(c.module) + ":" + c.function + "/" +
                       std::to_string(c.args.size()));
        return 1;
    });
    interp_register("m", "idle", [&](const interp_call_info& c) {
        seen.push_back(std::string(c.module) + ":" + c.function + "/" +
                       std::to_string(c.args.size()));
        return 1;
    });
    vrx::ScopedMtx m;
    EXPECT_EQ(script_call_va(SC_ENGINE_STARTUP_PROGRESS, m.id(), interp_result::none(),
                             {interp_arg::string("t"), interp_arg::integer(BT_INTEGER, 40)}),
              1);
    EXPECT_EQ(script_callback_va(SC_RFC_IDLE, "m", "idle", m.id(), interp_result::none(),
                                 {interp_arg::string("1"), interp_arg::string("2")}),
              1);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"engine_startup:Eng_init_process_update/2", "m:idle/2"}));
    interp_seam_reset_for_tests();
}

}  // namespace
