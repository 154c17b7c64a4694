// Command-line switches: removal from the vector, values, last wins, the
// end marker and the requires-a-value error.
#include "foundation/os/switch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace {

enum { kD = 1, kL, kT, kEsd };

// A command line in the form main receives: writable strings and a null pointer after the last,
// which argc does not count. The pointers lead into store, so store must not change afterwards and
// a copied Args would still point into the original.
struct Args {
    explicit Args(std::vector<std::string> a) : store(std::move(a)) {
        for (auto& s : store) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
        argc = static_cast<int>(store.size());
    }
    std::vector<std::string> left() const {
        std::vector<std::string> v;
        for (int i = 0; i < argc; ++i) v.push_back(ptrs[i]);
        // Removing switches must move the closing null down together with argc, or code that walks
        // to the null would see stale entries.
        EXPECT_EQ(ptrs[argc], nullptr);
        return v;
    }
    std::vector<std::string> store;
    std::vector<char*> ptrs;
    int argc;
};

// Reads the module's list from its start and copies each value. A switch without a value must
// arrive as an empty string, since building std::string from null is not allowed.
std::vector<std::pair<int32_t, std::string>> parsed() {
    std::vector<std::pair<int32_t, std::string>> v;
    int32_t id;
    const char* value;
    for (int ok = Switch_GetFirst(&id, &value); ok; ok = Switch_GetNext(&id, &value)) {
        v.emplace_back(id, value);
    }
    return v;
}

class SwitchTest : public ::testing::Test {
  protected:
    void SetUp() override { sw::reset_for_tests(); }
    void TearDown() override { sw::reset_for_tests(); }
    // The table ends at the entry with id -1. "l" and "ls" share one id and one target, so the
    // parsed list cannot tell them apart; "t" takes no value and has no target.
    int parse(Args& a, int32_t l_flags = SWITCH_VALUE) {
        return Switch_Parse(&a.argc, a.ptrs.data(), 0, &error_,
                            {{kD, "d", SWITCH_VALUE, &d_},
                             {kL, "l", l_flags, &l_},
                             {kL, "ls", l_flags, &l_},
                             {kT, "t", 0, nullptr},
                             {kEsd, "esd", SWITCH_VALUE, nullptr},
                             {-1, nullptr, 0, nullptr}});
    }
    const char* error_ = nullptr;
    const char* d_ = nullptr;
    const char* l_ = nullptr;
};

TEST_F(SwitchTest, ValueSwitchIsRemovedWithItsValue) {
    Args a({"prog", "-d", "db", "mod", "fn"});
    ASSERT_EQ(parse(a), 1);
    EXPECT_EQ(a.left(), (std::vector<std::string>{"prog", "mod", "fn"}));
    ASSERT_NE(d_, nullptr);
    EXPECT_STREQ(d_, "db");
    // On success the error text is set to an empty string, not left null.
    EXPECT_STREQ(error_, "");
}

TEST_F(SwitchTest, UnknownSwitchStays) {
    // Names are matched whole, so "-tt" is not "-t". An unknown switch is no error: it stays in
    // place for the caller, and the 40-letter word without a dash is an ordinary argument.
    Args a({"prog", "-x", "mod", "-tt", std::string(40, 'l')});
    ASSERT_EQ(parse(a), 1);
    EXPECT_EQ(a.left(),
              (std::vector<std::string>{"prog", "-x", "mod", "-tt", std::string(40, 'l')}));
    EXPECT_TRUE(parsed().empty());
}

TEST_F(SwitchTest, RepeatedSwitchKeepsAllOrLast) {
    Args a({"prog", "-l", "a", "-l", "b"});
    ASSERT_EQ(parse(a), 1);
    EXPECT_EQ(parsed(), (std::vector<std::pair<int32_t, std::string>>{{kL, "a"}, {kL, "b"}}));
    EXPECT_STREQ(l_, "b");

    // The parsed list outlives a call, so without this the entries of the first command line would
    // appear in front of the new ones.
    sw::reset_for_tests();
    Args b({"prog", "-l", "a", "/t", "-l", "b"});
    ASSERT_EQ(parse(b, SWITCH_VALUE | SWITCH_LAST_WINS), 1);
    // With last-wins the earlier "a" is dropped and "b" is added at the end. That puts the /t
    // entry first, although a -l came before it on the command line. A slash introduces a switch
    // just as a dash does.
    EXPECT_EQ(parsed(), (std::vector<std::pair<int32_t, std::string>>{{kT, ""}, {kL, "b"}}));
    EXPECT_STREQ(l_, "b");
    EXPECT_EQ(b.left(), (std::vector<std::string>{"prog"}));
}

TEST_F(SwitchTest, MissingValueFails) {
    Args a({"prog", "-d"});
    errno = 0;
    // The vector ends where the value should be. The error text names the switch without its dash.
    EXPECT_EQ(parse(a), 0);
    EXPECT_EQ(errno, 2);
    EXPECT_STREQ(error_, "Switch 'd' requires a value!");
}

TEST_F(SwitchTest, LoneDashOrSlashEndsSwitches) {
    for (const char* end : {"-", "/"}) {
        sw::reset_for_tests();
        Args a({"prog", end, "-d", "x"});
        ASSERT_EQ(parse(a), 1);
        // The marker itself is removed, but what follows stays even where it looks like a known
        // switch, so "-d" and "x" reach the caller as plain arguments.
        EXPECT_EQ(a.left(), (std::vector<std::string>{"prog", "-d", "x"})) << end;
        EXPECT_TRUE(parsed().empty());
    }
}

// The usual mix: both spellings of the list switch feed the same id in command-line order, and the
// plain arguments close up behind the program name.
TEST_F(SwitchTest, EngineCommandLine) {
    Args a({"prog", "-d", "db", "-l", "a", "-ls", "b", "mod", "fn", "x"});
    ASSERT_EQ(parse(a), 1);
    EXPECT_EQ(a.left(), (std::vector<std::string>{"prog", "mod", "fn", "x"}));
    EXPECT_EQ(parsed(),
              (std::vector<std::pair<int32_t, std::string>>{{kD, "db"}, {kL, "a"}, {kL, "b"}}));
}

TEST_F(SwitchTest, LongValueKeptWhole) {
    const std::string v(300, 'v');
    // The switch stands after a plain argument and is still found, so "mod" does not end the
    // search. The 300 characters must come back uncut.
    Args a({"prog", "mod", "-esd", v, "fn"});
    ASSERT_EQ(parse(a), 1);
    EXPECT_EQ(a.left(), (std::vector<std::string>{"prog", "mod", "fn"}));
    EXPECT_EQ(parsed(), (std::vector<std::pair<int32_t, std::string>>{{kEsd, v}}));
}

TEST_F(SwitchTest, ParsedListGrowsAcrossCalls) {
    Args a({"prog", "-t"});
    ASSERT_EQ(parse(a), 1);
    Args b({"prog", "-d", "z"});
    ASSERT_EQ(parse(b), 1);
    // The second call added to the list of the first instead of replacing it, so callers that
    // parse twice get both sets in order.
    EXPECT_EQ(parsed(), (std::vector<std::pair<int32_t, std::string>>{{kT, ""}, {kD, "z"}}));
    Args c({"prog"});
    // A command line with no switches is a success.
    EXPECT_EQ(parse(c), 1);
}

}  // namespace
