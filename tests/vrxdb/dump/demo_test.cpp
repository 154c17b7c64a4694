// The demonstration: pack and unpack (a file and a pipe), dump piped into
// load, copy, all through the real programs; the dumps of every result are
// byte-identical and the pack holds the members of the table in order.
// Then the failing source E (its acckeys table dropped behind vrxdb's
// back), whose dump writer fails after every other section: pack, dump,
// copy and a cut load fail and leave no target, private folder or server
// database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "stvclient/stv.h"
#include "vrxdb/dump/dump_fixture.h"

namespace {

using dump_fixture::DumpEnv;
using dump_fixture::exists;
using dump_fixture::Outcome;
using dump_fixture::vrxdb;
using vrxtest::prod_read_file;
using vrxtest::prod_write_file;

// Two vrxdb runs joined by a pipe: the first's output is the second's input.
std::pair<Outcome, Outcome> piped(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b, const std::string& root) {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    const std::string ea = root + "/a.err", eb = root + "/b.err";
    prod_write_file(ea, "");
    prod_write_file(eb, "");
    const pid_t first = dump_fixture::vrxdb_start(a, -1, p[1], ea);
    const pid_t second = dump_fixture::vrxdb_start(b, p[0], -1, eb);
    close(p[0]);
    close(p[1]);
    Outcome x, y;
    x.code = dump_fixture::wait_group(first);
    y.code = dump_fixture::wait_group(second);
    x.err = prod_read_file(ea);
    y.err = prod_read_file(eb);
    return {x, y};
}

TEST(DumpDemonstration, RoundTripsAndFailures) {
    DumpEnv env;
    ASSERT_TRUE(env.ready()) << env.why();
    ASSERT_EQ(env.make_source("A"), "");
    const std::string A = env.dir("A"), root = env.dbs();
    const std::string vpk = root + "/a.vpk";

    // 1. pack and unpack, through a file and through a pipe.
    Outcome r = vrxdb({"pack", A, "/t", vpk});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(A + " is packed\n"), std::string::npos) << r.out;
    r = vrxdb({"unpack", vpk, "/t", env.dir("B")});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Database unpacked successfully.\n"), std::string::npos) << r.out;
    auto [p1, p2] = piped({"pack", A, "/t", "-"}, {"unpack", "-", "/t", env.dir("B2")}, root);
    ASSERT_EQ(p1.code, 0) << p1.err;
    ASSERT_EQ(p2.code, 0) << p2.err;

    // 2. dump piped into load.
    auto [d1, d2] = piped({"dump", A, "/t", "-"}, {"load", "-", "/t", env.dir("C")}, root);
    ASSERT_EQ(d1.code, 0) << d1.err;
    ASSERT_EQ(d2.code, 0) << d2.err;

    // 3. copy.
    r = vrxdb({"copy", A, env.dir("D")});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(A + " is copied to " + env.dir("D") + "\n"), std::string::npos) << r.out;

    // 4. Every dump is A's, byte for byte.
    Outcome a_dump = vrxdb({"dump", A, "/t", "-"});
    ASSERT_EQ(a_dump.code, 0) << a_dump.err;
    ASSERT_GT(a_dump.out.size(), 100000u);
    for (const char* name : {"B", "B2", "C", "D"}) {
        Outcome o = vrxdb({"dump", env.dir(name), "/t", "-"});
        ASSERT_EQ(o.code, 0) << name << o.err;
        EXPECT_TRUE(o.out == a_dump.out) << name;
        EXPECT_FALSE(exists(env.dir(name) + "/db/DBLOCK")) << name;
        EXPECT_FALSE(exists(env.dir(name) + "/DBdump.Z")) << name;
    }
    const vrxtest::ProdRun list = vrxtest::prod_run({env.util("bsdtar"), "tf", vpk});
    ASSERT_EQ(list.status, 0);
    std::vector<std::string> top;
    for (std::size_t at = 0; at < list.out.size();) {
        const std::size_t end = list.out.find('\n', at);
        std::string m = list.out.substr(at, end - at);
        at = end + 1;
        EXPECT_EQ(m.find("DBINFO"), std::string::npos) << m;
        EXPECT_EQ(m.find("DBLOCK"), std::string::npos) << m;
        EXPECT_EQ(m.find("stolvardb"), std::string::npos) << m;
        EXPECT_EQ(m.find("other"), std::string::npos) << m;
        if (top.empty() || m.rfind(top.back(), 0) != 0) top.push_back(m);
    }
    const std::vector<std::string> want = {"db/dbmode.inf", "DBdump.Z", "st_root/cache/",
                                           "lib/",          "etc/",     "audit_log"};
    EXPECT_EQ(top, want) << list.out;
    // D holds A's files with its own names.
    const std::string D = env.dir("D");
    for (const char* f : {"st_root/cache/x", "lib/a b.txt", "etc/f", "audit_log", "other/x",
                          "_timetag", "db/dbmode.inf"})
        EXPECT_EQ(prod_read_file(D + "/" + f), prod_read_file(A + "/" + f)) << f;
    EXPECT_EQ(prod_read_file(D + "/db/stolvardb"), "D@" + env.server() + "\nturbo\ntwsoctcp\n");
    EXPECT_NE(prod_read_file(D + "/db/DBINFO").find("DBPATH=" + D + "\n"), std::string::npos);
    EXPECT_EQ(prod_read_file(A + "/db/stolvardb").rfind("A@", 0), 0u);

    // 5. The failing source E.
    r = vrxdb({"copy", A, env.dir("E")});
    ASSERT_EQ(r.code, 0) << r.err;
    const vrxtest::ProdRun drop = vrxtest::prod_run(
        {"sqlite3", stv::server::database_file(env.server(), "E"), "drop table acckeys"});
    ASSERT_EQ(drop.status, 0) << drop.err;
    const std::string evpk = root + "/e.vpk", edmp = root + "/e.dmp";
    prod_write_file(evpk, "older pack\n");
    prod_write_file(edmp, "older dump\n");
    r = vrxdb({"pack", env.dir("E"), "/t", evpk});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("failed during vrxdb pack.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("The pack of database " + env.dir("E") + " has failed.\n"),
              std::string::npos)
        << r.err;
    r = vrxdb({"dump", env.dir("E"), "/t", edmp});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("vrxdb_dump_stv failed during vrxdb dump.\n"), std::string::npos) << r.err;
    EXPECT_EQ(prod_read_file(evpk), "older pack\n");
    EXPECT_EQ(prod_read_file(edmp), "older dump\n");
    EXPECT_TRUE(dump_fixture::private_folders(root).empty());
    EXPECT_FALSE(exists(env.dir("E") + "/DBdump.Z"));
    r = vrxdb({"copy", env.dir("E"), env.dir("F")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Cannot dump or load database.\n"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(env.dir("F")));
    EXPECT_FALSE(env.server_has("F"));
    const std::string half = root + "/half.dmp";
    prod_write_file(half, a_dump.out.substr(0, a_dump.out.size() / 2));
    r = vrxdb({"load", half, "/t", env.dir("G")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Cannot load database.\n"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(env.dir("G")));
    EXPECT_FALSE(env.server_has("G"));
}

}  // namespace
