// The engine's remote-call ends in-process: requests served by
// exec_rfc_request, RFCALL with its destinations and replies, nested
// requests to itself, calls by name, and the out-of-memory retry callback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/wendal/wd_clock.h"
#include "pel/engine/pelintr/pelintr.h"
#include "pel/interp/exec_rfc.h"
#include "pel/interp/exec_trace.h"
#include "pel/interp/interp.h"
#include "pel/interp/interp_helpers.h"
#include "pel/lib/pellib.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_state.h"

namespace {

// Exercises both ends of a remote call in one process. request() hands a payload straight to
// exec_rfc_request, the serving end, while call() runs a function whose RFCALL comes back through
// the installed handler. reply_ and reply_len_ always describe the latest request().
class Serve : public interptest::InterpTest {
  protected:
    void SetUp() override {
        InterpTest::SetUp();
        rfc_state().reset_for_tests();
        exec_trace_reset_for_tests();
        // Installed anew for every test because NulReplyIs4306 puts its own handler in place.
        Rfc_set_request_handler(exec_rfc_request);
        load({"engine.pasm"});
        ctx_ = mtx_open(__FILE__, __LINE__);
    }
    void TearDown() override {
        rfc_state().reset_for_tests();
        exec_trace_reset_for_tests();
        InterpTest::TearDown();
    }
    // A request payload: header, then each argument's raw text form.
    std::string payload(int noresult, int bt, const char* mod, const char* fn,
                        const std::vector<std::string>& args = {}) {
        // The arguments follow the header directly, each in its raw text form, and all are sent as
        // strings.
        std::string p = Rfc_make_call_header(noresult, bt, mod, fn);
        for (const std::string& a : args) {
            dval c{};
            // dval_set takes the header flags shifted down by 16 bits; the string pointer is
            // filled in afterwards.
            dval_set(&c, BT_STRING, (dval::INIT | dval::ABSP) >> 16, ctx_, 0);
            c.ptrval.pval = dstr_create(ctx_, a.c_str(), 0);
            dstr* t = dutl_dval2asc_raw(ctx_, nullptr, &c);
            // Appending by length keeps the argument whole even if its raw form holds a NUL.
            p.append(dstr_text(t), static_cast<size_t>(dstr_len(t)));
        }
        return p;
    }
    // Serves p as a request of this process, as the layer hands one over.
    int request(const std::string& p) {
        // Cleared first, so a null reply_ after the call means that this request gave none and not
        // that an old one was kept.
        reply_ = nullptr;
        reply_len_ = 0;
        RfcRequest r;
        r.trusted = true;
        r.payload = p;
        // A header that cannot be parsed returns 0, the same answer as a request that failed while
        // running.
        if (!Rfc_parse_call_header(p.data(), p.size(), &r.call)) return 0;
        r.privilege = r.call.privilege;
        return exec_rfc_request(ctx_, &r, &reply_, &reply_len_);
    }
    // The reply read back into a value.
    dval reply_value() {
        dval v{};
        EXPECT_NE(dutl_asc2dval_raw(ctx_, reply_, reply_ + reply_len_, &v), nullptr);
        return v;
    }
    // Gives 0 for an empty error stack, so a test can tell no error from a numbered one.
    int32_t top() { return emi_empty(0) ? 0 : top_error(); }
    std::string top_text() {
        top_error();
        const char* t = emi_gettop(0);
        return t ? t : "";
    }
    MTXID ctx_ = MTXID_BAD;
    char* reply_ = nullptr;
    size_t reply_len_ = 0;
};

// An unknown name is reported on standard error but the request still counts as served: it returns
// 1 with no reply. The calling side sees this as a void result, as rf_missing and rf_nomod show in
// RfcallDestinationsAndReplies.
TEST_F(Serve, UnknownModuleOrFunctionGetsAnEmptyReply) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(request(payload(0, BT_INTEGER, "nomod", "f")), 1);
    EXPECT_EQ(reply_, nullptr);
    EXPECT_EQ(request(payload(0, BT_INTEGER, "eng", "no_such")), 1);
    EXPECT_EQ(reply_, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Module not found: nomod.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Function not found: eng:no_such.\n"), std::string::npos) << err;
}

TEST_F(Serve, ResultTypeIsChecked) {
    EXPECT_EQ(request(payload(0, BT_INTEGER, "eng", "seven")), 1);
    ASSERT_NE(reply_, nullptr);
    dval v = reply_value();
    EXPECT_EQ(dval_get_rawtype(&v), static_cast<uint32_t>(BT_INTEGER));
    EXPECT_EQ(v.ptrval.ival, 7);
    // A string where an integer is asked for fails; the no-result flag and
    // void give an empty reply.
    EXPECT_EQ(request(payload(0, BT_INTEGER, "eng", "text")), 0);
    EXPECT_EQ(reply_, nullptr);
    EXPECT_EQ(request(payload(1, BT_INTEGER, "eng", "seven")), 1);
    EXPECT_EQ(reply_, nullptr);
    EXPECT_EQ(request(payload(0, BT_VOID, "eng", "seven")), 1);
    EXPECT_EQ(reply_, nullptr);
    // Generic accepts anything and sends it held as generic.
    EXPECT_EQ(request(payload(0, BT_GENERIC, "eng", "join", {"a", "b"})), 1);
    ASSERT_NE(reply_, nullptr);
    v = reply_value();
    EXPECT_TRUE(dval_is_generic(&v));
    // Takes the generic mark off so that the value reads as the plain string it holds.
    v.header &= ~dval::GENERIC;
    ASSERT_EQ(dval_get_rawtype(&v), static_cast<uint32_t>(BT_STRING));
    EXPECT_STREQ(dstr_getstr(&v), "a b");
}

TEST_F(Serve, ArgumentsAreBoundedAndRead) {
    std::vector<std::string> twenty(20, "v");
    EXPECT_EQ(request(payload(0, BT_INTEGER, "eng", "twenty", twenty)), 1);
    twenty.push_back("v");
    EXPECT_EQ(request(payload(0, BT_INTEGER, "eng", "twenty", twenty)), 0);
    // Bytes after the header that do not read as an argument fail the whole request.
    EXPECT_EQ(request(payload(0, BT_STRING, "eng", "echo") + "\x01garbage"), 0);
    // A binary holding NULs arrives whole.
    EXPECT_EQ(request(payload(0, BT_BINARY, "eng", "bin")), 1);
    ASSERT_NE(reply_, nullptr);
    dval v = reply_value();
    ASSERT_EQ(dval_get_rawtype(&v), static_cast<uint32_t>(BT_BINARY));
    dstr* t = dutl_dval2asc(ctx_, nullptr, &v);
    // The bytes 00 41 00 42 have a NUL at the start and another inside, so any step that measured
    // them as a C string would lose data.
    EXPECT_NE(std::string(dstr_text(t)).find("00410042"), std::string::npos) << dstr_text(t);
}

TEST_F(Serve, RequestFlushesOnlyItsOwnFrames) {
    // Stands for an error that was there before the request. The failing request must print and
    // remove its own frames, but neither print nor remove this one.
    emi_push(2, "test", 1, 0, 2900);
    testing::internal::CaptureStderr();
    EXPECT_EQ(request(payload(0, BT_INTEGER, "eng", "rf_comp1")), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Incorrect remote function call"), std::string::npos) << err;
    EXPECT_EQ(err.find("PElmar execution failed"), std::string::npos) << err;
    EXPECT_EQ(top(), 2900);
}

// One row per function of eng that makes a remote call; msgno counts only when ok is 0, and
// rawtype only when it is 1.
struct RfcallCase {
    const char* function;
    int ok;
    int32_t msgno;     // on top after a failure
    uint32_t rawtype;  // of the result (held as generic) after success
};

TEST_F(Serve, RfcallDestinationsAndReplies) {
    const RfcallCase cases[] = {
        {"generic_seven", 1, 0, BT_INTEGER},
        {"rf_neg", 1, 0, BT_VOID},
        {"rf_missing", 1, 0, BT_VOID},
        {"rf_nomod", 1, 0, BT_VOID},
        {"rf_comp1", 0, 4302, 0},
        {"rf_comp3", 0, 4302, 0},
        {"rf_comp_int", 0, 4302, 0},
        {"rf_int", 0, 4302, 0},
        {"rf_uninit", 0, 4300, 0},
    };
    for (const RfcallCase& c : cases) {
        // Without this, top() could report an error left by an earlier row.
        emi_clear(0);
        testing::internal::CaptureStderr();
        const bool ok = call("eng", c.function);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok == 1) << c.function;
        if (!ok) {
            EXPECT_EQ(top(), c.msgno) << c.function;
            // A failed call has no result to check in res_.
            continue;
        }
        EXPECT_TRUE(dval_is_generic(&res_)) << c.function;
        EXPECT_EQ(dval_get_rawtype(&res_), c.rawtype) << c.function;
    }
    EXPECT_TRUE(call("eng", "rf_void"));
    // This result is checked by its value, 1, and not through the table's generic and type checks.
    EXPECT_EQ(res_.ptrval.ival, 1);
}

// The string goes out as an argument and comes back as the reply, so both directions are covered.
TEST_F(Serve, RfcallCarriesItsArgumentAndResult) {
    PELARGS* a = interp_new_args(MTXID_BAD);
    interp_push_string(a, "hi");
    ASSERT_TRUE(call("eng", "rf_echo", a));
    interp_free_args(a);
    EXPECT_TRUE(dval_is_generic(&res_));
    res_.header &= ~dval::GENERIC;
    EXPECT_STREQ(dstr_getstr(&res_), "hi");
}

// A reply that starts with NUL is a failed call, not a value.
int nul_reply(MTXID mtx, const RfcRequest*, char** reply, size_t* len) {
    *reply = static_cast<char*>(mtx_alloc(mtx, 3));
    // Copied by length because a string copy would stop at the leading NUL. The reported length of
    // 2 leaves out the literal's own terminator.
    std::memcpy(*reply, "\0x", 3);
    *len = 2;
    // Returns success on purpose, so the caller can learn of the failure only from the first byte
    // of the reply.
    return 1;
}

TEST_F(Serve, NulReplyIs4306) {
    Rfc_set_request_handler(nul_reply);
    PELARGS* a = interp_new_args(MTXID_BAD);
    interp_push_string(a, "hi");
    EXPECT_FALSE(call("eng", "rf_echo", a));
    interp_free_args(a);
    EXPECT_EQ(top(), 4306);
    // The message names the remote function eng:echo, not rf_echo, which made the call.
    EXPECT_NE(top_text().find("Remote function call failed: eng:echo"), std::string::npos);
}

// The nested requests run in the same process while the outer call still waits for its reply, so
// they must not disturb the values it holds. The answer "kept" shows that they did not.
TEST_F(Serve, NestedRequestsKeepTheWaitingCallsValues) {
    PELARGS* a = interp_new_args(MTXID_BAD);
    interp_push_int(a, 64, BT_INTEGER);
    ASSERT_TRUE(call("eng", "nest", a)) << top_text();
    interp_free_args(a);
    EXPECT_STREQ(dstr_getstr(&res_), "kept");
}

TEST_F(Serve, RemoteTraceLeavesPasswordCallsOut) {
    // go pushes the destination first and then the single argument that RFCALL.1 sends to login in
    // the same module.
    load_text("pw.pasm",
              ".module Net_Pwrap\n.source \"pw.pasm\"\n"
              ".func login(p: string) : integer\n    PUSH IMM integer 1\n    FRET STK 0\n"
              ".endfunc\n"
              ".func go() : generic\n    PUSH SEG \"self\"\n    PUSH SEG \"s3cret\"\n"
              "    RFCALL.1 SEG Net_Pwrap:login -> integer\n    FRET STK 0\n.endfunc\n");
    // Tracing is on before the call, so the argument would show up if the remote trace did not
    // leave this call out.
    exec_start_trace();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(call("Net_Pwrap", "go"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}

TEST_F(Serve, CallsByName) {
    PELARGS* a = interp_new_args(MTXID_BAD);
    const char* items[] = {"a", "b", nullptr};
    ASSERT_TRUE(interp_push_string_array(a, items));
    // A shallow copy that shares its contents with the frame's cell, so the frame is freed only at
    // the end of the test.
    dval arr = a->cells[0];
    arr.header |= dval::GENERIC;
    const char* t = interp_call_by_name("self", "eng", "join", &arr, 0);
    ASSERT_NE(t, nullptr) << top_text();
    // The result comes back as text, so the joined value is searched for inside it and not
    // compared whole.
    EXPECT_NE(std::string(t).find("a b"), std::string::npos) << t;
    t = interp_call_by_name_local("eng", "join", &arr);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(std::string(t).find("a b"), std::string::npos) << t;

    // Anything but an array is refused with 3003, locally and remotely.
    dval num{};
    dval_set(&num, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, 3);
    emi_clear(0);
    EXPECT_EQ(interp_call_by_name_local("eng", "join", &num), nullptr);
    EXPECT_EQ(top(), 3003);
    emi_clear(0);
    t = interp_call_by_name("127.0.0.1:1", "eng", "join", &num, 1);
    ASSERT_NE(t, nullptr);
    // Here the remote form answers a refusal with an empty text where the local form gives null,
    // so a null check alone would miss it. Both leave 3003 on the error stack.
    EXPECT_STREQ(t, "");
    EXPECT_EQ(top(), 3003);
    interp_free_args(a);
}

TEST_F(Serve, PushesAtTheLimitsOfAFrame) {
    PELARGS* a = interp_new_args(MTXID_BAD);
    ASSERT_TRUE(interp_push_int(a, 0, BT_GENERIC));
    // A 0 pushed as BT_GENERIC becomes a void value held as generic, not an integer 0.
    EXPECT_EQ(dval_get_rawtype(&a->cells[0]), static_cast<uint32_t>(BT_VOID));
    EXPECT_TRUE(dval_is_generic(&a->cells[0]));
    // Starts at 1 because the push above already took cell 0; after the loop all INTERP_MAXARGS
    // cells are in use.
    for (int k = 1; k < INTERP_MAXARGS; ++k) ASSERT_TRUE(interp_push_int(a, k, BT_INTEGER));
    // A full frame refuses further pushes by returning 0, whichever push function is used.
    EXPECT_EQ(interp_push_dval(a, &a->cells[1]), 0);
    EXPECT_EQ(interp_push_string(a, "x"), 0);
    interp_free_args(a);
}

TEST_F(Serve, LibraryLookups) {
    EXPECT_EQ(Pellib_have_module("eng"), 1);
    EXPECT_EQ(Pellib_have_module("nomod"), 0);
    EXPECT_EQ(Pellib_have_function("eng", "seven"), 1);
    EXPECT_EQ(Pellib_have_function("eng", "no_such"), 0);
    EXPECT_EQ(Unix_set_fd_limit(256), 1);
}

// ---- out of memory ----

int64_t g_now_ms = 0;
int64_t fake_now() { return g_now_ms; }
// Moves the time on instead of sleeping, so five minutes of retries pass at once.
void fake_wait(int, int ms) { g_now_ms += ms; }
const wendal::Clock kFake{fake_now, fake_wait};

// Drives pelintr_out_of_memory through the allocator itself: mtx_test_fail_heap makes a number of
// allocations fail, and each failure inside mtx_alloc calls the retry function, which waits on the
// fake clock.
class OutOfMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        mtx_reset_for_tests();
        pelintr_reset_for_tests();
        g_now_ms = 1000000;
        wendal::set_clock(&kFake);
        mtx_set_retry_func(pelintr_out_of_memory);
        ctx_ = mtx_open(__FILE__, __LINE__);
    }
    void TearDown() override {
        // Takes the fake clock out again, so later tests do not run on a time that moves only when
        // waited on.
        wendal::set_clock(nullptr);
        mtx_reset_for_tests();
    }
    // The search is case-sensitive, so "Re-trying..." does not match inside "Out of memory,
    // re-trying..." and the two counts stay apart.
    static size_t count(const std::string& s, const std::string& what) {
        size_t n = 0;
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
        return n;
    }
    MTXID ctx_ = MTXID_BAD;
};

TEST_F(OutOfMemory, RetriesEveryTenSecondsForFiveMinutes) {
    // Four refusals: 0, 10, 20 and 30 s, then the allocation succeeds.
    mtx_test_fail_heap(4);
    testing::internal::CaptureStderr();
    void* p = mtx_alloc(ctx_, 64);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(count(err, "Out of memory, re-trying...\n"), 1u) << err;
    // The first refusal prints the long message and the other three the short one, which makes
    // four in all.
    EXPECT_EQ(count(err, "Re-trying...\n"), 3u) << err;

    // Refused for good: "Aborting..." once more than 300 s have passed.
    mtx_test_fail_heap(1000);
    testing::internal::CaptureStderr();
    p = mtx_alloc(ctx_, 64);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(count(err, "Out of memory, re-trying...\n"), 1u) << err;
    // The refusal at 0 s prints the long message and those at 10, 20 and so on up to 300 s print
    // this one, 30 times. At exactly 300 s it still retries; the refusal at 310 s is the first
    // past the limit and aborts.
    EXPECT_EQ(count(err, "Re-trying...\n"), 30u) << err;
    EXPECT_EQ(count(err, "Aborting...\n"), 1u) << err;

    // A later failure starts a new episode.
    mtx_test_fail_heap(1);
    testing::internal::CaptureStderr();
    p = mtx_alloc(ctx_, 64);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(p, nullptr);
    // The long message appears again, so the aborted episode is over. Were its start time still in
    // force, this failure would already be past 300 s and abort at once.
    EXPECT_EQ(count(err, "Out of memory, re-trying...\n"), 1u) << err;
    mtx_test_fail_heap(0);
}

}  // namespace
