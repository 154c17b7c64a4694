// Service control for the server library: the wait counts (through a clock
// that never sleeps), the codes the callers rely on, the server's own
// service started and stopped, and the password that is never stored.
#include "vrxdb/server/svc.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "fixtures/prod_home.h"
#include "foundation/os/msg.h"
#include "foundation/os/winsvc.h"
#include "foundation/wendal/wd_clock.h"
#include "ntsupport/ntsys.h"
#include "registry/regstore.h"
#include "stvclient/stv.h"
#include "vrxdb/server/os_nt.h"
#include "vrxdb/server/stlvenv.h"
#include "vrxdb/vrxdb_asadmin.h"

namespace {

using vrxtest::ProdMsgCapture;
using vrxtest::ProdScopedEnv;

// Runs the service calls in a fixture that points the registry and server folders into a temporary
// tree and installs a clock whose waits merely add to a counter. The service tests there create a
// service, drive it and compare the codes returned. The clock's counters are globals, so the
// fixture zeroes them, and its destructor kills leftover processes before the tree goes. The
// account tests use no fixture; they switch process-wide functions off and must switch them on
// again. The last test runs without the fake clock and takes a product home's server from
// registration to removal.
int g_waits = 0;
int64_t g_now = 0;
int64_t fake_now() { return g_now; }
// A wait takes no real time: it counts one call and moves the fake time on by its milliseconds, so
// three one-second waits leave g_waits at 3 and g_now at 3000.
void fake_wait(int, int ms) {
    ++g_waits;
    g_now += ms;
}
// Installed by address, so it must outlive each test that runs on it; both functions work on the
// same g_now, which lets a time limit expire without sleeping.
const wendal::Clock kFake{fake_now, fake_wait};

class Svc : public ::testing::Test {
  protected:
    Svc()
        : reg_("VRX_REGISTRY_DIR", (tmp_ / "reg").c_str()),
          stvdir_("STOLVARDIR", (tmp_ / "stv").c_str()),
          server_("STOLVARSERVER", "srv1") {
        // Installed before the test body runs, so the waits of the calls under test land in the
        // counters zeroed next.
        wendal::set_clock(&kFake);
        g_waits = 0;
        g_now = 0;
    }
    // Either name may be left by a test that stopped halfway, so both are tried, and one that
    // cannot be opened is skipped. SIGKILL is used because the sleeper takes no stop request. This
    // body runs before the members are destroyed, so the processes are dealt with while the
    // registry variables and the folder still exist.
    ~Svc() override {
        for (const char* name : {"sleeper", "srv1"}) {
            SvcHandle m = nullptr, s = nullptr;
            svcctl_open_manager(nullptr, 0, &m);
            if (svcctl_open_service(m, name, 0, &s) == SVC_OK) {
                int pid = 0;
                if (svcctl_pid(s, &pid) == SVC_OK) kill(pid, SIGKILL);
                svcctl_close(s);
                svcctl_wait_stopped(name);
            }
            svcctl_close(m);
        }
        // Takes kFake out of use, or later tests in this process would run on a clock that does
        // not sleep.
        wendal::set_clock(nullptr);
    }
    // Must stay the first member: the constructor builds the registry and server paths from it,
    // and members are destroyed in reverse order, so the folder outlasts the variables that name
    // it.
    vrxtest::ProdTempDir tmp_;
    ProdScopedEnv reg_, stvdir_, server_;
};

// A null argument is refused before the service is looked up: asking about "x" with no place for
// the answer gives 13, although "x" does not exist either. With complete arguments a service that
// does not exist gives 1060.
TEST_F(Svc, MissingNames) {
    int answer = 0;
    EXPECT_EQ(
        Svc_CreateService(nullptr, nullptr, "d", 0x10, 3, "/bin/true", nullptr, nullptr, nullptr),
        13);
    EXPECT_EQ(Svc_CreateService(nullptr, "x", "d", 0x10, 3, nullptr, nullptr, nullptr, nullptr),
              13);
    EXPECT_EQ(Svc_IsRunning(nullptr, "x", nullptr), 13);
    EXPECT_EQ(Svc_IsRunning(nullptr, "nosuch", &answer), 1060);
    EXPECT_EQ(Svc_Stop(nullptr, "nosuch", 0), 1060);
    EXPECT_EQ(Svc_StartAndWait(nullptr, "nosuch", 0, 0, nullptr), 1060);
    EXPECT_EQ(Svc_QueryStatus(nullptr, nullptr), 13);

    ProdMsgCapture cap;
    // Svc_Start answers 1 for success and 0 for failure, the reverse of the calls above, so the
    // error number is found only in the debug message.
    EXPECT_EQ(Svc_Start(nullptr, "nosuch", 0, nullptr), 0);
    EXPECT_TRUE(cap.has(MSG_DEBUG, "OpenService failed, lpServiceName:nosuch, error:1060"));
    // An unknown machine fails one step earlier, at opening the manager, so the message names the
    // machine and error 53 and not the service.
    EXPECT_EQ(Svc_Start("elsewhere", "nosuch", 0, nullptr), 0);
    EXPECT_TRUE(cap.has(MSG_DEBUG, "OpenSCManager failed, machineName:elsewhere, error:53"));
}

TEST_F(Svc, ServiceThatNeverReports) {
    // The sleep program starts and stays alive but knows nothing of service control, so it never
    // reports that it is running.
    ASSERT_EQ(Svc_CreateService(nullptr, "sleeper", "Sleeper", 0x10, 3, "/bin/sleep 100000",
                                nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(Svc_Stop(nullptr, "sleeper", 5), 0);  // not running
    EXPECT_EQ(g_waits, 0);
    // The limit of 3 gives three waits of 1000 ms and then 1053. The process is left alive, which
    // is why the same call succeeds below without another wait.
    EXPECT_EQ(Svc_StartAndWait(nullptr, "sleeper", 3, 0, nullptr), 1053);
    EXPECT_EQ(g_waits, 3);
    EXPECT_EQ(g_now, 3000);
    // Running already: success without waiting.
    EXPECT_EQ(Svc_StartAndWait(nullptr, "sleeper", 3, 0, nullptr), 0);
    EXPECT_EQ(g_waits, 3);
    EXPECT_EQ(Svc_Start(nullptr, "sleeper", 0, nullptr), 0);  // no already-running pass
    // The process exists but accepts no controls, so the stop gives 1061 and the service goes on.
    EXPECT_EQ(Svc_Stop(nullptr, "sleeper", 3), 1061);
    // Starts at 7 so that the 0 below must have been written by the call. A process that has
    // started but not reported does not count as running.
    int answer = 7;
    EXPECT_EQ(Svc_IsRunning(nullptr, "sleeper", &answer), 0);
    EXPECT_EQ(answer, 0);
    // Deleting marks it; deleting a marked one is success.
    EXPECT_EQ(Svc_DeleteService(nullptr, "sleeper"), 0);
    EXPECT_EQ(Svc_DeleteService(nullptr, "sleeper"), 0);
}

TEST_F(Svc, TheServersServiceStartsAndStops) {
    ASSERT_TRUE(stv::server::create("srv1"));
    // The program's path is quoted so that a blank in it cannot split the command line.
    std::string line = "\"" + vrxtest::prod_stvsrv() + "\" service srv1";
    ASSERT_EQ(Svc_CreateService(nullptr, "srv1", "Server srv1", 0x10, 3, line.c_str(), nullptr,
                                nullptr, "secret"),
              0);
    const char* args[] = {"-sy"};
    ASSERT_EQ(Svc_StartAndWait(nullptr, "srv1", SVC_WAIT_FOREVER, 1, args), 0);
    int answer = 0;
    EXPECT_EQ(Svc_IsRunning(nullptr, "srv1", &answer), 0);
    EXPECT_EQ(answer, 1);
    SvcStatus st;
    // Like Svc_Start, this call answers 1 for success.
    ASSERT_EQ(Svc_QueryService(nullptr, 0, "srv1", 4, &st), 1);
    EXPECT_EQ(st.current_state, SVC_RUNNING);

    EXPECT_EQ(Svc_Stop(nullptr, "srv1", SVC_WAIT_FOREVER), 0);
    EXPECT_EQ(Svc_IsRunning(nullptr, "srv1", &answer), 0);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(Svc_DeleteService(nullptr, "srv1"), 0);
    // The service had stopped before it was deleted, so it is gone at once; the sleeper above was
    // still running and was merely marked.
    EXPECT_EQ(Svc_IsRunning(nullptr, "srv1", &answer), 1060);
}

// Both passwords begin with "pw-", so one search of the exported registry text covers the one
// given at creation and the one set later. Finding "someone" first proves that the export does
// contain this service's entry; without it the second search could pass on an empty text.
TEST_F(Svc, PasswordIsNeverStored) {
    ASSERT_EQ(Svc_CreateService(nullptr, "sleeper", nullptr, 0x10, 3, "/bin/true", nullptr,
                                ".\\someone", "pw-create-1"),
              0);
    EXPECT_EQ(Svc_SetPassword(nullptr, "sleeper", "pw-set-2"), 0);
    EXPECT_EQ(Svc_SetPassword(nullptr, "nosuch", "pw"), 1060);
    HKEY k = nullptr;
    ASSERT_EQ(regstore_open_key(HKEY_LOCAL_MACHINE, "", KEY_READ, &k), REGSTORE_OK);
    std::string text;
    ASSERT_EQ(regstore_export(k, &text), REGSTORE_OK);
    regstore_close_key(k);
    EXPECT_NE(text.find("someone"), std::string::npos);
    EXPECT_EQ(text.find("pw-"), std::string::npos);
}

TEST(SystemAccount, LooksTheFunctionUpOnce) {
    // Drops what an earlier test may have looked up, so the answer comes from a fresh lookup.
    os_nt_reset_for_tests();
    EXPECT_EQ(OS_IsSystemAccount(), geteuid() == 0 ? 1 : 0);

    // Both resets are needed before the functions are made unavailable, or a lookup kept from the
    // call above could still answer.
    winsvc::reset_for_tests();
    os_nt_reset_for_tests();
    vrxnt_set_unavailable_for_tests(true);
    {
        ProdMsgCapture cap;
        EXPECT_EQ(OS_IsSystemAccount(), 0);
        EXPECT_EQ(cap.text(MSG_ERROR), "Cannot locate function OS_IsSystemAccount()!!!\n");
    }
    // The setting belongs to the whole process. It is lifted first and the failed lookups are
    // dropped after it, so later tests find the functions again.
    vrxnt_set_unavailable_for_tests(false);
    winsvc::reset_for_tests();
    os_nt_reset_for_tests();
}

TEST(SystemAccount, DomainControllerIsThisComputerOnly) {
    os_nt_reset_for_tests();
    const std::string me = ntsys_computer_name();
    char buf[18];
    for (const char* domain : {"", ".", me.c_str()}) {
        // Wiped on each pass so that the name written for the domain before cannot pass for a new
        // answer.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(OS_GetDCName(domain, buf, sizeof buf), 1) << domain;
        EXPECT_EQ(std::string(buf), me) << domain;
    }
    EXPECT_EQ(OS_GetDCName("ELSEWHERE", buf, sizeof buf), 0);
    // A failed call empties the buffer, which until then held this computer's name from the last
    // pass.
    EXPECT_EQ(std::string(buf), "");
    EXPECT_EQ(OS_IsBackupDomainController(), 0);

    winsvc::reset_for_tests();
    os_nt_reset_for_tests();
    vrxnt_set_unavailable_for_tests(true);
    {
        ProdMsgCapture cap;
        EXPECT_EQ(OS_GetDCName("", buf, sizeof buf), 0);
        EXPECT_EQ(OS_IsBackupDomainController(), 0);
        EXPECT_EQ(cap.text(MSG_ERROR),
                  "Cannot locate function OS_GetDCName()!!!\n"
                  "Cannot locate function OS_IsBackupDomainController()!!!\n");
        // Clears the two errors already checked, so the text below shows exactly what the next
        // call reports.
        cap.clear();
        // The backup's question: the error, and no second run.
        EXPECT_EQ(vrxdb_is_system_account(), 0);
        EXPECT_EQ(cap.text(MSG_ERROR), "Cannot locate function OS_IsSystemAccount()!!!\n");
    }
    vrxnt_set_unavailable_for_tests(false);
    winsvc::reset_for_tests();
    os_nt_reset_for_tests();
}

}  // namespace

// --- the calls a fresh installation's test makes -----------------------------------

namespace {

// The variables are cleared before the home is made, and as saved is declared first, they are put
// back after the home is gone.
TEST(ServerService, FreshInstallationComesOnLine) {
    std::vector<std::unique_ptr<ProdScopedEnv>> saved;
    for (const char* v :
         {"STOLVARDIR", "STOLVARSERVER", "TWCONFIG", "STOLVARSQLHOSTS", "REGMACHINE"})
        saved.push_back(std::make_unique<ProdScopedEnv>(v, nullptr));
    vrxtest::ProdHome home;
    const std::string srv = home.server();
    // The service finds its server through the registry alone.
    std::string line = "\"" + home.stvdir() + "/bin/stvsrv\" service " + srv;
    ASSERT_EQ(Svc_CreateService(nullptr, srv.c_str(), srv.c_str(), 0x10, 3, line.c_str(), nullptr,
                                nullptr, nullptr),
              0);
    // A failing check never leaves the service behind.
    struct Ender {
        // A reference to srv, which is declared earlier and so outlives this object.
        const std::string& name;
        // Runs on a failed ASSERT too, since that returns from the test. The wait follows the kill
        // so that the process has ended before the home is taken down.
        ~Ender() {
            SvcHandle m = nullptr, s = nullptr;
            svcctl_open_manager(nullptr, 0, &m);
            int pid = 0;
            if (svcctl_open_service(m, name.c_str(), 0, &s) == SVC_OK &&
                svcctl_pid(s, &pid) == SVC_OK)
                kill(pid, SIGKILL);
            svcctl_close(s);
            svcctl_close(m);
            svcctl_wait_stopped(name.c_str());
        }
    } ender{srv};
    const char* args[] = {"-isy"};
    // Svc_Start does not wait for the server to be ready, hence the separate wait before the first
    // question about its state.
    ASSERT_EQ(Svc_Start(nullptr, srv.c_str(), 1, args), 1);
    ASSERT_EQ(svcctl_wait_start_done(srv.c_str()), SVC_OK);
    int running = 0;
    ASSERT_EQ(Svc_IsRunning(nullptr, srv.c_str(), &running), 0);
    EXPECT_EQ(running, 1);

    // The variables were cleared above, so this process takes them from the registry before twmode
    // is run as its child.
    ASSERT_EQ(StlvEnv_SetEnv(), 1);
    vrxtest::ProdRun r = vrxtest::prod_run({home.stvdir() + "/bin/twmode", "-my"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(stv::server::create_dbspace(srv, "vrx"));
    int32_t state = -1;
    ASSERT_EQ(SrvState_Get(&state, home.stvdir().c_str()), 1);
    EXPECT_EQ(state, SRV_STATE_ON_LINE);
    EXPECT_FALSE(stv::server::database_file(srv, "sysmaster").empty());

    // With a wait of 0 the call returns without waiting for the end, so the state is read only
    // after the wait on the next line.
    EXPECT_EQ(Svc_Stop(nullptr, srv.c_str(), 0), 0);
    ASSERT_EQ(svcctl_wait_stopped(srv.c_str()), SVC_OK);
    ASSERT_EQ(SrvState_Get(&state, home.stvdir().c_str()), 1);
    EXPECT_EQ(state, SRV_STATE_OFF_LINE);
    EXPECT_EQ(Svc_DeleteService(nullptr, srv.c_str()), 0);
}

}  // namespace
