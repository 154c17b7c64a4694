// Runs every ";!" line of the example listings through interp_call with
// the argument check on, and the arithmetic edge cases.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>

#include "interp_helpers.h"

namespace {

using interptest::InterpTest;

// One expected call parsed from a listing. The fields hold the listing's own text, so a string
// value still has its quotes; type and value stay empty when the call must fail.
struct Expect {
    std::string file, line, module, function, args, type, value;
    // The message number a failing call must leave on top; 0 means the call must succeed.
    int fails = 0;
};

// Collects the lines before matching, so a ";!" line gets the file's first module name even if it
// stands above the ".module" line. A line such as ";! call add(1, 2) -> integer 3" gives function
// add, args "1, 2", type integer and value 3. Lines that fit neither pattern are skipped.
std::vector<Expect> expectations(const std::string& file) {
    std::vector<Expect> out;
    std::ifstream in(vrxtest::pel_fixture_dir() + "/" + file);
    std::string l, module;
    std::vector<std::string> lines;
    while (std::getline(in, l)) {
        lines.push_back(l);
        if (l.rfind(".module ", 0) == 0 && module.empty()) module = l.substr(8);
    }
    static const std::regex ok(R"(;! call (\w+)\((.*)\) -> (\S+) (.*))");
    static const std::regex bad(R"(;! call (\w+)\((.*)\) fails (\d+))");
    for (const std::string& s : lines) {
        std::smatch m;
        if (std::regex_match(s, m, ok))
            out.push_back({file, s, module, m[1], m[2], m[3], m[4], 0});
        else if (std::regex_match(s, m, bad))
            out.push_back({file, s, module, m[1], m[2], "", "", std::atoi(m[3].str().c_str())});
    }
    return out;
}

// Pushes the arguments in written order; an empty list pushes none.
void push_args(PELARGS* a, const std::string& args) {
    // The float pattern must precede the integer one, since the first alternative that matches
    // wins: otherwise 1.5 would be pushed as 1 and then 5.
    static const std::regex item(R"re(\s*("([^"]*)"|true|false|-?[0-9]+\.[0-9]+|-?[0-9]+)\s*,?)re");
    for (std::sregex_iterator it(args.begin(), args.end(), item), end; it != end; ++it) {
        const std::string v = (*it)[1];
        // Quotes are tested first so that "true" or "1.5" in quotes stays a string.
        if (v[0] == '"')
            interp_push_string(a, (*it)[2].str().c_str());
        else if (v == "true" || v == "false")
            interp_push_int(a, v == "true", BT_BOOLEAN);
        else if (v.find('.') != std::string::npos)
            interp_push_float(a, std::atof(v.c_str()));
        else
            interp_push_int(a, std::atoi(v.c_str()), BT_INTEGER);
    }
}

// Compares the base type first, because it decides which member of ptrval may be read. Generic,
// binary and array results are checked by base type alone.
void check_value(const Expect& e, const dval& r) {
    SCOPED_TRACE(e.line);
    static const std::map<std::string, uint32_t> kinds = {
        {"integer", BT_INTEGER},    {"boolean", BT_BOOLEAN}, {"float", BT_FLOAT},
        {"string", BT_STRING},      {"generic", BT_GENERIC}, {"binary", BT_BINARY},
        {"array(string)", BT_ARRAY}};
    ASSERT_TRUE(kinds.count(e.type)) << e.type;
    ASSERT_EQ(dval_get_basetype(&r), kinds.at(e.type));
    if (e.value == "*") return;
    if (e.type == "integer") {
        EXPECT_EQ(r.ptrval.ival, std::atoi(e.value.c_str()));
    }
    if (e.type == "boolean") {
        EXPECT_EQ(r.ptrval.ival, e.value == "true" ? 1 : 0);
    }
    if (e.type == "float") {
        EXPECT_NEAR(r.ptrval.fval, std::atof(e.value.c_str()), 1e-5);
    }
    if (e.type == "string") {
        // Drops the surrounding quotes: "ab" with its quotes has size 4, so two characters are
        // taken from index 1.
        EXPECT_EQ(std::string(dstr_getstr(&r)), e.value.substr(1, e.value.size() - 2));
    }
}

class ListingsTest : public InterpTest, public ::testing::WithParamInterface<const char*> {};

// All lines of a listing run against one loaded set, as the runtime is reset only around the whole
// test.
TEST_P(ListingsTest, ExpectedLinesHold) {
    const std::string file = GetParam();
    load({file});
    if (file == "calls.pasm") load({"calls2.pasm"});
    for (const Expect& e : expectations(file)) {
        SCOPED_TRACE(e.line);
        PELARGS* a = interp_new_args(MTXID_BAD);
        push_args(a, e.args);
        const bool ok = call(e.module.c_str(), e.function.c_str(), a);
        interp_free_args(a);
        if (e.fails) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(top_error(), e.fails);
        } else {
            ASSERT_TRUE(ok) << emi_gettop(0);
            check_value(e, res_);
        }
        // Leftover messages would otherwise be read by top_error for the next line.
        emi_clear(0);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ListingsTest,
                         ::testing::Values("pushes.pasm", "arith.pasm", "compare.pasm",
                                           "assign.pasm", "strings.pasm", "float.pasm",
                                           "binary.pasm", "jumps.pasm", "operands.pasm",
                                           "calls.pasm", "arrays.pasm", "tables.pasm"));

// One integer operation; left and right are the operands as SUB orders them, and SUB.1 swaps them.
struct ArithCase {
    const char* op;
    int32_t left, right;
    int32_t want;  // 0 with fails set
    int fails;
};

class ArithTest : public InterpTest, public ::testing::WithParamInterface<ArithCase> {};

TEST_P(ArithTest, IntegersWrapAndDivisionIsChecked) {
    const ArithCase c = GetParam();
    // The right operand goes on the stack and the left is the immediate: SUB with 10 and 3 pushes
    // 3, then subtracts it from 10 to give 7.
    const std::string src = std::string(".module a\n.func f() : integer\n    PUSH IMM integer ") +
                            std::to_string(c.right) + "\n    " + c.op + " IMM integer " +
                            std::to_string(c.left) + "\n    FRET STK 0\n.endfunc\n";
    load_text("a", src);
    const bool ok = call("a", "f");
    if (c.fails) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(top_error(), c.fails);
    } else {
        ASSERT_TRUE(ok) << emi_gettop(0);
        EXPECT_EQ(res_.ptrval.ival, c.want);
    }
}

// Division truncates toward zero, so -7 by 2 gives -3 and remainder -1. INT32_MIN by -1 has no
// 32-bit quotient and must wrap to INT32_MIN with remainder 0, while a zero divisor must fail with
// 4311.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArithTest,
    ::testing::Values(ArithCase{"SUB", 10, 3, 7, 0}, ArithCase{"SUB.1", 10, 3, -7, 0},
                      ArithCase{"DIV", -7, 2, -3, 0}, ArithCase{"MOD", -7, 2, -1, 0},
                      ArithCase{"ADD", INT32_MAX, 1, INT32_MIN, 0},
                      ArithCase{"DIV", INT32_MIN, -1, INT32_MIN, 0},
                      ArithCase{"MOD", INT32_MIN, -1, 0, 0}, ArithCase{"DIV", 5, 0, 0, 4311},
                      ArithCase{"MOD", 5, 0, 0, 4311}));

}  // namespace
