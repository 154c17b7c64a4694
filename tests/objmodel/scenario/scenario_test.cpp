// One run through the object model as the built-ins drive it, as two
// roles, in a model of its own: creates, sites and bindings, attributes,
// derives with their lists, a rebind, refusals, a failing post method, a
// delete with its relationships, and a cancelled script level. After every
// step each fact the object model answers is compared with the same fact
// read from the database file by a connection of its own.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbre.h"
#include "db/dbi/dbt.h"
#include "fixtures/job_fixture.h"
#include "fixtures/om_site_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/os/env.h"
#include "foundation/value/dstr.h"
#include "objmodel/acs/acs.h"
#include "objmodel/acs/acs_load.h"
#include "objmodel/am/am.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/bsm/bsm.h"
#include "objmodel/bsm/bsm_member.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/cvm/cvm_life.h"
#include "objmodel/cvm/cvm_relate.h"
#include "objmodel/mgrs/mgrs.h"
#include "scenario_db.h"

namespace {

using om_fixture::StatusTables;

// Subsystem scn, cvtype file, any name: the descriptor of the sites that hold the scenario's
// files, which create() names in the same subsystem and cvtype.
constexpr const char* kDesc = "scn/file/*/";

// The two roles differ in the privilege the rules below test, so the same call passes for alice
// and is refused for bob.
constexpr const char* kRoles =
    "developer = PRIVILEGE_CREATE_OBJECTS\n"
    "tester = PRIVILEGE_TRADITIONAL_TESTER\n";
// The numbered rules go in pairs: a yes for the create privilege, then a no for everybody. A
// developer's cv_create passes at 10, while a tester's falls to 20 and is refused with its text.
// Rule 50 lets through operations that no earlier rule names, so bob's other refusals in step 6
// have to come from status and ownership.
constexpr const char* kRules =
    "10: */PRIVILEGE_CREATE_OBJECTS: cv_create: : yes: never;\n"
    "20: */*: cv_create: : no: ifno: 'Only developers create.';\n"
    "30: */PRIVILEGE_CREATE_OBJECTS: cv_delete: : yes: never;\n"
    "40: */*: cv_delete: : no: never: 'Only developers delete.';\n"
    "50: */*: *: : yes: never;\n";

// working: private (read, eval: only the owner passes the rest); open:
// read, write, bind, derive; released: static with read, bind, derive.
StatusTables scenario_statuses() {
    StatusTables t;
    // The code 225 is also what raw_scn() writes as text into the status column, so the raw rows
    // of the model start as "new".
    t.statuses = {{"new", 225}, {"working", 0x61}, {"open", 0x0F}, {"released", 0x1D}};
    // A status change needs a transition from the present code. Working to open is 0x61 to 0x0F,
    // which is "publish", and set_text(G, "status", "open") in step 1 takes that way.
    t.transitions = {{"publish", 0x61, 0x0F}, {"release", 0x0F, 0x1D}, {"reopen", 0x1D, 0x0F}};
    return t;
}

class ScenarioTest : public om_site_fixture::WriteTest {
  protected:
    // Order matters here. The model, the role and rule texts and the status tables have to be
    // stored before Acs_init_secur() reads them, and checking is switched on after that. The raw
    // connection is opened last, on a database that is already set up.
    void SetUp() override {
        WriteTest::SetUp();
        Env_Set("VRX_LONGCVS", "1");
        jobs_ = std::make_unique<job_fixture::FakeJobService>(host());
        // The module gets a plain pointer and jobs_ keeps ownership, so TearDown() takes the
        // pointer back while the service is still alive.
        bsm_set_job_service(jobs_.get());
        build_model();
        set_admin_text("role_definitions", kRoles);
        set_admin_text("security_root", kRules);
        ASSERT_EQ(om_fixture::load_status_tables(scenario_statuses()), 1);
        ASSERT_EQ(Acs_init_secur(m_.admin), 1) << emi_gettop(0);
        Acs_enable(1);
        as_alice();
        db_ = std::make_unique<scenario::RawDb>(scenario::db_file_of(database_dir()));
        ASSERT_TRUE(db_->ok());
    }
    // The raw connection closes before the base fixture takes the database down, and the
    // process-wide settings are undone so that they don't reach the next test.
    void TearDown() override {
        db_.reset();
        bsm_set_job_service(nullptr);
        Env_Unset("VRX_LONGCVS");
        WriteTest::TearDown();
    }

    void as_alice() { session().set("alice", "developer", -1); }
    void as_bob() { session().set("bob", "tester", -1); }

    // The scenario's model "scn/model/M/1": its root and cvtypes list,
    // with the root model's file and project types bound in the list.
    void build_model() {
        // These rows and bindings go straight into the tables, without access checks or events.
        // The chain is model 700 to root 701 to cvtypes 702, and the file and project types hang
        // under 702, all within project 700. Cvm_type_by_name() and the raw join in
        // expect_coherent() both follow it.
        raw_scn(kModel, "model", "M", m_.model_t, kModel, 1, 1);
        raw_scn(kRoot, "project", "root", m_.project_t, kModel, 1, 0);
        raw_scn(kTypes, "project", "cvtypes", m_.project_t, kModel, 1, 0);
        raw_bind(kModel, 0, kModel, kRoot);
        raw_bind(kModel, 0, kRoot, kTypes);
        for (CVID t : {m_.file_t, m_.project_t}) raw_bind(kModel, 0, kTypes, t);
        types_ = {"file", "project"};
        // This gives new files the status "working". The project type gets no such attribute, so P
        // stays "new" in step 1.
        add_attr(m_.file_t, "dflt_status", m_.attype_of("string"), "working");
        // The value is the name of another attribute. In step 3 the derived file lacks "nocopy"
        // altogether, while "cleared", named on the next line, is there with an empty value.
        add_attr(m_.file_t, "no_copy_on_derive", m_.attype_of("string"), "nocopy");
        add_attr(m_.file_t, "clear_on_derive", m_.attype_of("string"), "cleared");
    }
    void raw_scn(CVID id, const char* cvtype, const char* name, CVID type, CVID model, int is_asm,
                 int is_model) {
        // The insert is asserted, which works because this helper returns void: a fatal gtest
        // assertion leaves the function with a plain return.
        ASSERT_TRUE(
            exec("insert into compver (id, status, create_time, modify_time, owner, "
                 "is_asm, is_model, subsystem, cvtype, name, version, is_product, "
                 "has_cvtype, has_model) values (" +
                 std::to_string(id) + ", '225', 1000, 1000, 'alice', " + std::to_string(is_asm) +
                 ", " + std::to_string(is_model) + ", 'scn', '" + cvtype + "', '" + name +
                 "', '1', 0, " + std::to_string(type) + ", " + std::to_string(model) + ")"));
        track(id);
    }

    // Refusals come back as 0 and are not tracked; the caller still gets the id and decides
    // whether a refusal was expected.
    CVID create(const char* cvtype, const char* name) {
        const CVID cv = Cvm_create("scn", cvtype, name, "1", kModel);
        if (cv > 0) track(cv);
        return cv;
    }
    // An id is kept once and is never removed. Deleted and cancelled objects therefore stay in the
    // comparison, where both sides must call them absent, and a later object may take a cancelled
    // one's id without being listed twice.
    void track(CVID cv) {
        if (std::find(objects_.begin(), objects_.end(), cv) == objects_.end())
            objects_.push_back(cv);
    }
    // Creates the attribute when the object has none of that name, and otherwise sets its value.
    // The name "status" goes to the setter in either case. The string lives in tmp, so tmp must
    // stay open until the call has returned.
    int set_text(CVID cv, const char* name, const char* value) {
        const MTXID tmp = mtx_open(__FILE__, __LINE__);
        dval v{};
        dstr* s = dstr_create(tmp, value, 0);
        dval_set(&v, BT_STRING, (dval::INIT | dval::ABSP) >> 16, tmp, 0);
        v.ptrval.pval = s;
        dval_set_generic(&v, 1);
        int rc;
        if (am_is_none(Am_find_attr(cv, name, 0)) && std::string(name) != "status") {
            rc = Am_attr_create_setval(cv, name, tmp, m_.attype_of("string"), &v);
        } else {
            rc = Am_attr_set_value(cv, name, tmp, &v);
        }
        mtx_close(tmp);
        return rc;
    }
    // Failures and values that are no string come back as marker texts, so they show up as a
    // readable difference in the compared lists. The text is copied to out before tmp, which holds
    // the value, is closed.
    std::string value_of(CVID cv, const char* name) {
        const MTXID tmp = mtx_open(__FILE__, __LINE__);
        dval v{};
        std::string out = "<error>";
        if (Am_attr_value(cv, name, tmp, 0, 0, &v)) {
            out = dval_get_rawtype(&v) == BT_STRING ? dstr_getstr(&v) : "<void>";
        }
        mtx_close(tmp);
        return out;
    }
    // Pops until the stack is empty, so a second call returns just the messages raised in between.
    // The list is in popping order, and back() is the message popped last.
    static std::vector<int32_t> messages() {
        std::vector<int32_t> out;
        while (!emi_empty(0)) out.push_back(emi_pop(0));
        return out;
    }
    // An event text begins with its code and a colon. std::stoi stops at the colon, so
    // "6:12:scn/file/D/1" gives 6.
    std::vector<int> event_codes() const {
        std::vector<int> out;
        for (const std::string& e : events()) out.push_back(std::stoi(e));
        return out;
    }
    // The first id is copied before the list's memory is closed; -1 stands for no site, which the
    // caller's check for a positive id catches.
    BSID first_site(CVID cv) {
        const MTXID tmp = mtx_open(__FILE__, __LINE__);
        const BSID* s = Cvm_ordered_bsites(tmp, cv);
        const BSID bs = s ? s[0] : -1;
        mtx_close(tmp);
        return bs;
    }

    // The project's member information as rows of texts, with the source
    // path and link templates of the scenario's files.
    std::vector<std::vector<std::string>> member_rows(CVID project) {
        const char* names[] = {"source", nullptr};
        // The source template names one path step by name and version. F version 1 held on a site
        // of R version 1 gives "R.1/F.1", which step 4 expects.
        const char* src[] = {"file:source", "%{cv_name}.%cv_version", nullptr};
        const char* lnk[] = {"file:source", "%cv_modulo_100/%cv_id", nullptr};
        std::vector<std::vector<std::string>> rows;
        char** list = Bsm_project_member_info(project, "/store", names, lnk, src);
        EXPECT_NE(list, nullptr) << emi_gettop(0);
        if (list == nullptr) return rows;
        std::vector<std::string> row;
        // The result is one flat list of texts ended by null, with BSM_MEMBER_FIELDS texts to a
        // member. A row is moved out when it is full and started afresh; what remains at the end
        // would be a member cut short.
        for (char** p = list; *p != nullptr; ++p) {
            row.emplace_back(*p);
            if (row.size() == static_cast<size_t>(BSM_MEMBER_FIELDS))
                rows.push_back(std::move(row)), row = {};
        }
        EXPECT_TRUE(row.empty()) << "a partial row";
        return rows;
    }

    // Every fact of the tracked objects, through the object model and from
    // the file, must agree.
    void expect_coherent(const char* step);

    static constexpr CVID kModel = 700, kRoot = 701, kTypes = 702;
    std::unique_ptr<job_fixture::FakeJobService> jobs_;
    std::unique_ptr<scenario::RawDb> db_;
    std::vector<CVID> objects_;
    // Projects whose bindings are compared on each site. P and P2 are added as they are created; a
    // project left out would have its bindings go unchecked.
    std::vector<CVID> projects_{kModel};
    std::vector<std::string> types_;
};

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += s + ";";
    return out;
}

// Each fact is turned into text on both sides, the object model's answer from its own calls and
// caches and the other from db_'s separate connection. A stale cache or a write that never reached
// the file thus shows as a difference.
void ScenarioTest::expect_coherent(const char* step) {
    SCOPED_TRACE(step);
    const MTXID tmp = mtx_open(__FILE__, __LINE__);
    // Names left out of the attribute comparison: facts such as name, owner and status are columns
    // of compver and have no row in attrib.
    const std::string builtins[] = {"create_time", "cvtype",      "is_asm",  "is_model",
                                    "is_product",  "modify_time", "name",    "owner",
                                    "status",      "subsystem",   "version", "release"};
    for (CVID cv : objects_) {
        SCOPED_TRACE("object " + std::to_string(cv));
        const std::string id = std::to_string(cv);
        const auto row = db_->rows(
            "select subsystem, cvtype, name, version, status, owner, create_time, modify_time, "
            "has_cvtype, has_model from compver where id = " +
            id);
        // For a deleted or cancelled id both sides must say absent, 0 against no row; the
        // remaining comparisons are then skipped.
        ASSERT_EQ(Cvm_exists(cv) ? 1u : 0u, row.size());
        if (row.empty()) continue;
        const auto& r = row[0];
        EXPECT_EQ(std::string(Cvm_fullname(cv)), r[0] + "/" + r[1] + "/" + r[2] + "/" + r[3]);
        EXPECT_EQ(std::to_string(acs_cv_status_code(cv)), r[4]);
        EXPECT_EQ(std::string(dbcv_owner(cv)), r[5]);
        EXPECT_EQ(std::to_string(dbcv_create_time(cv)), r[6]);
        EXPECT_EQ(std::to_string(dbcv_modify_time(cv)), r[7]);
        EXPECT_EQ(std::to_string(Cvm_type_cv(cv)), r[8]);
        EXPECT_EQ(std::to_string(Cvm_model(cv)), r[9]);
        // Own attributes and their values.
        std::vector<std::string> om;
        for (char** p = Am_attributes(cv, tmp, 0, 0); p && *p; ++p) {
            if (std::find(std::begin(builtins), std::end(builtins), *p) != std::end(builtins))
                continue;
            om.push_back(std::string(*p) + "=" + value_of(cv, *p));
        }
        // The order in which Am_attributes() lists names is not under test, so the list is sorted
        // to meet the query's order by name.
        std::sort(om.begin(), om.end());
        std::vector<std::string> raw;
        // A null value is read as an empty text, which is also what value_of() gives for a cleared
        // attribute.
        for (const auto& a : db_->rows("select name, coalesce(strval, '') from attrib where "
                                       "is_attr_of = " +
                                       id + " order by name")) {
            raw.push_back(a[0] + "=" + a[1]);
        }
        EXPECT_EQ(join(om), join(raw));
        // Sites: owner, type, tag, descriptor and order.
        std::vector<std::string> om_sites, raw_sites;
        for (const BSID* s = Cvm_ordered_bsites(tmp, cv); s && *s; ++s) {
            om_sites.push_back(std::to_string(*s) + ":" + Bsm_tag(*s) + ":" + Bsm_descriptor(*s) +
                               ":" + std::to_string(Bsm_type_cv(*s)) + ":" +
                               std::to_string(Bsm_owner(*s)));
        }
        // Neither site list is sorted, because the order of an object's sites is itself one of the
        // compared facts.
        for (const auto& s : db_->ordered_sites(cv)) raw_sites.push_back(s);
        EXPECT_EQ(join(om_sites), join(raw_sites));
        for (const BSID* s = Cvm_ordered_bsites(tmp, cv); s && *s; ++s) {
            // Each site is tried in each listed project, including those where it holds nothing.
            // There the query finds no row, which counts as "0", the object model's answer for an
            // unbound site.
            for (CVID p : projects_) {
                const auto b =
                    db_->rows("select has_child from bind where has_asm = " + std::to_string(p) +
                              " and has_bound_bs = " + std::to_string(*s));
                EXPECT_EQ(std::to_string(Bsm_binding(*s, p)), b.empty() ? "0" : b[0][0])
                    << "site " << *s << " project " << p;
            }
        }
        // Relationships.
        std::vector<std::string> om_rel, raw_rel;
        // One successor row is checked from both ends: F to F2 appears as "succ" when F is
        // compared and as "pred" when F2 is.
        for (const CVID* p = Cvm_successors(tmp, cv); p && *p; ++p)
            om_rel.push_back("succ:" + std::to_string(*p));
        for (const CVID* p = Cvm_predecessors(tmp, cv); p && *p; ++p)
            om_rel.push_back("pred:" + std::to_string(*p));
        for (char** n = Cvm_relationships(cv, tmp); n && *n; ++n)
            om_rel.push_back(std::string("name:") + *n);
        for (const auto& x : db_->rows("select to_cv from relate where name = 'successor' and "
                                       "from_cv = " +
                                       id))
            raw_rel.push_back("succ:" + x[0]);
        for (const auto& x : db_->rows("select from_cv from relate where name = 'successor' "
                                       "and to_cv = " +
                                       id))
            raw_rel.push_back("pred:" + x[0]);
        for (const auto& x : db_->rows("select distinct name from relate where from_cv = " + id +
                                       " or to_cv = " + id))
            raw_rel.push_back("name:" + x[0]);
        // Relationships have no order worth keeping, so both lists are sorted before they are
        // compared.
        std::sort(om_rel.begin(), om_rel.end());
        std::sort(raw_rel.begin(), raw_rel.end());
        EXPECT_EQ(join(om_rel), join(raw_rel));
    }
    // A type name resolves through the bindings under kTypes in kModel. A name with no binding
    // there must give 0 on both sides, which is how "T" is checked before step 9 creates it and
    // after the cancel.
    for (const std::string& t : types_) {
        const auto r = db_->rows(
            "select c.id from bind b join compver c on c.id = b.has_child where b.has_asm = " +
            std::to_string(kModel) + " and b.has_parent = " + std::to_string(kTypes) +
            " and c.name = '" + t + "'");
        EXPECT_EQ(std::to_string(Cvm_type_by_name(kModel, "cvtypes", t.c_str())),
                  r.empty() ? "0" : r[0][0])
            << t;
    }
    mtx_close(tmp);
}

// The events of each step, as codes in order: the scenario's golden list.
struct GoldenStep {
    const char* step;
    std::vector<int> events;
};

// The steps build on one another's objects and cannot be reordered. Clearing the host at the start
// of a step's recording separates its events from the earlier ones, and expect_coherent() closes
// each step.
TEST_F(ScenarioTest, TwoRolesThroughTheObjectModel) {
    // 1. alice creates P, F and G.
    host().clear();
    const CVID P = create("project", "P");
    const CVID F = create("file", "F");
    const CVID G = create("file", "G");
    ASSERT_GT(P, 0) << emi_gettop(0);
    ASSERT_GT(F, 0) << emi_gettop(0);
    ASSERT_GT(G, 0) << emi_gettop(0);
    projects_.push_back(P);
    for (CVID cv : {P, F, G}) EXPECT_EQ(std::string(dbcv_owner(cv)), "alice");
    EXPECT_EQ(std::string(Acs_cv_status_name(P)), "new");
    EXPECT_EQ(std::string(Acs_cv_status_name(F)), "working");
    ASSERT_EQ(set_text(G, "status", "open"), 1) << emi_gettop(0);
    EXPECT_EQ(std::string(Acs_cv_status_name(G)), "open");
    // P gives 5 alone. F and G each give 9 and 3 for their default status and then 5, as R does in
    // step 2, and opening G gives the last 9 and 3.
    std::vector<GoldenStep> golden = {{"1 create", {5, 9, 3, 5, 9, 3, 5, 9, 3}}};
    std::vector<GoldenStep> seen = {{"1 create", event_codes()}};
    expect_coherent("1");

    // 2. P's site, the root R bound there, a site on R holding F; F's
    // attributes; F uses G.
    host().clear();
    const CVID R = create("file", "R");
    ASSERT_GT(R, 0);
    const BSID ps = Bsm_create("top", P, m_.site_t, kDesc, 0);
    // This site belongs to R, but what it holds is recorded per project. Binding F here in P says
    // nothing about other projects, and that lets steps 4 and 5 give the same site other contents
    // in P2.
    const BSID rs = Bsm_create("src", R, m_.site_t, kDesc, 0);
    ASSERT_GT(ps, 0) << emi_gettop(0);
    ASSERT_GT(rs, 0) << emi_gettop(0);
    ASSERT_EQ(Bsm_bind(ps, P, R), 1) << emi_gettop(0);
    ASSERT_EQ(Bsm_bind(rs, P, F), 1) << emi_gettop(0);
    ASSERT_EQ(set_text(F, "plain", "p"), 1) << emi_gettop(0);
    ASSERT_EQ(set_text(F, "nocopy", "n"), 1);
    ASSERT_EQ(set_text(F, "cleared", "c"), 1);
    ASSERT_EQ(Cvm_relate(F, "uses", G), 1) << emi_gettop(0);
    seen.push_back({"2 build", event_codes()});
    // R's creation gives 9, 3, 5; the two sites give 12 each, the two binds 11 each, the three new
    // attributes 0 each, and the relationship 32 and 34.
    golden.push_back({"2 build", {9, 3, 5, 12, 12, 11, 11, 0, 0, 0, 32, 34}});
    expect_coherent("2");

    // 3. F derived with the successor flag.
    host().clear();
    // The last argument asks for a successor relationship from F to the new version, which is
    // looked up below; step 4 passes 0.
    const CVID F2 = Cvm_derive(F, kModel, "scn", "file", "F", "2", 1);
    ASSERT_GT(F2, 0) << emi_gettop(0);
    track(F2);
    EXPECT_EQ(value_of(F2, "plain"), "p");
    EXPECT_TRUE(am_is_none(Am_find_attr(F2, "nocopy", 0)));
    EXPECT_EQ(value_of(F2, "cleared"), "");
    EXPECT_EQ(dbre_relate_exists(F, "successor", F2), 1);
    {
        const std::vector<int> codes = event_codes();
        const auto at8 = std::find(codes.begin(), codes.end(), 8);
        const auto at4 = std::find(codes.begin(), codes.end(), 4);
        const auto at36 = std::find(codes.begin(), codes.end(), 36);
        ASSERT_NE(at8, codes.end());
        // The successor's event 36 has to come after 4 and before the derive's own event 8, so
        // that whoever handles 8 finds the relationship already made.
        EXPECT_LT(at4, at36);
        EXPECT_LT(at36, at8);
    }
    seen.push_back({"3 derive F", event_codes()});
    golden.push_back({"3 derive F", {0, 4, 36, 8, 9, 3, 0, 3}});
    expect_coherent("3");

    // 4. P derived: its site and bindings, the root re-pointed.
    host().clear();
    const CVID P2 = Cvm_derive(P, kModel, "scn", "project", "P", "2", 0);
    ASSERT_GT(P2, 0) << emi_gettop(0);
    track(P2);
    projects_.push_back(P2);
    const BSID p2s = first_site(P2);
    ASSERT_GT(p2s, 0);
    // P2 gets a site of its own in place of ps, with R still held there. R itself was not derived,
    // so its site rs keeps its id and simply gains a binding in P2.
    EXPECT_NE(p2s, ps);
    EXPECT_EQ(Bsm_binding(p2s, P2), R);
    EXPECT_EQ(Bsm_binding(rs, P2), F);
    {
        // The same members with the same paths and links; only the
        // project's own row names the new project.
        const auto of_p = member_rows(P), of_p2 = member_rows(P2);
        // Three rows: the project itself with empty path and link, then R, then F beneath it.
        ASSERT_EQ(of_p.size(), 3u);
        ASSERT_EQ(of_p2.size(), of_p.size());
        EXPECT_EQ(of_p[0], (std::vector<std::string>{std::to_string(P), "source", "", "", "scn",
                                                     "project", "P", "1"}));
        EXPECT_EQ(of_p2[0], (std::vector<std::string>{std::to_string(P2), "source", "", "", "scn",
                                                      "project", "P", "2"}));
        EXPECT_EQ(std::vector(of_p2.begin() + 1, of_p2.end()),
                  std::vector(of_p.begin() + 1, of_p.end()));
        std::vector<std::string> members;
        for (size_t i = 1; i < of_p.size(); ++i) members.push_back(of_p[i][0]);
        EXPECT_EQ(members, (std::vector<std::string>{std::to_string(R), std::to_string(F)}));
        EXPECT_EQ(of_p[2][2], "R.1/F.1");
    }
    seen.push_back({"4 derive P", event_codes()});
    // One 12 for the copied site and one 8 for the derive. The bindings carried over send no 11 of
    // their own.
    golden.push_back({"4 derive P", {12, 8}});
    expect_coherent("4");

    // 5. F rebound to F2 in P2; P unchanged.
    host().clear();
    // A rebind replaces the holding in the named project only, so rs now answers F2 in P2 and
    // still F in P.
    ASSERT_EQ(Bsm_rebind(rs, P2, F2), 1) << emi_gettop(0);
    EXPECT_EQ(Bsm_binding(rs, P2), F2);
    EXPECT_EQ(Bsm_binding(rs, P), F);
    EXPECT_EQ(Bsm_binding(ps, P), R);
    seen.push_back({"5 rebind", event_codes()});
    golden.push_back({"5 rebind", {11}});
    expect_coherent("5");

    // 6. bob, a tester.
    as_bob();
    host().clear();
    std::string out = out_of([&] { EXPECT_EQ(create("file", "B"), 0); });
    EXPECT_EQ(messages(), (std::vector<int32_t>{7117}));
    // A refused create leaves three traces: the result 0, the single message 7117 and this audit
    // text on the output.
    EXPECT_EQ(out, "AUDIT:  cv_create attempt failed by bob as tester.\n");
    EXPECT_EQ(set_text(F2, "plain", "bob"), 0);
    EXPECT_EQ(messages().back(), 7115);
    // The refused write must not change the stored value, and bob can still read it without
    // raising a message.
    EXPECT_EQ(value_of(F2, "plain"), "p");
    EXPECT_TRUE(emi_empty(0)) << emi_gettop(0);
    const BSID gsite = Bsm_create("g", R, m_.site_t, kDesc, 0);
    EXPECT_EQ(gsite, 0);
    EXPECT_EQ(messages().back(), 7115);
    EXPECT_EQ(Bsm_bind(rs, P, G), 0);
    EXPECT_EQ(messages().back(), 7115);
    EXPECT_EQ(Cvm_delete(G), 0);
    EXPECT_EQ(messages().back(), 7118);
    EXPECT_TRUE(dbcv_exists(G));
    seen.push_back({"6 bob", event_codes()});
    // Refused operations send no events at all.
    golden.push_back({"6 bob", {}});
    // The comparison and the later steps need the developer's rights again.
    as_alice();
    expect_coherent("6");

    // 7. post_derive fails once.
    int fails = 1;
    add_method(m_.file_t, "post_derive", "fake:pd");
    host().on("pd", "post_derive", [&fails](const interp_call_info& c) {
        // The counter is 1 at the first call, which therefore answers 0, a failure; later calls
        // find it used up and answer 1.
        return interp_set_int_result(c, BT_BOOLEAN, fails-- > 0 ? 0 : 1);
    });
    // Lookups made before the method was added may be cached, and one that found no post_derive
    // would keep the new method from running.
    Am_clear_lookup_cache();
    host().clear();
    EXPECT_EQ(Cvm_derive(G, kModel, "scn", "file", "G", "2", 0), 0);
    const CVID gone = scalar("select max(id) from compver");
    EXPECT_EQ(Cvm_identify("scn", "file", "G", "2"), 0);
    {
        const auto ev = events();
        ASSERT_FALSE(ev.empty());
        // The half-made version is removed by a delete whose event comes last, after the derive's
        // 8 and the status change's 9 and 3.
        EXPECT_EQ(ev.back().substr(0, 2), "6:");
    }
    messages();
    (void)gone;
    seen.push_back({"7 post_derive", event_codes()});
    golden.push_back({"7 post_derive", {8, 9, 3, 6}});
    expect_coherent("7");

    // 8. D: the target of three relationships, the source of two.
    const CVID D = create("file", "D");
    ASSERT_GT(D, 0);
    ASSERT_EQ(set_text(D, "status", "open"), 1);
    ASSERT_EQ(Cvm_relate(F, "uses", D), 1);
    ASSERT_EQ(Cvm_relate(G, "uses", D), 1);
    ASSERT_EQ(Cvm_relate(R, "needs", D), 1);
    ASSERT_EQ(Cvm_relate(D, "uses", G), 1);
    ASSERT_EQ(Cvm_relate(D, "needs", F2), 1);
    expect_coherent("8 before");
    host().clear();
    ASSERT_EQ(Cvm_delete(D), 1) << emi_gettop(0);
    {
        std::vector<std::string> un;
        for (const std::string& e : events()) {
            // Takes the source id between the first and second colon: from "33:12:..." the text
            // starts at 3 and is 2 long, giving "12".
            if (e.rfind("33:", 0) == 0) un.push_back(e.substr(3, e.find(':', 3) - 3));
        }
        const std::string d = std::to_string(D);
        // The target side first, in the store's order, then the source side.
        ASSERT_EQ(un.size(), 5u);
        // The first three entries are sorted because their order is free. The last two are left in
        // place and must already be D, which proves that the target side was undone first.
        std::sort(un.begin(), un.begin() + 3);
        std::vector<std::string> sources = {std::to_string(F), std::to_string(G),
                                            std::to_string(R)};
        std::sort(sources.begin(), sources.end());
        EXPECT_EQ(un, (std::vector<std::string>{sources[0], sources[1], sources[2], d, d}));
        EXPECT_EQ(events().back(), "6:" + d + ":scn/file/D/1");
    }
    seen.push_back({"8 delete D", event_codes()});
    // Five relationships give five pairs of 33 and 35, and the delete's own 6 follows once they
    // are gone.
    golden.push_back({"8 delete D", {33, 35, 33, 35, 33, 35, 33, 35, 33, 35, 6}});
    expect_coherent("8");

    // 9. One script level, cancelled.
    add_method(m_.file_t, "displayname", "fake:dn");
    host().on("dn", "displayname",
              [](const interp_call_info& c) { return interp_set_string_result(c, "shown"); });
    const BSID ts = Bsm_create("types", kTypes, m_.site_t, "scn/cvtype/*/", 0);
    ASSERT_GT(ts, 0) << emi_gettop(0);
    // The name is compared before it exists, so both sides answer 0 and that answer may be cached
    // when the level begins.
    types_.push_back("T");
    expect_coherent("9 before");
    const std::string before = db_->snapshot();
    const int compiles = loader().compiles;
    int binds = 0;
    host().clear();
    // Everything up to Mgrs_cancel_tx() runs in this level. The ops touch attributes, sites,
    // bindings, relationships, types and compiled methods, so that the cancel has to undo each
    // kind both in the file and in memory.
    const int32_t level = Mgrs_start_tx();
    ASSERT_NE(level, 0);
    const CVID X = create("file", "X");
    ASSERT_GT(X, 0) << emi_gettop(0);
    const BSID xs = Bsm_create("x", R, m_.site_t, kDesc, 0);
    ASSERT_GT(xs, 0) << emi_gettop(0);
    ASSERT_EQ(Bsm_set_tag(xs, "tagged"), 1) << emi_gettop(0);
    ASSERT_EQ(Bsm_bind(xs, P, X), 1) << emi_gettop(0);
    ASSERT_EQ(set_text(X, "plain", "x"), 1) << emi_gettop(0);
    ASSERT_EQ(set_text(X, "status", "open"), 1) << emi_gettop(0);
    ASSERT_EQ(Cvm_relate(X, "uses", G), 1) << emi_gettop(0);
    const CVID T = Cvm_create("scn", "cvtype", "T", "1", m_.model);
    ASSERT_GT(T, 0) << emi_gettop(0);
    ASSERT_EQ(Bsm_bind(ts, kModel, T), 1) << emi_gettop(0);
    EXPECT_EQ(Cvm_type_by_name(kModel, "cvtypes", "T"), T);
    // Added inside the level, so the cancel removes it; "displayname" was added before the level
    // and survives.
    add_method(m_.site_t, "bind", "fake:bd");
    host().on("bd", "bind", [&binds](const interp_call_info& c) {
        ++binds;
        return interp_set_int_result(c, BT_BOOLEAN, 1);
    });
    Am_clear_lookup_cache();
    const BSID ys = Bsm_create("y", R, m_.site_t, kDesc, 0);
    ASSERT_GT(ys, 0);
    ASSERT_EQ(Bsm_bind(ys, P, G), 1) << emi_gettop(0);
    EXPECT_EQ(binds, 1);
    dval shown{};
    ASSERT_EQ(Cvm_displayname(F, &shown), 1) << emi_gettop(0);
    // The new bind method and the display name method were compiled.
    EXPECT_EQ(loader().compiles, compiles + 2);
    Mgrs_cancel_tx(level);
    EXPECT_EQ(Mgrs_in_tx(), 0);
    // The snapshot from before the level must come back unchanged, which covers rows that the
    // tracked objects would not show.
    EXPECT_EQ(db_->snapshot(), before);
    // The whole level's events are dropped in one call, and none is handed on.
    EXPECT_EQ(host().count("repevent:Delete_events"), 1);
    EXPECT_EQ(host().count("repevent:Dequeue_events"), 0);
    EXPECT_EQ(Cvm_type_by_name(kModel, "cvtypes", "T"), 0);
    expect_coherent("9 after the cancel");
    // The next version may take X's id: none of X's facts show.
    const CVID Y = create("file", "Y");
    ASSERT_GT(Y, 0) << emi_gettop(0);
    EXPECT_EQ(std::string(Cvm_fullname(Y)), "scn/file/Y/1");
    EXPECT_EQ(std::string(Acs_cv_status_name(Y)), "working");
    EXPECT_TRUE(am_is_none(Am_find_attr(Y, "plain", 0)));
    expect_coherent("9 next version");
    // The bind method is gone; the display name method compiles again.
    const BSID zs = Bsm_create("z", R, m_.site_t, kDesc, 0);
    ASSERT_GT(zs, 0) << emi_gettop(0);
    ASSERT_EQ(Bsm_bind(zs, P, G), 1) << emi_gettop(0);
    EXPECT_EQ(binds, 1);
    ASSERT_EQ(Cvm_displayname(F, &shown), 1) << emi_gettop(0);
    // Two compiles fell inside the level and one comes after it. The display name method needs
    // compiling again because the cancel undid the first result, while the bind method no longer
    // exists and adds none.
    EXPECT_EQ(loader().compiles, compiles + 3);
    expect_coherent("9 end");

    // Both lists are indexed together, so a step has to add to both or to neither; step 9 adds to
    // neither. Comparing at the end lets a wrong list be reported without stopping the run.
    for (size_t i = 0; i < golden.size(); ++i) {
        EXPECT_EQ(seen[i].events, golden[i].events) << golden[i].step;
    }
}

}  // namespace
