// The second process of the relationship store's lock tests (dbre_child.h).
// The child side runs as a global test environment, so every static object
// of the program is built before it starts. Its answers are one line each;
// while a delete waits for a table lock it sends "WAIT" lines first, so the
// parent acts on what the child is doing and never on time.
#include "dbre_child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "db/dbi/db_admin.h"
#include "db/dbi/dbre.h"
#include "db/dbi/dbs.h"
#include "db/dbi/dbt.h"
#include "fixtures/admin_record_fixture.h"
#include "fixtures/self_child.h"
#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"
#include "stvclient/stv.h"

namespace dbre_child {
namespace {

constexpr const char* kFlag = "DBRE_TEST_CHILD";

// unrelate FROM TO MODE NAME: MODE "release" or "hold".
void run_unrelate(const std::string& arg) {
    char mode[16] = {};
    int from = 0, to = 0, used = 0;
    if (std::sscanf(arg.c_str(), "%d %d %15s %n", &from, &to, mode, &used) != 3) {
        vrxtest::write_all(4, "R 0 0 bad\\ command|\n");
        return;
    }
    const std::string name = arg.substr(static_cast<size_t>(used));
    const bool releases = std::string_view(mode) == "release";
    int waits = 0;
    stv::testing::set_lock_wait_limit(std::chrono::milliseconds(0));
    stv::testing::set_log([&](std::string_view line) {
        if (line != "WAIT W relate") return;
        // The first wait has run out when the second begins: from here on
        // the holder is waited for, and told.
        if (++waits == 2 && releases)
            stv::testing::set_lock_wait_limit(std::chrono::milliseconds(-1));
        vrxtest::write_all(4, "WAIT\n");
    });
    emi_reset_for_tests();
    const int32_t level = dbt_start();
    vrx_test::StdCapture err(2);
    const int rc = level != 0 ? dbre_unrelate(from, name.c_str(), to) : 0;
    const std::string printed = err.finish();
    const int32_t msgno = emi_empty(0) ? 0 : emi_top(0);
    const std::string text = emi_empty(0) ? "" : emi_gettop(0);
    stv::testing::set_log(nullptr);
    if (level != 0) {
        if (rc)
            dbt_commit(level);
        else
            dbt_cancel(level);
    }
    vrxtest::write_all(4, "R " + std::to_string(rc) + " " + std::to_string(msgno) + " " +
                              vrxtest::escape_newlines(text) + "|" +
                              vrxtest::escape_newlines(printed) + "\n");
}

[[noreturn]] void serve() {
    // The connection set-up reads the administrator record, as in the parent.
    vrxtest::ScopedAdminRecord admin;
    vrxtest::serve_lines(3, [](const std::string& cmd, const std::string& arg) {
        if (cmd == "open") {
            vrx_test::StdCapture out(1);
            const int r = dbs_open(arg.c_str());
            out.finish();
            vrxtest::write_all(4, "O " + std::to_string(r) + "\n");
        } else if (cmd == "unrelate") {
            run_unrelate(arg);
        } else {
            ::_exit(0);
        }
    });
    ::_exit(0);
}

class ChildEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (std::getenv(kFlag) != nullptr) serve();
    }
};

[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ChildEnvironment);

}  // namespace

// The child keeps this process's environment: the server, the product home
// and the registry are found through it.
Child::Child() : proc_(kFlag, true) {}

bool Child::open(const std::string& dir) {
    proc_.send_line("open " + dir);
    std::string line;
    return proc_.read_line(line) && line == "O 1";
}

Outcome Child::unrelate(int from, const std::string& name, int to, bool holder_releases,
                        const std::function<void()>& on_second_wait) {
    Outcome o;
    proc_.send_line("unrelate " + std::to_string(from) + " " + std::to_string(to) +
                    (holder_releases ? " release " : " hold ") + name);
    std::string line;
    while (proc_.read_line(line)) {
        if (line == "WAIT") {
            if (++o.waits == 2 && holder_releases && on_second_wait) on_second_wait();
            continue;
        }
        if (line.rfind("R ", 0) != 0) continue;
        const size_t a = line.find(' ', 2);
        const size_t b = line.find(' ', a + 1);
        const size_t bar = line.rfind('|');
        o.rc = std::atoi(line.c_str() + 2);
        o.msgno = std::atoi(line.c_str() + a + 1);
        o.text = vrxtest::unescape_newlines(std::string_view(line).substr(b + 1, bar - b - 1));
        o.err = vrxtest::unescape_newlines(std::string_view(line).substr(bar + 1));
        o.done = true;
        break;
    }
    return o;
}

}  // namespace dbre_child
