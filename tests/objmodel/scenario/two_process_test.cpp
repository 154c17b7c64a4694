// Two processes on one database: this one (A) and a copy started as a
// helper (B, om_child.h). A write that meets the other's open level waits
// until it ends; a wait bound ends cleanly; a name taken meanwhile is
// refused by the unique index; each process's caches answer what it read
// until it empties them; and both at once lose nothing.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbt.h"
#include "fixtures/om_site_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "objmodel/acs/acs.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/bsm/bsm.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/cvm/cvm_life.h"
#include "objmodel/cvm/cvm_status.h"
#include "objmodel/mgrs/mgrs.h"
#include "om_child.h"
#include "scenario_db.h"

namespace {

class TwoProcessTest : public om_site_fixture::WriteTest {
  protected:
    void SetUp() override {
        WriteTest::SetUp();
        // One rule that permits everything, so a refusal in these tests comes from the database
        // and not from access checks.
        rules("1: */*: *: : yes;\n");
        session().set("alice", "developer", -1);
        b_ = std::make_unique<om_child::Child>();
        ASSERT_TRUE(b_->started());
        ASSERT_TRUE(b_->open(database_dir()));
    }
    void TearDown() override {
        // B is ended before the base fixture takes down the database that B has open.
        b_.reset();
        WriteTest::TearDown();
    }
    CVID create(const std::string& name) {
        return Cvm_create("sub", "file", name.c_str(), "1", m_.model);
    }
    int named(const std::string& name) {
        return scalar("select count(*) from compver where name = '" + name + "'");
    }
    std::unique_ptr<om_child::Child> b_;
};

TEST_F(TwoProcessTest, CreateWaitsForTheOtherLevel) {
    host().clear();
    // With the level open and "a" written, this process holds the database's write lock, and B's
    // create has to wait for it.
    const int32_t level = Mgrs_start_tx();
    ASSERT_NE(level, 0);
    const CVID a = create("a");
    ASSERT_GT(a, 0) << emi_gettop(0);
    bool committed = false;
    // The callback runs while B is waiting. The commit has to happen there: b_->create() returns
    // only with B's answer, so a commit placed after it would never be reached while B waits.
    const om_child::Reply r = b_->create("b", m_.model, [&] {
        // B waits for this level: end it.
        committed = Mgrs_commit_tx(level) == 1;
    });
    ASSERT_TRUE(r.done);
    EXPECT_TRUE(committed);
    EXPECT_GE(r.waits, 1);
    ASSERT_GT(r.id, 0) << r.msgno;
    EXPECT_NE(r.id, a);
    EXPECT_EQ(r.frames, 0);
    EXPECT_EQ(named("a"), 1);
    EXPECT_EQ(named("b"), 1);
    // Each process hands on its own events once and drops none; waiting must not repeat or lose
    // them.
    EXPECT_EQ(r.dequeues, 1);
    EXPECT_EQ(r.deletes, 0);
    EXPECT_EQ(host().count("repevent:Dequeue_events"), 1);
    EXPECT_EQ(host().count("repevent:Delete_events"), 0);
}

TEST_F(TwoProcessTest, SameNameMeetsTheUniqueIndex) {
    host().clear();
    const int32_t level = Mgrs_start_tx();
    ASSERT_NE(level, 0);
    ASSERT_GT(create("n"), 0) << emi_gettop(0);
    // B starts while "n" is not yet committed, waits, and finds the name taken when its turn
    // comes. The index then refuses it with 14506, and B's queued events are deleted.
    const om_child::Reply r = b_->create("n", m_.model, [&] { Mgrs_commit_tx(level); });
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.msgno, 14506);
    EXPECT_EQ(r.dequeues, 0);
    EXPECT_EQ(r.deletes, 1);
    EXPECT_EQ(r.in_tx, 0);
    EXPECT_EQ(named("n"), 1);
}

TEST_F(TwoProcessTest, WaitLimitEndsTheCreateCleanly) {
    // With a limit of 0 B gives up instead of waiting, so no callback is needed and the level here
    // stays open throughout.
    ASSERT_TRUE(b_->limit(0));
    const int32_t level = Mgrs_start_tx();
    ASSERT_NE(level, 0);
    ASSERT_GT(create("a"), 0) << emi_gettop(0);
    const om_child::Reply r = b_->create("b", m_.model);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.frames, 1);
    // Integer division accepts the whole range 14500 to 14599.
    EXPECT_EQ(r.msgno / 100, 145) << r.msgno;
    EXPECT_EQ(r.dequeues, 0);
    EXPECT_EQ(r.in_tx, 0);
    ASSERT_EQ(Mgrs_commit_tx(level), 1);
    EXPECT_EQ(named("b"), 0);
    // The same create now succeeds, which shows that the failed attempt left neither a row nor an
    // open level behind.
    const om_child::Reply again = b_->create("b", m_.model);
    EXPECT_GT(again.id, 0) << again.msgno;
    EXPECT_EQ(again.dequeues, 1);
    EXPECT_EQ(named("b"), 1);
}

TEST_F(TwoProcessTest, OtherProcessAnswersItsCacheUntilUncached) {
    const CVID f = version("f", 0x1D);
    EXPECT_EQ(b_->status(f), "released");
    ASSERT_EQ(Cvm_set_status(f, "working"), 1) << emi_gettop(0);
    // Nothing tells B about a change made here, so it repeats the answer it has already read until
    // its caches are emptied.
    EXPECT_EQ(b_->status(f), "released");
    ASSERT_TRUE(b_->uncache());
    EXPECT_EQ(b_->status(f), "working");
}

TEST_F(TwoProcessTest, BothAtOnceLoseNothing) {
    constexpr int kRounds = 200;
    const CVID pa = Cvm_create("sub", "project", "pa", "1", m_.model);
    const CVID pb = Cvm_create("sub", "project", "pb", "1", m_.model);
    const CVID ra = create("ra"), rb = create("rb");
    ASSERT_GT(pa, 0);
    ASSERT_GT(pb, 0);
    // Each process binds in its own project and puts its sites on its own root, so the two compete
    // for the database but not for the same rows.
    const BSID sa = Bsm_create("top", pa, m_.site_t, "sub/file/*/", 0);
    const BSID sb = Bsm_create("top", pb, m_.site_t, "sub/file/*/", 0);
    ASSERT_EQ(Bsm_bind(sa, pa, ra), 1) << emi_gettop(0);
    ASSERT_EQ(Bsm_bind(sb, pb, rb), 1) << emi_gettop(0);
    // B belongs to carol; the rules let her write.
    b_->start_load(kRounds, m_.model, pb, rb, m_.site_t, m_.attype_of("string"));
    int good = 0;
    std::string first_error;
    const MTXID tmp = mtx_open(__FILE__, __LINE__);
    for (int i = 0; i < kRounds; ++i) {
        const std::string name = "a" + std::to_string(i);
        const CVID cv = create(name);
        dval v{};
        dval_set(&v, BT_STRING, (dval::INIT | dval::ABSP) >> 16, tmp, 0);
        v.ptrval.pval = dstr_create(tmp, name.c_str(), 0);
        dval_set_generic(&v, 1);
        const BSID bs = cv > 0 ? Bsm_create(name.c_str(), ra, m_.site_t, "sub/file/*/", 0) : 0;
        // A round counts only if its create, site, attribute and bind all succeed. The conditions
        // stop at the first failure, and just the first error is kept for the report.
        if (cv > 0 && Am_attr_create_setval(cv, "round", tmp, m_.attype_of("string"), &v) &&
            bs > 0 && Bsm_bind(bs, pa, cv)) {
            ++good;
        } else if (first_error.empty()) {
            first_error = name + ": " + emi_gettop(0);
        }
    }
    mtx_close(tmp);
    const om_child::Reply r = b_->finish_load();
    ASSERT_TRUE(r.done);
    EXPECT_EQ(good, kRounds) << first_error;
    EXPECT_EQ(r.id, kRounds) << r.text;
    EXPECT_TRUE(emi_empty(0)) << emi_gettop(0);
    EXPECT_EQ(r.frames, 0) << r.text;
    scenario::RawDb raw(scenario::db_file_of(database_dir()));
    ASSERT_TRUE(raw.ok());
    // The pattern asks for a digit after the letter, so a0 to a199 match and helper names such as
    // "ra" and "pa" do not. Equal totals for distinct and plain counts mean that no name is
    // missing or doubled.
    for (const char* prefix : {"a", "b"}) {
        // Every name once.
        const std::string where =
            std::string(" from compver where subsystem = 'sub' and name glob '") + prefix +
            "[0-9]*'";
        EXPECT_EQ(raw.rows("select count(distinct name)" + where)[0][0], std::to_string(kRounds));
        EXPECT_EQ(raw.rows("select count(*)" + where)[0][0], std::to_string(kRounds));
    }
    EXPECT_EQ(scalar("select count(*) from attrib where name = 'round'"), 2 * kRounds);
    // The extra row is the root's binding made before the load: 200 + 1 = 201.
    EXPECT_EQ(scalar("select count(*) from bind where has_asm = " + std::to_string(pa)),
              kRounds + 1);
    EXPECT_EQ(scalar("select count(*) from bind where has_asm = " + std::to_string(pb)),
              kRounds + 1);
    EXPECT_EQ(raw.integrity(), "ok");
}

}  // namespace
