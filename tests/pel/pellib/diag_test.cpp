// Trace, profile and abort rows through the bridge: the dump switch that
// never sets, the abort that fails the calling script once, an unknown
// traced name, and the profile written to a live stream only.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pel/ccall/ccall_fixture.h"
#include "pel/ccall/ccall_handles.h"
#include "pel/interp/exec_prof.h"
#include "pel/interp/exec_trace.h"
#include "pel/lib/pellib_shared.h"
#include "pellib_fixture.h"

namespace {
using pltest::I;
using pltest::S;
using pltest::shim;

// Trace, profile and stream state lasts beyond a single test, so TearDown resets it around the
// base class's own cleanup.
class DiagRows : public cctest::CcallTest {
  protected:
    void TearDown() override {
        exec_stop_profile();
        exec_clear_profile();
        exec_trace_reset_for_tests();
        ccall_streams_reset_for_tests();
        cctest::CcallTest::TearDown();
        pellib_shared_reset_for_tests();
    }
};

TEST_F(DiagRows, DumpNeverSetsAndTraceSwitches) {
    shim("pellib:Pellib_start_dump");
    EXPECT_EQ(shim("pellib:Pellib_dump_is_set").num(), 0);
    shim("pellib:Pellib_start_trace");
    EXPECT_EQ(shim("pellib:Pellib_trace_is_set").num(), 1);
    shim("pellib:Pellib_stop_trace");
    EXPECT_EQ(shim("pellib:Pellib_trace_is_set").num(), 0);
    // The 3 is the starting value, so this line relies on earlier tests having had their trace
    // settings reset.
    EXPECT_EQ(shim("pellib:Pellib_get_trace_length").num(), 3);
    shim("pellib:Pellib_set_trace_length", {I(7)});
    EXPECT_EQ(shim("pellib:Pellib_get_trace_length").num(), 7);
    EXPECT_EQ(shim("pellib:Pellib_mtx_dump", {I(0), S("x")}).num(), 1);
}

TEST_F(DiagRows, UnknownTracedNameIs4303) {
    // Clears older errors so that top_error can only report what the next call raised.
    emi_clear(0);
    EXPECT_EQ(shim("pellib:Pellib_start_ftrace", {S("nosuchmod:nosuchfn")}).num(), 0);
    EXPECT_EQ(top_error(), 4303);
    const cctest::Shim list = shim("pellib:Pellib_traced_funcs");
    ASSERT_NE(list.r.v.p, nullptr);
    // The list of names ends with a null pointer. A null first entry means the unknown name was
    // not added.
    EXPECT_EQ(static_cast<const char* const*>(list.r.v.p)[0], nullptr);
}

TEST_F(DiagRows, AbortFailsTheCallingScriptOnce) {
    cctest::Direct d;
    emi_clear(0);
    // The abort shows up as a failed call with error 3906 on top, and the test program itself goes
    // on.
    EXPECT_EQ(d.call("pellib", "Pellib_trace_abort", 0, BT_VOID), 0);
    EXPECT_EQ(top_error(), 3906);
    emi_clear(0);
    cctest::Direct next;  // a link resolves once: a new call site
    // Success here shows that the abort was used up by the one call and does not fail the script's
    // next one.
    EXPECT_EQ(next.call("pellib", "Pellib_dump_is_set", 0, BT_INTEGER), 1) << top_text();
}

TEST_F(DiagRows, ProfileGoesToALiveStreamOnly) {
    // mkstemp writes the final name over the X characters, so this has to be a writable array.
    char name[] = "/tmp/pellib_profXXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // From here the stream owns the descriptor, so closing the handle at the end closes both.
    FILE* fp = fdopen(fd, "w+");
    const int32_t h = ccall_stream_add(fp);
    ASSERT_NE(h, 0);
    shim("pellib:Pellib_start_profile", {I(0)});
    shim("pellib:Pellib_dump_profile", {I(0), I(h)});
    // 99 is not an open handle, so the row reports EBADF instead of writing.
    EXPECT_EQ(shim("pellib:Pellib_dump_profile", {I(0), I(99)}).err, EBADF);
    shim("pellib:Pellib_stop_profile");
    shim("pellib:Pellib_clear_profile");
    EXPECT_EQ(ccall_stream_close(h), 0);
    unlink(name);
}

}  // namespace
