// What a script's child sees of the engine: while the engine holds a
// database, RFC sockets and a pipe, and the database client's set-up has
// put a password into its settings, a captured child finds no descriptor
// open above 2 and no password in its environment. The child is a copy of
// this program, which reports and ends before any test runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/dbutil/dbutil.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/stv_fixture.h"
#include "pel/ccall/shim_fixture.h"
#include "rfc/rfc/rfc.h"
#include "stvclient/stv.h"
#include "stvclient/stv_env.h"

extern char** environ;

namespace {
using cctest::S;
using cctest::shim;

constexpr const char kProbeFlag[] = "VRX_LIB_SERVED_PROBE";
constexpr const char kSecret[] = "probe-Pa55-word";

// In the copy: every descriptor from 3 to 1023 that fcntl finds open, then
// whether any environment entry names or holds the password.
class DescriptorProbe : public ::testing::Environment {
  public:
    void SetUp() override {
        if (std::getenv(kProbeFlag) == nullptr) return;
        std::string out;
        for (int fd = 3; fd <= 1023; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) out += std::to_string(fd) + " ";
        bool secret = false;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            secret = secret || entry.rfind("WIN32PASS=", 0) == 0 ||
                     entry.find(kSecret) != std::string::npos;
        }
        out += secret ? "secret" : "clean";
        std::printf("%s\n", out.c_str());
        std::fflush(stdout);
        std::_Exit(0);
    }
};
[[maybe_unused]] ::testing::Environment* const g_probe =
    ::testing::AddGlobalTestEnvironment(new DescriptorProbe);

std::string self_exe() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(ChildView, NoDescriptorAboveTwoAndNoPasswordWhileTheEngineHoldsThem) {
    vrxtest::ProdScopedEnv alt("VRX_IP_ALT", "127.0.0.1");
    stv_fixture::ServerDir server;
    ASSERT_TRUE(stv_fixture::create_schema_database("probe"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    dbu_set_client_env(server.server().c_str(), "localhost", "admin", kSecret);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(stv::env::get("WIN32PASS"), kSecret);
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    ASSERT_TRUE(Rfc_listen(0, nullptr, nullptr));
    // A pipe without close-on-exec, as a careless module might hold one.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    int held = 0;
    for (int fd = 3; fd <= 1023; ++fd) held += ::fcntl(fd, F_GETFD) != -1;
    EXPECT_GE(held, 5);  // database file, its journal or lock, two sockets, the pipe

    const std::string exe = self_exe();
    ASSERT_FALSE(exe.empty());
    std::string out;
    {
        vrxtest::ProdScopedEnv probe(kProbeFlag, "1");
        out = shim("pellib:Pellib_exec_cmd", {S(exe.c_str())}).text();
    }
    // The copy's test framework prints its banner first; the report is last.
    const size_t last = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
    EXPECT_EQ(last == std::string::npos ? out : out.substr(last + 1), "clean\n") << out;

    ::close(p[0]);
    ::close(p[1]);
    Rfc_free_all_conns();
    stv::disconnect();
    stv::env::wipe_all();
}

}  // namespace
