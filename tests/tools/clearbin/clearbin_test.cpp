// Clearing binary values on a real database: the windows and their edges,
// step sizes read and refused, a step near 2^31 that ends after one window,
// rows outside the windows untouched, each window a statement of its own,
// and the failures.
#include "tools/clearbin/clearbin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/dbutil_fixture.h"
#include "fixtures/prod_fixture.h"
#include "foundation/os/msg.h"
#include "stvclient/stv.h"
#include "tools/tool_router.h"

namespace {

using dbutil_fixture::DbuEnv;

// Runs the tool's main function inside the test process against a database named bins. Tests fill
// it with rows(), call run(), then compare still_set() and the logged statements with what the
// windows should have done.
class ClearBinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stv::register_runtime();
        ASSERT_TRUE(env_.create_database("bins"));
    }
    // Attribute rows with these ids; a negative id has a NULL binval.
    void rows(const std::vector<int>& ids) {
        // The connection is opened and closed inside this helper, so none is left over when the
        // tool opens its own.
        ASSERT_TRUE(stv::connect(env_.conn("bins"), stv::Open::Shared));
        for (int id : ids) {
            // The sign only marks the NULL case: -20002 is stored as id 20002 with name a20002 and
            // no binval.
            const int n = id < 0 ? -id : id;
            const std::string name = "a" + std::to_string(n);
            // The explicit length 5 keeps the leading zero bytes, which would otherwise end the
            // literal at once. The value is a four-byte big-endian length of 1 followed by one
            // byte, x.
            const stv::In in[] = {stv::In::integer(n), stv::In::varchar(name),
                                  id < 0 ? stv::In::null_of(stv::Type::Byte)
                                         : stv::In::byte(std::string_view("\0\0\0\1x", 5))};
            ASSERT_TRUE(stv::execute_static(
                "insert into attrib (id, name, modify_time, binval, is_attr_of, has_attype) "
                "values (?, ?, 1, ?, 10001, 10001)",
                in));
        }
        ASSERT_TRUE(stv::disconnect());
    }
    // The ids whose binval is still set, in id order.
    std::vector<int> still_set() {
        // The helper returns a value, so it uses EXPECT: GoogleTest's ASSERT macros need a void
        // function.
        std::vector<int> out;
        EXPECT_TRUE(stv::connect(env_.conn("bins"), stv::Open::Shared));
        EXPECT_TRUE(stv::declare_static(
            "left_c", "select id from attrib where binval is not null order by id"));
        EXPECT_TRUE(stv::open("left_c"));
        stv::Row row;
        while (stv::fetch("left_c", row)) out.push_back(row.integer(0));
        stv::close("left_c");
        stv::free_cursor("left_c");
        stv::disconnect();
        return out;
    }
    // The name goes in before any pointer is taken, since an insert may move the strings. args is
    // a by-value copy, so the pointers stay valid and writable for the whole call, and the closing
    // null is not counted in argc.
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "vrxdb_clear_binvals");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return clearbin_main(static_cast<int>(args.size()), argv.data());
    }
    // The tool's own debug lines (the utility layer's come before them).
    static std::string progress(const vrxtest::ProdMsgCapture& msgs) {
        // If the marker is missing the whole text comes back, so a failed comparison shows what
        // was logged instead.
        const std::string all = msgs.text(MSG_DEBUG);
        const size_t at = all.find("Updating...");
        return at == std::string::npos ? all : all.substr(at);
    }
    // Each window is one update statement, so this count is the number of windows run since the
    // log was last cleared.
    int updates() const { return env_.count("STATIC update attrib"); }
    // Must stay above router_, whose initializer calls env_.home(); members are built in
    // declaration order.
    DbuEnv env_;
    tooltest::ToolRouter router_{env_.home()};  // the tool programs' administrator record
};

TEST_F(ClearBinTest, DefaultWindowsClearEveryRowUpToTheHighest) {
    // 20000 and 20001 lie on the two sides of a window edge, 20002 is NULL from the start, and
    // 35000 ends the run in the middle of a window.
    rows({9000, 10001, 20000, 20001, -20002, 35000});
    // Cleared after the rows are in, so that the counts below cover the tool's statements and not
    // the setup.
    env_.clear_log();
    vrxtest::ProdMsgCapture msgs;
    EXPECT_EQ(run({env_.conn("bins")}), 0);
    // Windows (10000, 20000], (20000, 30000], (30000, 40000]; 9000 lies below them.
    EXPECT_EQ(still_set(), std::vector<int>{9000});
    EXPECT_EQ(updates(), 3);
    // No transaction is opened around the windows, so each update stands by itself.
    EXPECT_EQ(env_.count("BEGIN WORK"), 0);
    // A line shows the lower bound of its window; the last one shows the highest id and ends in a
    // single full stop.
    EXPECT_EQ(progress(msgs), "Updating...\n10000...\n20000...\n30000...\n35000.\n");
}

TEST_F(ClearBinTest, StepSizes) {
    struct Case {
        const char* step;
        // Counted from 10000: step 2 gives (10000, 10002], (10002, 10004] and (10004, 10006], so 3
        // windows.
        int windows;  // up to the highest id 10005
    };
    // 12abc is accepted on its leading digits, and a step of 12 covers all five rows. With
    // 2147483647 the first upper bound would be 2147493647, beyond a 32-bit int, and the last step
    // does not fit 32 bits itself; both must still end after one window.
    for (const Case& c : {Case{"1", 5}, Case{"2", 3}, Case{"12abc", 1}, Case{"2147483647", 1},
                          Case{"99999999999", 1}}) {
        ASSERT_TRUE(stv::connect(env_.conn("bins"), stv::Open::Shared));
        // The cases reuse the same ids, so the table is emptied before it is filled again.
        ASSERT_TRUE(stv::execute_immediate("delete from attrib"));
        ASSERT_TRUE(stv::disconnect());
        rows({10001, 10002, 10003, 10004, 10005});
        env_.clear_log();
        EXPECT_EQ(run({env_.conn("bins"), c.step}), 0) << c.step;
        EXPECT_EQ(updates(), c.windows) << c.step;
        EXPECT_TRUE(still_set().empty()) << c.step;
    }
}

TEST_F(ClearBinTest, RefusedStepSizes) {
    struct Case {
        const char* step;
        const char* message;
    };
    // Text without leading digits gets the first message; a number that reads well but is below 1
    // gets the second.
    for (const Case& c :
         {Case{"abc", "stepsize must be an integer, 'abc' doesn't qualify.\n"},
          Case{"", "stepsize must be an integer, '' doesn't qualify.\n"},
          Case{"0", "stepsize must be a positive integer, '0' doesn't qualify.\n"},
          Case{"-5", "stepsize must be a positive integer, '-5' doesn't qualify.\n"}}) {
        env_.clear_log();
        vrxtest::ProdMsgCapture msgs;
        EXPECT_EQ(run({env_.conn("bins"), c.step}), 1) << c.step;
        EXPECT_TRUE(msgs.has(MSG_PLAIN, "usage: "));
        EXPECT_TRUE(msgs.has(MSG_PLAIN, c.message)) << c.step;
        // The step is checked before the database is opened, so a refused call leaves no
        // connection in the log.
        EXPECT_EQ(env_.count("CONNECT"), 0);
    }
}

TEST_F(ClearBinTest, AnEmptyTableRunsNoWindow) {
    vrxtest::ProdMsgCapture msgs;
    EXPECT_EQ(run({env_.conn("bins")}), 0);
    EXPECT_EQ(updates(), 0);
    // Without rows the highest id is reported as 0, which lies below the first window, so the loop
    // has nothing to do.
    EXPECT_EQ(progress(msgs), "Updating...\n0.\n");
}

TEST_F(ClearBinTest, AFailedWindowKeepsTheWindowsDone) {
    rows({10001, 10002, 10003});
    // The last value lets one matching update through: with step 1 the window for 10001 succeeds
    // and the one for 10002 fails.
    stv::testing::inject({"update attrib", stv::testing::Op::Static, -244, -107, 1});
    vrxtest::ProdMsgCapture msgs;
    EXPECT_EQ(run({env_.conn("bins"), "1"}), 1);
    stv::testing::clear_faults();
    EXPECT_TRUE(msgs.has(MSG_ERROR, "update failed (-244)\n"));
    EXPECT_TRUE(msgs.has(MSG_ERROR, "ISAM (-107)\n"));
    // The finished window is not undone, and the run stops at the failure without trying 10003.
    EXPECT_EQ(still_set(), (std::vector<int>{10002, 10003}));
}

TEST_F(ClearBinTest, OpenAndMaxFailures) {
    {
        vrxtest::ProdMsgCapture msgs;
        EXPECT_EQ(run({"nosuch@" + env_.server()}), 1);
        EXPECT_TRUE(msgs.has(MSG_ERROR, "Could not open database nosuch@" + env_.server() + ".\n"));
    }
    // The database opens this time; the fault hits the query for the highest id, which comes
    // before the first window.
    stv::testing::inject({"select max", stv::testing::Op::SelectOne, -206, -111});
    vrxtest::ProdMsgCapture msgs;
    EXPECT_EQ(run({env_.conn("bins")}), 1);
    stv::testing::clear_faults();
    EXPECT_TRUE(msgs.has(MSG_ERROR, "get max id failed (-206)\n"));
}

TEST_F(ClearBinTest, ProgramUsageOnStandardOutput) {
    const std::string tool = env_.prod().install_program(
        vrxtest::prod_build_path("bin/vrxdb_clear_binvals"), "bin/vrxdb_clear_binvals");
    // One call lacks the database name and the other has an argument too many.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{tool}, std::vector<std::string>{tool, "a", "1", "x"}}) {
        const vrxtest::ProdRun r = vrxtest::prod_run(args);
        EXPECT_EQ(r.status, 1);
        // The usage line repeats the program path as it was called, and it goes to standard
        // output, not to the error stream.
        EXPECT_EQ(r.out, "usage: " + tool + " <dbname> [stepsize]\n");
    }
    rows({10001, 10002});
    // The same work through the installed program in a process of its own, with the default step.
    const vrxtest::ProdRun r = vrxtest::prod_run({tool, env_.conn("bins")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(still_set().empty());
}

}  // namespace
