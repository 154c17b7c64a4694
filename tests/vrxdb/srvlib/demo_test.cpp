// The server library's cycle through the real programs: the harness creates
// a server from a settings file (the stand-in's service, utilities and
// state behind it), reports on it, vrxdb creates a database on it, and the
// harness deletes the server, keeping the logs' copies.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/os/registry.h"
#include "srvlib_fixture.h"
#include "stvclient/stv.h"
#include "vrxdb/server/stlvinfo.h"

namespace {

using srvtest::exists;
using srvtest::SrvInstall;
using vrxtest::ProdRun;

// Takes one server through its whole life in a single test: creation from a settings file, a full
// report, a database made on it, and deletion. Each stage runs real child programs and is judged
// by exit status, printed text, registry and configuration values, files and the recorded utility
// calls. Later stages build on earlier ones, so the order is fixed, and the first database list
// and the old logs are kept for comparison after the next step has changed them. The small readers
// give "<missing>" for a value that cannot be read, which keeps it apart from one that is empty.
std::string param(const std::string& config, const char* name) {
    char buf[SRVINFO_VALUE_MAX + 1] = {};
    return SrvInfo_GetParam(config.c_str(), name, buf) ? buf : "<missing>";
}

// The difference between "" and "<missing>" matters below: OPTIONS is written as an empty value,
// while SERVICE has to be absent after the deletion.
std::string reg(const std::string& key, const char* value) {
    char buf[256] = {};
    return Registry_Read(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), value, buf, sizeof buf)
               ? buf
               : "<missing>";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Uses the effective group, the one new files normally get, and gives "" when the group has no
// name on this machine.
std::string my_group() {
    struct group* g = getgrgid(getegid());
    return g ? g->gr_name : "";
}

TEST(Demonstration, CreateReportUseDelete) {
    // With true the fixture also starts the router and posts this user as the administrator.
    SrvInstall inst(true);
    const std::string T = inst.root();
    const std::string srv = inst.server();
    const std::string settings = inst.demo_settings();

    // 2. Creation.
    ProdRun r = inst.harness({"create", settings, "--no-wait"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The settings name temp_chunk_path without a value, so the path is derived from the root
    // chunk's folder, and "colour" is unknown. Both are reported and neither stops the creation.
    EXPECT_TRUE(contains(r.err, "No temp chunk file path specified.")) << r.err;
    EXPECT_TRUE(contains(r.err, "Set it to (" + T + "/chunks/tempdbs.000)")) << r.err;
    EXPECT_TRUE(contains(r.err, "Unknown parameter: colour")) << r.err;
    const std::string config = inst.config();
    // The settings give the root chunk as 60 megabytes and the file keeps kilobytes: 60 * 1024 =
    // 61440.
    EXPECT_EQ(param(config, "ROOTSIZE"), "61440");
    // The 40 users of the settings appear as 44, four more than were asked for.
    EXPECT_EQ(param(config, "NETTYPE"), "soctcp,1,44,NET");
    EXPECT_EQ(param(config, "TAPEDEV"), "/dev/null");
    EXPECT_EQ(param(config, "DBSPACETEMP"), "temp");
    EXPECT_EQ(param(config, "ROOTPATH"), T + "/chunks/rootdbs.000");
    const std::string env = "SOFTWARE\\STOLVAR\\TIDEWELL\\" + srv + "\\Environment";
    EXPECT_EQ(reg(env, "TWCONFIG"), "twconfig." + srv);
    EXPECT_EQ(reg(env, "STOLVARSERVER"), srv);
    const std::string hosts = "SOFTWARE\\STOLVAR\\SQLHOSTS\\" + srv;
    EXPECT_EQ(reg(hosts, "PROTOCOL"), "tdsoctcp");
    EXPECT_EQ(reg(hosts, "SERVICE"), "turbo");
    EXPECT_EQ(reg(hosts, "OPTIONS"), "");
    EXPECT_NE(reg(hosts, "HOST"), "<missing>");
    // The settings give the logs a folder with a blank in its name and no file name; log.000 and
    // vrx.000 are put in there by default.
    const std::vector<std::string> chunks = {T + "/chunks/rootdbs.000", T + "/chunks/tempdbs.000",
                                             T + "/log dir/log.000", T + "/log dir/vrx.000"};
    for (const std::string& c : chunks) {
        // The chunks must be open to owner and group and closed to others, and the group must be
        // this user's own.
        EXPECT_EQ(vrxtest::prod_mode_of(c), 0660u) << c;
        struct stat st {};
        ASSERT_EQ(stat(c.c_str(), &st), 0) << c;
        struct group* g = getgrgid(st.st_gid);
        EXPECT_EQ(g ? g->gr_name : "", my_group()) << c;
    }
    EXPECT_EQ(vrxtest::prod_mode_of(T + "/chunks"), 0770u);
    // The exact order of the creation. Sizes are megabytes times 1024: 40, 45 and 80 become 40960,
    // 46080 and 81920. Eight logs are added in the new dbspace before the three original ones are
    // dropped. Log 1 goes last, because it is current and holds the last checkpoint until "twmode
    // -l" and "twmode -c" have moved both on. The server is then shut down and started without
    // -isy, which would initialise it anew, and the system databases are checked.
    const std::vector<std::string> want = {
        "service " + srv + " -isy",
        "twspaces -c -d temp -t -p " + T + "/chunks/tempdbs.000 -o 0 -s 40960",
        "twspaces -c -d log -p " + T + "/log dir/log.000 -o 0 -s 46080",
        "twparams -a -d log",
        "twparams -a -d log",
        "twparams -a -d log",
        "twparams -a -d log",
        "twparams -a -d log",
        "twparams -a -d log",
        "twparams -a -d log",
        "twparams -a -d log",
        "twtape -s",
        "twparams -d -l 2 -y",
        "twparams -d -l 3 -y",
        "twmode -l",
        "twmode -c",
        "twparams -d -l 1 -y",
        "twtape -s",
        "twspaces -c -d vrx -p " + T + "/log dir/vrx.000 -o 0 -s 81920",
        "twmode -ky",
        "service " + srv,
        "twcheck -cd sysmaster:systables",
        "twcheck -cd sysutils:bar_server",
        "twcheck -cd sysuser:sysauth",
        "twcheck -cd sysadmin:command_history"};
    EXPECT_EQ(inst.calls(), want);
    r = inst.utility("twstat", {"-"});
    EXPECT_TRUE(contains(r.out, "On-Line")) << r.out;

    // 3. The whole report.
    r = inst.harness({"status", "3", "--no-wait"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "*** database server " + srv + " ***")) << r.out;
    EXPECT_TRUE(contains(r.out, "state:                 online mode\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "maximum users allowed: 40\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "archive device:        /dev/null\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "network service:       turbo\n")) << r.out;
    // Three original logs plus eight added less three dropped leaves eight; with the current one
    // in use, seven are free.
    EXPECT_TRUE(contains(r.out, "number of free logs:  7\n")) << r.out;
    for (const char* sp : {"rootdbs", "temp", "log", "vrx"})
        EXPECT_TRUE(contains(r.out, sp)) << sp << "\n" << r.out;
    const std::size_t list = r.out.find("Database List:");
    ASSERT_NE(list, std::string::npos) << r.out;
    // Kept from the time before demo exists, so that the same search can be shown to fail on the
    // old list and succeed on the new one.
    const std::string databases = r.out.substr(list);

    // 4. A database on the new server.
    vrxtest::prod_make_dirs(T + "/dbs");
    r = vrxtest::prod_run({vrxtest::prod_build_path("bin/vrxdb"), "create", T + "/dbs/demo"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The connection below is made by this process and not by a child, so its own environment and
    // client have to be set first.
    inst.use_in_process();
    ASSERT_TRUE(stv::connect("demo@" + srv, stv::Open::Shared));
    // The report is taken while the connection is open, which is what makes the user count 1. The
    // disconnect stands before the ASSERT, so a failed report does not leave the session open.
    r = inst.harness({"status", "0", "--no-wait"});
    stv::disconnect();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "number of users:       1\n")) << r.out;
    EXPECT_TRUE(contains(r.out.substr(r.out.find("Database List:")), "demo")) << r.out;
    {
        // "demo", its release, its path.
        const std::size_t at = r.out.find("\ndemo ");
        ASSERT_NE(at, std::string::npos) << r.out;
        // Cuts out the row without its line ends: with at = 10 and the next line end at 50 it
        // takes 39 characters from position 11. Searching for a line start and a trailing blank
        // avoids matching demo inside a path.
        std::istringstream row(r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1));
        std::string name, release, path;
        row >> name >> release >> path;
        EXPECT_EQ(name, "demo");
        EXPECT_FALSE(release.empty());
        EXPECT_EQ(path, T + "/dbs/demo");
    }
    EXPECT_FALSE(contains(databases, "demo")) << databases;

    // 5. Deletion.
    const std::string msgpath = inst.stvdir() + "/tidewell.log";
    const std::string console = inst.stvdir() + "/console.log";
    // Both logs are read before the deletion because it empties them. They must not be empty, or
    // the comparisons with the copies would prove nothing.
    const std::string old_msg = vrxtest::prod_read_file(msgpath);
    const std::string old_console = vrxtest::prod_read_file(console);
    ASSERT_FALSE(old_msg.empty());
    ASSERT_FALSE(old_console.empty());
    r = inst.harness({"delete", "--no-wait"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "demo")) << r.out;
    EXPECT_TRUE(contains(r.out, "Database Server has been deleted.")) << r.out;
    for (const std::string& c : chunks) EXPECT_FALSE(exists(c)) << c;
    EXPECT_EQ(srvtest::files_ending(inst.stvdir() + "/data/" + srv, ".db"),
              std::vector<std::string>{});
    EXPECT_EQ(reg(hosts, "SERVICE"), "<missing>");
    EXPECT_FALSE(exists(config));
    // Compared as a beginning only, since the message log can still grow while the server is being
    // shut down; the console copy has to match in full.
    EXPECT_EQ(vrxtest::prod_read_file(msgpath + ".sav").substr(0, old_msg.size()), old_msg);
    EXPECT_EQ(vrxtest::prod_read_file(console + ".sav"), old_console);
    EXPECT_EQ(vrxtest::prod_read_file(msgpath), "");
    EXPECT_EQ(vrxtest::prod_read_file(console), "");
    // Deletion removes the host entry but leaves the server's environment and its group name in
    // the registry.
    EXPECT_EQ(reg(env, "TWCONFIG"), "twconfig." + srv);
    EXPECT_NE(reg("SOFTWARE\\STOLVAR\\TIDEWELL\\" + srv + "\\Security\\SLDBSA Group", "Name"),
              "<missing>");
    // Just the chunk files go. The folders that held them and the database's own folder stay.
    EXPECT_TRUE(exists(T + "/chunks"));
    EXPECT_TRUE(exists(T + "/log dir"));
    EXPECT_TRUE(exists(T + "/dbs/demo"));
    r = vrxtest::prod_run(
        {vrxtest::prod_build_path("bin/vrxdb"), "info", T + "/dbs/demo", "/k", "active"});
    // The fact reads UNKNOWN, which info reports as a database it cannot reach.
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(
        contains(r.out, "Cannot retrieve value of active from database " + T + "/dbs/demo."))
        << r.out << r.err;
    r = inst.harness({"status", "0", "--no-wait"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "*** No Database Server ***")) << r.out;
    // The service stays, and without its root chunk it does not start.
    r = inst.harness({"mode", "up", "--no-wait"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
}

}  // namespace
