// The administration command on a fresh installation, through the real
// programs: the server's service registered and started (-isy), brought
// on-line with twmode and given its "vrx" dbspace; then vrxdb create, the
// object store opening the directory and committing a version, info and a
// next id, protect, unprotect, refresh, and delete leaving nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbs.h"
#include "db/dbi/dbt.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/router_home.h"
#include "foundation/prod/admin_record.h"
#include "foundation/wendal/wd_ident.h"
#include "rfc/services/dbutils.h"
#include "rfc/services/prodadm.h"
#include "services/svcctl.h"
#include "stvclient/stv.h"
#include "vrxdb/server/stlvenv.h"
#include "vrxdb/server/svc.h"

namespace {

using vrxtest::ProdRun;
using vrxtest::ProdScopedEnv;

ProdRun vrxdb(std::vector<std::string> words, const std::string& input = "") {
    words.insert(words.begin(), vrxtest::prod_build_path("bin/vrxdb"));
    return vrxtest::prod_run(words, input);
}

bool exists(const std::string& p) {
    struct stat sb {};
    return lstat(p.c_str(), &sb) == 0;
}

TEST(Demonstration, FreshInstallationToDelete) {
    std::vector<std::unique_ptr<ProdScopedEnv>> saved;
    for (const char* v :
         {"STOLVARDIR", "STOLVARSERVER", "TWCONFIG", "STOLVARSQLHOSTS", "REGMACHINE"})
        saved.push_back(std::make_unique<ProdScopedEnv>(v, nullptr));
    // 1. The home, the registry, the router with a record for this user.
    vrxtest::RouterHome inst;
    ASSERT_NE(inst.start(), "");
    ASSERT_EQ(prodadm_SaveAdminInfo("", wendal_getlogin(), ""), 1);
    vrxtest::ProdHome& home = inst.home();
    const std::string srv = home.server();
    // This computer is the database server, installed where the client
    // looks for it (the product home's "stolvar").
    home.set_env_value("STOLVARSERVER", srv.c_str());
    const std::string stolvar = home.home() + "/stolvar";
    home.set_env_value("STOLVARDIR", stolvar.c_str());
    const std::string line = "\"" + home.stvdir() + "/bin/stvsrv\" service " + srv;
    ASSERT_EQ(Svc_CreateService(nullptr, srv.c_str(), srv.c_str(), 0x10, 3, line.c_str(), nullptr,
                                nullptr, nullptr),
              0);
    struct Ender {
        const std::string& name;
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
            Svc_DeleteService(nullptr, name.c_str());
        }
    } ender{srv};
    const char* args[] = {"-isy"};
    ASSERT_EQ(Svc_Start(nullptr, srv.c_str(), 1, args), 1);
    ASSERT_EQ(svcctl_wait_start_done(srv.c_str()), SVC_OK);
    ASSERT_EQ(StlvEnv_SetEnv(), 1);
    // This process's own client reads the same server.
    ASSERT_TRUE(stv::put_env("STOLVARDIR=" + stolvar));
    ASSERT_TRUE(stv::put_env("STOLVARSERVER=" + srv));
    ASSERT_TRUE(stv::register_runtime());
    ProdRun r = vrxtest::prod_run({home.stvdir() + "/bin/twmode", "-my"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(stv::server::create_dbspace(srv, "vrx"));
    r = vrxtest::prod_run({home.stvdir() + "/bin/twstat", "-"});
    EXPECT_NE(r.out.find("On-Line"), std::string::npos) << r.out;

    // 2. create.
    const std::string dir = home.root() + "/dbs/demo", db = dir + "/db";
    vrxtest::prod_make_dirs(home.root() + "/dbs");
    r = vrxdb({"create", dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Database create succeeded."), std::string::npos) << r.out;
    for (const char* f : {"DBINFO", "dbmode.inf", "stolvardb"}) {
        EXPECT_EQ(vrxtest::prod_mode_of(db + "/" + f), 0600u) << f;
    }
    EXPECT_FALSE(exists(db + "/DBLOCK"));
    EXPECT_TRUE(exists(dir + "/_timetag"));
    EXPECT_EQ(vrxtest::prod_mode_of(dir), 0700u);
    EXPECT_EQ(vrxtest::prod_mode_of(db), 0700u);
    {
        ASSERT_TRUE(stv::connect("demo@" + srv, stv::Open::Shared));
        const struct {
            const char* table;
            long want;
        } counts[] = {{"compver", 25}, {"bsite", 23}, {"bind", 23}};
        for (const auto& c : counts) {
            stv::Row row;
            ASSERT_TRUE(stv::select_one(std::string("select count(*) from ") + c.table, {}, row));
            EXPECT_EQ(row.integer(0), c.want) << c.table;
        }
        stv::Row row;
        ASSERT_TRUE(
            stv::select_one("select count(*) from control where id >= 1 and id <= 3", {}, row));
        EXPECT_EQ(row.integer(0), 3);
        stv::disconnect();
    }

    // 3. The object store opens the directory and commits a version, with
    // the administrator from the router.
    prodadm_use_router_source();
    ASSERT_EQ(dbs_open(dir.c_str()), 1);
    const int32_t lvl = dbt_start();
    const CVID made =
        dbcv_create("demo", "file", "a", "1", wendal_getlogin(), "225", 1, 0, 0, 0, 0, 0, nullptr);
    EXPECT_NE(made, 0);
    EXPECT_EQ(dbt_commit(lvl), 1);
    EXPECT_EQ(dbs_close(), 1);
    admin_record_set_source(nullptr);

    // 4. info, and the next id.
    r = vrxdb({"info", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 12) << r.out;
    EXPECT_NE(r.out.find("ACTIVE = NO (database is inactive)"), std::string::npos) << r.out;
    const size_t size_at = r.out.find("SIZE = ");
    ASSERT_NE(size_at, std::string::npos);
    EXPECT_GT(std::stol(r.out.substr(size_at + 7)), 0) << r.out;
    EXPECT_NE(r.out.find("SCHEMA = "), std::string::npos);
    r = vrxdb({"info", dir, "/k", "next_cvid", "/v", "20000"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    {
        ASSERT_TRUE(stv::connect("demo@" + srv, stv::Open::Shared));
        ASSERT_TRUE(stv::execute_immediate("insert into compver (name) values ('next')"));
        EXPECT_EQ(stv::status().second, 20000);
        stv::disconnect();
    }

    // 5. Protect twice, unprotect, refresh.
    r = vrxdb({"protect", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    r = vrxdb({"protect", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("already protected"), std::string::npos) << r.out;
    EXPECT_EQ(vrxdb({"unprotect", dir}).status, 0);
    EXPECT_EQ(vrxdb({"refresh", dir}).status, 0);

    // 6. delete leaves no directory, no database file and no server post.
    r = vrxdb({"delete", dir, "/y"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(exists(dir));
    EXPECT_EQ(stv::server::database_file(srv, "demo"), "");
    EXPECT_EQ(dbutils_GetServerPost(dir.c_str()), nullptr);
}

}  // namespace
