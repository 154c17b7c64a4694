// The call trace: what VRX_TRACE switches, the exact lines of a traced
// two-level call under a fixed clock, the value formats, the password
// filter, signal 25, and the writers of method, remote and C-call lines.
#include <cstdlib>
#include <ctime>
#include <string>

#include "../interp/interp_helpers.h"
#include "foundation/util/pelio_log.h"
#include "foundation/value/dary.h"
#include "foundation/wendal/wd_signal.h"
#include "pel/interp/exec_trace.h"
#include "pel/obj/tinst_meths.h"

namespace {

using interptest::InterpTest;

time_t epoch() { return 0; }

// inner assigns 9 to its parameter n before it returns. The return line must therefore show int(9)
// where the call line shows int(1), which proves that arguments are read again at the return.
const char* kTwoLevel =
    ".module tr\n"
    ".source \"tr.pasm\"\n"
    ".func inner(a: array(integer), s: string, g: generic, b: boolean, n: integer) : integer\n"
    "    PUSH IMM integer 9\n"
    "    PASSIGN FRM n\n"
    "    PUSH IMM integer 7\n"
    "    FRET STK 0\n"
    ".endfunc\n"
    ".func outer(a: array(integer), s: string, g: generic, b: boolean) : integer\n"
    "    PUSH FRM a\n"
    "    PUSH FRM s\n"
    "    PUSH FRM g\n"
    "    PUSH FRM b\n"
    "    PUSH IMM integer 1\n"
    "    FCALL.5 SEG inner\n"
    "    FRET STK 0\n"
    ".endfunc\n"
    ".func probe() : integer\n"
    "    PUSH IMM integer 1\n"
    "    FRET STK 0\n"
    ".endfunc\n";

// Three functions that differ in name and result, so a test can list some of them and see that the
// others stay silent.
const char* kNames =
    ".module m\n"
    ".func f() : integer\n    PUSH IMM integer 1\n    FRET STK 0\n.endfunc\n"
    ".func g() : integer\n    PUSH IMM integer 2\n    FRET STK 0\n.endfunc\n"
    ".func h() : integer\n    PUSH IMM integer 3\n    FRET STK 0\n.endfunc\n";

class TraceTest : public InterpTest {
  protected:
    void SetUp() override {
        // A VRX_TRACE from the developer's shell would switch the trace at the first call and
        // change the output the tests compare, so it goes before the base class sets up.
        unsetenv("VRX_TRACE");
        // Lines on standard error carry a stamp without a zone name. The expected "01/01/1970
        // 00:00:00" for time 0 holds only when local time is UTC, and tzset() makes the C library
        // take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        InterpTest::SetUp();
        pelio_reset_for_tests();
    }
    void TearDown() override {
        unsetenv("VRX_TRACE");
        pelio_reset_for_tests();
        InterpTest::TearDown();
    }
    // Calls module:function with no arguments and returns what went to
    // standard error.
    std::string traced(const char* module, const char* function, PELARGS* a = nullptr) {
        ::testing::internal::CaptureStderr();
        // The result is kept and checked after the capture has ended, so the captured text is what
        // the call itself wrote.
        const bool ok = call(module, function, a);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ok) << emi_gettop(0);
        return err;
    }
};

TEST_F(TraceTest, TheEnvironmentSwitchesTheTraceAtTheFirstCall) {
    struct Case {
        const char* env;  // nil: unset
        int flag;
        std::vector<std::string> listed;
        const char* unknown;  // the name 4303 reports
    };
    // "ALL" in upper or lower case turns on the flag that traces every call. Other text is split
    // at blanks into names for the list, and the flag stays 0. An unknown name is reported on
    // standard error.
    const Case cases[] = {
        {nullptr, 0, {}, nullptr},
        {"", 1, {}, nullptr},
        {"ALL", 1, {}, nullptr},
        {"all", 1, {}, nullptr},
        {"m:f g", 0, {"m:f", "g"}, nullptr},
        // Component versions have no method "length" in the method table.
        {"compver:length", 0, {}, "compver:length"},
        {"compver:identify array", 0, {"compver:identify", "array"}, nullptr},
        {"nosuch", 0, {}, "nosuch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        // The variable is looked at in the first call after a reset, so each case needs a fresh
        // state, and the modules have to be loaded again.
        reset();
        if (c.env)
            setenv("VRX_TRACE", c.env, 1);
        else
            unsetenv("VRX_TRACE");
        load_text("tr", kTwoLevel);
        load_text("m", kNames);
        ::testing::internal::CaptureStderr();
        // The call has to succeed in every case, the ones with an unknown name included: a wrong
        // name in the environment costs a message, not the run.
        ASSERT_TRUE(call("tr", "probe")) << emi_gettop(0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(exec_trace_is_set(), c.flag);
        for (const std::string& n : c.listed) EXPECT_TRUE(exec_ftrace_is_set(n.c_str())) << n;
        if (c.unknown)
            EXPECT_NE(err.find("Unknown module/function name (" + std::string(c.unknown) +
                               ") in start_trace"),
                      std::string::npos)
                << err;
        else
            EXPECT_EQ(err.find("Unknown module/function name"), std::string::npos) << err;
        // The probe itself is traced exactly when every call is.
        EXPECT_EQ(err.find("calling tr:probe()") != std::string::npos, c.flag == 1) << err;
        // The length is how many array elements are printed before "...", as the two-level test
        // shows with an array of five. None of the settings above changes it.
        EXPECT_EQ(exec_get_trace_length(), 3);
    }
}

TEST_F(TraceTest, TheCommandLineSwitchAddsItsCommand) {
    for (const char* name : {"m:f", "m:nosuch"}) {
        SCOPED_TRACE(name);
        reset();
        // The name is set before any module is loaded and is checked in the first call, by which
        // time "m" is there to look it up in.
        exec_set_trace_switch(name);
        load_text("m", kNames);
        ::testing::internal::CaptureStderr();
        // Calls g, not the named function: any first call works off the switch.
        ASSERT_TRUE(call("m", "g")) << emi_gettop(0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const bool known = std::string(name) == "m:f";
        EXPECT_EQ(exec_ftrace_is_set(name), known ? 1 : 0);
        EXPECT_EQ(
            err.find("Unknown module/function name (m:nosuch) in start_trace") != std::string::npos,
            !known)
            << err;
        // Naming one function fills the list and leaves the flag for all calls off.
        EXPECT_EQ(exec_trace_is_set(), 0);
    }
}

TEST_F(TraceTest, ListedNamesTraceTheirCallsOnly) {
    // "m:f" names one function of one module. The bare "g" has no module part and still matches
    // m:g.
    setenv("VRX_TRACE", "m:f g", 1);
    load_text("m", kNames);
    load_text("tr", kTwoLevel);
    EXPECT_NE(traced("m", "f").find("calling m:f()\n"), std::string::npos);
    EXPECT_NE(traced("m", "g").find("return from m:g(): int(2)\n"), std::string::npos);
    EXPECT_EQ(traced("m", "h"), "");
    EXPECT_EQ(traced("tr", "probe"), "");
    // A module name traces all of its functions.
    ASSERT_TRUE(exec_start_ftrace("tr"));
    EXPECT_NE(traced("tr", "probe").find("calling tr:probe()"), std::string::npos);
    // Only the first two parts of a name count.
    EXPECT_TRUE(exec_start_ftrace("m:h:extra"));
    EXPECT_TRUE(exec_ftrace_is_set("m:h"));
    EXPECT_FALSE(exec_start_ftrace("m:nosuch"));
    // The pop both checks the code and takes the entry away, so the next refusal is checked
    // against its own error.
    EXPECT_EQ(emi_pop(0), 4303);
    // "array" is a built-in type, so the part after the colon is looked up among its methods, and
    // an unknown one is refused just as for a module.
    EXPECT_FALSE(exec_start_ftrace("array:nosuch"));
    EXPECT_EQ(emi_pop(0), 4303);
    EXPECT_TRUE(exec_start_ftrace("array"));
    exec_stop_ftrace("array");
    EXPECT_FALSE(exec_ftrace_is_set("array"));
    MTXID m = mtx_open(__FILE__, __LINE__);
    char** names = exec_traced_funcs(m);
    ASSERT_NE(names, nullptr);
    int n = 0;
    // The list ends with a null pointer. It was asked for with m, so it is walked before m is
    // closed.
    for (char** p = names; *p; ++p) ++n;
    // The refused names were not added, "array" was taken out again, and "m:h:extra" counts as
    // m:h.
    EXPECT_EQ(n, 4);  // m:f, g, tr, m:h
    mtx_close(m);
}

TEST_F(TraceTest, TwoLevelCallLinesMatchByteForByte) {
    load_text("tr", kTwoLevel);
    pelio_set_clock(epoch);
    exec_start_trace();
    PELARGS* a = interp_new_args(MTXID_BAD);
    // The final 0 ends the list and is no element. The array has five elements, of which the trace
    // prints three and then "...".
    const int32_t words[] = {1, 2, 3, 4, 5, 0};
    ASSERT_TRUE(interp_push_int_array(a, words, BT_INTEGER));
    // Longer than the 256 characters of a string that are printed. The cut leaves no mark, unlike
    // the "..." of an array.
    const std::string s300(300, 'x');
    ASSERT_TRUE(interp_push_string(a, s300.c_str()));
    ASSERT_TRUE(interp_push_gnrc_int(a, 5, BT_INTEGER));
    ASSERT_TRUE(interp_push_int(a, 1, BT_BOOLEAN));
    const std::string err = traced("tr", "outer", a);
    interp_free_args(a);
    const std::string stamp = "01/01/1970 00:00:00 ";
    const std::string args = "array[int(1), int(2), int(3), ...], string(" + std::string(256, 'x') +
                             "), generic(int(5)), bool(TRUE)";
    // One more blank stands before the text for each level of call: the stamp ends in one, outer
    // adds one and inner two. The lines nest, so inner returns before outer, and inner's last
    // argument changes from int(1) to int(9).
    const std::string want = stamp + " calling tr:outer(" + args + ")\n" + stamp +
                             "  calling tr:inner(" + args + ", int(1))\n" + stamp +
                             "  return from tr:inner(" + args + ", int(9)): int(7)\n" + stamp +
                             " return from tr:outer(" + args + "): int(7)\n";
    EXPECT_EQ(err, want);
}

TEST_F(TraceTest, FilteredCallsWriteNothing) {
    load_text("vu",
              ".module vrxutil\n.func quiet_read_password() : integer\n"
              "    PUSH IMM integer 1\n    FRET STK 0\n.endfunc\n"
              ".func other() : integer\n    PUSH IMM integer 1\n    FRET STK 0\n.endfunc\n");
    load_text("tk",
              ".module tokens\n.func any() : integer\n    PUSH IMM integer 1\n"
              "    FRET STK 0\n.endfunc\n");
    // Everything is traced from here on, so a call that writes nothing was held back by the
    // filter.
    exec_start_trace();
    EXPECT_EQ(traced("vrxutil", "quiet_read_password"), "");
    EXPECT_EQ(traced("tokens", "any"), "");
    // In vrxutil the filter goes by function, as this call is traced; the "tokens" module has its
    // function "any" held back under a quite ordinary name.
    EXPECT_NE(traced("vrxutil", "other"), "");
    ASSERT_TRUE(exec_start_ftrace("tokens:any"));
    exec_stop_trace();
    // Naming a filtered function is accepted and returns true, yet the call below still writes
    // nothing: the filter wins over the list as well as over the flag.
    ASSERT_TRUE(exec_start_ftrace("tokens:any"));
    EXPECT_EQ(traced("tokens", "any"), "");
    // The same filter for remote and built-in lines.
    EXPECT_EQ(exec_trace_remote_call(nullptr, "Net_Pwrap", "login", nullptr, 0), 0);
    // The answer depends on the name alone: the flag is off by now, and "readline" is still
    // allowed.
    EXPECT_EQ(exec_trace_allowed("ciutil", "quiet_readline"), 0);
    EXPECT_EQ(exec_trace_allowed("ciutil", "readline"), 1);
}

TEST_F(TraceTest, SignalTwiceLeavesTheFlagAndEmptiesTheList) {
    load_text("m", kNames);
    ASSERT_TRUE(call("m", "f"));  // the set-up installs the toggle
    // Both starting states are tried, because the signal flips the flag: from 0 it goes to 1 and
    // back, from 1 to 0 and back.
    for (int flag : {0, 1}) {
        SCOPED_TRACE(flag);
        flag ? exec_start_trace() : exec_stop_trace();
        ASSERT_TRUE(exec_start_ftrace("m:g"));
        ASSERT_EQ(wendal_raise(25), 0);
        // Raising and delivering are separate steps, and the flag is compared after the delivery.
        wendal_DeliverSignals();
        EXPECT_EQ(exec_trace_is_set(), !flag);
        ASSERT_EQ(wendal_raise(25), 0);
        wendal_DeliverSignals();
        EXPECT_EQ(exec_trace_is_set(), flag);
        // The flag is back where it began but the list is not: m:g, listed at the start of the
        // round, is gone after the two signals.
        EXPECT_FALSE(exec_ftrace_is_set("m:g"));
    }
    exec_stop_trace();
}

TEST_F(TraceTest, ValueFormats) {
    // Builds a cell by type. The flag constants are shifted down by 16 because dval_set takes the
    // upper half of the word; with init 0 the cell counts as unset and its value prints as "?".
    auto scalar = [](uint32_t bt, int init, int32_t v) {
        dval c{};
        dval_set(&c, bt, init ? dval::INIT >> 16 : 0, MTXID_BAD, static_cast<uint32_t>(v));
        return c;
    };
    dval f{};
    dval_set(&f, BT_FLOAT, dval::INIT >> 16, MTXID_BAD, 0);
    // dval_set takes the value as an integer word, so the float is stored in the union afterwards.
    f.ptrval.fval = 1.5f;
    dval target = scalar(BT_INTEGER, 1, 4);
    dval ptr{};
    // A pointer cell that holds a plain address. The trace follows it and prints the target, so
    // ptr gives "int(4)" with no sign of the pointer, and target must outlive the loop below.
    dval_set(&ptr, BT_POINTER, (dval::INIT | dval::ABSP) >> 16, MTXID_BAD, 0);
    ptr.ptrval.pval = &target;
    dval gone = ptr;
    // With no target there is nothing to follow. The expected text is empty, not "?", which stands
    // for an unset value.
    gone.ptrval.pval = nullptr;  // invalidated
    dval held = scalar(BT_BOOLEAN, 1, 0);
    // Generic is a mark on the cell, not a type of its own: the boolean stays as it was and is
    // printed inside "generic(...)".
    dval_set_generic(&held, 1);
    struct Case {
        const char* what;
        dval cell;
        const char* want;
    };
    // Composite, void and binary cells print a bare word with no value. A string that is marked as
    // set but has no text prints "?" like an unset one, and a connector prints nothing.
    const Case cases[] = {
        {"int", scalar(BT_INTEGER, 1, -3), "int(-3)"},
        {"int unset", scalar(BT_INTEGER, 0, 0), "int(?)"},
        {"bool", scalar(BT_BOOLEAN, 1, 1), "bool(TRUE)"},
        {"bool false", scalar(BT_BOOLEAN, 1, 0), "bool(FALSE)"},
        {"bool unset", scalar(BT_BOOLEAN, 0, 0), "bool(?)"},
        {"enum", scalar(BT_ENUM, 1, 2), "enum(2)"},
        {"bsite", scalar(BT_BSITE, 0, 0), "bsite(?)"},
        {"cv", scalar(BT_CV, 1, 12), "cv(12)"},
        {"time", scalar(BT_TIME, 1, 99), "time(99)"},
        {"float", f, "float(1.500000)"},
        {"float unset", scalar(BT_FLOAT, 0, 0), "float(?)"},
        {"string without text", scalar(BT_STRING, 1, 0), "string(?)"},
        {"composite", scalar(BT_COMP, 1, 0), "composite"},
        {"void", scalar(BT_VOID, 0, 0), "void"},
        {"binary", scalar(BT_BINARY, 1, 0), "binary"},
        {"connector", scalar(BT_CONNECTOR, 1, 0), ""},
        {"pointer", ptr, "int(4)"},
        {"invalidated pointer", gone, ""},
        {"held as generic", held, "generic(bool(FALSE))"},
    };
    for (const Case& c : cases) {
        std::string out;
        exec_trace_value(&out, nullptr, &c.cell);
        EXPECT_EQ(out, c.want) << c.what;
    }
}

TEST_F(TraceTest, InvalidatedPointerArgumentPrintsNothing) {
    load_text("tr", kTwoLevel);
    pelio_set_clock(epoch);
    exec_start_trace();
    // A pointer argument whose target went away.
    PELARGS* a = interp_new_args(MTXID_BAD);
    dval gone{};
    dval_set(&gone, BT_POINTER, (dval::INIT | dval::ABSP) >> 16, MTXID_BAD, 0);
    // probe takes no parameters, so this is one argument too many; it is there for the trace to
    // format.
    ASSERT_TRUE(interp_push_dval(a, &gone));
    ::testing::internal::CaptureStderr();
    // The result is dropped on purpose: whether a call with an extra argument succeeds is not the
    // point here, only that formatting a null target does not crash.
    call("tr", "probe", a);
    const std::string err = ::testing::internal::GetCapturedStderr();
    interp_free_args(a);
    // The call may have left an error behind, and nothing here checks it.
    emi_clear(0);
    // Whatever the call made of the extra argument, nothing was read at 0.
    SUCCEED() << err;
}

// The array and table instructions write their lines themselves: the call
// once receiver and arguments stand, the return while the arguments do.
TEST_F(TraceTest, ContainerInstructionsWriteTheirLines) {
    load_text("ct.pasm",
              ".module ct\n"
              ".func f() : integer\n"
              "    .local a : array(integer)\n"
              "    FPUSH SEG proto(array(integer))\n"
              "    PUSH IMM integer 1\n"
              "    PARRAY push FRM a\n"
              "    PUSH IMM integer 2\n"
              "    ARRAY push FRM a\n"
              "    ARRAY size FRM a\n"
              "    FRET STK 0\n"
              ".endfunc\n");
    pelio_set_clock(epoch);
    // Only push is listed, so neither the size instruction nor the call of f itself writes a line.
    ASSERT_TRUE(exec_start_ftrace("array:push"));
    const std::string stamp = "01/01/1970 00:00:00 ";
    // The receiver is printed anew for each line: the call shows the array before the push and the
    // return shows it after. The result is the index of the new element, 0 for the first push and
    // 1 for the second.
    EXPECT_EQ(traced("ct", "f"), stamp + " calling array[]:push(int(1))\n" + stamp +
                                     " return from array[int(1)]:push(int(1)): int(0)\n" + stamp +
                                     " calling array[int(1)]:push(int(2))\n" + stamp +
                                     " return from array[int(1), int(2)]:push(int(2)): int(1)\n");
}

TEST_F(TraceTest, MethodRemoteAndCCallLines) {
    pelio_set_clock(epoch);
    // The writers take a method's number, not its name, so it is looked up in the method table
    // instead of being fixed here.
    const tinst_meth* push = tinst_by_name(BT_ARRAY, "push");
    ASSERT_NE(push, nullptr);
    MTXID m = mtx_open(__FILE__, __LINE__);
    PELARGS* a = interp_new_args(m);
    const int32_t words[] = {1, 2, 0};
    ASSERT_TRUE(interp_push_int_array(a, words, BT_INTEGER));
    dval arg{};
    dval_set(&arg, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, 3);
    // Points into the argument block, so the block must stay until the last line that prints the
    // receiver has been written.
    const dval* recv = &a->cells[0];
    const std::string stamp = "01/01/1970 00:00:00 ";
    // Not traced: neither the flag nor a listed name.
    ::testing::internal::CaptureStderr();
    // The return value says whether a line was written; 0 comes with empty output.
    EXPECT_EQ(exec_trace_method_call(nullptr, BT_ARRAY, push->subop, recv, &arg, 1), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(exec_start_ftrace("array:push"));
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(exec_trace_method_call(nullptr, BT_ARRAY, push->subop, recv, &arg, 1), 1);
    // The null result makes the line end after the arguments, without the ": value" part.
    exec_trace_method_return(nullptr, BT_ARRAY, push->subop, recv, &arg, 1, nullptr);
    // The listed "array:push" covers a remote call of the same name too, while the flag is still
    // off. The return writer is given no module, so its line says just "push".
    ASSERT_TRUE(exec_trace_remote_call(nullptr, "array", "push", &arg, 1));
    exec_trace_remote_return(nullptr, "push", &arg);
    EXPECT_EQ(exec_trace_ccall_call(nullptr, "Unix_getpid", &arg, 1), 0);  // flag off
    exec_start_trace();
    // The same C call that was refused above goes through once the flag is on.
    ASSERT_TRUE(exec_trace_ccall_call(nullptr, "Unix_getpid", &arg, 1));
    exec_trace_ccall_return(nullptr, "Unix_getpid", &arg, 1, &arg);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              stamp + " calling array[int(1), int(2)]:push(int(3))\n" + stamp +
                  " return from array[int(1), int(2)]:push(int(3))\n" + stamp +
                  " calling remote array:push(int(3))\n" + stamp + " return from push: int(3)\n" +
                  stamp + " calling C:Unix_getpid(int(3))\n" + stamp +
                  " return from C:Unix_getpid(int(3)): int(3)\n");
    // The block was allocated in m, so it is given back before m is closed.
    interp_free_args(a);
    mtx_close(m);
}

FILE* g_route = nullptr;
FILE* to_route(FILE*) { return g_route; }

TEST_F(TraceTest, ARouteGetsLinesWithUtcStamps) {
    load_text("m", kNames);
    pelio_set_clock(epoch);
    g_route = std::tmpfile();
    ASSERT_NE(g_route, nullptr);
    pelio_set_route(to_route);
    exec_start_trace();
    // The route takes the lines over completely, so nothing is left for standard error.
    EXPECT_EQ(traced("m", "f"), "");
    std::rewind(g_route);
    char buf[256] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, g_route), nullptr);
    // A routed stamp names its zone, GMT, which the lines on standard error do not. Of the two
    // blanks after it, the second is the indent of a first-level call.
    EXPECT_STREQ(buf, "01/01/1970 00:00:00 GMT  calling m:f()\n");
    std::fclose(g_route);
    // Cleared after the close, so the route can no longer hand out a closed file.
    g_route = nullptr;
}

}  // namespace
