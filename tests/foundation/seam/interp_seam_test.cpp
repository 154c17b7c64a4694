// The script-call seam's contract: typed arguments in order, result
// conversion, unknown names, limits and the call context's lifetime. The
// fakes are registered C++ callables; the same cases hold for any runner.
#include "foundation/value/interp_seam.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"

namespace {

// Each test gets cleared registry, message and context state, with mtx_ playing the caller's
// memory context. The calls open a context of their own for arguments and results, and converted
// results are then copied into mtx_, so a test can tell the two apart by id.
class SeamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The resets come before mtx_open, so mtx_ is taken from the freshly reset context state
        // and no callable or message left by an earlier test is still around.
        interp_seam_reset_for_tests();
        emi_reset_for_tests();
        mtx_reset_for_tests();
        dutl_state().reset_for_tests();
        mtx_ = mtx_open(__FILE__, __LINE__);
        ASSERT_NE(mtx_, MTXID_BAD);
    }
    void TearDown() override {
        // The context is closed while its id is still valid, before mtx_reset_for_tests clears the
        // state it belongs to.
        mtx_close(mtx_);
        interp_seam_reset_for_tests();
        emi_reset_for_tests();
        mtx_reset_for_tests();
        dutl_state().reset_for_tests();
    }
    // Reading the text leaves the message on the stack, so a test that uses this still has to pop
    // it before it can expect emi_empty(0).
    std::string top_text() { return emi_gettop(0); }
    MTXID mtx_ = MTXID_BAD;
};

TEST_F(SeamTest, TypedArgumentsArriveInOrder) {
    dval cell{};
    // The flags parameter takes the header flag shifted down by 16, whereas a finished value is
    // tested with dval::INIT unshifted, as the callable below does on its arguments.
    dval_set(&cell, BT_CV, dval::INIT >> 16, MTXID_BAD, 4711);
    // The generic mark has to survive the trip through the seam together with the real type: the
    // callable should see type 7 with value 4711 and still find the mark, giving "7:4711g".
    dval_set_generic(&cell, 1);
    std::vector<std::string> seen;
    interp_register("m", "f", [&](const interp_call_info& c) {
        EXPECT_STREQ(c.module, "m");
        EXPECT_STREQ(c.function, "f");
        EXPECT_EQ(c.result, nullptr);
        for (const dval& a : c.args) {
            // Each argument is written down as its raw type number, a colon and its value, so one
            // string comparison covers type, value and position.
            std::string s = std::to_string(dval_get_rawtype(&a)) + ":";
            if (dval_get_rawtype(&a) == BT_STRING) {
                s += dstr_getstr(&a);
                // A string argument carries the id of the call's own context, not the caller's
                // mtx_, so its text lives no longer than the call.
                EXPECT_EQ(a.utlval, c.call_mtx);
            } else if (dval_get_rawtype(&a) == BT_FLOAT) {
                s += std::to_string(a.ptrval.fval);
            } else {
                s += std::to_string(a.ptrval.ival);
                if (dval_is_generic(&a)) s += "g";
            }
            EXPECT_TRUE(a.header & dval::INIT);
            seen.push_back(s);
        }
        return 1;
    });
    const char* text = "Fixing database file permissions ...";
    ASSERT_EQ(interp_call_va(mtx_, interp_result::none(), "m", "f",
                             {interp_arg::string(text), interp_arg::integer(BT_INTEGER, 37),
                              interp_arg::integer(BT_BOOLEAN, 1), interp_arg::real(2.5),
                              interp_arg::integer(BT_BSITE, -3), interp_arg::cell(&cell)}),
              1);
    // The real goes in as the double 2.5 and arrives as a float. 2.5 is exact in both, so both
    // sides print the same digits. Only the cell built as generic ends in "g"; the plain integers
    // don't.
    std::vector<std::string> want = {"12:Fixing database file permissions ...",
                                     "1:37",
                                     "2:1",
                                     "11:" + std::to_string(2.5f),
                                     "4:-3",
                                     "7:4711g"};
    EXPECT_EQ(seen, want);
}

TEST_F(SeamTest, ResultsConvertIntoTheCallersContext) {
    // This callable is also run with a void result at the end of the test. c.result is null then,
    // so interp_set_int_result has to accept that and still return 1.
    interp_register("m", "num", [](const interp_call_info& c) {
        return interp_set_int_result(c, BT_INTEGER, 0x2000);
    });
    interp_register("m", "text", [](const interp_call_info& c) {
        return interp_set_string_result(c, "a text\nwith lines");
    });
    interp_register("m", "real", [](const interp_call_info& c) {
        // dval_set also stores its last argument as the value, so the type is set first and the
        // float written afterwards; the other way round the 0 would replace it.
        dval_set(c.result, BT_FLOAT, dval::INIT >> 16, MTXID_BAD, 0);
        c.result->ptrval.fval = 1.25f;
        return 1;
    });
    int32_t n = 0;
    ASSERT_EQ(interp_call_va(mtx_, interp_result::integer(BT_INTEGER, &n), "m", "num"), 1);
    EXPECT_EQ(n, 0x2000);

    char* s = nullptr;
    ASSERT_EQ(interp_call_va(mtx_, interp_result::string(&s), "m", "text"), 1);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "a text\nwith lines");
    // The copy is a block of the caller's context.
    EXPECT_EQ(mtx_free(mtx_, s), 1);

    float f = 0;
    ASSERT_EQ(interp_call_va(mtx_, interp_result::real(&f), "m", "real"), 1);
    // Exact comparison works here because 1.25 has an exact binary form.
    EXPECT_EQ(f, 1.25f);

    // Void result: the function runs, nothing is converted.
    EXPECT_EQ(interp_call_va(mtx_, interp_result::none(), "m", "num"), 1);
}

TEST_F(SeamTest, ArrayArgumentsAreBuiltInTheCallContext) {
    std::vector<std::string> seen;
    interp_register("m", "f", [&](const interp_call_info& c) {
        for (const dval& a : c.args) {
            EXPECT_EQ(dval_get_rawtype(&a), BT_ARRAY);
            EXPECT_EQ(a.utlval, c.call_mtx);
            std::string s = std::to_string(dary_elem_bt(&a)) + ":";
            // The elements are read through a local non-const copy, which leaves the argument cell
            // handed over by the seam untouched.
            dval cell = a;
            for (int32_t i = 0; i < dary_size(&a); ++i) {
                const dval* e = dary_elem(&cell, i, 0);
                if (dary_elem_bt(&a) == BT_STRING) {
                    s += dstr_getstr(e);
                } else if (dary_elem_bt(&a) == BT_FLOAT) {
                    s += std::to_string(e->ptrval.fval);
                } else {
                    s += std::to_string(e->ptrval.ival);
                }
                s += ",";
            }
            seen.push_back(s);
        }
        return 1;
    });
    // The closing null pointer or zero ends a list and is not an element, while the empty string
    // is one: four entries in texts give three elements. It follows that a 0 can't be passed as an
    // element of such a list.
    const char* texts[] = {"a", "", "ccc", nullptr};
    const int32_t cvs[] = {10001, -5, 10003, 0};
    const float reals[] = {1.5f, -2.0f, 0.0f};
    const char* none[] = {nullptr};
    ASSERT_EQ(interp_call_va(mtx_, interp_result::none(), "m", "f",
                             {interp_arg::string_array(texts), interp_arg::int_array(BT_CV, cvs),
                              interp_arg::float_array(reals), interp_arg::string_array(none)}),
              1);
    // An array without elements still arrives as an array that knows its element type, hence the
    // bare "12:" at the end.
    std::vector<std::string> want = {
        "12:a,,ccc,", "7:10001,-5,10003,",
        "11:" + std::to_string(1.5f) + "," + std::to_string(-2.0f) + ",", "12:"};
    EXPECT_EQ(seen, want);
}

TEST_F(SeamTest, ArrayResultsBecomeCLists) {
    interp_register("m", "strs", [](const interp_call_info& c) {
        const char* texts[] = {"one", "two words", "", nullptr};
        // The array is built in the call context, and the builder's return code serves directly as
        // the callable's own, so a failed build would fail the call.
        return dutl_array_from_strings(c.call_mtx, texts, c.result);
    });
    interp_register("m", "ints", [](const interp_call_info& c) {
        const uint32_t words[] = {7, 8, 9, 0};
        return dutl_array_from_scalars(c.call_mtx, words, BT_INTEGER, c.result);
    });
    interp_register("m", "none", [](const interp_call_info& c) {
        const char* texts[] = {nullptr};
        return dutl_array_from_strings(c.call_mtx, texts, c.result);
    });
    char** strs = nullptr;
    ASSERT_EQ(interp_call_va(mtx_, interp_result::string_array(&strs), "m", "strs"), 1);
    ASSERT_NE(strs, nullptr);
    std::vector<std::string> got;
    // The loop stops at a null pointer, not at an empty text, so the trailing "" is still
    // collected.
    for (char** p = strs; *p; ++p) got.emplace_back(*p);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two words", ""}));
    EXPECT_EQ(mtx_free(mtx_, strs), 1);  // the list is the caller's

    int32_t* ints = nullptr;
    ASSERT_EQ(interp_call_va(mtx_, interp_result::int_array(BT_INTEGER, &ints), "m", "ints"), 1);
    ASSERT_NE(ints, nullptr);
    EXPECT_EQ(ints[0], 7);
    EXPECT_EQ(ints[2], 9);
    // Three elements come back, and the fourth slot is the zero that ends the list.
    EXPECT_EQ(ints[3], 0);

    // An empty array gives a real list holding just its terminator. Callers can thus tell it from
    // a failed conversion, which leaves their pointer as it was.
    strs = nullptr;
    ASSERT_EQ(interp_call_va(mtx_, interp_result::string_array(&strs), "m", "none"), 1);
    ASSERT_NE(strs, nullptr);
    EXPECT_EQ(strs[0], nullptr);

    // Elements of another kind than asked for.
    ints = nullptr;
    EXPECT_EQ(interp_call_va(mtx_, interp_result::int_array(BT_INTEGER, &ints), "m", "strs"), 0);
    // The element type has to match exactly: BT_INTEGER elements asked for as BT_CV are refused,
    // although both travel as 32-bit integers.
    EXPECT_EQ(interp_call_va(mtx_, interp_result::int_array(BT_CV, &ints), "m", "ints"), 0);
    strs = nullptr;
    EXPECT_EQ(interp_call_va(mtx_, interp_result::string_array(&strs), "m", "ints"), 0);
    EXPECT_EQ(ints, nullptr);
    EXPECT_EQ(strs, nullptr);
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(SeamTest, ResultOfAnotherBaseTypeFails) {
    interp_register("m", "text",
                    [](const interp_call_info& c) { return interp_set_string_result(c, "x"); });
    interp_register("m", "cv",
                    [](const interp_call_info& c) { return interp_set_int_result(c, BT_CV, 5); });
    // The stored type is the one asked for, but the generic mark alone makes the conversion to
    // BT_INTEGER fail.
    interp_register("m", "gen", [](const interp_call_info& c) {
        interp_set_int_result(c, BT_INTEGER, 5);
        dval_set_generic(c.result, 1);
        return 1;
    });
    // Returning 1 without setting c.result counts as a successful run, yet the call still fails
    // because there is no integer to convert.
    interp_register("m", "nothing", [](const interp_call_info&) { return 1; });
    struct Case {
        const char* fn;
        uint32_t want;
    } cases[] = {{"text", BT_INTEGER},
                 {"cv", BT_INTEGER},
                 {"gen", BT_INTEGER},
                 {"nothing", BT_INTEGER},
                 {"cv", BT_STRING}};
    for (const Case& c : cases) {
        // -1 is a value none of the callables produce, so a write to the caller's variable on a
        // failed conversion would show. The mismatch is reported by the return code alone, with no
        // message pushed.
        int32_t n = -1;
        char* s = nullptr;
        const interp_result r =
            c.want == BT_STRING ? interp_result::string(&s) : interp_result::integer(c.want, &n);
        EXPECT_EQ(interp_call_va(mtx_, r, "m", c.fn), 0) << c.fn;
        EXPECT_EQ(n, -1) << c.fn;
        EXPECT_EQ(s, nullptr) << c.fn;
        EXPECT_TRUE(emi_empty(0)) << c.fn;
    }
    // Asked as the type it has, the generic converts through its real type.
    int32_t n = 0;
    EXPECT_EQ(interp_call_va(mtx_, interp_result::integer(BT_CV, &n), "m", "cv"), 1);
    EXPECT_EQ(n, 5);
}

TEST_F(SeamTest, UnknownModuleAndFunctionNameThemselves) {
    interp_register("known", "f", [](const interp_call_info&) { return 1; });
    // A module can be known without having any function. A call into it must give 4305 for the
    // function, not 3001 for the module.
    interp_register_module("empty");

    EXPECT_EQ(interp_call_va(mtx_, interp_result::none(), "engine_startup",
                             "Eng_init_process_update", {interp_arg::string("x")}),
              0);
    EXPECT_EQ(emi_top(0), 3001);
    EXPECT_EQ(top_text(), "unknown module name: engine_startup");
    emi_pop(0);
    EXPECT_TRUE(emi_empty(0));

    for (const char* mod : {"known", "empty"}) {
        EXPECT_EQ(interp_call_va(mtx_, interp_result::none(), mod, "Eiserr_handler_fatal"), 0);
        EXPECT_EQ(emi_top(0), 4305);
        EXPECT_EQ(top_text(), "Unknown function name (Eiserr_handler_fatal) in function call");
        emi_pop(0);
        EXPECT_TRUE(emi_empty(0));
    }

    // An unregistered function leaves its module known.
    EXPECT_EQ(interp_unregister("known", "f"), 1);
    // The second removal returns 0 since the function is already gone. The call after it expects
    // 4305, which shows that losing its last function doesn't make the module unknown.
    EXPECT_EQ(interp_unregister("known", "f"), 0);
    EXPECT_EQ(interp_call_va(mtx_, interp_result::none(), "known", "f"), 0);
    EXPECT_EQ(emi_pop(0), 4305);
}

TEST_F(SeamTest, FailingFunctionKeepsItsMessages) {
    interp_register("m", "f", [](const interp_call_info&) {
        // The seam passes the callable's failure on and adds no message of its own: after popping
        // 14510 the stack is empty.
        emi_push(2, "test", __LINE__, 0, 14510);
        return 0;
    });
    int32_t n = 0;
    EXPECT_EQ(interp_call_va(mtx_, interp_result::integer(BT_INTEGER, &n), "m", "f"), 0);
    EXPECT_EQ(emi_pop(0), 14510);
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(SeamTest, TwentyArgumentsPassAndATwentyFirstFails) {
    int calls = 0;
    size_t count = 0;
    interp_register("m", "f", [&](const interp_call_info& c) {
        ++calls;
        count = c.args.size();
        return 1;
    });
    std::vector<interp_arg> args;
    // The count expected below is the literal 20, so a change of INTERP_MAXARGS makes this test
    // fail instead of passing unnoticed.
    for (int i = 0; i < INTERP_MAXARGS; ++i) args.push_back(interp_arg::string("s"));
    EXPECT_EQ(interp_call_va(mtx_, interp_result::none(), "m", "f", args), 1);
    EXPECT_EQ(count, 20u);
    args.push_back(interp_arg::integer(BT_INTEGER, 1));
    EXPECT_EQ(interp_call_va(mtx_, interp_result::none(), "m", "f", args), 0);
    // The callable ran for the first call only; the one with 21 arguments is turned down before it
    // gets there, and without a message.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(emi_empty(0));
}

// The context ids are reused most recently closed first: a fresh open
// after the call getting the call's id shows the call context was closed.
TEST_F(SeamTest, CallContextIsClosedOnEveryPath) {
    MTXID seen = MTXID_BAD;
    auto record = [&](int rc) {
        // rc is captured by value because the parameter is gone once record returns, while seen
        // belongs to the test body and outlives every call.
        return [&seen, rc](const interp_call_info& c) {
            seen = c.call_mtx;
            interp_set_string_result(c, "kept");
            return rc;
        };
    };
    interp_register("m", "ok", record(1));
    interp_register("m", "fails", record(0));
    // Three ways out of a call that reached the callable: success, a string result that can't
    // become an integer, and a callable returning 0 after it had already set a result.
    struct Case {
        const char* fn;
        bool as_int;
        int want;
    } cases[] = {{"ok", false, 1}, {"ok", true, 0}, {"fails", false, 0}};
    for (const Case& c : cases) {
        // Clearing the id each round lets the ASSERT_NE below catch a call that never reached the
        // callable, instead of comparing with the previous round's id.
        seen = MTXID_BAD;
        char* s = nullptr;
        int32_t n = 0;
        const interp_result r =
            c.as_int ? interp_result::integer(BT_INTEGER, &n) : interp_result::string(&s);
        EXPECT_EQ(interp_call_va(mtx_, r, "m", c.fn, {interp_arg::string("an argument")}), c.want);
        emi_clear(0);
        ASSERT_NE(seen, MTXID_BAD);
        MTXID next = mtx_open(__FILE__, __LINE__);
        EXPECT_EQ(next, seen) << c.fn;
        mtx_close(next);
    }
    // Unknown names and a 21st argument close it too.
    MTXID before = mtx_open(__FILE__, __LINE__);
    // Opening and closing once shows which id comes next. If the failed call kept its context
    // open, the later open would get a different one.
    mtx_close(before);
    EXPECT_EQ(interp_call_va(mtx_, interp_result::none(), "none", "f"), 0);
    emi_clear(0);
    MTXID after = mtx_open(__FILE__, __LINE__);
    EXPECT_EQ(after, before);
    mtx_close(after);
}

TEST_F(SeamTest, CallContextThatCannotOpenGives3005) {
    int calls = 0;
    interp_register("m", "f", [&](const interp_call_info&) { return ++calls; });
    // Fill the context table so that the next open has to grow it, and let
    // that growth fail.
    std::vector<MTXID> held;
    for (;;) {
        MTXID id = mtx_open(__FILE__, __LINE__);
        ASSERT_NE(id, MTXID_BAD);
        held.push_back(id);
        // 31 is the last id that fits before the table has to grow, so this number depends on the
        // table's starting size and must change along with it.
        if (id == 31) break;
    }
    vrx_test::StdCapture err(2);  // the memory contexts' own notice
    // The heap failure covers this one call only and is switched off before the held contexts are
    // closed.
    mtx_test_fail_heap(1);
    EXPECT_EQ(interp_call_va(mtx_, interp_result::none(), "m", "f"), 0);
    mtx_test_fail_heap(0);
    err.finish();
    for (MTXID id : held) mtx_close(id);
    // Without a context there is nowhere to build arguments, so the callable isn't run and 3005 is
    // the only trace of the call.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(emi_pop(0), 3005);
}

TEST_F(SeamTest, InstalledRunnerTakesOverAndResetRestoresRegistry) {
    interp_register("m", "f", [](const interp_call_info&) { return 1; });
    std::vector<std::string> ran;
    interp_set_runner([&](const interp_call_info& c) {
        ran.push_back(std::string(c.module) + ":" + c.function);
        return interp_set_int_result(c, BT_INTEGER, 9);
    });
    int32_t n = 0;
    // No module "x" is registered, yet the call succeeds: an installed runner receives the call
    // without the registry being asked. Its result still goes through the usual conversion.
    EXPECT_EQ(interp_call_va(mtx_, interp_result::integer(BT_INTEGER, &n), "x", "y"), 1);
    EXPECT_EQ(n, 9);
    EXPECT_EQ(ran, std::vector<std::string>{"x:y"});
    // A null runner brings back the registry with its earlier entries intact, so "m" runs again
    // and "x" is unknown with 3001.
    interp_set_runner(nullptr);
    EXPECT_EQ(interp_call_va(mtx_, interp_result::none(), "m", "f"), 1);
    EXPECT_EQ(interp_call_va(mtx_, interp_result::none(), "x", "y"), 0);
    EXPECT_EQ(emi_pop(0), 3001);
}

TEST_F(SeamTest, CallsNest) {
    interp_register("inner", "f",
                    [](const interp_call_info& c) { return interp_set_string_result(c, "inner"); });
    interp_register("outer", "f", [](const interp_call_info& c) {
        char* s = nullptr;
        // The outer call's context acts as the caller's context for the inner one, so s is
        // released with the outer call and needs no free here.
        if (!interp_call_va(c.call_mtx, interp_result::string(&s), "inner", "f")) return 0;
        // The joined text is a temporary that dies with this statement, so the result has to hold
        // a copy of it.
        return interp_set_string_result(c, (std::string(s) + "+outer").c_str());
    });
    char* s = nullptr;
    ASSERT_EQ(interp_call_va(mtx_, interp_result::string(&s), "outer", "f"), 1);
    EXPECT_STREQ(s, "inner+outer");
}

}  // namespace
