// The C-call bridge run by the interpreter: resolution, argument checks and
// conversion, result conversion, the abort flag, errno and the trace hooks.
#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "ccall_fixture.h"
#include "foundation/value/dary.h"
#include "pel/interp/exec_trace.h"

namespace {
using cctest::CcallTest;
using cctest::Direct;

// Probe rows: only this test program registers them.
void probe_abort() { ccall_request_abort(); }
// Reads errno as it stands on entry, so a script can see what the C call before it left there.
int probe_errno() { return errno; }
const char* probe_nil() { return nullptr; }
// Hands its argument straight back, so both the argument and the result carry the text that a
// trace may have to keep out. It is registered twice below under different flags.
const char* probe_secret(const char* s) { return s; }
void probe_void() {}
// Adds up the first count elements, so 1, 2, 3 gives 6 and an empty array gives 0.
int probe_sum(CCallIntArray a) {
    int s = 0;
    for (int k = 0; k < a.count; ++k) s += a.data[k];
    return s;
}
// One function, probe_secret, appears under two names so that the effect of each flag can be told
// apart: HIDE_RESULT on one row, NOTRACE on the other. CCROW_END must stay last, because it closes
// the table.
const CCALL_ENTRY kProbes[] = {
    CCROW("t", probe_abort, &probe_abort),
    CCROW("t", probe_errno, &probe_errno),
    CCROW("t", probe_nil, &probe_nil),
    CCROW_F("t", probe_secret, &probe_secret, CCF_HIDE_RESULT),
    CCROW_F("t", probe_hidden, &probe_secret, CCF_NOTRACE),
    CCROW("t", probe_void, &probe_void),
    CCROW("t", probe_sum, &probe_sum),
    CCROW_END,
};

// Each function sets up one situation for one test. The number after CCALL or PCCALL equals the
// count of values pushed for that call, and must be kept in step when a PUSH is added or removed.
// PCCALL drops the result, so in "kept" the FRET returns the first call's value and not the
// second's.
const char* kListing = R"(.module b
.func add(p: string, n: string) : string
    PUSH FRM p
    PUSH FRM n
    CCALL.2 SEG Path:Path_Ccall_AddName -> string
    FRET STK 0
.endfunc
.func add_ptr(p: string, n: string) : string
    APUSH FRM p
    PUSH FRM n
    CCALL.2 SEG Path:Path_Ccall_AddName -> string
    FRET STK 0
.endfunc
.func lower() : string
    PUSH SEG "a"
    PUSH SEG "b"
    CCALL.2 SEG path:Path_Ccall_AddName -> string
    FRET STK 0
.endfunc
.func eleven() : string
    .local x : integer
    FPUSH SEG proto(integer)
    PUSH IMM integer 1
    PUSH IMM integer 2
    PUSH IMM integer 3
    PUSH IMM integer 4
    PUSH IMM integer 5
    PUSH IMM integer 6
    PUSH IMM integer 7
    PUSH IMM integer 8
    PUSH IMM integer 9
    PUSH IMM integer 10
    APUSH FRM x
    CCALL.11 SEG Path:Path_Ccall_AddName -> string
    FRET STK 0
.endfunc
.func ten() : string
    PUSH IMM integer 1
    PUSH IMM integer 2
    PUSH IMM integer 3
    PUSH IMM integer 4
    PUSH IMM integer 5
    PUSH IMM integer 6
    PUSH IMM integer 7
    PUSH IMM integer 8
    PUSH IMM integer 9
    PUSH IMM integer 10
    CCALL.10 SEG Path:Path_Ccall_AddName -> string
    FRET STK 0
.endfunc
.func isfile7() : integer
    PUSH IMM integer 7
    CCALL.1 SEG Path:Path_Ccall_IsFile -> integer
    FRET STK 0
.endfunc
.func set_uninit() : integer
    .local v : integer
    FPUSH SEG proto(integer)
    PUSH SEG "VRX_CCT_UNINIT"
    APUSH FRM v
    CCALL.2 SEG Env:Env_Ccall_Set -> integer
    FRET STK 0
.endfunc
.func generic2() : integer
    GENERIC IMM integer 2
    CCALL.1 SEG Path:Path_Ccall_SetCaseMode -> integer
    FRET STK 0
.endfunc
.func nested() : integer
    .local a : array(array(integer))
    .local e : array(integer)
    FPUSH SEG proto(array(array(integer)))
    FPUSH SEG proto(array(integer))
    PUSH IMM integer 1
    PARRAY push FRM e
    PUSH FRM e
    PARRAY push FRM a
    PUSH FRM a
    CCALL.1 SEG Path:Path_Ccall_IsFile -> integer
    FRET STK 0
.endfunc
.func set_as_string() : string
    PUSH SEG "VRX_CCT_SET"
    PUSH SEG "yes"
    CCALL.2 SEG Env:Env_Ccall_Set -> string
    FRET STK 0
.endfunc
.func void_value() : integer
    CCALL.0 SEG t:probe_void -> integer
    FRET STK 0
.endfunc
.func void_discard() : integer
    PCCALL.0 SEG t:probe_void -> integer
    PUSH IMM integer 1
    FRET STK 0
.endfunc
.func nil_text() : string
    CCALL.0 SEG t:probe_nil -> string
    FRET STK 0
.endfunc
.func kept() : string
    PUSH SEG "a"
    PUSH SEG "b"
    CCALL.2 SEG Path:Path_Ccall_AddName -> string
    PUSH SEG "c"
    PUSH SEG "d"
    PCCALL.2 SEG Path:Path_Ccall_AddName -> string
    FRET STK 0
.endfunc
.func abort() : integer
    PCCALL.0 SEG t:probe_abort -> void
    PUSH IMM integer 1
    FRET STK 0
.endfunc
.func unset_errno() : integer
    PUSH SEG "VRX_CCT_NEVER_SET"
    PCCALL.1 SEG Env:Env_Ccall_Get -> string
    CCALL.0 SEG t:probe_errno -> integer
    FRET STK 0
.endfunc
.func get(name: string) : string
    PUSH FRM name
    CCALL.1 SEG Env:Env_Ccall_Get -> string
    FRET STK 0
.endfunc
.func secret(s: string) : string
    PUSH FRM s
    CCALL.1 SEG t:probe_secret -> string
    FRET STK 0
.endfunc
.func save_user(u: string, p: string) : integer
    PUSH FRM u
    PUSH FRM p
    CCALL.2 SEG prod:prod_Ccall_SaveChangeUserInfo -> integer
    FRET STK 0
.endfunc
.func hidden(s: string) : string
    PUSH FRM s
    CCALL.1 SEG t:probe_hidden -> string
    FRET STK 0
.endfunc
)";

class BridgeTest : public CcallTest {
  protected:
    // The base set-up comes first because it resets the bridge. The probe rows are then in place
    // before the listing that names them is loaded and run. The inherited TearDown takes the rows
    // out again.
    void SetUp() override {
        CcallTest::SetUp();
        ccall_set_test_rows(kProbes);
        load_text("b", kListing);
    }
    // Pushes the strings in the order of the script function's parameters and runs it in module
    // "b". The argument list is freed whether the call succeeds or fails, and the result is left
    // in res_ for the test to read.
    bool call_s(const char* f, std::initializer_list<const char*> args = {}) {
        PELARGS* a = interp_new_args(MTXID_BAD);
        for (const char* s : args) interp_push_string(a, s);
        const bool ok = call("b", f, a);
        interp_free_args(a);
        return ok;
    }
};

TEST_F(BridgeTest, ResolvesOnceAndRefusesAnotherSpelling) {
    // The counter is compared with its value here and not with a fixed number, so searches made
    // earlier do not matter.
    const int64_t before = ccall_search_count();
    ASSERT_TRUE(call_s("add", {"/x", "y"})) << top_text();
    EXPECT_EQ(text(res_), "/x/y");
    EXPECT_EQ(ccall_search_count(), before + 1);
    ASSERT_TRUE(call_s("add", {"/x", "z"})) << top_text();
    EXPECT_EQ(text(res_), "/x/z");
    EXPECT_EQ(ccall_search_count(), before + 1);  // the link kept the row

    // "lower" spells the module "path" where the row says "Path". The lookup must respect case, so
    // it fails, and the message must show the name as the script wrote it.
    EXPECT_FALSE(call_s("lower"));
    EXPECT_EQ(top_error(), 3902);
    EXPECT_NE(top_text().find("path:Path_Ccall_AddName"), std::string::npos) << top_text();
}

// "ten" and "eleven" mark the two sides of the argument limit: ten arguments pass the limit and
// are refused with 3900 for this function, while eleven are refused with 3905 for their number
// alone.
TEST_F(BridgeTest, ArgumentChecks) {
    struct Case {
        const char* fn;
        int32_t msg;
        int sev;
        const char* text;
    } cases[] = {
        {"eleven", 3905, 1, ""},  // before the uninitialised 11th is looked at
        {"ten", 3900, 1, "Path_Ccall_AddName"},
        {"isfile7", 3901, 1, "Path_Ccall_IsFile"},
        {"set_uninit", 3907, 2, ""},
        {"generic2", 3901, 1, "Path_Ccall_SetCaseMode"},
        {"nested", 3901, 1, "Path_Ccall_IsFile"},
    };
    for (const Case& c : cases) {
        // Starts each case with no messages, so the code and severity read below belong to this
        // case and not to the one before.
        emi_clear(0);
        EXPECT_FALSE(call_s(c.fn)) << c.fn;
        EXPECT_EQ(top_error(), c.msg) << c.fn << ": " << top_text();
        EXPECT_EQ(emi_topsev(0), c.sev) << c.fn;
        EXPECT_NE(top_text().find(c.text), std::string::npos) << c.fn << ": " << top_text();
    }
    EXPECT_EQ(std::getenv("VRX_CCT_UNINIT"), nullptr);  // Env_Ccall_Set never ran
}

// APUSH passes a pointer to p where "add" passes the value. The bridge must follow it to the
// string "/p", so the result has the same form as with a plain PUSH.
TEST_F(BridgeTest, PointerArgumentIsFollowed) {
    ASSERT_TRUE(call_s("add_ptr", {"/p", "q"})) << top_text();
    EXPECT_EQ(text(res_), "/p/q");
}

TEST_F(BridgeTest, ResultConversion) {
    // Removes any earlier value first, so that finding "yes" further down proves this very call
    // stored it.
    unsetenv("VRX_CCT_SET");
    // The C function returns an integer but the script declares a string. The mismatch shows only
    // after the function has run, which is why the call fails with 3904 and the variable is set
    // all the same.
    EXPECT_FALSE(call_s("set_as_string"));
    EXPECT_EQ(top_error(), 3904);
    EXPECT_NE(top_text().find("Env_Ccall_Set"), std::string::npos) << top_text();
    ASSERT_NE(std::getenv("VRX_CCT_SET"), nullptr);  // its side effect stays
    EXPECT_STREQ(std::getenv("VRX_CCT_SET"), "yes");
    unsetenv("VRX_CCT_SET");

    emi_clear(0);
    EXPECT_FALSE(call_s("void_value"));
    EXPECT_EQ(top_error(), 3903);
    EXPECT_NE(top_text().find("probe_void"), std::string::npos) << top_text();
    emi_clear(0);
    // The same void function with the same declared type works here, because PCCALL asks for no
    // value. The 1 comes from the script's own PUSH after the call.
    ASSERT_TRUE(call_s("void_discard")) << top_text();
    EXPECT_EQ(res_.ptrval.ival, 1);

    // A null char pointer from C reaches the script as an empty string and is not an error.
    ASSERT_TRUE(call_s("nil_text")) << top_text();
    EXPECT_EQ(text(res_), "");
    ASSERT_TRUE(call_s("kept")) << top_text();
    EXPECT_EQ(text(res_), "a/b");  // copied before the next Path call reused the buffer
}

TEST_F(BridgeTest, FullStackGives1200) {
    Direct d;
    // Pushes until the stack refuses, so that no slot is left. The call takes no arguments and
    // therefore frees none, which leaves nowhere to put its integer result.
    while (xstk_push_void(d.stk) != nullptr) {
    }
    // Clears whatever filling the stack may have posted, so the 1200 below can only come from the
    // call.
    emi_clear(0);
    EXPECT_EQ(d.call("Path", "Path_Ccall_GetCaseMode", 0, BT_INTEGER), 0);
    EXPECT_EQ(top_error(), 1200);
}

TEST_F(BridgeTest, AbortFlagEndsTheCallOnce) {
    // The script would go on to return 1, but the abort requested inside the C function makes the
    // whole call fail with 3906, posted at severity 0.
    EXPECT_FALSE(call_s("abort"));
    EXPECT_EQ(top_error(), 3906);
    EXPECT_EQ(emi_topsev(0), 0);
    emi_clear(0);
    // Nothing resets the bridge in between, so this success shows that the request was used up by
    // the call it ended.
    ASSERT_TRUE(call_s("add", {"/a", "b"})) << top_text();
    EXPECT_EQ(text(res_), "/a/b");
}

TEST_F(BridgeTest, ErrnoOfThePreviousCall) {
    ASSERT_TRUE(call_s("get", {"VRX_CCT_NEVER_SET"})) << top_text();
    EXPECT_EQ(text(res_), "");
    // The script discards the result of a failed lookup and then calls probe_errno. The
    // interpreter works between the two C calls, yet the second must still find the ENOENT left by
    // the first.
    ASSERT_TRUE(call_s("unset_errno")) << top_text();
    EXPECT_EQ(res_.ptrval.ival, ENOENT);
}

TEST_F(BridgeTest, ArrayArgumentsLeaveTheContextFlat) {
    Direct d;
    // One round: build an array, push it, call, check 1 + 2 + 3 = 6, pop. It pushes one value and
    // pops one, so the stack stays level only if the call replaces its argument with the result.
    auto one = [&] {
        dval a{};
        const uint32_t words[] = {1, 2, 3, 0};
        ASSERT_TRUE(dutl_array_from_scalars(d.m, words, BT_INTEGER, &a));
        *xstk_push_void(d.stk) = a;
        ASSERT_EQ(d.call("t", "probe_sum", 1, BT_INTEGER), 1) << top_text();
        EXPECT_EQ(d.top()->ptrval.ival, 6);
        xstk_pop(d.stk, 1);
    };
    // Warm-up rounds, so that memory taken once on first use is already counted in the "before"
    // figure.
    for (int k = 0; k < 100; ++k) one();
    const size_t before = mallinfo2().uordblks;
    for (int k = 0; k < 10000; ++k) one();
    const size_t after = mallinfo2().uordblks;
    // The allowance is 65536 bytes over 10000 rounds, about 6.5 bytes a round. A leak of only 8
    // bytes a round would come to 80000 and fail.
    EXPECT_LT(after, before + 64 * 1024) << before << " -> " << after;
}

// Global because the hooks have no parameter through which a test could pass its own list. A test
// that uses it must clear it first.
std::vector<std::string> g_lines;
int trace_call(XCON*, const char* fn, const dval* args, int nargs) {
    std::string l = std::string("calling C:") + fn + "(";
    for (int k = 0; k < nargs; ++k) {
        if (k) l += ", ";
        const dval* c = &args[k];
        // Only string arguments are read as text; other types become "?". Two strings give
        // "calling C:Path_Ccall_AddName(/t, u)".
        l += dval_get_basetype(c) == BT_STRING ? std::string(dstr_getstr(c)) : "?";
    }
    g_lines.push_back(l + ")");
    return 1;
}
void trace_ret(XCON*, const char* fn, const dval*, int, const dval* res) {
    std::string l = std::string("return from C:") + fn + "()";
    // A null res means there is no result to show, and the line then ends at "()". Otherwise the
    // result is read as a string without a type check, so calls recorded through this hook need
    // string results.
    if (res != nullptr) l += std::string(": ") + dstr_getstr(res);
    g_lines.push_back(l);
}

// By default C calls reach the interpreter's trace, which writes only while
// it is switched on.
TEST_F(BridgeTest, DefaultTraceIsTheInterpretersTrace) {
    ::testing::internal::CaptureStderr();
    // Runs with the trace switched off. "/a" is used in this call only, so its absence from the
    // output shows that nothing was written.
    ASSERT_TRUE(call_s("add", {"/a", "b"})) << top_text();
    exec_start_trace();
    ASSERT_TRUE(call_s("add", {"/t", "u"})) << top_text();
    ASSERT_TRUE(call_s("hidden", {"pw1"})) << top_text();
    exec_stop_trace();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("/a"), std::string::npos) << err;
    EXPECT_NE(err.find("calling C:Path_Ccall_AddName("), std::string::npos) << err;
    EXPECT_NE(err.find("return from C:Path_Ccall_AddName("), std::string::npos) << err;
    // The script's own call is traced; its C call, marked NOTRACE, is not.
    EXPECT_EQ(err.find("C:probe_hidden"), std::string::npos) << err;
}

TEST_F(BridgeTest, TraceHooksHonourTheFlags) {
    const ccall_trace_hooks hooks{trace_call, trace_ret};
    ccall_set_trace_hooks(&hooks);
    g_lines.clear();
    ASSERT_TRUE(call_s("hidden", {"pw1"})) << top_text();
    // The outcome is ignored, since only the absence of trace lines matters. The clear that
    // follows drops the messages of the failure.
    call_s("save_user", {"someone", "pw0"});  // no router here: it fails, untraced
    emi_clear(0);
    EXPECT_TRUE(g_lines.empty());
    ASSERT_TRUE(call_s("secret", {"pw2"})) << top_text();
    ASSERT_TRUE(call_s("add", {"/t", "u"})) << top_text();
    // Passing null ends the recording, so the "/v" call below must add no fifth line.
    ccall_set_trace_hooks(nullptr);
    ASSERT_TRUE(call_s("add", {"/v", "w"})) << top_text();
    // HIDE_RESULT covers the result only: the argument pw2 still appears in the calling line,
    // while the return line shows no value.
    const std::vector<std::string> want = {
        "calling C:probe_secret(pw2)",
        "return from C:probe_secret()",
        "calling C:Path_Ccall_AddName(/t, u)",
        "return from C:Path_Ccall_AddName(): /t/u",
    };
    EXPECT_EQ(g_lines, want);
}

// The example listing's C calls of Path, Env, emi and unix.
TEST_F(CcallTest, ExampleListingRuns) {
    // Uses the plain fixture, so this listing has to run without the probe rows.
    load({"ccall_rows.pasm"});
    PELARGS* a = interp_new_args(MTXID_BAD);
    interp_push_string(a, "/a");
    interp_push_string(a, "b");
    ASSERT_TRUE(call("ccall_rows", "join", a)) << top_text();
    interp_free_args(a);
    EXPECT_EQ(text(res_), "/a/b");
    a = interp_new_args(MTXID_BAD);
    interp_push_string(a, "VRX_CCT_DEMO");
    interp_push_string(a, "v");
    ASSERT_TRUE(call("ccall_rows", "env_round", a)) << top_text();
    interp_free_args(a);
    EXPECT_EQ(text(res_), "v");
    unsetenv("VRX_CCT_DEMO");
    ASSERT_TRUE(call("ccall_rows", "emi_round")) << top_text();
    // The message code comes back as the script's value, while the message list itself must be
    // empty again afterwards.
    EXPECT_EQ(res_.ptrval.ival, 3900);
    EXPECT_TRUE(emi_empty(0));
    ASSERT_TRUE(call("ccall_rows", "pid_positive")) << top_text();
    EXPECT_EQ(res_.ptrval.ival, 1);
}

}  // namespace
