// The catalogue formatter: argument substitution and its error marks,
// escapes, the position prefix, line breaks, tabs and rows without text.
#include <string>
#include <vector>

#include "emi_fixture.h"
#include "foundation/emi/eprivate.h"

namespace {

using emi_private::format_text;

// Tests how a catalogue text and its arguments become the final message. A table of cases drives
// format_text directly, while the later tests go through the fixture's get(), which calls emi_get,
// and through pushed frames. The position prefix depends on FILELINE and on the frame printed
// last, so the steps of that test must keep their order.
struct FormatCase {
    const char* text;
    std::vector<std::string> args;
    const char* want;
};

// An argument number may carry blanks, a plus sign or leading zeros, so %01 means %1. A number
// beyond the list gives <ARG TOOBIG>, even one of twenty digits. A minus sign counts as negative
// only before a digit: %-x gives <BAD ARG> and keeps -x.
TEST_F(EmiTest, SubstitutionAndItsErrorMarks) {
    const FormatCase cases[] = {
        {"Cannot open DBINFO file (%1)", {"x"}, "Cannot open DBINFO file (x)"},
        {"Cannot open DBINFO file (%1)", {}, "Cannot open DBINFO file (<ARG TOOBIG>)"},
        {"Cannot open DBINFO file (%0)", {"x"}, "Cannot open DBINFO file (<BAD ARG>)"},
        {"Cannot open DBINFO file (%-1)", {"x"}, "Cannot open DBINFO file (<NEG ARG>)"},
        {"Cannot open DBINFO file %", {"x"}, "Cannot open DBINFO file <BAD ARG>"},
        {"Cannot open DBINFO file (\\%1)", {"x"}, "Cannot open DBINFO file (%1)"},
        {"a\\\\b %1", {"x"}, "a\\b x"},
        {"%2-%1", {"a", "b"}, "b-a"},
        {"%01|% 1|%+1", {"a"}, "a|a|a"},
        {"%x", {"a"}, "<BAD ARG>x"},
        {"%-x", {"a"}, "<BAD ARG>-x"},
        {"%99999999999999999999", {"a"}, "<ARG TOOBIG>"},
        {"trailing \\", {}, "trailing "},
    };
    for (const auto& c : cases) EXPECT_EQ(format_text(c.text, c.args), c.want) << c.text;
}

// The inserted argument holds a percent mark and a backslash with n, and both must come out
// unchanged.
TEST_F(EmiTest, ArgumentsAreNeverScanned) {
    EXPECT_EQ(get(2910, {"%1 %s \\n"}), "Cannot open DBINFO file (%1 %s \\n)");
}

TEST_F(EmiTest, MoreThanTwentyFiveArgumentsAreKept) {
    std::vector<std::string> args;
    for (int i = 1; i <= 30; ++i) args.push_back("a" + std::to_string(i));
    EXPECT_EQ(format_text("%1 %25 %26 %30 %31", args), "a1 a25 a26 a30 <ARG TOOBIG>");
}

TEST_F(EmiTest, CatalogueMessagesThroughGet) {
    EXPECT_EQ(get(2910, {"x"}), "Cannot open DBINFO file (x)");
    EXPECT_EQ(get(2910), "Cannot open DBINFO file (<ARG TOOBIG>)");
    EXPECT_EQ(get(14513, {"3", "4"}),
              "Database version 3 is out-of-date, please see dba to convert to 4 ASAP.\n"
              "Note that you may still run your current session.");
    EXPECT_EQ(get(14518, {"ORA-1", "f"}), "Oracle:  ORA-1\t\t(Function f).");
    EXPECT_EQ(get(6523, {"512", "host:1:2"}),
              "RFC address exceeds its maximun size of 512 bytes.\n   (host:1:2).");
    // A row without text still yields a message: its number, then the arguments separated by
    // blanks.
    EXPECT_EQ(get(8500, {"one", "two words"}), "Message 8500 one two words");
    EXPECT_EQ(get(3000), "Message 3000");
    EXPECT_EQ(get(4301, {12}), "12");
}

// The null pointer acts as the end of the list, so the "b" after it is lost.
TEST_F(EmiTest, NullTextEndsTheArguments) {
    const char* none = nullptr;
    EXPECT_EQ(get(8500, {"a", none, "b"}), "Message 8500 a");
}

TEST_F(EmiTest, FilelinePrefixUsesThePushersFileAndLine) {
    setenv("FILELINE", "1", 1);
    emi_push(2, "f", 213, 0, 2910, {"x"});
    EXPECT_EQ(flush(0), "f(213): Cannot open DBINFO file (x)\n");
    // emi_get uses the position of the frame printed last.
    EXPECT_EQ(get(2910, {"y"}), "f(213): Cannot open DBINFO file (y)");
    emi_push(2, "dir/g.c", 7, 0, 2910, {"z"});
    EXPECT_STREQ(emi_gettop(0), "dir/g.c(7): Cannot open DBINFO file (z)");
    // Internal errors carry the prefix too.
    emi_push(2, "h", 9, 0, 400);
    // emi_gettop left its frame in place, so two frames are dropped here and the flush below
    // prints one line.
    emi_clear(0);
    emi_push(2, "h", 9, 0, 400);
    EXPECT_EQ(flush(0), "h(9): Internal error: Couldn't find message #400 in DB\n");
}

}  // namespace
