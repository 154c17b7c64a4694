// The array and table methods: their edge cases, the checks made before the
// containers (a crafted image gives 4312 and the engine goes on) and the
// removed element freed by the discarding form.
#include <malloc.h>

#include "pel/ccall/ccall.h"
#include "pel/interp/interp_helpers.h"

namespace {

using interptest::InterpTest;

// Scripts written as text are assembled, run through the interpreter and compared with these rows.
// The fields make up f(): result is its declared type and body its instructions, though two tables
// leave body null and take the text from a parallel array. A msg of 0 means the call must succeed
// and leave want in the integer cell; another msg means it must fail with that number on top. In
// the failing case want is not looked at, and a null why skips the check of the text.
struct Case {
    const char* what;
    const char* result;  // the type of f()
    const char* body;
    int32_t want;     // the integer or boolean result, when msg is 0
    int32_t msg;      // the message on top when the call fails
    const char* why;  // part of that message's text
};

// Leaves a = [10, 20] with indexes 0 and 1, and the stack as it was after the frame was set up.
// There is no FRET, so whatever is appended must end the function itself.
constexpr const char* kFillA =
    "    .local a : array(integer)\n    FPUSH SEG proto(array(integer))\n"
    "    PUSH IMM integer 10\n    PARRAY push FRM a\n"
    "    PUSH IMM integer 20\n    PARRAY push FRM a\n";

// The rest may declare further locals, as the concatenate row does with b, because the fill leaves
// nothing of its own above a.
std::string with_a(const char* rest) { return std::string(kFillA) + rest; }

// For an indexed assignment the value is pushed first and the key last, so this gives t["one"] = 1
// and t["two"] = 2. The order of entry matters to the rows that test eviction, index and values.
constexpr const char* kFillT =
    "    .local t : table(string,integer)\n    FPUSH SEG proto(table(string,integer))\n"
    "    PUSH IMM integer 1\n    PUSH SEG \"one\"\n    PASSIGN FRM+INX t\n"
    "    PUSH IMM integer 2\n    PUSH SEG \"two\"\n    PASSIGN FRM+INX t\n";

// Works as with_a does: the text continues an open function and has to supply the FRET.
std::string with_t(const char* rest) { return std::string(kFillT) + rest; }

// Bodies only; the expectation for entry k is row k of kArrayCases, so both must be edited at the
// same position. Several bodies add or multiply answers so that one integer checks more than one
// effect. In the concatenate body, size 3 times size 1 plus a[2] = 7 gives 10, which would differ
// if b had been emptied or its element put elsewhere.
const std::string kArrayEdges[] = {
    // push on an uninitialised array reaches the container: no 4300.
    "    .local a : array(integer)\n    FPUSH SEG proto(array(integer))\n"
    "    PUSH IMM integer 5\n    ARRAY push FRM a\n    FRET STK 0\n",
    "    .local a : array(integer)\n    FPUSH SEG proto(array(integer))\n"
    "    ARRAY pop FRM a\n    FRET STK 0\n",
    "    .local a : array(integer)\n    FPUSH SEG proto(array(integer))\n"
    "    ARRAY max FRM a\n    FRET STK 0\n",
    with_a("    ARRAY min FRM a\n    FRET STK 0\n"),
    "    .local a : array(integer)\n    FPUSH SEG proto(array(integer))\n"
    "    PARRAY clear FRM a\n    ARRAY pop FRM a\n    FRET STK 0\n",
    // insert(2, x) on two elements appends and answers 2.
    with_a("    PUSH IMM integer 2\n    PUSH IMM integer 30\n    ARRAY insert FRM a\n"
           "    PUSH IMM integer 2\n    PUSH FRM+INX a\n    ADD STK 1\n    FRET STK 0\n"),
    // x.concatenate(y): y's elements appended, y unchanged, nothing pushed.
    with_a("    .local b : array(integer)\n    FPUSH SEG proto(array(integer))\n"
           "    PUSH IMM integer 7\n    PARRAY push FRM b\n"
           "    PUSH FRM b\n    ARRAY concatenate FRM a\n"
           "    ARRAY size FRM a\n    ARRAY size FRM b\n    MUL STK 1\n"
           "    PUSH IMM integer 2\n    PUSH FRM+INX a\n    ADD STK 1\n    FRET STK 0\n"),
    // unshift puts the element first; shift takes it back.
    with_a("    PUSH IMM integer 5\n    PARRAY unshift FRM a\n    ARRAY shift FRM a\n"
           "    PUSH IMM integer 0\n    PUSH FRM+INX a\n    ADD STK 1\n    FRET STK 0\n"),
    // delete(0) answers the removed element and closes the gap.
    with_a("    PUSH IMM integer 0\n    ARRAY delete FRM a\n    ARRAY size FRM a\n"
           "    ADD STK 1\n    FRET STK 0\n"),
    with_a("    PUSH IMM integer 5\n    ARRAY delete FRM a\n    FRET STK 0\n"),
    // the discarding forms leave the stack as it was.
    with_a("    PARRAY pop FRM a\n    PARRAY size FRM a\n    PARRAY max FRM a\n"
           "    ARRAY size FRM a\n    FRET STK 0\n"),
    // push on an element that does not exist yet creates it.
    "    .local t : table(string,array(integer))\n"
    "    FPUSH SEG proto(table(string,array(integer)))\n"
    "    PUSH IMM integer 4\n    PUSH SEG \"k\"\n    PARRAY push FRM+INX t\n"
    "    PUSH SEG \"k\"\n    ARRAY size FRM+INX t\n    FRET STK 0\n",
};

// Arguments that live in the receiver itself: the container moves as it
// grows.
std::string own_element_pushes() {
    // Starts with the single element "x", which stays at index 0 and is the source of the later
    // pushes.
    std::string b =
        "    .local a : array(string)\n    FPUSH SEG proto(array(string))\n"
        "    PUSH SEG \"x\"\n    PARRAY push FRM a\n";
    // Each round uses a[0] as the argument of a push onto a itself. Forty rounds make the array
    // grow repeatedly, so an argument still read from the old storage after a move would show up
    // as a wrong string or a crash.
    for (int k = 0; k < 40; ++k)
        b += "    PUSH IMM integer 0\n    IPUSH FRM+INX a\n    PARRAY push FRM a\n";
    // One element plus forty pushes makes 41, so index 40 is the last one pushed and has to read
    // "x" as well.
    b += "    PUSH IMM integer 40\n    PUSH FRM+INX a\n    FRET STK 0\n";
    return b;
}

// Covers an element pushed onto its own array, an array concatenated onto itself, and a generic
// array that is both receiver and argument on the stack.
TEST_F(InterpTest, ArgumentsInsideTheReceiver) {
    // own() and self() share one module. In self() the argument is the very array that is being
    // extended, so the number of elements to copy must be settled before the append begins, or the
    // copy would run into its own output.
    load_text(
        "m",
        ".module m\n.func own() : string\n" + own_element_pushes() +
            ".endfunc\n.func self() : integer\n" +
            with_a("    APUSH FRM a\n"
                   "    PARRAY concatenate FRM a\n    APUSH FRM a\n    PARRAY concatenate FRM a\n"
                   "    ARRAY size FRM a\n    FRET STK 0\n") +
            ".endfunc\n");
    // The call is asserted before the result is looked at, since res_ says nothing useful about a
    // call that failed.
    ASSERT_TRUE(call("m", "own")) << emi_gettop(0);
    EXPECT_EQ(text(res_), "x");
    ASSERT_TRUE(call("m", "self")) << emi_gettop(0);
    // The two elements double with each self-concatenation: 2, then 4, then 8.
    EXPECT_EQ(res_.ptrval.ival, 8);
    // A generic array on top is its own push argument: it takes a copy of
    // itself, then goes with the popped argument cell.
    load_text("g",
              ".module g\n.func f() : integer\n    FPUSH SEG proto(array(generic))\n"
              "    PUSH IMM integer 1\n    PARRAY push STK 1\n    PARRAY push STK 0\n"
              "    FRET IMM integer 1\n.endfunc\n");
    ASSERT_TRUE(call("g", "f")) << emi_gettop(0);
    // The 1 is an immediate and not read from the array; reaching the FRET at all is what is being
    // checked.
    EXPECT_EQ(res_.ptrval.ival, 1);
}

// Uninitialised arguments reach the containers unchecked.
const Case kUninitArgs[] = {
    {"uninitialised string pushed", "integer",
     "    .local a : array(string)\n    FPUSH SEG proto(array(string))\n"
     "    FPUSH SEG proto(string)\n    PARRAY push FRM a\n    ARRAY size FRM a\n    FRET STK 0\n",
     1, 0, nullptr},
    {"uninitialised table default", "integer",
     "    .local t : table(string,string)\n    FPUSH SEG proto(table(string,string))\n"
     "    FPUSH SEG proto(string)\n    PTABLE set_default FRM t\n    TABLE size FRM t\n"
     "    FRET STK 0\n",
     0, 0, nullptr},
    {"uninitialised key", "boolean",
     "    .local t : table(string,string)\n    FPUSH SEG proto(table(string,string))\n"
     "    PUSH SEG \"v\"\n    PUSH SEG \"k\"\n    PASSIGN FRM+INX t\n"
     "    FPUSH SEG proto(string)\n    TABLE exists FRM t\n    FRET STK 0\n",
     0, 0, nullptr},
    {"uninitialised array concatenated", "integer",
     "    .local a : array(string)\n    FPUSH SEG proto(array(string))\n"
     "    FPUSH SEG proto(array(string))\n    PARRAY concatenate FRM a\n    FRET IMM integer 0\n",
     0, 4400, nullptr},
};

// Row k belongs to kArrayEdges[k], hence the null bodies. An array not yet set up and one that was
// cleared fail differently on pop: 4300 for the first, 4402 for the second. The sums trace as 2 +
// 30 = 32 for insert, 5 + 10 = 15 for unshift then shift, and 10 + 1 = 11 for delete, which adds
// the removed element to the size left.
const Case kArrayCases[] = {
    {"push on uninitialised", "integer", nullptr, 0, 0, nullptr},
    {"pop on uninitialised", "integer", nullptr, 0, 4300, nullptr},
    {"max of empty", "integer", nullptr, -1, 0, nullptr},
    {"min", "integer", nullptr, 0, 0, nullptr},
    {"pop of empty", "integer", nullptr, 0, 4402, nullptr},
    {"insert at the end", "integer", nullptr, 32, 0, nullptr},
    {"concatenate", "integer", nullptr, 3 + 7, 0, nullptr},
    {"unshift then shift", "integer", nullptr, 15, 0, nullptr},
    {"delete 0", "integer", nullptr, 11, 0, nullptr},
    {"delete past the end", "integer", nullptr, 0, 4402, nullptr},
    {"discarding forms", "integer", nullptr, 1, 0, nullptr},
    {"push creates the element", "integer", nullptr, 1, 0, nullptr},
};

// Paired by position with kTableCases, as the array bodies are with theirs. The eviction body
// jumps to bad and returns -1 when a key is present or absent against expectation, so its good
// answer, the size 2, cannot be mistaken for a failed step.
const std::string kTableEdges[] = {
    "    .local t : table(string,integer)\n    FPUSH SEG proto(table(string,integer))\n"
    "    TABLE keys FRM t\n    ARRAY size STK 0\n    FRET STK 0\n",
    // PTABLE delete removes the key and pushes nothing.
    with_t("    PUSH SEG \"one\"\n    PTABLE delete FRM t\n    TABLE size FRM t\n"
           "    FRET STK 0\n"),
    // TABLE delete pushes the removed value.
    with_t("    PUSH SEG \"two\"\n    TABLE delete FRM t\n    FRET STK 0\n"),
    with_t("    PUSH SEG \"none\"\n    TABLE delete FRM t\n    TABLE size FRM t\n"
           "    FRET STK 0\n"),
    // set_size(2): a third key evicts the oldest, then the next in rotation.
    with_t("    PUSH IMM integer 2\n    PTABLE set_size FRM t\n"
           "    PUSH IMM integer 3\n    PUSH SEG \"three\"\n    PASSIGN FRM+INX t\n"
           "    PUSH SEG \"one\"\n    TABLE exists FRM t\n    JUMP true bad\n"
           "    PUSH SEG \"two\"\n    TABLE exists FRM t\n    JUMP false bad\n"
           "    PUSH IMM integer 4\n    PUSH SEG \"four\"\n    PASSIGN FRM+INX t\n"
           "    PUSH SEG \"four\"\n    TABLE exists FRM t\n    JUMP false bad\n"
           "    TABLE size FRM t\n    FRET STK 0\n"
           "bad:\n    FRET IMM integer -1\n"),
    with_t("    PUSH IMM integer 2\n    TABLE index FRM t\n    FRET STK 0\n"),
    with_t("    PUSH IMM integer 2\n    PTABLE index FRM t\n    FRET IMM integer 0\n"),
    // set_default answers absent keys; clear empties the table.
    with_t("    PUSH IMM integer 9\n    PTABLE set_default FRM t\n"
           "    PUSH SEG \"none\"\n    PUSH FRM+INX t\n    PTABLE clear FRM t\n"
           "    TABLE size FRM t\n    ADD STK 1\n    FRET STK 0\n"),
    // values in entry order; code 17 is the highest index.
    with_t("    TABLE values FRM t\n    PUSH IMM integer 1\n    PUSH STK+INX 1\n"
           "    .inst 0x27113000 0x00000000\n    ADD STK 1\n    FRET STK 0\n"),
    "    .local t : table(string,integer)\n    FPUSH SEG proto(table(string,integer))\n"
    "    PUSH IMM integer 0\n    TABLE index FRM t\n    FRET STK 0\n",
    "    .local t : table(string,integer)\n    FPUSH SEG proto(table(string,integer))\n"
    "    PUSH SEG \"k\"\n    TABLE exists FRM t\n    FRET STK 0\n",
};

// Index counts from 0, so index 2 on two entries is one past the end and gives 4401 in both the
// pushing and the discarding form. The default row adds 9 for the absent key to size 0 after
// clear. The values row adds values[1] = 2 to the highest index 1, giving 3.
const Case kTableCases[] = {
    {"keys of empty", "integer", nullptr, 0, 0, nullptr},
    {"PTABLE delete", "integer", nullptr, 1, 0, nullptr},
    {"TABLE delete", "integer", nullptr, 2, 0, nullptr},
    {"delete of an absent key", "integer", nullptr, 2, 0, nullptr},
    {"set_size evicts in rotation", "integer", nullptr, 2, 0, nullptr},
    {"index past the end", "integer", nullptr, 0, 4401, nullptr},
    {"PTABLE index past the end", "integer", nullptr, 0, 4401, nullptr},
    {"set_default and clear", "integer", nullptr, 9, 0, nullptr},
    {"values and code 17", "integer", nullptr, 3, 0, nullptr},
    {"index of uninitialised", "integer", nullptr, 0, 4300, nullptr},
    {"exists on uninitialised", "boolean", nullptr, 0, 0, nullptr},
};

// Crafted images: each check made before the container.
const Case kCrafted[] = {
    {"concatenate string array onto integer array", "integer",
     "    .local a : array(integer)\n    FPUSH SEG proto(array(integer))\n"
     "    .local s : array(string)\n    FPUSH SEG proto(array(string))\n"
     "    PUSH SEG \"x\"\n    PARRAY push FRM s\n"
     "    PUSH FRM s\n    PARRAY concatenate FRM a\n    FRET IMM integer 0\n",
     0, 4312, "operand of the wrong kind"},
    {"push string onto integer array", "integer",
     "    .local a : array(integer)\n    FPUSH SEG proto(array(integer))\n"
     "    PUSH SEG \"x\"\n    PARRAY push FRM a\n    FRET IMM integer 0\n",
     0, 4312, "operand of the wrong kind"},
    {"join with an integer separator", "string",
     "    .local a : array(string)\n    FPUSH SEG proto(array(string))\n"
     "    PUSH SEG \"x\"\n    PARRAY push FRM a\n"
     "    PUSH IMM integer 1\n    ARRAY join FRM a\n    FRET STK 0\n",
     0, 4312, "operand of the wrong kind"},
    {"array code 99", "integer",
     "    .local a : array(integer)\n    FPUSH SEG proto(array(integer))\n"
     "    .inst 0x25633000 0x00000000\n    FRET STK 0\n",
     0, 4312, "unknown array method 99"},
    {"array receiver of kind integer", "integer",
     "    PUSH IMM integer 1\n    .inst 0x250F2000 0x00000000\n    FRET STK 0\n", 0, 4312,
     "operand of the wrong kind"},
    {"insert at a string index", "integer",
     "    .local a : array(integer)\n    FPUSH SEG proto(array(integer))\n"
     "    PUSH SEG \"x\"\n    PUSH IMM integer 1\n    ARRAY insert FRM a\n    FRET STK 0\n",
     0, 4312, "operand of the wrong kind"},
    {"table code 99", "integer",
     "    .local t : table(string,integer)\n    FPUSH SEG proto(table(string,integer))\n"
     "    .inst 0x27633000 0x00000000\n    FRET STK 0\n",
     0, 4312, "unknown table method 99"},
    {"table method on an array", "integer",
     "    .local a : array(integer)\n    FPUSH SEG proto(array(integer))\n"
     "    .inst 0x271E3000 0x00000000\n    FRET STK 0\n",
     0, 4312, "operand of the wrong kind"},
    {"integer key of a string-keyed table", "boolean",
     "    .local t : table(string,integer)\n    FPUSH SEG proto(table(string,integer))\n"
     "    PUSH IMM integer 1\n    TABLE exists FRM t\n    FRET STK 0\n",
     0, 4312, "operand of the wrong kind"},
    {"string default of an integer-valued table", "integer",
     "    .local t : table(string,integer)\n    FPUSH SEG proto(table(string,integer))\n"
     "    PUSH SEG \"x\"\n    PTABLE set_default FRM t\n    FRET IMM integer 0\n",
     0, 4312, "operand of the wrong kind"},
    {"set_size with a string", "integer",
     "    .local t : table(string,integer)\n    FPUSH SEG proto(table(string,integer))\n"
     "    PUSH SEG \"x\"\n    PTABLE set_size FRM t\n    FRET IMM integer 0\n",
     0, 4312, "operand of the wrong kind"},
};

// Turns one Case and a body into a module, calls it and checks the outcome. A failed ASSERT inside
// run() returns from run() alone, so the loops in the tests still go on to the next row.
class ContainersTest : public InterpTest {
  protected:
    // Runs f() of a module made of the body; the engine then still runs a
    // good call.
    void run(const Case& c, const std::string& body) {
        // Many rows share the assertions below; the trace puts the row's name into a failure
        // message.
        SCOPED_TRACE(c.what);
        // Each row loads a different module under the same name m, so the interpreter is reset
        // before the load.
        reset();
        // ok() is placed in the same module as f(), so the call after a failure runs from the very
        // image that held the refused instruction. The closing .endfunc is added here and must not
        // be part of a body.
        load_text("m", std::string(".module m\n.func ok() : integer\n    FRET IMM integer 5\n"
                                   ".endfunc\n.func f() : ") +
                           c.result + "\n" + body + ".endfunc\n");
        // The outcome is kept rather than asserted, because a failed call is the expected result
        // for rows with a message number.
        const bool ok = call("m", "f");
        if (c.msg != 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(top_error(), c.msg) << emi_gettop(0);
            // Useful where one number stands for several checks: 4312 is reported for a wrong
            // operand kind and for an unknown method code, and the text tells them apart.
            if (c.why != nullptr) {
                EXPECT_NE(std::string(emi_gettop(0)).find(c.why), std::string::npos)
                    << emi_gettop(0);
            }
            // Empties the error stack first, so that text printed if ok() fails belongs to that
            // call and not to the expected failure.
            emi_clear(0);
            ASSERT_TRUE(call("m", "ok")) << emi_gettop(0);
            EXPECT_EQ(res_.ptrval.ival, 5);
        } else {
            ASSERT_TRUE(ok) << emi_gettop(0);
            // Boolean results are compared through the same integer cell, with false as 0, as in
            // the rows that use exists.
            EXPECT_EQ(res_.ptrval.ival, c.want);
        }
    }
};

TEST_F(ContainersTest, ArrayMethods) {
    // Compares lengths only. Two rows swapped in one of the tables would still compile and be
    // checked against the wrong expectation.
    static_assert(std::size(kArrayCases) == std::size(kArrayEdges));
    for (size_t k = 0; k < std::size(kArrayCases); ++k) run(kArrayCases[k], kArrayEdges[k]);
}

TEST_F(ContainersTest, TableMethods) {
    static_assert(std::size(kTableCases) == std::size(kTableEdges));
    // The body comes from the parallel table; the null body in the row is not used.
    for (size_t k = 0; k < std::size(kTableCases); ++k) run(kTableCases[k], kTableEdges[k]);
}

// Three of these rows succeed, with 1, 0 and 0. The concatenate row fails with the container's own
// 4400 and not with 4312, which shows that the earlier operand check let the argument through.
TEST_F(ContainersTest, UninitialisedArgumentsAreTheContainersToRefuse) {
    for (const Case& c : kUninitArgs) run(c, c.body);
}

// Each of these rows expects a failure, so run() also makes the follow-up call to ok() after every
// one of them.
TEST_F(ContainersTest, CraftedArgumentsGive4312) {
    for (const Case& c : kCrafted) run(c, c.body);
}

// The table rows remove integers; here the removed value is a string, which has to stay readable
// after its entry is gone and the function has returned.
TEST_F(ContainersTest, TableDeleteAnswersTheRemovedString) {
    load_text("m",
              ".module m\n.func f() : string\n"
              "    .local t : table(integer,string)\n"
              "    FPUSH SEG proto(table(integer,string))\n"
              "    PUSH SEG \"v\"\n    PUSH IMM integer 3\n    PASSIGN FRM+INX t\n"
              "    PUSH IMM integer 3\n    TABLE delete FRM t\n    FRET STK 0\n.endfunc\n");
    ASSERT_TRUE(call("m", "f")) << emi_gettop(0);
    EXPECT_EQ(text(res_), "v");
}

// PARRAY pop moves the removed string out of the array and frees it: a
// loop of pushes and pops leaves the heap no larger while the function
// still runs (its context would hold every string kept).
size_t g_heap = 0;
// Stands in for the bridge that carries out calls by name, so the script's t:heap lands here
// whatever its arguments. Returning 1 reports success and lets the script continue.
int heap_bridge(XCON*, LINK*, const char*, const char*, int, uint32_t, int) {
    // uordblks is the number of bytes in allocated blocks, so memory that was freed but is still
    // held by the allocator does not count as growth.
    g_heap = mallinfo2().uordblks;
    return 1;
}

// Compares heap use after a short and a long run of the same loop; a leak for each pop would grow
// with the count, while fixed costs cancel out.
TEST_F(ContainersTest, DiscardedPopFreesTheRemovedString) {
    // After the array, the pushes of n, 1 and 1 fill limit, step and i in the order they are
    // declared, and the jump to test checks the count before the first round. The heap is read
    // before FRET, while the frame and its array still exist. The size returned must be 0, since
    // each round pops what it pushed.
    load_text("lp",
              ".module lp\n"
              ".func f(n: integer) : integer\n"
              "    .local a : array(string)\n    .local limit : integer\n"
              "    .local step : integer\n    .local i : integer\n"
              "    FPUSH SEG proto(array(string))\n    PUSH FRM n\n"
              "    PUSH IMM integer 1\n    PUSH IMM integer 1\n    JUMP always test\n"
              "body:\n    PUSH SEG \"a string long enough to be counted\"\n"
              "    PARRAY push FRM a\n    PARRAY pop FRM a\n    PINC.1 FRM i\n"
              "test:\n    JUMP loop body\n    PCCALL SEG t:heap -> integer\n"
              "    ARRAY size FRM a\n    FRET STK 0\n"
              ".endfunc\n");
    // Installed for the whole process, so it has to be taken out again before the test ends.
    ccall_set_bridge_for_tests(heap_bridge);
    auto pass = [&](int n) {
        PELARGS* a = interp_new_args(MTXID_BAD);
        interp_push_int(a, n, BT_INTEGER);
        // EXPECT is used because ASSERT returns without a value and would not compile in a lambda
        // that returns a size.
        EXPECT_TRUE(call("lp", "f", a)) << emi_gettop(0);
        // The caller owns the argument block and frees it after each pass; leaving it would add to
        // the heap being measured.
        interp_free_args(a);
        EXPECT_EQ(res_.ptrval.ival, 0);
        return g_heap;
    };
    // A warm-up whose reading is dropped: memory allocated once on first use is then already there
    // when the baseline is taken.
    pass(1000);
    const size_t small = pass(1000);
    // Runs 99,000 more rounds than the baseline. At 34 characters a string, keeping them all would
    // add over 3 MB, far above the 256 KB allowed below.
    const size_t large = pass(100000);
    // Removed before the comparison, so later tests do not have their calls answered by
    // heap_bridge even when the check fails.
    ccall_set_bridge_for_tests(nullptr);
    // A string kept per pass would be several megabytes.
    EXPECT_LT(large, small + 256 * 1024);
}

}  // namespace
