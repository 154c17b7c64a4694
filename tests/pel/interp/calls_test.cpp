// Calls from C and between functions: the argument check, the seam
// runner with the stub modules, the frame limit, the call cache, CCALL
// before the bridge, and the object set's removal of a module.
#include "interp_helpers.h"

namespace {

using interptest::InterpTest;

// The stub functions return nothing to the caller, so each call is checked by its side effect: a
// small probe module, assembled from text, returns the globals the stubs wrote, and the C side
// reads them from res_.
TEST_F(InterpTest, SeamRunsTheStubModules) {
    load({"stubs/eiserr.pasm", "stubs/engine_startup.pasm"});
    const uint64_t before = interp_call_count();
    MTXID m = mtx_open(__FILE__, __LINE__);
    ASSERT_EQ(interp_call_va(m, interp_result::none(), "eiserr", "Eiserr_handler_fatal"), 1)
        << emi_gettop(0);
    ASSERT_EQ(interp_call_va(m, interp_result::none(), "engine_startup", "Eng_init_process_update",
                             {interp_arg::string("Initializing database..."),
                              interp_arg::integer(BT_INTEGER, 40)}),
              1)
        << emi_gettop(0);
    // Only growth is required, so the test doesn't depend on how many calls one seam call counts
    // as.
    EXPECT_GT(interp_call_count(), before);
    // The stubs keep what they were given in public globals.
    const char* listing =
        ".module probe\n"
        ".func text() : string\n    FRET SEG engine_startup:Eng_init_process_update_text\n"
        ".endfunc\n"
        ".func percent() : integer\n"
        "    FRET SEG engine_startup:Eng_init_process_update_percent\n.endfunc\n"
        ".func fatal() : integer\n    FRET SEG eiserr:calls_Eiserr_handler_fatal\n.endfunc\n";
    load_text("probe", listing);
    ASSERT_TRUE(call("probe", "text")) << emi_gettop(0);
    EXPECT_EQ(text(res_), "Initializing database...");
    ASSERT_TRUE(call("probe", "percent"));
    EXPECT_EQ(res_.ptrval.ival, 40);
    ASSERT_TRUE(call("probe", "fatal"));
    EXPECT_EQ(res_.ptrval.ival, 1);
    // For an unknown module the runner returns 0 instead of 1, with 3001 left on top of the error
    // stack.
    EXPECT_EQ(interp_call_va(m, interp_result::none(), "nosuch", "f"), 0);
    EXPECT_EQ(emi_top(0), 3001);
}

// The function s declares one string argument. Two arguments give 3004, none gives 3002, and in
// both cases the call fails. A single integer 12 is converted instead, so s returns the string
// "12". A want of 0 marks the case that must succeed.
TEST_F(InterpTest, ArgumentCheckCountsAndConverts) {
    load_text("k", ".module k\n.func s(a: string) : string\n    FRET FRM a\n.endfunc\n");
    struct Case {
        int nargs;
        bool as_int;
        int32_t want;
    } cases[] = {{2, false, 3004}, {0, false, 3002}, {1, true, 0}};
    for (const Case& c : cases) {
        PELARGS* a = interp_new_args(MTXID_BAD);
        for (int k = 0; k < c.nargs; ++k) {
            if (c.as_int)
                interp_push_int(a, 12, BT_INTEGER);
            else
                interp_push_string(a, "x");
        }
        const bool ok = call("k", "s", a);
        interp_free_args(a);
        if (c.want) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(top_error(), c.want);
        } else {
            ASSERT_TRUE(ok) << emi_gettop(0);
            EXPECT_EQ(text(res_), "12");
        }
        // Empties the error stack so that the next case's top error can only be its own.
        emi_clear(0);
    }
}

// Function f recurses with nothing pushed, while h leaves one integer on the stack at each level,
// so its stack grows along with its frames. Both must stop with 1200. That g then returns 3 shows
// the failed calls left the interpreter usable.
TEST_F(InterpTest, RunawayRecursionGives1200AndTheNextCallRuns) {
    load_text("r",
              ".module r\n.func f() : integer\n    FCALL REL f\n    FRET STK 0\n.endfunc\n"
              ".func g() : integer\n    PUSH IMM integer 3\n    FRET STK 0\n.endfunc\n"
              ".func h() : integer\n    PUSH IMM integer 1\n    FCALL REL h\n    FRET STK 0\n"
              ".endfunc\n");
    EXPECT_FALSE(call("r", "f"));
    EXPECT_EQ(top_error(), 1200);
    emi_clear(0);
    EXPECT_FALSE(call("r", "h"));
    EXPECT_EQ(top_error(), 1200);
    emi_clear(0);
    ASSERT_TRUE(call("r", "g"));
    EXPECT_EQ(res_.ptrval.ival, 3);
}

TEST_F(InterpTest, UnknownNamesAndCcallBeforeTheBridge) {
    // ccall is loaded first so that u:d fails on the missing name alone. The three failures are
    // thus told apart: 4304 for a call into an unknown module, 4305 for an unknown function in a
    // loaded module, 4314 for an unknown name read from a loaded module.
    load({"ccall.pasm"});
    load_text("u",
              ".module u\n.func f() : integer\n    FCALL SEG nomod:g\n    FRET STK 0\n.endfunc\n"
              ".func d() : integer\n    FRET SEG ccall:nothere\n.endfunc\n");
    EXPECT_FALSE(call("u", "f"));
    EXPECT_EQ(top_error(), 4304);
    emi_clear(0);
    EXPECT_FALSE(call("u", "nofunc"));
    EXPECT_EQ(top_error(), 4305);
    emi_clear(0);
    EXPECT_FALSE(call("u", "d"));
    EXPECT_EQ(top_error(), 4314);
    emi_clear(0);
    PELARGS* a = interp_new_args(MTXID_BAD);
    interp_push_string(a, ".");
    // The row is registered now: the call resolves and runs.
    EXPECT_TRUE(call("ccall", "scan", a));
    interp_free_args(a);
    EXPECT_EQ(dval_get_basetype(&res_), BT_ARRAY);
    emi_clear(0);
    // A module without __INIT__ runs nothing for it.
    EXPECT_TRUE(call("u", "__INIT__"));
}

// The name m is a prefix of m2, so an uncache that compared only the leading characters would hit
// both modules. Each is called once before the uncache, and the different results, 1 and 2, show
// which one ran.
TEST_F(InterpTest, UncacheKeepsOtherPrefixesAndDelmodForgetsTheName) {
    load_text("m", ".module m\n.func f() : integer\n    FRET IMM integer 1\n.endfunc\n");
    load_text("m2", ".module m2\n.func f() : integer\n    FRET IMM integer 2\n.endfunc\n");
    ASSERT_TRUE(call("m", "f"));
    ASSERT_TRUE(call("m2", "f"));
    interp_uncache_module("m");
    ASSERT_TRUE(call("m2", "f"));
    EXPECT_EQ(res_.ptrval.ival, 2);
    // Kept to compare later: the next module loaded must get this same id back.
    const int32_t id = getobjid(set_, "m");
    ASSERT_GE(id, 0);
    omgr_delmod(set_, id);
    EXPECT_EQ(getobjid(set_, "m"), -1);
    EXPECT_EQ(omgr_havemod(set_, "m"), 0);
    // The earlier successful call must not let m run after its removal: the name is looked up
    // again and gives 3001.
    EXPECT_FALSE(call("m", "f"));
    EXPECT_EQ(top_error(), 3001);
    emi_clear(0);
    // The slot is reused by the next module; the old cache entry re-resolves.
    load_text("m3", ".module m\n.func f() : integer\n    FRET IMM integer 7\n.endfunc\n");
    EXPECT_EQ(getobjid(set_, "m"), id);
    // The new module returns 7 where the removed one returned 1, so running stale code would show
    // in the result.
    ASSERT_TRUE(call("m", "f")) << emi_gettop(0);
    EXPECT_EQ(res_.ptrval.ival, 7);
}

TEST_F(InterpTest, CraftedInstructionsGive4312AndTheEngineGoesOn) {
    // Each body becomes a function in a module of its own. The .inst lines give raw instruction
    // words; in the first, the top byte 0x42 is the opcode, 66 in decimal. FRET STK 5 reads a
    // stack entry although the function has pushed nothing.
    struct Case {
        const char* body;
    } cases[] = {{"    .inst 0x42000000 0\n"},  // opcode 66
                 {"    PUSH IMM integer 1\n"},  // runs past the last instruction
                 {"    .inst 0x30004000 100\n    FRET IMM integer 0\n"},  // jump out
                 {"    FRET STK 5\n"},
                 {"    .inst 0x01001000 0\n    FRET STK 0\n"},  // IMM of kind 0
                 {"    MKCOMP 999\n    FRET IMM integer 0\n"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // A fresh name for each case, c0 to c5, keeps one bad module from standing in for another.
        const std::string name = "c" + std::to_string(n++);
        load_text(name, ".module " + name + "\n.func f() : integer\n" + c.body + ".endfunc\n");
        EXPECT_FALSE(call(name.c_str(), "f"));
        EXPECT_EQ(top_error(), 4312) << emi_gettop(0);
        emi_clear(0);
    }
    load_text("ok", ".module ok\n.func f() : integer\n    FRET IMM integer 5\n.endfunc\n");
    ASSERT_TRUE(call("ok", "f"));
    EXPECT_EQ(res_.ptrval.ival, 5);
}

}  // namespace

namespace {

int g_positions = 0;
// Installed as the position hook. The frame it pushes must turn up in the report on standard error
// and be gone from the error stack afterwards.
void push_position(XCON*) {
    ++g_positions;
    emi_push(2, "tests/pel/interp", __LINE__, 0, 4313, {"POSITION"});
}

// Function f overwrites its argument and g leaves it alone, so g is the control: the same call
// must print nothing. In both cases the call succeeds with its own return value, 9 or 8.
TEST_F(InterpTest, ModifiedArgumentIsReportedAndTheCallSucceeds) {
    load_text("am",
              ".module am\n.func f(a: string) : integer\n    PUSH SEG \"after\"\n"
              "    PASSIGN FRM a\n    FRET IMM integer 9\n.endfunc\n"
              ".func g(a: string) : integer\n    FRET IMM integer 8\n.endfunc\n");
    exec_diag_hooks hooks{};
    hooks.position = push_position;
    exec_set_diag_hooks(&hooks);
    g_positions = 0;
    // A frame from before the call stays below whatever the report prints.
    emi_push(2, "tests/pel/interp", __LINE__, 0, 4313, {"EARLIER"});
    for (const char* fn : {"f", "g"}) {
        SCOPED_TRACE(fn);
        PELARGS* a = interp_new_args(MTXID_BAD);
        interp_push_string(a, "before");
        ::testing::internal::CaptureStderr();
        // The capture wraps this call alone, so err holds only what the call printed.
        const bool ok = call("am", fn, a);
        const std::string err = ::testing::internal::GetCapturedStderr();
        interp_free_args(a);
        ASSERT_TRUE(ok) << emi_gettop(0);
        EXPECT_EQ(res_.ptrval.ival, *fn == 'f' ? 9 : 8);
        // The earlier frame must survive the report without being printed as part of it.
        EXPECT_EQ(std::string(emi_gettop(0)).find("EARLIER") != std::string::npos, true);
        EXPECT_EQ(err.find("EARLIER"), std::string::npos) << err;
        if (*fn == 'g') {
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_NE(err.find("Error -- argument 1 has been modified\nDVAL dump (before - after):\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("POSITION"), std::string::npos) << err;
        EXPECT_EQ(g_positions, 1);
        // The payload words are printed whole: a string's address needs more
        // than 32 bits here.
        const size_t at = err.find("ptrval: ");
        ASSERT_NE(at, std::string::npos) << err;
        unsigned long long before = 0, after = 0;
        ASSERT_EQ(std::sscanf(err.c_str() + at, "ptrval: %llX %llX", &before, &after), 2);
        // The assignment in f made the argument point at a different string, so the two dumped
        // words must differ.
        EXPECT_NE(before, after);
        EXPECT_GT(before, 0xFFFFFFFFull);
    }
    exec_set_diag_hooks(nullptr);
    // Both frames carry 4313, so the code alone can't tell them apart. The stack being empty after
    // one pop proves that the hook's frame was removed and only the earlier one was left.
    EXPECT_EQ(emi_pop(0), 4313);
    EXPECT_TRUE(emi_empty(0));
}

}  // namespace
