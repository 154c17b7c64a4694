// The result forms (success, refusal, the error answers through replaced
// adapters), the argument and receiver checks, the iteration methods, the
// codes without an operation, a crafted receiver and the trace filter.
#include <cstdlib>
#include <cstring>

#include "builtins_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "objmodel/am/am.h"
#include "objmodel/bsm/bsm.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/cvm/cvm_life.h"
#include "pel/interp/exec_bsite.h"
#include "pel/interp/exec_trace.h"

namespace {

using namespace builtins;

// A default argument of each kind, and an uninitialised one.
Arg arg_of(char kind, int32_t cv_id, int32_t bs_id) {
    // Upper and lower case letters of a kind give the same argument, since they differ in whether
    // the cell is checked and not in its type. Any letter not listed falls to the default and gets
    // an empty string array, so a new kind needs its own case here.
    switch (kind) {
        case 'S':
            return t_s("x");
        case 'B':
        case 'b':
            return t_bo(0);
        case 'T':
        case 't':
            return t_tm(0);
        case 'i':
            return t_in(0);
        case 'C':
        case 'c':
            return t_cv(cv_id);
        case 'n':
            return t_bs(bs_id);
        case 'g':
            return t_gint(1);
        case 'v':
            return t_gints({1});
        default:
            return t_strs({});
    }
}

// The replacement adapters capture nothing, so they report to the tests through these globals.
int g_calls = 0;
// A value of -1 means that no adapter has recorded a depth yet.
int32_t g_depth_at_call = -1;
int32_t g_depth_at_fail = -1;

class FormsTest : public BuiltinsTest {
  protected:
    // Builds one argument per letter of the row's kinds, in formal order. A row with an empty
    // kinds string gets an empty list.
    std::vector<Arg> defaults(const exec_om_row& r) {
        std::vector<Arg> out;
        for (const char* k = r.kinds; *k; ++k) out.push_back(arg_of(*k, A, s1));
        return out;
    }
    // Gives the receiver a row accepts, so that a test varying one argument cannot fail because of
    // the receiver.
    Arg receiver(uint32_t bt, const exec_om_row& r) {
        if (r.uninit_recv) return t_uninit(bt);
        return bt == BT_CV ? t_cv(A) : t_bs(s1);
    }
    // Replaces the row's adapter by one that counts its calls.
    void counting(uint32_t bt, uint32_t code) {
        // The answer is 1 with no result filled in. Most users of this expect the run to end
        // before the adapter, and g_calls is what tells them whether it did.
        row(bt, code).op = [](exec_om_call*) -> int32_t {
            ++g_calls;
            return 1;
        };
    }
    static std::string message_text() {
        // The null case is caught because a std::string must not be built from a null pointer.
        const char* t = emi_gettop(0);
        return t ? t : "";
    }
    void SetUp() override {
        BuiltinsTest::SetUp();
        // The globals outlive a test, so each test starts them afresh after the fixture is up.
        g_calls = 0;
        g_depth_at_call = g_depth_at_fail = -1;
    }
};

// ---- result forms ----

TEST_F(FormsTest, BooleanRefusalIsFalseAndTheRunGoesOnWithItsMessages) {
    // Rule 1 refuses the delete and rule 2 allows everything else, so the refusal can come from
    // the delete alone.
    rules("1: */*: cv_delete: : no: never: 'No deletes.';\n2: */*: *: : yes;\n");
    const Outcome r = run(BT_CV, 52, t_cv(B), {});
    ASSERT_TRUE(r.ok);
    // The marker lies below the arguments, so getting it back shows that the run continued past
    // the method with the stack balanced.
    EXPECT_EQ(r.marker, kMarker);
    EXPECT_EQ(r.result, d_bool(0));
    EXPECT_FALSE(r.messages.empty());
    EXPECT_EQ(Cvm_exists(B), 1);
}

// The error answers only the faults give, through one replaced adapter
// each: the run ends and the arguments stand on the stack at the failure.
struct ErrorCase {
    // Names the case in the trace and pairs a row with the adapter that gives the error answer of
    // that row's form.
    const char* what;
    uint32_t bt, code;
    exec_om_op op;
};

// Meant to be called inside an adapter, where a context is current and the arguments have not been
// popped yet.
int32_t depth_now() { return exec_xcon_xstk(exec_current_xcon())->depth; }

// What counts as an error depends on the row's form: -1 for an id, a nil pointer for a text or
// list even when the adapter returns 1, and 0 for a checked fill.
const ErrorCase kErrors[] = {
    {"compver -1", BT_CV, 38,
     [](exec_om_call*) -> int32_t {
         g_depth_at_call = depth_now();
         // A message of the operation's own, so that the test can see it come out alone, with no
         // other number added by the interpreter.
         emi_push(2, "test", 1, 0, 15400);
         return -1;
     }},
    {"assigned -1", BT_CV, 35,
     [](exec_om_call*) -> int32_t {
         g_depth_at_call = depth_now();
         return -1;
     }},
    {"nil text", BT_CV, 149,
     [](exec_om_call* c) -> int32_t {
         g_depth_at_call = depth_now();
         c->text = nullptr;
         return 1;
     }},
    {"nil id list", BT_CV, 44,
     [](exec_om_call* c) -> int32_t {
         g_depth_at_call = depth_now();
         c->ids = nullptr;
         return 1;
     }},
    {"nil text list", BT_CV, 53,
     [](exec_om_call* c) -> int32_t {
         g_depth_at_call = depth_now();
         c->texts = nullptr;
         return 1;
     }},
    {"fill 0", BT_CV, 137,
     [](exec_om_call*) -> int32_t {
         g_depth_at_call = depth_now();
         return 0;
     }},
    {"fill 0 generic checked", BT_BSITE, 76,
     [](exec_om_call*) -> int32_t {
         // The same 0 ends the run here, while the generic fill of compver code 36 turns it into a
         // void generic and goes on.
         g_depth_at_call = depth_now();
         return 0;
     }},
    {"bsite tag nil", BT_BSITE, 39,
     [](exec_om_call* c) -> int32_t {
         g_depth_at_call = depth_now();
         c->text = nullptr;
         return 1;
     }},
    {"bsite create -1", BT_BSITE, 51,
     [](exec_om_call*) -> int32_t {
         g_depth_at_call = depth_now();
         return -1;
     }},
};

TEST_F(FormsTest, ErrorAnswersEndTheRunWithTheArgumentsLeft) {
    // One hook is set, which sees the context when a run fails, before the test could look at the
    // stack itself.
    static const exec_diag_hooks hooks{
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, [](XCON* x) {
            // Keeps the first depth seen, so a further call of the hook for the same run cannot
            // overwrite it.
            if (g_depth_at_fail < 0) g_depth_at_fail = x->stk->depth;
        }};
    for (const ErrorCase& e : kErrors) {
        SCOPED_TRACE(e.what);
        // Replacing op leaves kinds and uninit_recv as they were, so the receiver and the defaults
        // below still fit the row.
        exec_om_row& r = row(e.bt, e.code);
        r.op = e.op;
        // Without this reset the hook would keep the depth of the previous case, because it writes
        // only while the value is negative.
        g_depth_at_call = g_depth_at_fail = -1;
        exec_set_diag_hooks(&hooks);
        const Outcome out = run(e.bt, e.code, receiver(e.bt, r), defaults(r));
        // The default hooks go back right after the run, so that neither the draining of results
        // nor a later test meets this one.
        exec_set_diag_hooks(exec_diag_defaults());
        EXPECT_FALSE(out.ok);
        // Proves that the adapter ran. If it had not, both depths could still be -1 and the
        // comparison below would pass for nothing.
        EXPECT_GE(g_depth_at_call, 0);
        EXPECT_EQ(g_depth_at_fail, g_depth_at_call);
        if (e.code == 38) {
            EXPECT_EQ(out.messages, std::vector<int32_t>{15400});
        }
    }
}

TEST_F(FormsTest, FilledGenericWithZeroIsAnInitialisedVoidMarkedGeneric) {
    // Leaves a string in the cell and still answers 0, so the result must come from the answer and
    // not from what the cell holds.
    row(BT_CV, 36).op = [](exec_om_call* c) -> int32_t {
        // A payload left behind is freed by the handler.
        dval_set(c->cell, BT_STRING, (dval::INIT | dval::ABSP) >> 16, c->mtx, 0);
        c->cell->ptrval.pval = dstr_create(c->mtx, "left", 0);
        return 0;
    };
    const Outcome r = run(BT_CV, 36, t_cv(A), {t_s("note")});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.result, "g/void");
    // The real one: an attribute the rules keep from being read.
    restore_rows();
    // With the real adapter back, a rule refusing everything makes the read fail. The run still
    // ends well, and the reason stays on the message stack.
    rules("1: */*: *: : no: never: 'No.';\n");
    const Outcome real = run(BT_CV, 36, t_cv(A), {t_s("note")});
    ASSERT_TRUE(real.ok);
    EXPECT_EQ(real.result, "g/void");
    EXPECT_FALSE(real.messages.empty());
}

TEST_F(FormsTest, AFillThatWritesNothingGivesAnUninitialisedCellOfTheResultType) {
    // Claims success without touching the cell. The listing below then asks INIT about the result,
    // and false shows that it was left uninitialised.
    row(BT_CV, 173).op = [](exec_om_call*) -> int32_t { return 1; };
    load_text("fx",
              ".module fx\n.source \"fx.pasm\"\n"
              ".func f(r: compver) : boolean\n"
              "    CV objectname FRM r\n"
              "    INIT STK 0\n"
              "    FRET STK 0\n"
              ".endfunc\n");
    ASSERT_TRUE(call_fn("fx", "f", {t_cv(A)})) << emi_gettop(0);
    EXPECT_EQ(describe(res_), d_bool(0));
}

TEST_F(FormsTest, RelationCreateTimeZeroIsTimeZeroAndEmptyListsAreEmptyArrays) {
    // For this form 0 is a value and not a failure, so the run goes on with time zero.
    row(BT_CV, 199).op = [](exec_om_call*) -> int32_t { return 0; };
    const Outcome t = run(BT_CV, 199, t_cv(A), {t_s("uses"), t_cv(B)});
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.result, "time:0");
    // An empty list gives an empty array, unlike the nil list of the error cases, which ends the
    // run. The call on R below shows the same row with one element.
    const Outcome e = run(BT_CV, 44, t_cv(B), {t_cv(P)});
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.result, "array[]");
    const Outcome ok = run(BT_CV, 44, t_cv(R), {t_cv(P)});
    EXPECT_EQ(ok.result, "array[" + d_cv(A) + "]");
}

// ---- arguments ----

TEST_F(FormsTest, UninitialisedCheckedArgumentsFailWith4300BeforeTheCall) {
    int checked = 0;
    for (uint32_t bt : {BT_CV, BT_BSITE}) {
        for (exec_om_row& r0 : bt == BT_CV ? exec_cv_rows() : exec_bsite_rows()) {
            // A row without an operation fails for that reason whatever its arguments are, so it
            // would tell nothing about the check.
            if (r0.op == nullptr) continue;
            for (int k = 0; r0.kinds[k]; ++k) {
                const char kind = r0.kinds[k];
                if (!exec_om_kind_checked(kind)) continue;
                SCOPED_TRACE(fn(bt, r0.code) + " argument " + std::to_string(k));
                ++checked;
                // The counting adapter stands in for the operation, so g_calls staying 0 proves
                // that the check comes before the call.
                counting(bt, r0.code);
                const exec_om_row& r = row(bt, r0.code);
                std::vector<Arg> args = defaults(r);
                // Spoils one argument and leaves the others valid, so 4300 can only be about
                // argument k.
                args[k] = t_uninit(exec_om_kind_bt(kind));
                g_calls = 0;
                const Outcome out = run(bt, r.code, receiver(bt, r), args);
                EXPECT_FALSE(out.ok);
                ASSERT_FALSE(out.messages.empty());
                EXPECT_EQ(out.messages.front(), 4300) << out.text;
                EXPECT_EQ(g_calls, 0);
            }
        }
    }
    // Every string, attribute_values' names, attr_compile's boolean, four
    // times, the two projects.
    EXPECT_EQ(checked, 90);
}

TEST_F(FormsTest, UncheckedArgumentsReachTheOperation) {
    // An uninitialised names array copies nothing.
    const Outcome r = run(BT_CV, 136, t_cv(B), {t_cv(A), t_uninit(BT_ARRAY)});
    ASSERT_TRUE(r.ok) << ::testing::PrintToString(r.messages);
    // The source has the attribute, so its absence here shows that nothing was copied although the
    // method succeeded.
    EXPECT_TRUE(am_is_none(Am_find_attr(B, "note", 0)));
    // An uninitialised argument array evaluates with none.
    counting(BT_CV, 78);
    g_calls = 0;
    // The adapter is the counting one, so this shows that the call gets through, not what an
    // evaluation would give.
    EXPECT_TRUE(run(BT_CV, 78, t_cv(A), {t_s("note"), t_uninit(BT_ARRAY)}).ok);
    EXPECT_EQ(g_calls, 1);
}

// ---- receivers ----

TEST_F(FormsTest, UninitialisedReceiverOnlyForTheAssigningMethods) {
    for (uint32_t bt : {BT_CV, BT_BSITE}) {
        for (exec_om_row& r0 : bt == BT_CV ? exec_cv_rows() : exec_bsite_rows()) {
            if (r0.op == nullptr || r0.uninit_recv) continue;
            SCOPED_TRACE(fn(bt, r0.code));
            counting(bt, r0.code);
            const exec_om_row& r = row(bt, r0.code);
            g_calls = 0;
            // The arguments are all valid defaults, so the receiver is the one cause left for the
            // failure.
            const Outcome out = run(bt, r.code, t_uninit(bt), defaults(r));
            EXPECT_FALSE(out.ok);
            ASSERT_FALSE(out.messages.empty());
            EXPECT_EQ(out.messages.front(), 4300);
            EXPECT_EQ(g_calls, 0);
        }
    }
    int uninit_ok = 0;
    for (const exec_om_row& r : exec_cv_rows()) uninit_ok += r.uninit_recv;
    // These are codes 35, 51, 65, 88, 90, 133 and 175. Code 63 assigns its receiver too but is not
    // among them, so it needs an initialised one.
    EXPECT_EQ(uninit_ok, 7);
    uninit_ok = 0;
    for (const exec_om_row& r : exec_bsite_rows()) uninit_ok += r.uninit_recv;
    EXPECT_EQ(uninit_ok, 1);
}

TEST_F(FormsTest, IdentifyOfAMissingNameAssignsZeroAndAnswersFalse) {
    const Outcome r = run(BT_CV, 35, t_cv(A), {t_s("sub"), t_s("file"), t_s("nosuch"), t_s("1")});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.result, d_bool(0));
    // The old receiver is overwritten even though nothing was found, so a script cannot go on
    // using it as the match.
    EXPECT_EQ(r.receiver, d_cv(0));
}

TEST_F(FormsTest, TraverseThenNextToTheEndAssignsTheReceiverEachStep) {
    // What the iteration answers when walked directly.
    std::vector<std::string> want;
    const int direct = Cvm_traverse("sub", "file", "*", "1");
    // The walk stops at the first id that is not positive. The closing zero is added by hand,
    // because the script's last step assigns it to its receiver.
    for (CVID id = Cvm_next(direct); id > 0; id = Cvm_next(direct)) want.push_back(d_cv(id));
    want.push_back(d_cv(0));
    // Requires at least four versions and the closing zero, so that the comparison covers several
    // steps.
    ASSERT_GE(want.size(), 5u);

    const Outcome t =
        run(BT_CV, 133, t_uninit(BT_CV), {t_s("sub"), t_s("file"), t_s("*"), t_s("1")});
    ASSERT_TRUE(t.ok) << ::testing::PrintToString(t.messages);
    ASSERT_EQ(t.result.rfind("integer:", 0), 0u) << t.result;
    // The iteration number follows the eight characters of the prefix, so "integer:3" gives 3.
    const int32_t slot = std::atoi(t.result.c_str() + 8);
    // Traverse has already assigned the first version, where the direct walk needed a first
    // Cvm_next to reach it.
    std::vector<std::string> seen{t.receiver};
    // The bound ends the loop even if the iteration were never to answer false.
    for (size_t step = 0; step < want.size() + 1; ++step) {
        // The receiver is the same on each step, so the progress must come from the iteration
        // number.
        const Outcome n = run(BT_CV, 63, t_cv(A), {t_in(slot)});
        ASSERT_TRUE(n.ok);
        seen.push_back(n.receiver);
        EXPECT_EQ(n.result, d_bool(n.receiver != d_cv(0)));
        if (n.result == d_bool(0)) break;
    }
    EXPECT_EQ(seen, want);
}

TEST_F(FormsTest, BindsiteNextLeavesTheReceiverLastAndPreviousAssignIt) {
    const Outcome n = run(BT_BSITE, 63, t_bs(s1), {});
    ASSERT_TRUE(n.ok);
    // Next hands its answer back as the result and leaves the receiver alone, while the two
    // methods below write theirs into the receiver.
    EXPECT_EQ(n.receiver, d_bs(s1));
    EXPECT_EQ(n.result, d_bs(Bsm_next(s1)));
    const Outcome last = run(BT_BSITE, 32, t_bs(s1), {t_cv(R)});
    ASSERT_TRUE(last.ok);
    EXPECT_EQ(last.receiver, d_bs(Bsm_last(R)));
    const Outcome prev = run(BT_BSITE, 134, t_bs(s2), {});
    ASSERT_TRUE(prev.ok);
    EXPECT_EQ(prev.receiver, d_bs(Bsm_previous(s2)));
    EXPECT_EQ(prev.result, d_bool(Bsm_previous(s2) != 0));
}

// ---- edge cases ----

TEST_F(FormsTest, BindRefusedIsFalseAndTheRunGoesOn) {
    rules("1: */*: *: : no: never: 'Refused.';\n");
    const Outcome r = run(BT_BSITE, 60, t_bs(s2), {t_cv(P), t_cv(B)});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.result, d_bool(0));
    EXPECT_FALSE(r.messages.empty());
    // The refusal must also leave no binding behind, not just answer false.
    EXPECT_EQ(Bsm_binding(s2, P), 0);
}

TEST_F(FormsTest, CopyPartsCopiesFromTheReceiverIntoTheArgument) {
    const CVID F = version("f", 0x2F);
    add_attr(F, "only_f", m_.attype_of("string"), "f");
    // Drops cached lookups made before the attribute was added, which could otherwise answer for
    // the old state.
    Am_clear_lookup_cache();
    const Outcome r = run(BT_CV, 155, t_cv(A), {t_cv(F), t_s("unused"), t_in(CVM_COPY_ATTRS)});
    ASSERT_TRUE(r.ok) << ::testing::PrintToString(r.messages);
    EXPECT_EQ(r.marker, kMarker);
    EXPECT_EQ(r.result, d_bool(1));
    // The two checks together fix the direction: the receiver's attribute arrives in F, and the
    // one that F alone had does not come back.
    EXPECT_FALSE(am_is_none(Am_find_attr(F, "note", 0)));
    EXPECT_TRUE(am_is_none(Am_find_attr(A, "only_f", 0)));
}

TEST_F(FormsTest, CodesWithoutAnOperationFailWith4320NamingThem) {
    struct NoOp {
        uint32_t bt;
        const char* call;
        const char* named;
    };
    // The raw instructions stand in for codes that have no name to write. Their first byte is the
    // opcode, 0x2D for 45 or 0x2A for 42, and the second is the code, 0xFA for 250, which the
    // message then prints as a number.
    const NoOp cases[] = {
        {BT_CV, "    CV bgraph_cv FRM r\n", "compver:bgraph_cv"},
        {BT_CV, "    CV bg_elements FRM r\n", "compver:bg_elements"},
        {BT_CV,
         "    PUSH SEG \"a\"\n    PUSH SEG \"b\"\n    PUSH SEG \"c\"\n"
         "    CV dflt_attr_change_status FRM r\n",
         "compver:dflt_attr_change_status"},
        {BT_CV, "    CV collectors FRM r\n", "compver:collectors"},
        {BT_CV, "    CV processors FRM r\n", "compver:processors"},
        {BT_CV, "    .inst 0x2DFA3000 0xFFFFFFFF\n", "compver:250"},
        {BT_BSITE, "    BSITE dflt_labels FRM r\n", "bindsite:dflt_labels"},
        {BT_BSITE, "    PUSH SEG \"d\"\n    BSITE dflt_set_descriptor FRM r\n",
         "bindsite:dflt_set_descriptor"},
        {BT_BSITE, "    .inst 0x2AFA3000 0xFFFFFFFF\n", "bindsite:250"},
    };
    int n = 0;
    for (const NoOp& c : cases) {
        SCOPED_TRACE(c.named);
        // Each case gets a module name of its own, nop0, nop1 and so on, so that no listing
        // replaces or hides another.
        const std::string mod = "nop" + std::to_string(n++);
        const std::string rt = c.bt == BT_CV ? "compver" : "bindsite";
        load_text(mod, ".module " + mod + "\n.source \"n.pasm\"\n.func f(r: " + rt +
                           ") : integer\n" + c.call + "    FRET IMM integer 0\n.endfunc\n");
        EXPECT_FALSE(call_fn(mod.c_str(), "f", {c.bt == BT_CV ? t_cv(A) : t_bs(s1)}));
        while (emi_top(0) == 4301) emi_pop(0);
        // With the 4301 entries popped off the top, the failure itself is the next message.
        EXPECT_EQ(emi_top(0), 4320);
        EXPECT_EQ(message_text(), std::string("Built-in method has no implementation: ") + c.named);
        drain_messages();
    }
}

TEST_F(FormsTest, ACraftedReceiverOfTheWrongTypeFailsAndTheEngineGoesOn) {
    // exists (172) on an integer, and a string where a compver is read.
    load_text("cr",
              ".module cr\n.source \"cr.pasm\"\n"
              ".func f(r: integer) : integer\n"
              "    .inst 0x2DAC3000 0xFFFFFFFF\n"
              "    FRET IMM integer 0\n"
              ".endfunc\n"
              ".func g(r: compver) : integer\n"
              "    PUSH SEG \"x\"\n"
              "    CV children FRM r\n"
              "    FRET IMM integer 0\n"
              ".endfunc\n");
    // The raw instruction applies a compver method, code 0xAC or 172, to an integer formal, which
    // the named form is not used for here.
    EXPECT_FALSE(call_fn("cr", "f", {t_in(5)}));
    while (emi_top(0) == 4301) emi_pop(0);
    EXPECT_EQ(emi_top(0), 4312);
    drain_messages();
    EXPECT_FALSE(call_fn("cr", "g", {t_cv(A)}));
    while (emi_top(0) == 4301) emi_pop(0);
    EXPECT_EQ(emi_top(0), 4312);
    drain_messages();
    // An ordinary call after the two failures shows that they left the interpreter usable.
    EXPECT_TRUE(run(BT_CV, 172, t_cv(A), {}).ok);
}

// ---- trace ----

class TraceTest : public FormsTest {
  protected:
    // The variable belongs to the process, so left in place it would turn on tracing for the tests
    // that follow.
    void TearDown() override {
        unsetenv("VRX_TRACE");
        FormsTest::TearDown();
    }
    // The outcome is dropped on purpose, as these tests look at nothing but the text written to
    // stderr during the run.
    std::string traced(uint32_t bt, uint32_t code, const Arg& recv, const std::vector<Arg>& args) {
        testing::internal::CaptureStderr();
        run(bt, code, recv, args);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(TraceTest, OneMethodByReceiverAndName) {
    setenv("VRX_TRACE", "compver:attr_value", 1);
    const std::string on = traced(BT_CV, 36, t_cv(A), {t_s("note")});
    EXPECT_NE(on.find(":attr_value("), std::string::npos) << on;
    EXPECT_NE(on.find("return from"), std::string::npos) << on;
    // A second method of the same receiver type must stay silent, which shows that the name part
    // of the filter counts.
    const std::string off = traced(BT_CV, 172, t_cv(A), {});
    EXPECT_EQ(off.find("exists"), std::string::npos) << off;
}

TEST_F(TraceTest, TheReceiverTypeTracesEveryMethodOfIt) {
    setenv("VRX_TRACE", "bindsite", 1);
    EXPECT_NE(traced(BT_BSITE, 39, t_bs(s1), {}).find(":tag("), std::string::npos);
    EXPECT_NE(traced(BT_BSITE, 41, t_bs(s1), {t_cv(P)}).find(":is_bound("), std::string::npos);
    // A method of the other receiver type stays silent under a filter that names the type alone.
    EXPECT_EQ(traced(BT_CV, 172, t_cv(A), {}).find("exists"), std::string::npos);
}

}  // namespace
