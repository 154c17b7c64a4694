// The two-process helper of the utility-layer tests (dbu_child.h). The
// child side runs as a global test environment, so every static object of
// the program is built before it starts.
#include "dbu_child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "db/dbutil/dbutil.h"
#include "fixtures/admin_record_fixture.h"
#include "foundation/os/msg.h"

namespace dbu_child {
namespace {

// Holds the messages of the command now running, until answer() sends and clears them.
std::string g_messages;

// Wide types carry text that is not a char string, so the cast is valid just below MSG_WIDE; wide
// messages are dropped.
void collect(const void* text, unsigned int type) {
    if (type < MSG_WIDE && text != nullptr) g_messages += static_cast<const char*>(text);
}

// Newlines are escaped because the parent reads one line per command. A call that returned 1
// without messages gives "OK 1 " with the second space still there.
void answer(bool ok, long value) {
    vrxtest::write_all(4, std::string(ok ? "OK " : "ERR ") + std::to_string(value) + " " +
                              vrxtest::escape_newlines(g_messages) + "\n");
    g_messages.clear();
}

[[noreturn]] void run_shell() {
    // The record lives on this stack frame while the library holds its address. That works because
    // the function leaves through _exit and never returns.
    vrxtest::FixedAdminRecord admin("", "vrxadmin", vrxtest::kFixturePassword);
    admin_record_set_source(&admin);
    Msg_SetOutput(collect);
    vrxtest::serve_lines(3, [](const std::string& cmd, const std::string& arg) {
        if (cmd == "open") {
            // Splitting at the last space lets the database name contain spaces: "a b 1" opens "a
            // b" in mode 1.
            const size_t k = arg.rfind(' ');
            const int r = dbu_open_db(arg.substr(0, k).c_str(), std::atoi(arg.c_str() + k + 1));
            answer(r == 1, r);
        } else if (cmd == "close") {
            const int r = dbu_close();
            answer(r == 1, r);
        } else if (cmd == "exec") {
            const int r = dbu_exec(arg.c_str());
            answer(r == 1, r);
        } else if (cmd == "value") {
            const long v = dbu_fetch_long_val(arg.c_str());
            // Failure is signalled by -1, so a query whose real result is -1 is answered with ERR
            // as well.
            answer(v != -1, v);
        } else if (cmd == "lockmode") {
            const int r = dbu_set_lock_mode(std::atoi(arg.c_str()));
            answer(r == 1, r);
        } else if (cmd == "lock") {
            const int r = dbu_lock(arg.c_str());
            // A lock succeeds with any positive result, and the parent gets that number as the
            // reply's value.
            answer(r > 0, r);
        } else if (cmd == "unlock") {
            const int r = dbu_unlock(std::atoi(arg.c_str()));
            answer(r == 1, r);
        } else if (cmd == "active") {
            const int r = dbu_active(arg.c_str());
            answer(true, r);
        } else if (cmd == "exit") {
            ::_exit(0);
        } else {
            g_messages = "unknown command";
            answer(false, -1);
        }
    });
    ::_exit(0);
}

class ShellEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // In the child this call does not return, so the copy runs none of the tests.
        if (std::getenv("DBU_TEST_SHELL") != nullptr) run_shell();
    }
};

// The variable exists for its initialiser, which registers the environment before main starts.
// GoogleTest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

}  // namespace

// The child keeps this process's environment: the server, the product home
// and the registry are found through it.
Child::Child() : proc_("DBU_TEST_SHELL", true) {}

Child::~Child() = default;

// Sends one command and waits for its line. "OK 12 text" has spaces at 2 and 5, which gives value
// 12 and messages "text". The command itself must not contain a newline.
Reply Child::call(const std::string& command) {
    Reply r;
    proc_.send_line(command);
    std::string line;
    if (!proc_.read_line(line)) {
        // No line at all is reported as a timeout, with ok false and value 0.
        r.timed_out = true;
        return r;
    }
    r.ok = line.rfind("OK ", 0) == 0;
    const size_t a = line.find(' ');
    const size_t b = line.find(' ', a + 1);
    r.value = std::atol(line.substr(a + 1, b - a - 1).c_str());
    r.messages = vrxtest::unescape_newlines(b == std::string::npos ? "" : line.substr(b + 1));
    return r;
}

}  // namespace dbu_child
