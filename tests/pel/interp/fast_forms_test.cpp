// The loop's fast forms against the handlers: each program runs with the
// loop quiet (fast forms on), under an instruction budget (fast forms
// charged one by one) and with a hook on every instruction (which sends
// each through its handler); the outcome, the result and every message
// with its text must be the same. The cases sit at the fast forms' edges,
// where one of them must step aside for the handler.
#include <string>
#include <vector>

#include "foundation/value/dstr.h"
#include "interp_helpers.h"
#include "pel/interp/exec_limits.h"
#include "pel/interp/exec_trace.h"

namespace {

struct Outcome {
    bool ok = false;
    std::string result;
    std::vector<std::string> messages;  // top first
};

struct Case {
    const char* what;
    const char* body;  // the body of f() : integer
};

// The formal a (1) and the locals g (generic), u (an uninitialised
// integer), s (a string) and k (an integer).
constexpr const char* kHead =
    ".module ff\n.func f(a: integer) : integer\n    .local g : generic\n    .local u : "
    "integer\n    .local s : string\n    .local k : integer\n    FPUSH SEG proto(generic)\n"
    "    FPUSH SEG proto(integer)\n    FPUSH SEG proto(string)\n    FPUSH SEG proto(integer)\n";

const Case kCases[] = {
    {"sum loop",
     "PUSH IMM integer 0\nPASSIGN FRM u\nPUSH IMM integer 1\nPASSIGN FRM k\n"
     "JUMP always t\nb:\nPUSH FRM k\nADD FRM u\nPASSIGN FRM u\nPINC.1 FRM k\nt:\n"
     "PUSH FRM k\nLEQ.1 IMM integer 5\nJUMP true b\nFRET FRM u"},
    {"every operation reversed and not",
     "PUSH IMM integer 7\nSUB.1 IMM integer 3\nMUL IMM integer -5\nDIV.1 IMM integer 3\n"
     "MOD.1 IMM integer 5\nAND IMM integer 0x7F\nOR IMM integer 0x100\nXOR IMM integer 0xF\n"
     "NPADD IMM integer 1\nADD STK 0\nFRET STK 0"},
    {"smallest integer divided by -1",
     "PUSH IMM integer 0x80000000\nDIV.1 IMM integer -1\nPUSH IMM integer 0x80000000\n"
     "MOD.1 IMM integer -1\nADD STK 0\nFRET STK 0"},
    {"division by zero", "PUSH IMM integer 5\nDIV.1 IMM integer 0\nFRET STK 0"},
    {"remainder of zero", "PUSH IMM integer 5\nMOD.1 FRM u\nFRET STK 0"},
    {"uninitialised operand", "PUSH IMM integer 1\nADD FRM u\nFRET STK 0"},
    {"uninitialised push", "PUSH FRM u\nFRET STK 0"},
    {"generic operand",
     "PUSH IMM integer 2\nPASSIGN FRM g\nPUSH IMM integer 1\nADD FRM g\n"
     "FRET STK 0"},
    {"string operand", "PUSH IMM integer 1\nADD FRM s\nFRET STK 0"},
    {"boolean against integer", "PUSH IMM boolean true\nEQUAL IMM integer 1\nFRET STK 0"},
    {"every comparison",
     "PUSH IMM integer 3\nLESS IMM integer 4\nPOP\nPUSH IMM integer 3\n"
     "GTR.1 IMM integer 4\nPOP\nPUSH IMM integer 3\nGEQ IMM integer 3\nPOP\n"
     "PUSH IMM integer 3\nNEQ IMM integer 3\nJUMP false n\nFRET IMM integer 1\n"
     "n:\nFRET IMM integer 2"},
    {"jump on an integer", "PUSH IMM integer 1\nJUMP true x\nx:\nFRET IMM integer 3"},
    {"jump with nothing above the frame", "JUMP false x\nx:\nFRET IMM integer 3"},
    {"increments",
     "INC.3 FRM u\nDEC.1 FRM u\nADD STK 0\nPDEC.2 FRM u\nADD FRM u\n"
     "FRET STK 0"},
    {"increment of a string", "PINC.1 FRM s\nFRET IMM integer 0"},
    {"assign to the cell itself", "PUSH FRM a\nASSIGN FRM 4\nPASSIGN FRM k\nFRET FRM k"},
    {"assign across kinds", "PUSH IMM integer 1\nPASSIGN FRM s\nFRET IMM integer 0"},
    {"frame operand outside the frame", "PUSH FRM 9\nFRET STK 0"},
    {"member of an integer", "PUSH FRM+OFF a mode=1\nFRET STK 0"},
    {"a float immediate", "PUSH IMM float 1.5\nADD IMM float 1.0\nFRET IMM integer 0"},
    // Where fast forms stop, the next instruction's handler runs: a call,
    // its return, an operand on the stack, a failing check.
    {"calls after fast forms",
     "PUSH IMM integer 4\nPUSH FRM a\nADD IMM integer 1\nFCALL.1 SEG h\nADD STK 1\n"
     "PUSH IMM integer 2\nFCALL.1 SEG h\nADD STK 1\nFRET STK 0\n.endfunc\n"
     ".func h(b: integer) : integer private\nPUSH FRM b\nMUL IMM integer 3\nFRET STK 0"},
    {"too few cells after fast forms",
     "POP.3\nPUSH IMM boolean true\nJUMP true x\nx:\nADD IMM integer 1\nFRET STK 0"},
};

class FastForms : public interptest::InterpTest {
  protected:
    enum Mode { QUIET, BUDGET, HANDLERS };
    // budget: instructions allowed; by default one no run spends, where
    // only its presence matters.
    Outcome run(const Case& c, Mode mode, int64_t budget = int64_t{1} << 40) {
        reset();
        load_text("ff", std::string(kHead) + c.body + "\n.endfunc\n");
        if (mode != QUIET) exec_set_inst_budget(budget);
        exec_diag_hooks hooks = *exec_diag_defaults();
        hooks.before_inst = [](XCON*) {};
        if (mode == HANDLERS) exec_set_diag_hooks(&hooks);
        PELARGS* args = interp_new_args(MTXID_BAD);
        interp_push_int(args, 1, BT_INTEGER);
        Outcome o;
        o.ok = call("ff", "f", args);
        interp_free_args(args);
        exec_set_inst_budget(-1);
        exec_set_diag_hooks(exec_diag_defaults());
        if (o.ok) {
            const MTXID m = mtx_open(__FILE__, __LINE__);
            dstr* t = dutl_dval2asc(m, nullptr, &res_);
            o.result = t ? dstr_text(t) : "<no text>";
            mtx_close(m);
        }
        while (!emi_empty(0)) {
            o.messages.push_back(std::to_string(emi_top(0)) + " " + emi_gettop(0));
            emi_pop(0);
        }
        return o;
    }
};

TEST_F(FastForms, TheLoopAndTheHandlersAgree) {
    int failed = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const Outcome full = run(c, HANDLERS);
        for (Mode m : {QUIET, BUDGET}) {
            const Outcome fast = run(c, m);
            EXPECT_EQ(fast.ok, full.ok) << m;
            EXPECT_EQ(fast.result, full.result) << m;
            EXPECT_EQ(fast.messages, full.messages) << m;
        }
        if (!full.ok) ++failed;
    }
    // The table holds both kinds: runs that end and runs that fail.
    EXPECT_GE(failed, 6);
    EXPECT_LE(failed, static_cast<int>(std::size(kCases)) - 6);
}

// A budget spent inside a run of fast forms stops at the same instruction
// with the same message as one spent in the handlers.
TEST_F(FastForms, ABudgetEndsAtTheSameInstruction) {
    const Case& loop = kCases[0];
    for (int64_t n = 0; n <= 60; ++n) {
        SCOPED_TRACE(n);
        const Outcome fast = run(loop, BUDGET, n);
        const Outcome full = run(loop, HANDLERS, n);
        EXPECT_EQ(fast.ok, full.ok);
        EXPECT_EQ(fast.result, full.result);
        EXPECT_EQ(fast.messages, full.messages);
        if (n == 10) {
            ASSERT_FALSE(fast.messages.empty());
            EXPECT_NE(fast.messages.back().find("instruction budget spent"), std::string::npos)
                << fast.messages.back();
        }
    }
}

}  // namespace
