// Console input on a controlling terminal: a copy of this program runs in a
// session of its own on a pseudo-terminal and reads a line while serving
// through the RFC wait loop, as the engine does; the test types on the
// master. Ctrl-C raises the console interrupt, whose default action ends
// the engine, and the terminal must be left as it was found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fixtures/self_child.h"
#include "foundation/wendal/wd_signal.h"
#include "pel/ccall/shim_fixture.h"
#include "pel/lib/pelio_console.h"
#include "rfc/rfc/rfc.h"

namespace {

constexpr const char kFlag[] = "VRX_CONSOLE_PTY_CHILD";

// The child: "read ROW" reads a line through the row and answers with what
// it got; it is ready (signals routed, RFC up) before its first answer.
class ConsoleChild : public ::testing::Environment {
  public:
    void SetUp() override {
        if (std::getenv(kFlag) == nullptr) return;
        setenv("VRX_IP_ALT", "127.0.0.1", 1);
        const bool up = Rfc_init(0, 0, 20) != 0;
        wendal_DeliverSignals();
        vrxtest::write_all(4, up ? "up\n" : "down\n");
        vrxtest::serve_lines(3, [](const std::string& cmd, const std::string& arg) {
            if (cmd != "read") return;
            const cctest::Shim r = cctest::shim(arg.c_str(), {cctest::I(1)});
            const char* text = r.r.v.p != nullptr ? static_cast<const char*>(r.r.v.p) : "";
            vrxtest::write_all(4, "got " + vrxtest::escape_newlines(text) + "\n");
        });
        std::_Exit(0);
    }
};
[[maybe_unused]] ::testing::Environment* const g_child =
    ::testing::AddGlobalTestEnvironment(new ConsoleChild);

class ConsolePty : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access("/dev/ptmx", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/ptmx";
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
    }
    void TearDown() override {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    void type(const std::string& keys) const {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Waits (bounded) until the child's read has taken the terminal out
    // of canonical mode.
    bool raw_now() const {
        for (int i = 0; i < 20000; ++i) {
            termios t{};
            if (::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ICANON) == 0) return true;
            pollfd none{};
            ::poll(&none, 0, 1);
        }
        return false;
    }
    // Reads from the master until `want` has come (the console's echo).
    bool saw(const std::string& want) const {
        std::string got;
        while (got.find(want) == std::string::npos) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, vrxtest::SelfChild::kWatchdogMs) <= 0) return false;
            char buf[256];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return false;
            got.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    void expect_settings_back() const {
        termios after{};
        ASSERT_EQ(::tcgetattr(slave_, &after), 0);
        EXPECT_EQ(after.c_lflag, before_.c_lflag);
        EXPECT_EQ(after.c_iflag, before_.c_iflag);
        EXPECT_EQ(std::memcmp(after.c_cc, before_.c_cc, sizeof after.c_cc), 0);
    }
    int master_ = -1, slave_ = -1;
    termios before_{};
};

TEST_F(ConsolePty, ALineTypedOnTheControllingTerminal) {
    vrxtest::SelfChild child(kFlag, true, slave_);
    ASSERT_TRUE(child.started());
    std::string line;
    ASSERT_TRUE(child.read_line(line));
    ASSERT_EQ(line, "up");
    child.send_line("read pelio:Pelio_fgetsnb");
    ASSERT_TRUE(raw_now());
    type(
        "ab\x7f"
        "c\r");
    ASSERT_TRUE(child.read_line(line));
    EXPECT_EQ(line, "got ac\\n");
    expect_settings_back();
    EXPECT_EQ(child.wait_exit(), 0);
}

TEST_F(ConsolePty, CtrlCEndsTheEngineAndTheTerminalComesBack) {
    const struct {
        const char* row;
        const char* key;
        const char* echo;
    } rows[] = {
        {"pelio:Pelio_fgetsnb", "x", "x"},
        // A password is never echoed: the read is seen through the mode.
        {"pelio:Pelio_fgetpassword", "", ""},
    };
    for (const auto& r : rows) {
        vrxtest::SelfChild child(kFlag, true, slave_);
        ASSERT_TRUE(child.started());
        std::string line;
        ASSERT_TRUE(child.read_line(line));
        ASSERT_EQ(line, "up");
        child.send_line(std::string("read ") + r.row);
        ASSERT_TRUE(raw_now()) << r.row;
        if (*r.key != '\0') {
            type(r.key);
            ASSERT_TRUE(saw(r.echo)) << r.row;
        }
        type(std::string(1, static_cast<char>(before_.c_cc[VINTR])));
        // The default action of the console interrupt ends the process with
        // status 3 before any answer.
        EXPECT_FALSE(child.read_line(line)) << line;
        EXPECT_EQ(child.wait_exit(), 3) << r.row;
        expect_settings_back();
    }
}

}  // namespace
