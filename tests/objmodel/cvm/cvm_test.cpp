// The component-version manager: names with and without a type method,
// identity by full name, the name-part check with change_builtin, types and
// super types with the cycle refusal and is_asm propagation, and the caches
// after a cancelled script level and after another database.
#include "objmodel/cvm/cvm.h"

#include <gtest/gtest.h>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbt.h"
#include "fixtures/om_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "objmodel/am/am.h"
#include "objmodel/mgrs/mgrs.h"
#include "stvclient/stv.h"

namespace {

using om_fixture::OmTest;

// Exercises the component-version manager against a root model that SetUp builds anew for each
// test, with one version of the file type as the usual subject. Type methods are bound to names
// such as "fake:on" and answered by lambdas registered on the host, whose call log then shows what
// ran and with which arguments. Outcomes are read from the return value (1 done, 0 refused or not
// found, -1 database failure) together with the message stack. The later tests first fill the
// caches, then cancel a level or change the database, and ask the same questions again to catch
// stale answers.
class CvmTest : public OmTest {
  protected:
    void SetUp() override {
        OmTest::SetUp();
        m_ = build_root_model();
        cv_ = make_version("a", m_.file_t);
    }
    dval str(const char* text) {
        dval c{};
        // The flag constants are laid out for the header word, while dval_set takes them shifted
        // down by 16 bits.
        dval_set(&c, BT_STRING, (dval::INIT | dval::ABSP) >> 16, mtx_, 0);
        c.ptrval.pval = dstr_create(mtx_, text, 0);
        dval_set_generic(&c, 1);
        return c;
    }
    static dval integer(int32_t v) {
        dval c{};
        // The number sits in the value itself, so no memory context is needed and MTXID_BAD will
        // do.
        dval_set(&c, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(v));
        return c;
    }
    om_fixture::RootModel m_;
    CVID cv_ = 0;
};

// ---- names and identity ----

TEST_F(CvmTest, ObjectnameIsTheFullNameWithoutAMethod) {
    // With no method to ask, both calls fall back to subsystem, type name, name and version joined
    // by slashes, here "sub/file/a/1".
    dval res{};
    ASSERT_EQ(Cvm_objectname(cv_, &res), 1);
    EXPECT_STREQ(dstr_getstr(&res), "sub/file/a/1");
    ASSERT_EQ(Cvm_dflt_displayname(cv_, &res), 1);
    EXPECT_STREQ(dstr_getstr(&res), "sub/file/a/1");
}

TEST_F(CvmTest, ObjectnameMethod) {
    add_method(m_.file_t, "objectname", "fake:on");
    // The method belongs to the file type, yet it answers for cv_, a version of that type. Its
    // text replaces the full name completely.
    host().on("on", "objectname",
              [](const interp_call_info& c) { return interp_set_string_result(c, "shown"); });
    dval res{};
    ASSERT_EQ(Cvm_objectname(cv_, &res), 1);
    EXPECT_STREQ(dstr_getstr(&res), "shown");
    // Registering again replaces the handler while the method stays in place. An integer is not
    // turned into text: the call fails, and the message names the method at fault.
    host().on("on", "objectname",
              [](const interp_call_info& c) { return interp_set_int_result(c, BT_INTEGER, 4); });
    EXPECT_EQ(Cvm_objectname(cv_, &res), 0);
    EXPECT_EQ(top_msg(), 7207);
    EXPECT_STREQ(emi_gettop(0),
                 "Object version method 'objectname' returned value of the wrong type.");
}

TEST_F(CvmTest, ObjectnameWithoutTypeGives7208) {
    // The method is looked up through the type, so a version without one fails with 7208 instead
    // of falling back to its full name.
    const CVID untyped = cv("untyped");
    dval res{};
    EXPECT_EQ(Cvm_objectname(untyped, &res), 0);
    EXPECT_EQ(top_msg(), 7208);
}

TEST_F(CvmTest, EachNameCallFreesThePreviousResult) {
    dval res{};
    ASSERT_EQ(Cvm_objectname(cv_, &res), 1);
    // The manager keeps ownership of the returned string, so a caller who needs a name beyond the
    // next call of this kind must copy it first.
    ASSERT_EQ(Cvm_objectname(cv_, &res), 1);
    // Only the latest result is held; the one before went back to the
    // context (the next allocation may take its place).
    EXPECT_EQ(cvm_state().last_result[CvmState::OBJECTNAME], res.ptrval.pval);
    EXPECT_STREQ(dstr_getstr(&res), "sub/file/a/1");
}

TEST_F(CvmTest, IdentifyFullname) {
    EXPECT_EQ(Cvm_identify_fullname("QV/model/QV/1"), m_.model);
    // Three parts are too few for a full name. That counts as "not found", with 0 and no message,
    // and not as an error.
    EXPECT_EQ(Cvm_identify_fullname("a/b/c"), 0);
    EXPECT_TRUE(emi_empty(0));
    begin();
    // The version part itself holds a slash here. Only the first three slashes of "a/b/c/d/e"
    // separate parts; the remainder, "d/e", is the version.
    const CVID odd = dbcv_create("a", "b", "c", "d/e", "alice", "225", 1, 0, 0, 0, 0, 0, nullptr);
    ASSERT_TRUE(commit());
    EXPECT_EQ(Cvm_identify_fullname("a/b/c/d/e"), odd);
    stv::testing::inject({"", stv::testing::Op::ExecuteInto, -908, 0});
    // This name was already looked up above, so a cached row could answer it and the injected
    // error would never be met. The -1 keeps a database failure apart from the 0 of an unknown
    // name.
    dbcv_cache_clear(0);
    EXPECT_EQ(Cvm_identify_fullname("QV/model/QV/1"), -1);
}

// ---- name parts ----

TEST_F(CvmTest, NamePartsAreChecked) {
    struct Case {
        const char* attr;
        std::string value;
        std::vector<int32_t> msgs;  // top first; empty: passes
    };
    const std::string two_byte = "\xc3\xa9";  // é
    // Each length limit is tried at its last passing value and one beyond: 48 and 49, 16 and 17,
    // 155 and 156, 32 and 33. The name of 153 letters plus a two-byte character fills exactly 155
    // bytes and passes. In a failing case the specific reason is raised first and 7210 lands on
    // top of it. The owner is not part of the full name, so a slash does no harm there.
    const std::vector<Case> cases = {
        {"subsystem", std::string(48, 's'), {}},
        {"subsystem", std::string(49, 's'), {7210, 14511}},
        {"cvtype", std::string(16, 'c'), {}},
        {"cvtype", std::string(17, 'c'), {7210, 14511}},
        {"name", std::string(155, 'n'), {}},
        {"name", std::string(156, 'n'), {7210, 14511}},
        {"version", std::string(32, 'v'), {}},
        {"version", std::string(33, 'v'), {7210, 14511}},
        {"name", "", {7210, 14512}},
        {"name", "a b", {}},
        {"name", "$!&=^~@#_.+-()|{}<>;,%", {}},
        {"name", "`", {}},
        {"name", two_byte, {}},
        {"name", std::string(153, 'n') + two_byte, {}},
        {"name", "a/b", {7210, 14507}},
        {"name", "a:b", {7210, 14507}},
        {"name", "a*", {7210, 14507}},
        {"name", "a?", {7210, 14507}},
        {"name", "a\\b", {7210, 14507}},
        {"name", "a\"b", {7210, 14507}},
        {"name", "a'b", {7210, 14507}},
        {"name", "a\tb", {7210, 14507}},
        {"owner", "a/b", {}},
    };
    for (const Case& c : cases) {
        dval v = str(c.value.c_str());
        EXPECT_EQ(Cvm_check_builtin_change(cv_, c.attr, &v), c.msgs.empty() ? 1 : 0)
            << c.attr << " " << c.value;
        // Draining also empties the stack, so messages of one case cannot leak into the next.
        EXPECT_EQ(drain(), c.msgs) << c.attr << " " << c.value;
    }
    // A value of the wrong type is refused before any text rule applies, so 7210 stands alone
    // without a second message.
    dval five = integer(5);
    EXPECT_EQ(Cvm_check_builtin_change(cv_, "name", &five), 0);
    EXPECT_EQ(drain(), std::vector<int32_t>{7210});
}

TEST_F(CvmTest, ChangeBuiltinResultIsCheckedToo) {
    add_method(m_.file_t, "change_builtin", "fake:cb");
    // The given "good" would pass; it is the method's answer "a/b" that breaks the slash rule. The
    // check must therefore run on the answer and not just on the input.
    host().on("cb", "change_builtin",
              [](const interp_call_info& c) { return interp_set_string_result(c, "a/b"); });
    dval v = str("good");
    EXPECT_EQ(Cvm_check_builtin_change(cv_, "name", &v), 0);
    EXPECT_EQ(top_msg(), 7210);
    host().on("cb", "change_builtin",
              [](const interp_call_info& c) { return interp_set_int_result(c, BT_INTEGER, 5); });
    // The value is built again before each call because a successful check writes the method's
    // answer back into it, as "better" shows below.
    v = str("good");
    EXPECT_EQ(Cvm_check_builtin_change(cv_, "name", &v), 0);
    EXPECT_EQ(top_msg(), 7207);
    EXPECT_STREQ(emi_gettop(0),
                 "Object version method 'change_builtin' returned value of the wrong type.");
    host().on("cb", "change_builtin",
              [](const interp_call_info& c) { return interp_set_string_result(c, "better"); });
    v = str("good");
    EXPECT_EQ(Cvm_check_builtin_change(cv_, "name", &v), 1);
    EXPECT_STREQ(dstr_getstr(&v), "better");
    // The arguments: the version, the attribute name, the given value.
    const auto& args = host().calls().back().args;
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0].base_type, BT_CV);
    EXPECT_EQ(args[1].plain, "name");
    EXPECT_EQ(args[2].plain, "good");
}

// ---- types ----

TEST_F(CvmTest, SuperTypeSteps) {
    // For an ordinary version the step up leads to its type; for a type it leads to its super
    // type.
    EXPECT_EQ(Cvm_super_type(cv_), m_.file_t);
    EXPECT_EQ(Cvm_super_type(m_.note_t), m_.attype_of("string"));
    // Row 70 names itself as super type. Reporting 0 makes such a row the top of its chain, so a
    // loop that climbs until 0 comes to an end.
    raw_cv(70, "attype", "self", m_.meta_attype, m_.model, 0, 0, 70);
    EXPECT_EQ(Cvm_super_type(70), 0);
    EXPECT_EQ(Cvm_super_type(m_.meta_attype), 0);
    EXPECT_EQ(Cvm_super_type(0), 0);
}

TEST_F(CvmTest, SetSuperTypeRefusesCycleSilently) {
    raw_cv(71, "attype", "A", m_.meta_attype, m_.model);
    raw_cv(72, "attype", "B", m_.meta_attype, m_.model, 0, 0, 71);
    // The super type is given by name and searched among the model's attribute types, so a row has
    // to be bound there before it can be found.
    raw_bind(m_.model, 0, m_.attypes, 71);
    raw_bind(m_.model, 0, m_.attypes, 72);
    host().clear();
    // B already has A above it, so accepting this would give 71 to 72 and back to 71. The refusal
    // comes before anything is written: no message, no event, and no level left open.
    EXPECT_EQ(Cvm_set_super_type(71, "B"), 0);
    EXPECT_TRUE(emi_empty(0));
    EXPECT_EQ(cvm_stored_super_type(71), 0);
    EXPECT_EQ(host().count("repevent:Queue_event"), 0);
    EXPECT_FALSE(dbt_intransac());
    // A cycle above the new super type ends the walk too.
    raw_cv(73, "attype", "C", m_.meta_attype, m_.model, 0, 0, 74);
    raw_cv(74, "attype", "D", m_.meta_attype, m_.model, 0, 0, 73);
    raw_bind(m_.model, 0, m_.attypes, 73);
    // C and D point at each other (73 to 74 to 73), and 71 is not among them. A walk that only
    // looked for 71 would never stop, so it has to notice the repetition itself.
    EXPECT_EQ(Cvm_set_super_type(71, "C"), 0);
    EXPECT_EQ(cvm_stored_super_type(71), 0);
    // A type may name itself.
    EXPECT_EQ(Cvm_set_super_type(71, "A"), 1);
    EXPECT_EQ(Cvm_super_type(71), 0);
}

TEST_F(CvmTest, ClearingSuperTypePropagatesIsAsm) {
    // The rows form a chain, 82 under 81 under 80 under project_t, and all three start with is_asm
    // set to 1.
    raw_cv(80, "cvtype", "folder", m_.meta_cvtype, m_.model, 1, 0, m_.project_t);
    raw_cv(81, "cvtype", "subfolder", m_.meta_cvtype, m_.model, 1, 0, 80);
    raw_cv(82, "cvtype", "leaf", m_.meta_cvtype, m_.model, 1, 0, 81);
    host().clear();
    // Once 80 is cut off from project_t the flag has no source, so it must fall to 0 in 80 and in
    // both rows below it, not just in the row that was changed.
    ASSERT_EQ(Cvm_set_super_type(80, ""), 1);
    for (CVID t : {80, 81, 82}) EXPECT_EQ(cvm_is_asm(t), 0) << t;
    int events = 0;
    // Each queued event is checked to be a 3 for is_asm, and there are three of them, one for each
    // type whose flag changed.
    for (const auto& c : host().calls()) {
        if (c.name() != "repevent:Queue_event") continue;
        ++events;
        EXPECT_EQ(c.args[0].plain, "3");
        EXPECT_EQ(c.args[2].plain, "is_asm");
    }
    EXPECT_EQ(events, 3);
    // Events are only queued while the writes run; delivery comes as the last step.
    EXPECT_EQ(host().names().back(), "repevent:Dequeue_events");
}

TEST_F(CvmTest, SetSuperTypeErrors) {
    // The subject is tested first: a plain version has no super type to set, which gives 7203. An
    // unknown name for a proper type gives 7200. Neither leaves a level open.
    EXPECT_EQ(Cvm_set_super_type(cv_, "string"), 0);
    EXPECT_EQ(top_msg(), 7203);
    EXPECT_EQ(Cvm_set_super_type(m_.note_t, "missing"), 0);
    EXPECT_EQ(top_msg(), 7200);
    EXPECT_FALSE(dbt_intransac());
}

TEST_F(CvmTest, TypeByNameIsKeyedByModel) {
    EXPECT_EQ(Cvm_type_by_name(m_.model, "cvtypes", "file"), m_.file_t);
    raw_cv(300, "model", "Other", m_.model_t, 300, 1, 1);
    // Model 300 has no types bound. An entry cached by name alone would wrongly hand it the file
    // type of the other model.
    EXPECT_EQ(Cvm_type_by_name(300, "cvtypes", "file"), 0);
    clear_log();
    EXPECT_EQ(Cvm_type_by_name(m_.model, "cvtypes", "file"), m_.file_t);
    // No select was logged, so the second question was answered from the cache, and asking for
    // model 300 in between did not push the entry out.
    EXPECT_EQ(count_prefix("EXECUTE INTO"), 0) << log_text();
    // A lock time-out is not remembered.
    stv::testing::inject({"", stv::testing::Op::ExecuteInto, -243, -107});
    EXPECT_EQ(Cvm_type_by_name(m_.model, "cvtypes", "project"), -1);
    emi_clear(0);
    EXPECT_EQ(Cvm_type_by_name(m_.model, "cvtypes", "project"), m_.project_t);
}

TEST_F(CvmTest, CancelledTypeIsNotServed) {
    const int32_t level = Mgrs_start_tx();
    const CVID t = dbcv_create("QV", "cvtype", "temp", "1", "alice", "225", 1, 0, 0, 0,
                               m_.meta_cvtype, m_.model, nullptr);
    ASSERT_TRUE(dbbs_bind(0, m_.model, m_.cvtypes, t));
    // Looking the type up inside the level puts its id into the cache, which is what makes the
    // cancel below worth testing.
    EXPECT_EQ(Cvm_type_by_name(m_.model, "cvtypes", "temp"), t);
    Mgrs_cancel_tx(level);
    // The row went with the level. A cache entry that survived would return the id of a type that
    // no longer exists.
    EXPECT_EQ(Cvm_type_by_name(m_.model, "cvtypes", "temp"), 0);
}

TEST_F(CvmTest, ModelTypes) {
    // Model 0 gives an empty list, a valid pointer to a closing 0. A null pointer is kept for
    // failures, which also leave a message.
    CVID* none = Cvm_model_types(mtx_, 0, "cvtypes");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(*none, 0);
    const auto bs = ids(Cvm_model_types(mtx_, m_.model, "bstypes"));
    EXPECT_EQ(bs, std::vector<int32_t>{m_.site_t});
    EXPECT_EQ(Cvm_model_types(mtx_, cv_, "cvtypes"), nullptr);
    EXPECT_EQ(top_msg(), 7209);
    EXPECT_EQ(Cvm_model_types(mtx_, m_.root, "cvtypes"), nullptr);
    EXPECT_EQ(top_msg(), 7202);
}

TEST_F(CvmTest, MissingMetaTypeGives7201) {
    ASSERT_TRUE(exec("update compver set name = 'gone' where id = 2"));
    // The update goes straight to the table, so a cached row could still show the old name and
    // hide the missing meta type.
    dbcv_cache_clear(0);
    EXPECT_EQ(cvm_is_meta_type(m_.meta_attype), 0);
    EXPECT_EQ(top_msg(), 7201);
    EXPECT_EQ(emi_topsev(0), 1);
}

TEST_F(CvmTest, SetCvtype) {
    ASSERT_EQ(Cvm_set_cvtype(cv_, "project"), 1);
    EXPECT_EQ(Cvm_type_cv(cv_), m_.project_t);
    EXPECT_EQ(Cvm_set_cvtype(cv_, "nothing"), 0);
    EXPECT_EQ(top_msg(), 7208);
}

// ---- one script level holding several writes, then cancelled ----

TEST_F(CvmTest, CancelledScriptLevelLeavesOldState) {
    raw_cv(90, "attype", "colour", m_.meta_attype, m_.model);
    raw_bind(m_.model, 0, m_.attypes, 90);
    const ATTRID method = add_method(m_.file_t, "objectname", "fake:on");
    host().on("on", "objectname",
              [](const interp_call_info& c) { return interp_set_string_result(c, "shown"); });
    // These three lookups fill the type, name and method caches with the old answers, so that
    // after the cancel a stale or half-updated entry would show.
    EXPECT_EQ(Cvm_type_cv(cv_), m_.file_t);
    EXPECT_EQ(Cvm_type_by_name(m_.model, "cvtypes", "project"), m_.project_t);
    EXPECT_EQ(Am_find_method(m_.file_t, "objectname"), method);
    host().clear();

    // All writes below join this outer level. The calls still report success one by one, but
    // nothing is final until the level ends.
    const int32_t level = Mgrs_start_tx();
    ASSERT_EQ(Cvm_set_super_type(90, "string"), 1);
    dval res{};
    ASSERT_EQ(Cvm_objectname(cv_, &res), 1);  // the first compile
    ASSERT_EQ(Cvm_set_cvtype(cv_, "project"), 1);
    EXPECT_EQ(Mgrs_cancel_tx(level), 1);

    EXPECT_FALSE(dbt_intransac());
    // The events queued by the inner writes are thrown away with a single delete and are never
    // delivered, since the changes they report did not happen.
    EXPECT_EQ(host().count("repevent:Dequeue_events"), 0);
    EXPECT_EQ(host().count("repevent:Delete_events"), 1);
    EXPECT_EQ(scalar("select count(*) from compver where id = 90 and has_super_type is null"), 1);
    EXPECT_EQ(scalar("select has_cvtype from compver where id = " + std::to_string(cv_)),
              m_.file_t);
    // The first call stored the compiled form with the method and loaded it. Both must go
    // together, or a loaded module would remain for a compiled form that the rollback removed.
    EXPECT_FALSE(dbat_has_binval(method));
    EXPECT_FALSE(loader().loaded(method.id));
    // The table was checked above by direct queries; the same questions now go through the
    // manager, whose caches must agree with it.
    EXPECT_EQ(Cvm_type_cv(cv_), m_.file_t);
    EXPECT_EQ(cvm_stored_super_type(90), 0);
    EXPECT_EQ(Am_find_method(m_.file_t, "objectname"), method);
    EXPECT_EQ(Cvm_type_by_name(m_.model, "cvtypes", "project"), m_.project_t);
}

// ---- another database ----

TEST_F(CvmTest, AnotherDatabaseForgetsMetaTypesIdsAndModules) {
    const ATTRID method = add_method(m_.file_t, "objectname", "fake:on");
    host().on("on", "objectname",
              [](const interp_call_info& c) { return interp_set_string_result(c, "shown"); });
    dval res{};
    ASSERT_EQ(Cvm_objectname(cv_, &res), 1);
    // This and the next call fill the value type ids and the meta types, so all three stores hold
    // something before the database changes.
    ASSERT_TRUE(am_init_value_types());
    EXPECT_EQ(cvm_is_meta_type(m_.meta_attype), 1);
    EXPECT_TRUE(loader().loaded(method.id));
    open_other_database("otherdb");
    // Ids and modules mean something only within one database. Kept across the switch, they could
    // match unrelated rows in the new one.
    EXPECT_FALSE(loader().loaded(method.id));
    EXPECT_FALSE(cvm_state().meta_known);
    EXPECT_EQ(am_value_type_id(0), 0);
    // The new database has no model: the meta types are looked up afresh.
    EXPECT_EQ(cvm_is_meta_type(m_.meta_attype), 0);
    EXPECT_EQ(top_msg(), 7201);
}

}  // namespace
