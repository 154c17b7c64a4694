// The database layer's script calls reaching real scripts: with the stub
// modules loaded and the interpreter installed as the seam's runner, a lost
// connection runs the fatal-error handler and start-up progress reaches the
// start-up script, whose globals are read back through a probe module.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "db/dbi/dbad.h"
#include "db/dbi/dbi_fixture.h"
#include "fixtures/admin_record_fixture.h"
#include "fixtures/prod_fixture.h"
#include "foundation/capture/std_capture.h"
#include "foundation/os/path.h"
#include "foundation/os/string.h"
#include "interp_helpers.h"

namespace {

// Reads the stubs' globals back.
constexpr const char* kProbe =
    ".module probe\n"
    ".func text() : string\n    FRET SEG engine_startup:Eng_init_process_update_text\n"
    ".endfunc\n"
    ".func percent() : integer\n"
    "    FRET SEG engine_startup:Eng_init_process_update_percent\n.endfunc\n"
    ".func updates() : integer\n    FRET SEG engine_startup:calls_Eng_init_process_update\n"
    ".endfunc\n"
    ".func fatal() : integer\n    FRET SEG eiserr:calls_Eiserr_handler_fatal\n.endfunc\n";

class SeamDb : public dbi_test::DbiTest {
  protected:
    void SetUp() override {
        interptest::reset_runtime(&set_);
        DbiTest::SetUp();
        interptest::load_listings(&set_, {"stubs/eiserr.pasm", "stubs/engine_startup.pasm"});
        const std::string mem = std::string(MFIL_MEMPREFIX) + "probe";
        std::string diag;
        ASSERT_TRUE(vrxtest::pel_assemble_text(kProbe, mem, &diag)) << diag;
        ASSERT_EQ(omgr_addlib(set_, mem.c_str()), 1);
    }
    void TearDown() override {
        interptest::reset_runtime(&set_);
        strutil::reset_for_tests();
        vrx::path_detail::reset_for_tests();
        DbiTest::TearDown();
    }
    // Runs probe:fn; the result stays in res_ (in the fixture's context).
    bool probe(const char* fn) {
        res_ = dval{};
        return interp_call(mtx_, set_, -1, "probe", fn, nullptr, 1, &res_) == 1;
    }
    int32_t probe_int(const char* fn) {
        EXPECT_TRUE(probe(fn)) << emi_gettop(0);
        return res_.ptrval.ival;
    }

    OSET* set_ = nullptr;
    dval res_{};
};

TEST_F(SeamDb, LostConnectionRunsTheFatalHandlerScript) {
    ASSERT_EQ(dbad_lost_connection(), 1) << emi_gettop(0);
    EXPECT_EQ(probe_int("fatal"), 1);
    // Through the SQL error path: only with a database open.
    for (bool open : {false, true}) {
        dbi_state().db_is_open = open;
        stv::testing::inject(stv::testing::Fault{"", stv::testing::Op::Immediate, -408, 0, 0, 1});
        ASSERT_FALSE(stv::execute_immediate("update control set nextid = 0 where id = 9"));
        dbad_sqlerr("dbs_open");
        EXPECT_EQ(drain(), (std::vector<int32_t>{14510, 14517})) << open;
    }
    dbi_state().db_is_open = false;
    EXPECT_EQ(probe_int("fatal"), 2);
}

TEST_F(SeamDb, UnknownModuleGives3001) {
    MTXID m = mtx_open(__FILE__, __LINE__);
    EXPECT_EQ(interp_call_va(m, interp_result::none(), "nosuch", "f"), 0);
    EXPECT_EQ(emi_top(0), 3001);
    mtx_close(m);
}

class SeamInit : public SeamDb {
  protected:
    SeamInit() { with_database_ = false; }
};

TEST_F(SeamInit, StartupProgressReachesTheStartupScript) {
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    vrxtest::ScopedAdminRecord admin("", pw->pw_name);
    vrxtest::ProdTempDir tmp;
    const std::string dir = tmp.path() + "/dbdir";
    vrxtest::prod_make_dirs(dir + "/db");
    vrxtest::prod_write_file(dir + "/db/stolvardb", "db1@srv1\n", 0666);
    // An insecure directory is repaired, telling the script twice.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    Env_Unset("FILELIMIT");
    {
        vrx_test::StdCapture out(1);
        EXPECT_EQ(dbad_init((dir + "/db").c_str()), 1) << emi_gettop(0);
        out.finish();
    }
    EXPECT_EQ(probe_int("updates"), 2);
    ASSERT_TRUE(probe("text")) << emi_gettop(0);
    EXPECT_EQ(std::string(dstr_getstr(&res_)), "Initializing database...");
    EXPECT_EQ(probe_int("percent"), 40);
}

}  // namespace
