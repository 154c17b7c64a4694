// Service control on Linux: records in the registry store, a detached start
// of a real program, liveness by the inherited lock, the stop control and
// deletion marks. The service that reports is stvsrv's server service; one
// that never reports is sleep(1).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "fixtures/prod_fixture.h"
#include "registry/regstore.h"
#include "services/svcctl.h"
#include "stvclient/stv.h"

namespace {

using vrxtest::ProdScopedEnv;
using vrxtest::ProdTempDir;

// Fixture that gives each test its own registry store and STOLVARDIR under a temporary folder,
// plus an open manager handle. Tests make services through create, which notes the names so that
// the destructor can end whatever still runs.
class Services : public ::testing::Test {
  protected:
    Services()
        : reg_("VRX_REGISTRY_DIR", (tmp_ / "reg").c_str()),
          stvdir_("STOLVARDIR", (tmp_ / "stv dir").c_str()),
          server_env_("STOLVARSERVER", "srv1") {
        EXPECT_EQ(svcctl_open_manager(nullptr, 0, &mgr_), SVC_OK);
    }
    // The body runs before the members are destroyed, so the environment and the temporary folder
    // are still in place while services are looked up and killed.
    ~Services() override {
        // Nothing a test started outlives it.
        for (const std::string& name : started_) {
            SvcHandle s = nullptr;
            // A test may have deleted its record, as the sleeper test does; then there is nothing
            // left to kill.
            if (svcctl_open_service(mgr_, name.c_str(), 0, &s) != SVC_OK) continue;
            int pid = 0;
            // The pid is used only when the call succeeds. Passing the initial 0 to kill would
            // signal the test's own process group.
            if (svcctl_pid(s, &pid) == SVC_OK) ::kill(pid, SIGKILL);
            svcctl_close(s);
            svcctl_wait_stopped(name.c_str());
        }
        svcctl_close(mgr_);
    }

    // The caller closes the returned handle. A failed creation is recorded without ending the
    // test, so callers may get null; the name is noted either way.
    SvcHandle create(const std::string& name, const std::string& image) {
        SvcConfig c{name.c_str(), nullptr, 0x10, 3, 1, image.c_str(), nullptr, nullptr};
        SvcHandle h = nullptr;
        EXPECT_EQ(svcctl_create(mgr_, c, &h), SVC_OK);
        started_.push_back(name);
        return h;
    }
    static uint32_t state(SvcHandle h) {
        SvcStatus st;
        EXPECT_EQ(svcctl_query(h, &st), SVC_OK);
        return st.current_state;
    }
    // The program lies in a folder whose name holds a blank.
    std::string stvsrv_line() const {
        std::string link = tmp_ / "stv dir/bin/stvsrv";
        vrxtest::prod_make_dirs(tmp_ / "stv dir/bin");
        ::unlink(link.c_str());
        // The unlink above lets a second call in the same test replace the link instead of failing
        // because it exists.
        EXPECT_EQ(::symlink(vrxtest::prod_stvsrv().c_str(), link.c_str()), 0);
        // The quotes keep the blank in "stv dir" inside the program path; the words after them are
        // arguments.
        return "\"" + link + "\" service srv1";
    }

    // Must stay the first member: the environment overrides below are built from its path, and it
    // is destroyed after them.
    ProdTempDir tmp_;
    ProdScopedEnv reg_, stvdir_, server_env_;
    SvcHandle mgr_ = nullptr;
    std::vector<std::string> started_;
};

TEST_F(Services, RecordsAndNames) {
    SvcHandle h = create("demo svc", "/bin/true");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(state(h), SVC_STOPPED);
    svcctl_close(h);

    // The record as the registry holds it.
    HKEY k = nullptr;
    ASSERT_EQ(regstore_open_key(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\demo svc",
                                KEY_READ, &k),
              REGSTORE_OK);
    char buf[64];
    uint32_t size = sizeof buf;
    ASSERT_EQ(regstore_query_value(k, "ImagePath", nullptr, buf, &size), REGSTORE_OK);
    EXPECT_STREQ(buf, "/bin/true");
    // The query takes the size by address and may have changed it, so the full capacity is set
    // again.
    size = sizeof buf;
    ASSERT_EQ(regstore_query_value(k, "DisplayName", nullptr, buf, &size), REGSTORE_OK);
    // create supplies no display name, and the stored one is the service name.
    EXPECT_STREQ(buf, "demo svc");
    regstore_close_key(k);

    SvcConfig again{"demo svc", nullptr, 0x10, 3, 1, "/bin/true", nullptr, nullptr};
    EXPECT_EQ(svcctl_create(mgr_, again, nullptr), SVC_ERR_EXISTS);
    SvcHandle s = nullptr;
    EXPECT_EQ(svcctl_open_service(mgr_, "nosuch", 0, &s), SVC_ERR_DOES_NOT_EXIST);
    // Malformed names get their own error, distinct from a well-formed name that has no record.
    for (const char* bad : {"", ".hidden", "a/b", "a\\b", "tab\there"})
        EXPECT_EQ(svcctl_open_service(mgr_, bad, 0, &s), SVC_ERR_INVALID_NAME) << bad;
    SvcHandle m = nullptr;
    EXPECT_EQ(svcctl_open_manager("\\\\otherhost", 0, &m), SVC_ERR_NO_MACHINE);
    for (const char* local : {"", ".", "localhost", "\\\\localhost"}) {
        ASSERT_EQ(svcctl_open_manager(local, 0, &m), SVC_OK) << local;
        svcctl_close(m);
    }
}

TEST_F(Services, StartReportStop) {
    ASSERT_TRUE(stv::server::create("srv1"));
    SvcHandle h = create("srv1", stvsrv_line());
    SvcStatus st;
    EXPECT_EQ(svcctl_stop(h, &st), SVC_ERR_NOT_ACTIVE);
    const char* args[] = {"-sy"};
    ASSERT_EQ(svcctl_start(h, 1, args), SVC_OK);
    // Nobody has waited yet, so a service that is still starting already counts as running.
    EXPECT_EQ(svcctl_start(h, 0, nullptr), SVC_ERR_ALREADY_RUNNING);
    // svcctl_start can return before the service reports, so the state is read only after this
    // wait.
    ASSERT_EQ(svcctl_wait_start_done("srv1"), SVC_OK);
    EXPECT_EQ(state(h), SVC_RUNNING);
    int pid = 0;
    ASSERT_EQ(svcctl_pid(h, &pid), SVC_OK);
    EXPECT_NE(pid, getpid());
    // Detached: a session of its own.
    EXPECT_NE(getsid(pid), getsid(0));

    ASSERT_EQ(svcctl_stop(h, &st), SVC_OK);
    EXPECT_EQ(svcctl_wait_stopped("srv1"), SVC_OK);
    EXPECT_EQ(state(h), SVC_STOPPED);
    EXPECT_EQ(svcctl_stop(h, &st), SVC_ERR_NOT_ACTIVE);
    svcctl_close(h);
}

TEST_F(Services, KilledServiceReadsAsStopped) {
    ASSERT_TRUE(stv::server::create("srv1"));
    SvcHandle h = create("srv1", stvsrv_line());
    ASSERT_EQ(svcctl_start(h, 0, nullptr), SVC_OK);
    ASSERT_EQ(svcctl_wait_start_done("srv1"), SVC_OK);
    ASSERT_EQ(state(h), SVC_RUNNING);
    int pid = 0;
    ASSERT_EQ(svcctl_pid(h, &pid), SVC_OK);
    // SIGKILL leaves the service no chance to report, so the stopped state below has to come from
    // the liveness check.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(svcctl_wait_stopped("srv1"), SVC_OK);
    EXPECT_EQ(state(h), SVC_STOPPED);
    EXPECT_EQ(svcctl_pid(h, &pid), SVC_ERR_NOT_ACTIVE);
    // It can start again.
    ASSERT_EQ(svcctl_start(h, 0, nullptr), SVC_OK);
    ASSERT_EQ(svcctl_wait_start_done("srv1"), SVC_OK);
    EXPECT_EQ(state(h), SVC_RUNNING);
    svcctl_close(h);
}

TEST_F(Services, NeverReportingStaysPendingAndRefusesStop) {
    SvcHandle h = create("sleeper", "/bin/sleep 100000");
    ASSERT_EQ(svcctl_start(h, 0, nullptr), SVC_OK);
    EXPECT_EQ(state(h), SVC_START_PENDING);
    SvcStatus st;
    EXPECT_EQ(svcctl_stop(h, &st), SVC_ERR_CANNOT_ACCEPT);
    // The refused stop still fills in the status.
    EXPECT_EQ(st.current_state, SVC_START_PENDING);

    // Delete marks a live service; a second delete says it is marked, and
    // the record goes once the service has ended.
    EXPECT_EQ(svcctl_delete(h), SVC_OK);
    EXPECT_EQ(svcctl_delete(h), SVC_ERR_MARKED_FOR_DELETE);
    EXPECT_EQ(svcctl_start(h, 0, nullptr), SVC_ERR_MARKED_FOR_DELETE);
    int pid = 0;
    // The handle stays usable after the deletion mark, which lets the test find the process and
    // end it.
    ASSERT_EQ(svcctl_pid(h, &pid), SVC_OK);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(svcctl_wait_stopped("sleeper"), SVC_OK);
    svcctl_close(h);
    EXPECT_EQ(svcctl_open_service(mgr_, "sleeper", 0, &h), SVC_ERR_DOES_NOT_EXIST);
}

TEST_F(Services, StartFailures) {
    SvcHandle h = create("missing", "/nonexistent/program arg");
    // A program that cannot be found fails the start itself, and the record stays stopped and can
    // be deleted.
    EXPECT_EQ(svcctl_start(h, 0, nullptr), SVC_ERR_NOT_FOUND);
    EXPECT_EQ(state(h), SVC_STOPPED);
    EXPECT_EQ(svcctl_delete(h), SVC_OK);
    svcctl_close(h);
    // A program that ends at once without reporting reads as stopped.
    h = create("quick", "/bin/true");
    // The start succeeds because the program could be run; its early end shows only afterwards.
    ASSERT_EQ(svcctl_start(h, 0, nullptr), SVC_OK);
    ASSERT_EQ(svcctl_wait_stopped("quick"), SVC_OK);
    EXPECT_EQ(state(h), SVC_STOPPED);
    svcctl_close(h);
    EXPECT_EQ(svcctl_report(SVC_RUNNING), SVC_ERR_DOES_NOT_EXIST);  // not a service
}

}  // namespace
