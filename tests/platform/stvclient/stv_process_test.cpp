// Locks across processes: real children driven over pipes and ordered by
// their log lines (a child announces "WAIT ..." before it blocks), never by
// sleeping. Every read from a child has a watchdog.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "fixtures/stv_fixture.h"
#include "stv_test.h"
#include "stvclient/stv.h"
#include "stvclient/stv_lock.h"

using stv_fixture::Child;

namespace {

// Tests table locks, the write lock and exclusive opens between this process, which is connected
// to database "d", and child processes. Commands expected to finish go through call(), which waits
// for the reply. Those expected to block follow a fixed order: send the command, wait for its WAIT
// line, release the lock elsewhere, then read the reply. Releasing earlier could let the command
// through without it ever having waited.
class StvProcess : public StvSchemaTest {
  protected:
    std::unique_ptr<Child> child(const char* open = "shared") {
        auto c = std::make_unique<Child>();
        // The environment has to be set before the connect, and the log must be on for wait_log()
        // to see anything. The limit bounds a lock wait, so a lock that is never released ends in
        // an error code.
        for (std::string cmd :
             {"env STOLVARDIR=" + dir_->root(), std::string("env STOLVARSERVER=srv"),
              std::string("register"), std::string("log"), std::string("limit 10000")}) {
            auto r = c->call(cmd);
            EXPECT_TRUE(r.ok) << cmd << (r.timed_out ? " (timed out)" : "");
        }
        // Passing null leaves the child unconnected, for tests that check the connect itself.
        if (open) {
            auto r = c->call(std::string("connect d ") + open);
            EXPECT_TRUE(r.ok) << r.sqlcode << (r.timed_out ? " (timed out)" : "");
        }
        return c;
    }
};

void expect_ok(Child& c, const std::string& cmd) {
    auto r = c.call(cmd);
    EXPECT_TRUE(r.ok) << cmd << ": " << r.sqlcode << "/" << r.second
                      << (r.timed_out ? " (timed out)" : "");
}

// Both codes are compared because -243 alone does not tell the reason: -107 comes from "not wait"
// and -143 from yielding to another writer.
void expect_codes(Child& c, const std::string& cmd, int sqlcode, int second) {
    auto r = c.call(cmd);
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_EQ(r.sqlcode, sqlcode) << cmd;
    EXPECT_EQ(r.second, second) << cmd;
}

TEST(StvLockSlots, ObjectTablesHaveTheirOwnSlots) {
    std::set<int> slots;
    // The set drops duplicates, so equal sizes mean that no two tables share a slot. With a shared
    // slot, a lock on one table would also hold up the other.
    for (const std::string& t : stv_fixture::table_names()) slots.insert(stv::lock::slot_of(t));
    EXPECT_EQ(slots.size(), stv_fixture::table_names().size());
    EXPECT_EQ(stv::lock::slot_of("ATTRIB"), stv::lock::slot_of("attrib"));
}

TEST_F(StvProcess, ShareLockLetsReadersAndOtherTablesThroughAndHoldsWriters) {
    ASSERT_TRUE(stv::begin_work());
    ASSERT_TRUE(stv::execute_immediate(" lock table attrib in share mode"));
    auto c = child();
    auto r = c->call("one select count(*) from attrib");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, "0");
    expect_ok(*c, "begin");
    // The child can take the same share lock while the parent holds it, and gives it back so that
    // only the parent's lock is left for the writes below.
    expect_ok(*c, "exec lock table attrib in share mode");
    expect_ok(*c, "rollback");
    expect_ok(*c, "exec UPDATE STATISTICS;");
    expect_ok(*c, "exec UPDATE STATISTICS HIGH for table attrib( id ) ;");
    expect_ok(*c, "exec insert into acckeys values (0, 'platform', 'linux')");
    // Without waiting, the insert fails at once, which shows that the parent's lock is what stops
    // it. The same insert is then repeated in wait mode.
    expect_ok(*c, "exec set lock mode to not wait");
    expect_codes(*c, "exec insert into attrib (id, name, is_attr_of) values (0, 'a', 1)", -243,
                 -107);
    expect_ok(*c, "exec set lock mode to wait");
    // Sent without waiting for the reply, because the lock that blocks it is held by this very
    // process.
    c->send("exec insert into attrib (id, name, is_attr_of) values (0, 'a', 1)");
    ASSERT_TRUE(c->wait_log("WAIT W attrib"));
    ASSERT_TRUE(stv::commit_work());  // the holder's end lets the writer on
    auto done = c->reply();
    EXPECT_TRUE(done.ok) << done.sqlcode << "/" << done.second;
    // An id of 0 asks for the next serial, and the second status value returns the number
    // assigned.
    EXPECT_EQ(done.second, 10001);
    EXPECT_EQ(c->call("exit 0").timed_out, true);  // no reply: the child is gone
    EXPECT_EQ(c->wait_exit(), 0);
}

TEST_F(StvProcess, ShareLockWaitsForAnUncommittedWriter) {
    auto writer = child();
    auto reader = child();
    expect_ok(*writer, "begin");
    expect_ok(*writer, "exec insert into attrib (id, name, is_attr_of) values (0, 'a', 1)");
    expect_ok(*reader, "begin");
    expect_ok(*reader, "exec set lock mode to not wait");
    expect_codes(*reader, "exec lock table attrib in share mode", -243, -107);
    expect_ok(*reader, "exec set lock mode to wait");
    reader->send("exec lock table attrib in share mode");
    ASSERT_TRUE(reader->wait_log("WAIT S attrib"));
    expect_ok(*writer, "commit");
    auto r = reader->reply();
    EXPECT_TRUE(r.ok) << r.sqlcode;
    r = reader->call("one select count(*) from attrib");
    // The reader began its work before the writer committed and still sees the row, so its view is
    // not fixed at begin.
    EXPECT_EQ(r.value, "1");
    expect_ok(*reader, "rollback");
}

TEST_F(StvProcess, TheSixShareLocksLetAChildReadLockAndUpdateStatistics) {
    ASSERT_TRUE(stv::begin_work());
    for (const char* t : {"attrib", "bind", "bsite", "compver", "control", "relate"})
        ASSERT_TRUE(stv::execute_immediate(std::string(" lock table ") + t + " in share mode"))
            << t;
    auto c = child();
    expect_ok(*c, "begin");
    for (const char* t : {"attrib", "bind", "bsite", "compver", "control", "relate"})
        expect_ok(*c, std::string("exec  lock table ") + t + " in share mode");
    expect_ok(*c, "readall");
    expect_ok(*c, "rollback");
    // The child has rolled back its own locks, but the parent still holds all six while these run.
    for (const char* s :
         {"UPDATE STATISTICS;", "UPDATE STATISTICS MEDIUM for table attrib distributions only;",
          "UPDATE STATISTICS LOW for table compver( is_asm, subsystem, cvtype, name, version, "
          "is_product, has_cvtype ) ;"})
        expect_ok(*c, std::string("exec ") + s);
    expect_ok(*c, "disconnect");
    // Sent without call() because exit gives no reply.
    c->send("exit 0");
    EXPECT_EQ(c->wait_exit(), 0);
    ASSERT_TRUE(stv::rollback_work());
}

TEST_F(StvProcess, AWaitingWriteLockHolderYieldsToAnotherWriter) {
    ASSERT_TRUE(stv::begin_work());
    ASSERT_TRUE(stv::execute_immediate(" lock table attrib in share mode"));
    auto a = child();
    auto b = child();
    expect_ok(*a, "begin");
    expect_ok(*a,
              "exec insert into acckeys values (0, 'platform', 'linux')");  // holds the write lock
    // This sets up the conflict: a holds the write lock and waits for attrib, which the parent has
    // locked, while b will need the write lock for a table nobody has locked.
    a->send("exec insert into attrib (id, name, is_attr_of) values (0, 'a', 1)");
    ASSERT_TRUE(a->wait_log("WAIT W attrib"));
    b->send("exec insert into bind values (1, 2, 3, 4, 0, 0, 0)");
    ASSERT_TRUE(b->wait_log("WAIT WRITE"));
    // The parent has not released attrib, so a cannot have been granted the lock. It gives up with
    // -143 because b is waiting.
    auto ra = a->reply();
    EXPECT_FALSE(ra.ok);
    EXPECT_EQ(ra.sqlcode, -243);
    EXPECT_EQ(ra.second, -143);
    // Rolled back before b's reply is read, so that b cannot be left waiting for a's work.
    expect_ok(*a, "rollback");
    auto rb = b->reply();
    EXPECT_TRUE(rb.ok) << rb.sqlcode << "/" << rb.second;
    ASSERT_TRUE(stv::rollback_work());
    stv::Row row;
    ASSERT_TRUE(stv::select_one("select count(*) from acckeys", {}, row));
    EXPECT_EQ(row.integer(0), 0);  // the yielded work was rolled back
    ASSERT_TRUE(stv::select_one("select count(*) from bind", {}, row));
    EXPECT_EQ(row.integer(0), 1);
}

TEST_F(StvProcess, ExclusiveOpenExcludesBothWaysAndEndsWithItsHolder) {
    ASSERT_TRUE(stv::connect("d", stv::Open::Exclusive));
    auto c = child(nullptr);  // spawned while the exclusive open is held
    expect_codes(*c, "connect d shared", -425, 0);
    expect_codes(*c, "connect d exclusive", -425, 0);
    ASSERT_TRUE(stv::disconnect());
    // The child inherited nothing: with the parent gone it opens exclusively.
    expect_ok(*c, "connect d exclusive");
    // The same check with the roles exchanged: now the child holds the exclusive open and this
    // process is refused.
    EXPECT_FALSE(stv::connect("d", stv::Open::Shared));
    EXPECT_EQ(stv::status().sqlcode, -425);
    EXPECT_FALSE(stv::execute_immediate("drop database d"));
    EXPECT_EQ(stv::status().sqlcode, -425);
    c->kill_hard();  // the lock vanishes with the process
    ASSERT_TRUE(stv::connect("d", stv::Open::Exclusive));
    ASSERT_TRUE(stv::connect("d", stv::Open::Shared));  // replaces the connection
    auto s = child();                                   // shared opens share
    // A process's own connection is no obstacle, as the first connect of this test shows, so it is
    // the child s that causes the refusal.
    EXPECT_FALSE(stv::connect("d", stv::Open::Exclusive));
    EXPECT_EQ(stv::status().sqlcode, -425);
}

// The drop is tried while the database is open here, then while it is open only in a child, and
// last with no connection at all, which is the one that succeeds.
TEST_F(StvProcess, DroppingAnOpenDatabaseIsRefused) {
    EXPECT_FALSE(stv::execute_immediate("drop database d"));  // open here
    EXPECT_EQ(stv::status().sqlcode, -425);
    ASSERT_TRUE(stv::disconnect());
    auto c = child();
    EXPECT_FALSE(stv::execute_immediate("drop database d"));
    EXPECT_EQ(stv::status().sqlcode, -425);
    expect_ok(*c, "disconnect");
    EXPECT_TRUE(stv::execute_immediate("drop database d"));
    EXPECT_FALSE(stv::connect("d", stv::Open::Shared));
    EXPECT_EQ(stv::status().sqlcode, -329);
    // A second drop reports the missing database with -329 and does not pass as already done.
    EXPECT_FALSE(stv::execute_immediate("drop database d"));
    EXPECT_EQ(stv::status().sqlcode, -329);
    std::vector<std::string> names;
    EXPECT_TRUE(stv::list_databases(names));
    EXPECT_TRUE(names.empty());
}

}  // namespace
