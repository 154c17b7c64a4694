// The consistency checker on real databases: a database with planted
// inconsistencies gives the planted count and the repairs are committed
// (a second run is clean); a failure after the orphan deletes keeps every
// binding; running out of memory gives count + 1; report-only mode deletes
// nothing while a child share-locks bind; the program's exit status.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/dbutil/dbutil.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/stv_fixture.h"
#include "foundation/base/exit_status.h"
#include "foundation/os/msg.h"
#include "stvclient/stv.h"
#include "tools/dbchk/dbchk.h"
#include "tools/refchk/refchk_fixture.h"

namespace {

// Builds the insert for one version. The name goes between single quotes as it stands, so it must
// hold no quote, while a newline passes through, which the newline plant relies on. The fixed
// fields give every row the printed form sub/T/<name>/1, so name "selfp" is reported as
// sub/T/selfp/1. Both acceleration key columns start null, so no version made here refers to a row
// of acckeys.
std::string cv(int id, int is_asm, const std::string& name) {
    const std::string i = std::to_string(id);
    return "insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, "
           "subsystem, cvtype, name, version, has_cvtype, has_model, acc_key_0, acc_key_8) values "
           "(" +
           i + ", 'ok', 1, 1, 'me', " + std::to_string(is_asm) + ", 0, 'sub', 'T', '" + name +
           "', '1', 10001, 10001, null, null)";
}
// The next argument is SQL text, not a value: a site id links to the following site of the chain
// and "null" ends the chain. The info column is derived from the id, so site 20001 is reported as
// bs20001.
std::string bsite(int id, int owner, const std::string& next) {
    return "insert into bsite (id, info, is_bsite_of, has_bstype, has_next_bs) values (" +
           std::to_string(id) + ", 'bs" + std::to_string(id) + "', " + std::to_string(owner) +
           ", 10001, " + next + ")";
}
// The insert has no column list, so the values must follow the column order of the table:
// assembly, site, child, parent, then the rest. A binding whose parent equals the assembly is a
// root binding. Like next in bsite(), wa is SQL text, so that "null" writes a real null.
std::string bind(int a, int bs, int child, int parent, const char* wa = "1") {
    return "insert into bind values (" + std::to_string(a) + ", " + std::to_string(bs) + ", " +
           std::to_string(child) + ", " + std::to_string(parent) + ", 1, 1, " + wa + ")";
}

// A sound base: cv 10001 (the type of everything), assemblies 10002 (one
// root binding) with its parts 10003/10004, a chain of two sites on 10003.
std::vector<std::string> sound() {
    // Every rule holds here: the chain runs 20001 to 20002 and ends in null, 10003 is the single
    // root of 10002, and 10004 hangs under 10003, which is itself bound. The plants add to these
    // rows and use their ids, so a change here can alter the expected counts.
    return {cv(10001, 0, "type"),
            cv(10002, 1, "asmA"),
            cv(10003, 0, "p1"),
            cv(10004, 0, "p2"),
            bsite(20001, 10003, "20002"),
            bsite(20002, 10003, "null"),
            bind(10002, 20001, 10003, 10002),
            bind(10002, 20002, 10004, 10003),
            "insert into attrib (id, name, modify_time, is_attr_of, has_attype) values (30001, "
            "'a', 1, 10003, 10001)",
            "insert into relate values ('uses', 10003, 10004, 1)"};
}

// Each counted plant with its number of findings.
struct Plant {
    const char* what;
    // Statements to run after those of sound(). The ids must not clash with another plant's,
    // because broken() puts all plants into one database.
    std::vector<std::string> sql;
    // What the checker must add to its count, which is neither the number of statements nor of bad
    // rows: one attrib row with a null name and owner 99999 counts 2.
    int findings;
};
std::vector<Plant> counted() {
    // Several plants break more than one thing, or look as if they did. The self-pointing chain
    // has neither head nor tail but counts once. In "no tail" the chain runs 20014, 20015, 20016
    // and back to 20015, so 20014 is still a proper head. Three bindings of site 20001 count 2,
    // where the pair on 20020 counts 1. In "no root binding" 10003 and 10004 are each other's
    // parent, so both parents are bound, nothing is an orphan, and the two unreachable bindings
    // make one finding.
    return {
        {"null name and bad owner",
         {"insert into attrib (id, name, modify_time, is_attr_of, has_attype) values (30002, "
          "null, 1, 99999, 10001)"},
         2},
        {"null owner",
         {"insert into attrib (id, name, modify_time, is_attr_of, has_attype) values (30003, "
          "'b', 1, null, 10001)"},
         1},
        {"newline in name", {cv(10010, 0, "two\nlines")}, 1},
        {"self-pointing chain", {cv(10011, 0, "selfp"), bsite(20011, 10011, "20011")}, 1},
        {"two heads",
         {cv(10012, 0, "heads"), bsite(20012, 10012, "null"), bsite(20013, 10012, "null")},
         1},
        {"no tail",
         {cv(10013, 0, "notail"), bsite(20014, 10013, "20015"), bsite(20015, 10013, "20016"),
          bsite(20016, 10013, "20015")},
         1},
        {"multiple roots",
         {cv(10020, 1, "asmR"), bsite(20020, 10020, "null"), bind(10020, 20020, 10003, 10020),
          bind(10020, 20020, 10004, 10020)},
         2},  // two roots, and the site bound twice
        {"site bound three times",
         {cv(10021, 1, "asmD"), bsite(20021, 10021, "null"), bind(10021, 20021, 10003, 10021),
          bind(10021, 20001, 10004, 10003), bind(10021, 20001, 10004, 10003),
          bind(10021, 20001, 10004, 10003)},
         2},
        {"no root binding",
         {cv(10022, 1, "asmC"), bind(10022, 20001, 10003, 10004), bind(10022, 20002, 10004, 10003)},
         1},
        {"bad to_cv", {"insert into relate values ('r', 10003, 88888, 1)"}, 1},
        // Also a second binding of site 20002 in its assembly.
        {"null wa_time", {bind(10002, 20002, 10004, 10003, "null")}, 2},
    };
}

// Repairs that count nothing: orphans (one, and a three-level chain under
// a part that the assembly does not bind) and unused keys in slots 0 and 8.
std::vector<std::string> repairs() {
    // Only the first binding of 10030 can stay. q1 hangs under 10004, which 10030 does not bind,
    // q2 under q1 and q3 under q2, so removing q1 must carry on down to q3: four bindings become
    // one. The orphans use site 20001 again, yet that must add nothing to the count. The two keys
    // are unused because cv() leaves both slots null.
    return {cv(10030, 1, "asmO"),
            cv(10031, 0, "q1"),
            cv(10032, 0, "q2"),
            cv(10033, 0, "q3"),
            bind(10030, 20001, 10003, 10030),
            bind(10030, 20002, 10031, 10004),  // parent 10004 not bound in 10030
            bind(10030, 20001, 10032, 10031),
            bind(10030, 20001, 10033, 10032),
            "insert into acckeys values (40001, 'member_status', 'unused0')",
            "insert into acckeys values (40002, 'case_preserved_name', 'unused8')"};
}

std::vector<std::string> broken() {
    std::vector<std::string> sql = sound();
    for (const Plant& p : counted()) sql.insert(sql.end(), p.sql.begin(), p.sql.end());
    for (const std::string& s : repairs()) sql.push_back(s);
    return sql;
}
// Summed from the table so that a new plant needs no second edit; the present entries give 15.
// repairs() is left out on purpose, since an orphan or an unused key is repaired without being
// counted.
int planted() {
    int n = 0;
    for (const Plant& p : counted()) n += p.findings;
    return n;
}

TEST_F(RefchkTest, SoundDatabaseIsClean) {
    make("clean", sound());
    vrxtest::ProdMsgCapture msgs;
    EXPECT_EQ(run("clean"), 0);
    const std::string out = msgs.text(MSG_PLAIN);
    EXPECT_NE(out.find("\nchecking Brenlow Ostrale Korvane db version 5.0.1...\n\n"),
              std::string::npos);
    EXPECT_NE(out.find("0 inconsistency errors\n"), std::string::npos);
    EXPECT_NE(out.find("No unreferenced acceleration keys.\n"), std::string::npos);
    // Orphans are announced with a line starting "Warning", so its absence shows that nothing was
    // taken for an orphan in sound data.
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    EXPECT_EQ(msgs.text(MSG_ERROR), "");
}

TEST_F(RefchkTest, EachPlantGivesItsFindings) {
    const std::vector<Plant> plants = counted();
    for (std::size_t i = 0; i < plants.size(); ++i) {
        const Plant& p = plants[i];
        // Each plant gets a database of its own on top of the sound rows, so a wrong count points
        // to one plant. The combined test could hide one plant counting too many behind another
        // counting too few.
        std::vector<std::string> sql = sound();
        sql.insert(sql.end(), p.sql.begin(), p.sql.end());
        const std::string db = "plant" + std::to_string(i);
        make(db, sql);
        vrxtest::ProdMsgCapture msgs;
        // All the runs happen in this one process, so the checker's state is put back before each
        // of them.
        dbchk::reset_for_tests();
        EXPECT_EQ(run(db), p.findings) << p.what << "\n" << msgs.text(MSG_PLAIN);
    }
}

TEST_F(RefchkTest, BrokenDatabaseCountsPlantsAndCommitsRepairs) {
    make("broken", broken());
    {
        // The block ends this capture before the second run makes its own, so the later searches
        // see only what the second run printed.
        vrxtest::ProdMsgCapture msgs;
        EXPECT_EQ(run("broken"), planted()) << msgs.text(MSG_PLAIN);
        const std::string out = msgs.text(MSG_PLAIN);
        // The texts are compared with their blank lines and column widths. A null column is
        // printed as 0: the null owner shows as is_attr_of = 0, and the end of the chain at 20012
        // shows a next site of 0.
        for (const char* line :
             {"\nnull value(s) found in non-nullable column (name) in record:\n",
              "\nbad value for is_attr_of (99999) in record:\n",
              "   Owner CV = Non-existent (is_attr_of = 0)\n",
              "\nname attribute contains newline in record:\n",
              "\nFailed to find a head for the bsite linked list:\n",
              "CV: sub/T/selfp/1(id = 10011)\n", "     20011           20011\n",
              "\nMultiple heads found in the bsite linked list:\n",
              "\nFailed to find a tail for the bsite linked list:\n",
              "     20012               0\n",
              "\nassembly sub/T/asmR/1 (10020) has multiple roots\n",
              "\nMultiple bindings found for bsite bs20001 (20001)\n   in assembly sub/T/asmD/1 "
              "(10021):\n",
              "\n2 unreachable bindings found in assembly sub/T/asmC/1 (10022)\n\n",
              "\nWarning: Parent CV sub/T/p2/1 (10004) not bound in assembly sub/T/asmO/1 "
              "(10030)\n      Remove sub/T/q1/1 from the project.\n",
              "Remove sub/T/q3/1 from the project.\n",
              "Total of 2 unreferenced acceleration key(s) removed.\n",
              "\nbad value for to_cv (88888) in record:\n",
              "\nnull value(s) found in non-nullable column (wa_time) in record:\n"})
            EXPECT_NE(out.find(line), std::string::npos) << line;
        EXPECT_NE(out.find(std::to_string(planted()) + " inconsistency errors\n"),
                  std::string::npos);
    }
    // Read back through a new query after the run: the root binding of 10030 is left of its four,
    // which shows that the deletes were committed and not just reported.
    EXPECT_EQ(count("broken", "select count(*) from bind where has_asm = 10030"), 1);
    EXPECT_EQ(count("broken", "select count(*) from acckeys"), 0);
    // Second run: the same findings, nothing left to repair.
    dbchk::reset_for_tests();
    vrxtest::ProdMsgCapture msgs;
    // The counted findings are never repaired, so the total stays the same; only the warnings and
    // the unused keys are gone.
    EXPECT_EQ(run("broken"), planted());
    EXPECT_EQ(msgs.text(MSG_PLAIN).find("Warning"), std::string::npos);
    EXPECT_NE(msgs.text(MSG_PLAIN).find("No unreferenced acceleration keys.\n"), std::string::npos);
}

TEST_F(RefchkTest, RootsAndDuplicatesCountOnceBesideOrphans) {
    std::vector<std::string> sql = sound();
    // 10003 and 10004 both sit directly under 10020, which makes two roots. Site 20002 is bound
    // twice, for 10004 and 10001. The last binding has parent 10031, which is not bound in 10020,
    // so it is an orphan, and its second use of site 20001 must not count.
    sql.insert(sql.end(), {cv(10020, 1, "asmR"), bind(10020, 20001, 10003, 10020),
                           bind(10020, 20002, 10004, 10020), bind(10020, 20002, 10001, 10004),
                           bind(10020, 20001, 10004, 10031)});
    make("twice", sql);
    vrxtest::ProdMsgCapture msgs;
    // Two roots and a site bound twice; the orphan pass prints neither.
    EXPECT_EQ(run("twice"), 2) << msgs.text(MSG_PLAIN);
    const std::string out = msgs.text(MSG_PLAIN);
    // The first and the last position are equal only if the text does not occur a second time.
    EXPECT_EQ(out.find("has multiple roots"), out.rfind("has multiple roots"));
}

TEST_F(RefchkTest, FailureAfterOrphanDeletesKeepsEveryBinding) {
    make("fail", broken());
    const long before = count("fail", "select count(*) from bind");
    // The cursor that looks for unused keys runs after the orphan deletes, so failing its fetch
    // stops the run with deletes already made but not committed. All bindings and both keys must
    // then still be there, and the result is 1 instead of the count so far.
    stv::testing::inject({"unuse_acckey_c", stv::testing::Op::Fetch, -400, -100});
    vrxtest::ProdMsgCapture msgs;
    EXPECT_EQ(run("fail"), 1);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "fetch unuse_acckey_c failed (-400)\n"));
    EXPECT_TRUE(msgs.has(MSG_ERROR, "ISAM (-100)\n"));
    EXPECT_EQ(count("fail", "select count(*) from bind"), before);
    EXPECT_EQ(count("fail", "select count(*) from acckeys"), 2);
}

TEST_F(RefchkTest, OutOfMemoryGivesCountPlusOne) {
    make("mem", broken());
    // The allocations: three identifier arrays, the site records, the
    // assembly list, then one per assembly: the sixth is the first assembly's.
    dbchk::fail_allocation_at(7);
    vrxtest::ProdMsgCapture msgs;
    const int r = run("mem");
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Cannot allocate more memory!\n"));
    EXPECT_GT(r, 1);
    // The extra one is part of the checker's own count, so the two figures agree without an
    // adjustment here.
    EXPECT_EQ(r, dbchk_error_count());
}

TEST_F(RefchkTest, OpenFailureAndUsage) {
    vrxtest::ProdMsgCapture msgs;
    EXPECT_EQ(run("nosuch"), 1);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Failed to select database nosuch@"));
    char* argv[] = {const_cast<char*>("vrxdb_refchk_stv"), nullptr};
    // With the program name alone there is no database to open, and the usage path returns 1 as
    // the failed open does.
    EXPECT_EQ(dbchk_main(1, argv), 1);
}

TEST_F(RefchkTest, ReportOnlyDeletesNothingUnderAShareLock) {
    make("ro", broken());
    stv_fixture::Child child;
    // The child is a separate process and needs the server directory and server name in its own
    // environment before it registers and connects.
    for (const std::string& cmd : {"env STOLVARDIR=" + env_.home() + "/stolvar",
                                   "env STOLVARSERVER=" + env_.server(), std::string("register")})
        ASSERT_TRUE(child.call(cmd).ok) << cmd;
    ASSERT_TRUE(child.call("connect " + env_.conn("ro")).ok);
    // The table lock lives as long as the transaction, so the child must stay inside it until the
    // rollback near the end.
    ASSERT_TRUE(child.call("begin").ok);
    ASSERT_TRUE(child.call("exec lock table bind in share mode").ok);
    // A short limit makes the blocked delete fail with -243 instead of holding up the test.
    stv::testing::set_lock_wait_limit(std::chrono::milliseconds(200));
    std::string repaired;
    {
        vrxtest::ProdMsgCapture msgs;
        // First without the report-only setting, to prove that the lock really bites: the orphan
        // delete cannot get past the share lock.
        EXPECT_EQ(run("ro"), 1);
        EXPECT_TRUE(msgs.has(MSG_ERROR, "delete orphans failed (-243)\n"));
    }
    setenv("VRX_REFCHK_REPORT_ONLY", "1", 1);
    dbchk::reset_for_tests();
    vrxtest::ProdMsgCapture msgs;
    // The full count under the same lock shows that this mode only reads. It still names the parts
    // to remove, but the closing figures must show all four bindings and both keys in place.
    EXPECT_EQ(run("ro"), planted());
    const std::string out = msgs.text(MSG_PLAIN);
    EXPECT_NE(out.find("Remove sub/T/q3/1 from the project.\n"), std::string::npos);
    EXPECT_NE(out.find("Total of 2 unreferenced acceleration key(s) found, none removed.\n"),
              std::string::npos);
    stv::testing::set_lock_wait_limit(std::chrono::milliseconds(0));
    child.call("rollback");
    EXPECT_EQ(count("ro", "select count(*) from bind where has_asm = 10030"), 4);
    EXPECT_EQ(count("ro", "select count(*) from acckeys"), 2);
}

TEST_F(RefchkTest, ProgramExitStatusIsTheClampedCount) {
    make("prog", broken());
    const vrxtest::ProdRun r =
        vrxtest::prod_run({vrxtest::prod_build_path("bin/vrxdb_refchk_stv"), env_.conn("prog")});
    // Run as a program to see the real exit status. The planted total is below the limit of 125
    // and so arrives unchanged.
    EXPECT_EQ(r.status, planted()) << r.err;
    EXPECT_NE(r.out.find("inconsistency errors"), std::string::npos);
    // An exit status keeps only its low eight bits, so 256 findings would read as 0, a sound
    // database, without the clamp.
    EXPECT_EQ(vrx::exit_count(256), 125);
    EXPECT_EQ(vrx::exit_count(125), 125);
    const vrxtest::ProdRun u =
        vrxtest::prod_run({vrxtest::prod_build_path("bin/vrxdb_refchk_stv")});
    EXPECT_EQ(u.status, 1);
    EXPECT_NE(u.out.find("usage: "), std::string::npos);
}

}  // namespace
