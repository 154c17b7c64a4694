// The prod, pref, options and dbutils rows on a fixture installation, with
// the router stand-in as a real child where a row asks the router.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/child_proc.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/prod_home.h"
#include "foundation/mtx/mtx.h"
#include "foundation/prod/pref.h"
#include "foundation/prod/prod.h"
#include "foundation/value/dstr.h"
#include "pel/ccall/CCG_prod.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/services/prodadm.h"
#include "shim_fixture.h"
#include "stvsrv/stvsrv.h"

namespace {
using cctest::I;
using cctest::S;
using cctest::shim;

// Runs the rows against a temporary product home that each test fills with the files it needs. The
// product, preference and option state is process-wide, so it is reset before a test and, because
// TearDown calls SetUp, once more after it. RouterRows adds a home with a router process serving
// it: the home's files are written first, then the router starts, then the client state is cleared
// so that rows asking the router begin afresh. Its TearDown stops the router before the base class
// resets the rest.
class ProdRows : public ::testing::Test {
  protected:
    void SetUp() override {
        prod_reset_for_tests();
        pref::reset_for_tests();
        // Not a repeat of the first call: that one is a global function, this one belongs to
        // namespace prod.
        prod::reset_for_tests();
    }
    void TearDown() override { SetUp(); }
};

TEST_F(ProdRows, VersionsAndBuildNumber) {
    vrxtest::ProdHome h;
    // The files end in a newline but the answers do not. Argument 0 reads etc/release, 1 reads
    // etc/dbschema.ver, and 2 gives the server's constant, for which no file is written.
    h.write("etc/release", "5.0.1\n");
    h.write("etc/dbschema.ver", "0110\n");
    EXPECT_EQ(shim("prod:prod_Ccall_GetVersion", {I(0)}).text(), "5.0.1");
    EXPECT_EQ(shim("prod:prod_Ccall_GetVersion", {I(1)}).text(), "0110");
    EXPECT_EQ(shim("prod:prod_Ccall_GetVersion", {I(2)}).text(), stvsrv::kVersion);
    EXPECT_EQ(shim("prod:prod_Ccall_GetHome").text(), h.home());
    const cctest::Shim b = shim("prod:prod_Ccall_GetBuildnum", {I(1)});
    EXPECT_EQ(b.text(), "");
    EXPECT_EQ(b.err, EINVAL);
}

// Where the preferences come from: only the defaults and the script's sets.
TEST_F(ProdRows, OptionsAndPreferencesHoldTheScriptsSets) {
    vrxtest::ProdHome h;
    h.write("etc/vrx.ini", "[Options]\nfrom_file=yes\n");
    EXPECT_EQ(shim("options:Get_option", {S("from_file")}).text(), "");
    EXPECT_EQ(shim("options:Get_option", {S("verbosity")}).text(), "0");

    // The flag variable holds "" (room for less than the answer in the
    // original layout); the answer comes through the value library.
    MTXID m = mtx_open(__FILE__, __LINE__);
    dval flag{};
    dval_set(&flag, BT_STRING, (dval::INIT | dval::ABSP) >> 16, m, 0);
    flag.ptrval.pval = dstr_create(m, "", 0);
    // Puts the variable itself into the argument's cell, so the row can replace its string, which
    // must grow from "" to one character. The caller then reads flag again for "F" (no such key)
    // or "T" (found), since the returned text alone is "" for a missing key.
    auto get_value = [&](const char* key) {
        cctest::Arg f = S(dstr_getstr(&flag));
        f.v.cell = &flag;
        return shim("options:Dflt_get_value", {S(key), f}).text();
    };
    EXPECT_EQ(get_value("cct_key"), "");
    EXPECT_STREQ(dstr_getstr(&flag), "F");
    EXPECT_EQ(shim("options:Dflt_set_value", {S("cct_key"), S("v1")}).num(), 1);
    EXPECT_EQ(get_value("cct_key"), "v1");
    EXPECT_STREQ(dstr_getstr(&flag), "T");
    // flag's string lives in m, so the context stays open until the last look at it.
    mtx_close(m);

    // Loading answers 0 and brings nothing in: from_file still reads as "" although the file sets
    // it.
    EXPECT_EQ(shim("options:Dflt_load", {S((h.home() + "/etc/vrx.ini").c_str())}).num(), 0);
    EXPECT_EQ(shim("options:Get_option", {S("from_file")}).text(), "");

    EXPECT_EQ(shim("pref:pref_Ccall_SetInteger", {S("Sec"), S("n"), I(42), I(0)}).num(), 1);
    EXPECT_EQ(shim("pref:pref_Ccall_GetInteger", {S("Sec"), S("n")}).num(), 42);
    EXPECT_EQ(shim("pref:pref_Ccall_IsThere", {S("Sec"), S("n")}).num(), 1);
    EXPECT_EQ(shim("pref:pref_Ccall_Get", {S("Sec"), S("missing")}).text(), "");
}

// A product home with the router stand-in serving it.
class RouterRows : public ProdRows {
  protected:
    void SetUp() override {
        ProdRows::SetUp();
        // Set before the router starts, and to the loopback interface, so that the traffic can
        // stay on this machine.
        setenv("VRX_IP_ALT", "127.0.0.1", 1);
        vrxtest::prod_make_dirs(home_.home() + "/etc");
        const std::string posts = home_.root() + "/posts";
        vrxtest::prod_write_file(posts, "", 0600);
        // An empty string from start_router means failure. The assertion then leaves SetUp and the
        // test body is skipped.
        ASSERT_NE(vrxtest::start_router(home_.home(), &router_, {"--posts", posts, "--persist"}),
                  "");
        pelrfc_reset_for_tests();
    }
    void TearDown() override {
        prodadm_FreeAdminInfo();
        // TearDown also runs after a failed SetUp, and then there may be no router to stop.
        if (router_) router_->stop(SIGTERM);
        router_.reset();
        pelrfc_reset_for_tests();
        ProdRows::TearDown();
    }
    vrxtest::ProdHome home_;
    std::unique_ptr<vrxtest::ChildProc> router_;
};

TEST_F(RouterRows, AdministratorNames) {
    EXPECT_EQ(shim("prod:prod_Ccall_GetAdminUserName").text(), "vrx_root");
    ASSERT_EQ(prodadm_SaveAdminInfo("dom", "adm", "pw"), 1);
    // Drops the copy held in this process, so the next row has to obtain the saved data again.
    prodadm_FreeAdminInfo();
    EXPECT_EQ(shim("prod:prod_Ccall_GetQualifiedAdminUserName").text(), "dom\\adm");
    // Saving without a domain also succeeds, yet the qualified name stays at the first answer,
    // dom\adm, even after the held copy is freed.
    ASSERT_EQ(prodadm_SaveAdminInfo("", "other", "pw"), 1);
    prodadm_FreeAdminInfo();
    EXPECT_EQ(shim("prod:prod_Ccall_GetQualifiedAdminUserName").text(), "dom\\adm");
}

// Follows one path through no post, set, read and removed; a path without a post reads as "", not
// as an error.
TEST_F(RouterRows, ServerPosts) {
    EXPECT_EQ(shim("dbutils:getServer", {S("/x/db")}).text(), "");
    EXPECT_EQ(shim("dbutils:setServer", {S("/x/db"), S("srvA")}).num(), 1);
    EXPECT_EQ(shim("dbutils:getServer", {S("/x/db")}).text(), "srvA");
    EXPECT_EQ(shim("dbutils:removeServer", {S("/x/db")}).num(), 1);
    EXPECT_EQ(shim("dbutils:getServer", {S("/x/db")}).text(), "");
    // The host part depends on the machine, so just the scheme separator and the port are checked.
    const std::string url = shim("dbutils:getDefaultServer").text();
    EXPECT_NE(url.find("://"), std::string::npos) << url;
    EXPECT_NE(url.find(":8080"), std::string::npos) << url;
}

}  // namespace
