// The two-process helper of the utility-layer tests (dbu_child.h). The
// child side runs as a global test environment, so every static object of
// the program is built before it starts.
#include "dbu_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "db/dbutil/dbutil.h"
#include "fixtures/admin_record_fixture.h"
#include "foundation/os/msg.h"

extern char** environ;

namespace dbu_child {
namespace {

constexpr int kWatchdogMs = 20000;

std::string g_messages;

void collect(const void* text, unsigned int type) {
    if (type < MSG_WIDE && text != nullptr) g_messages += static_cast<const char*>(text);
}

void write_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t w = ::write(fd, s.data() + off, s.size() - off);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
    }
}

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

void answer(bool ok, long value) {
    write_all(4, std::string(ok ? "OK " : "ERR ") + std::to_string(value) + " " +
                     escape(g_messages) + "\n");
    g_messages.clear();
}

[[noreturn]] void run_shell() {
    vrxtest::FixedAdminRecord admin("", "vrxadmin", vrxtest::kFixturePassword);
    admin_record_set_source(&admin);
    Msg_SetOutput(collect);
    std::string buf;
    char chunk[4096];
    for (;;) {
        size_t nl;
        while ((nl = buf.find('\n')) == std::string::npos) {
            const ssize_t n = ::read(3, chunk, sizeof chunk);
            if (n <= 0) ::_exit(0);
            buf.append(chunk, static_cast<size_t>(n));
        }
        const std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        const size_t sp = line.find(' ');
        const std::string cmd = line.substr(0, sp);
        const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (cmd == "open") {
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
            answer(v != -1, v);
        } else if (cmd == "lockmode") {
            const int r = dbu_set_lock_mode(std::atoi(arg.c_str()));
            answer(r == 1, r);
        } else if (cmd == "lock") {
            const int r = dbu_lock(arg.c_str());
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
    }
}

class ShellEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (std::getenv("DBU_TEST_SHELL") != nullptr) run_shell();
    }
};

[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

}  // namespace

Child::Child() {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0) return;
    if (::pipe2(up, O_CLOEXEC) != 0) {
        ::close(down[0]);
        ::close(down[1]);
        return;
    }
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.emplace_back("DBU_TEST_SHELL=1");
    std::vector<char*> envp;
    for (std::string& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    // No filter: the environment's set-up, which runs the shell, comes only
    // when some test is due to run.
    char* argv[] = {exe, nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
        // Move both ends out of the way first: either may already be 3 or 4,
        // and dup2 onto itself would keep close-on-exec.
        const int in = ::fcntl(down[0], F_DUPFD_CLOEXEC, 10);
        const int out = ::fcntl(up[1], F_DUPFD_CLOEXEC, 10);
        ::dup2(in, 3);
        ::dup2(out, 4);
        ::execve(exe, argv, envp.data());
        ::_exit(127);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
}

Child::~Child() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
        int st = 0;
        // The closed command pipe ends the shell; a stuck one is killed.
        struct pollfd none {};
        for (int i = 0; i < 200 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) ::poll(&none, 0, 10);
        if (::waitpid(pid_, &st, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
        }
    }
}

Reply Child::call(const std::string& command) {
    Reply r;
    write_all(to_, command + "\n");
    size_t nl;
    while ((nl = pending_.find('\n')) == std::string::npos) {
        struct pollfd p {from_, POLLIN, 0};
        if (::poll(&p, 1, kWatchdogMs) <= 0) {
            r.timed_out = true;
            return r;
        }
        char chunk[4096];
        const ssize_t n = ::read(from_, chunk, sizeof chunk);
        if (n <= 0) {
            r.timed_out = true;
            return r;
        }
        pending_.append(chunk, static_cast<size_t>(n));
    }
    const std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    r.ok = line.rfind("OK ", 0) == 0;
    const size_t a = line.find(' ');
    const size_t b = line.find(' ', a + 1);
    r.value = std::atol(line.substr(a + 1, b - a - 1).c_str());
    const std::string msgs = b == std::string::npos ? "" : line.substr(b + 1);
    for (size_t i = 0; i < msgs.size(); ++i) {
        if (msgs[i] == '\\' && i + 1 < msgs.size() && msgs[i + 1] == 'n') {
            r.messages += '\n';
            ++i;
        } else {
            r.messages += msgs[i];
        }
    }
    return r;
}

}  // namespace dbu_child
