// The object-model scenario through a real engine: the database is built
// with the object-model fixture's builders (a model of its own, the roles
// developer and tester, their rules), then `vrx_eng` runs scen:main on it,
// which loads the status tables and rules and serves. Each step is one
// remote call that sets its user and role first; bob's step goes through
// `vrx_rfccall` as a child. After the stop the file is read by raw SQL.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/child_proc.h"
#include "fixtures/engine_fixture.h"
#include "fixtures/om_site_fixture.h"
#include "fixtures/pel_asm.h"
#include "fixtures/prod_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/os/env.h"
#include "rfc/crfc/crfc.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/rfc/rfc.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kRoles =
    "developer = PRIVILEGE_CREATE_OBJECTS\n"
    "tester = PRIVILEGE_TRADITIONAL_TESTER\n";
constexpr const char* kRules =
    "10: */PRIVILEGE_CREATE_OBJECTS: cv_create: : yes: never;\n"
    "20: */*: cv_create: : no: ifno: 'Only developers create.';\n"
    "30: */PRIVILEGE_CREATE_OBJECTS: cv_delete: : yes: never;\n"
    "40: */*: cv_delete: : no: never: 'Only developers delete.';\n"
    "50: */*: *: : yes: never;\n";

// The product's security manager gives a role its word from the role
// definitions the rules loaded; the stub of the session library answers a
// fixed word, which would make every role alike.
constexpr const char* kSecurityManager =
    ".module security_manager\n"
    ".source \"security_manager.pasm\"\n"
    ".func get_privileges_by_role(role: string) : integer\n"
    "    PUSH FRM role\n"
    "    CCALL.1 SEG acs:Acs_get_privileges_by_role -> integer\n"
    "    FRET STK 0\n"
    ".endfunc\n";

std::string me() {
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

// Every row as texts ("" for NULL), by a read-only connection of its own.
Rows read_rows(const std::string& file, const std::string& sql) {
    Rows out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return {{"<cannot open " + file + ">"}};
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        out.push_back({std::string("<bad sql: ") + sqlite3_errmsg(db) + ">"});
    } else {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                row.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
            }
            out.push_back(std::move(row));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

class ScenarioServed : public om_site_fixture::WriteTest {
  protected:
    void SetUp() override {
        WriteTest::SetUp();
        build_model();
        set_admin_text("role_definitions", kRoles);
        set_admin_text("security_root", kRules);
        file_ = db_file();
        ASSERT_FALSE(file_.empty());
        // The engine owns the database from here on; it finds the
        // database's path in the folder's DBINFO.
        close();
        vrxtest::prod_write_file(database_dir() + "/db/DBINFO",
                                 "DBPATH=" + database_dir() + "/db\n");
        const char* home = Env_Get("VRX_HOME");
        ASSERT_NE(home, nullptr);
        ASSERT_FALSE(vrxtest::start_router(home, &router_, {"--admin", me()}).empty());
        pelrfc_reset_for_tests();
        lib_ = std::string(home) + "/lib/scen.a";
        const std::string support = vrxtest::pel_support_dir();
        std::vector<std::string> argv{vrxtest::prod_build_path("bin/vrx_pel"),
                                      "--archive",
                                      "-o",
                                      lib_,
                                      support + "/session.pasm",
                                      vrxtest::pel_fixture_dir() + "/scen.pasm"};
        for (const char* s :
             {"eisacs", "eisattr", "eiserr", "engine_startup", "repevent", "scheduler"})
            argv.push_back(support + "/stubs/" + s + ".pasm");
        vrxtest::prod_make_dirs(std::string(home) + "/lib");
        const std::string roles = std::string(home) + "/lib/security_manager.pasm";
        vrxtest::prod_write_file(roles, kSecurityManager);
        argv.push_back(roles);
        const vrxtest::ProdRun r = vrxtest::prod_run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        vrxtest::EngineOptions o;
        o.db = database_dir() + "/db";
        o.lib = lib_;
        engine_ = vrxtest::start_engine({"scen", "main"}, o);
        ASSERT_TRUE(engine_.ok) << engine_.failure << "\n" << engine_.stderr_text();
    }
    void TearDown() override {
        if (engine_.pid > 0 && !stopped_) {
            kill(engine_.pid, SIGKILL);
            engine_.wait();
        }
        Rfc_free_all_conns();
        if (router_) router_->stop(SIGTERM);
        router_.reset();
        pelrfc_reset_for_tests();
        WriteTest::TearDown();
    }

    // The scenario's model scn/model/M/1 with its root and cvtypes list,
    // the root model's file and project types bound in the list; new files
    // start "working".
    void build_model() {
        raw_scn(kModel, "model", "M", m_.model_t, 1, 1);
        raw_scn(kRoot, "project", "root", m_.project_t, 1, 0);
        raw_scn(kTypes, "project", "cvtypes", m_.project_t, 1, 0);
        raw_bind(kModel, 0, kModel, kRoot);
        raw_bind(kModel, 0, kRoot, kTypes);
        for (CVID t : {m_.file_t, m_.project_t}) raw_bind(kModel, 0, kTypes, t);
        add_attr(m_.file_t, "dflt_status", m_.attype_of("string"), "working");
    }
    void raw_scn(CVID id, const char* cvtype, const char* name, CVID type, int is_asm,
                 int is_model) {
        ASSERT_TRUE(
            exec("insert into compver (id, status, create_time, modify_time, owner, "
                 "is_asm, is_model, subsystem, cvtype, name, version, is_product, "
                 "has_cvtype, has_model) values (" +
                 std::to_string(id) + ", '225', 1000, 1000, 'alice', " + std::to_string(is_asm) +
                 ", " + std::to_string(is_model) + ", 'scn', '" + cvtype + "', '" + name +
                 "', '1', 0, " + std::to_string(type) + ", " + std::to_string(kModel) + ")"));
    }
    // The SQLite file of the session database, found below the home.
    std::string db_file() {
        namespace fs = std::filesystem;
        const std::string conn = vrxtest::prod_read_file(database_dir() + "/db/stolvardb");
        const std::string want = conn.substr(0, conn.find('@')) + ".db";
        std::error_code ec;
        for (fs::recursive_directory_iterator it(Env_Get("VRX_HOME"), ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_regular_file() && it->path().filename() == want) return it->path();
        return {};
    }

    // A step's reply, or what failed.
    std::string step(const char* function, const char* user, const char* role) {
        char* out = nullptr;
        const crfc_arg args[] = {crfc_arg::string(user), crfc_arg::string(role)};
        if (!crfc_call(engine_.address.c_str(), crfc_result::string(&out), "scen", function, args,
                       30))
            return "<failed: " + std::string(emi_empty(0) ? "" : emi_gettop(0)) + ">";
        return out != nullptr ? out : "";
    }
    // The repevent stub's counts: "<Dequeue_events> <Delete_events>".
    std::string events() {
        char* out = nullptr;
        if (!crfc_call(engine_.address.c_str(), crfc_result::string(&out), "scen", "events", {},
                       30))
            return "<failed>";
        return out != nullptr ? out : "";
    }
    static std::pair<int, int> counts(const std::string& e) {
        const size_t blank = e.find(' ');
        if (blank == std::string::npos) return {-1, -1};
        return {std::stoi(e.substr(0, blank)), std::stoi(e.substr(blank + 1))};
    }

    static constexpr CVID kModel = 700, kRoot = 701, kTypes = 702;
    std::unique_ptr<vrxtest::ChildProc> router_;
    vrxtest::EngineProc engine_;
    std::string lib_, file_;
    bool stopped_ = false;
};

TEST_F(ScenarioServed, TwoRolesThroughTheEngine) {
    struct Step {
        const char* function;
        const char* user;
        const char* role;
        const char* reply;
        std::pair<int, int> events;  // Dequeue_events, Delete_events
    };
    const Step steps[] = {
        {"step1", "alice", "developer", "scn/project/P/1 scn/file/F/1 open", {4, 0}},
        {"step2", "alice", "developer", "main scn/file/F/1", {3, 0}},
        // The derive, its status and its successor row: levels of their own.
        {"step3", "alice", "developer", "v1 scn/file/F/2 scn/file/F/2", {4, 0}},
        // bob's step, through vrx_rfccall as a child: a refused
        // operation cancels its level, nothing commits.
        {"step4", "bob", "tester", "false false false scn/file/F/1 [scn/file/F/1]", {0, 1}},
        {"step5", "alice", "developer", "true true true true 1", {0, 1}},
        {"step6", "alice", "developer", "false 0", {0, 0}},
    };
    const char* const kRefusals =
        "Operation 'cv_delete' on 'scn/file/F/1' not allowed:\n"
        "Only developers delete.\n"
        "Don't have 'write' access to object version: scn/project/P/1.\n"
        "Don't have 'write' access to object version: scn/file/F/2.\n";
    bool before_bob = true;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.function);
        const std::pair<int, int> before = counts(events());
        if (std::string(st.user) == "bob") {
            const vrxtest::ProdRun r = vrxtest::prod_run(
                {vrxtest::prod_build_path("bin/vrx_rfccall"), engine_.address, "scen", st.function,
                 std::string("s:") + st.user, std::string("s:") + st.role});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, std::string(st.reply) + "\n") << r.err;
        } else {
            EXPECT_EQ(step(st.function, st.user, st.role), st.reply) << engine_.stderr_text();
        }
        // bob's refusals reach standard error at the end of his request
        // and not before; later steps add nothing.
        if (std::string(st.user) == "bob") before_bob = false;
        EXPECT_EQ(engine_.stderr_text(), before_bob ? "" : kRefusals);
        const std::pair<int, int> after = counts(events());
        EXPECT_EQ(std::make_pair(after.first - before.first, after.second - before.second),
                  st.events);
    }
    int32_t v = -1;
    ASSERT_TRUE(crfc_call(engine_.address.c_str(), crfc_result::integer(BT_INTEGER, &v), "session",
                          "stop", {}, 30));
    EXPECT_EQ(v, 0);
    Rfc_free_all_conns();
    EXPECT_EQ(engine_.wait(), 0);
    stopped_ = true;
    // Once each, in the order of his request.
    EXPECT_EQ(engine_.stderr_text(), kRefusals);
    // What the steps left, by names (ids and times aside): alice's versions
    // with their statuses, the comment F2 copied, the one site and its
    // binding, the successor row; nothing of bob's attempts or of X.
    struct Golden {
        const char* table;
        const char* sql;
        std::vector<std::string> rows;
    };
    const char* const kName = "subsystem || '/' || cvtype || '/' || name || '/' || version";
    const std::string cv_name = std::string("(select ") + kName + " from compver where id = ";
    const Golden golden[] = {
        {"compver",
         "select {N}, owner, status from compver where has_model = 700 and id > 702 order by 1",
         {"scn/file/F/1|alice|15", "scn/file/F/2|alice|97", "scn/project/P/1|alice|225"}},
        {"attrib",
         "select {cv}is_attr_of), name, strval, {cv}has_attype) from attrib "
         "where is_attr_of in (select id from compver where has_model = 700) order by 1, 2",
         {"scn/file/F/1|comment|v1|QV/attype/string/1",
          "scn/file/F/2|comment|v1|QV/attype/string/1"}},
        {"bsite",
         "select {cv}is_bsite_of), tag, info, {cv}has_bstype) from bsite order by 1",
         {"scn/project/P/1|main|scn/file/*/|QV/bstype/site/1"}},
        {"bind",
         "select {cv}has_asm), (select tag from bsite where id = has_bound_bs), "
         "{cv}has_parent), {cv}has_child) from bind where has_asm not in (100, 700) "
         "order by 1, 2, 3, 4",
         {"scn/project/P/1|main|scn/project/P/1|scn/file/F/1"}},
        {"relate",
         "select {cv}from_cv), name, {cv}to_cv) from relate order by 1, 2, 3",
         {"scn/file/F/1|successor|scn/file/F/2"}},
    };
    for (const Golden& g : golden) {
        SCOPED_TRACE(g.table);
        std::string sql = g.sql;
        for (size_t at; (at = sql.find("{N}")) != std::string::npos;) sql.replace(at, 3, kName);
        for (size_t at; (at = sql.find("{cv}")) != std::string::npos;) sql.replace(at, 4, cv_name);
        std::vector<std::string> got;
        for (const auto& row : read_rows(file_, sql)) {
            std::string line;
            for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i];
            got.push_back(line);
        }
        EXPECT_EQ(got, g.rows);
    }
}

}  // namespace
