// What each parse step hands to its worker, in-process, through a table of
// recording fakes: the exact values and NULLs, the lines printed after the
// worker, the active database list around delete, drop, load and unpack,
// and the interrupt test before the worker.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "foundation/os/env.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "vrxdb/cmd/vrxdb_cmdtab.h"
#include "vrxdb/cmd/vrxdb_main.h"
#include "vrxdb/cmd/vrxdb_sink.h"
#include "vrxdb/cmd/vrxdb_steps.h"
#include "vrxdb/cmd/vrxdb_workers.h"

namespace {

// --- the recording fakes ---------------------------------------------------------
struct Fakes {
    std::vector<std::string> calls;  // workers as "name(a,b)", questions as "?name(a)"
    int result = 1;                  // what every worker answers
    int admin = 1;
    // Left in errno by the administrator check. A value other than 0 marks a check that could not
    // be carried out, as opposed to one that answered no.
    int admin_errno = 0;
    const char* admin_name = "boss";
    int system_account = 0;
    // The path that ReadDbInfo answers with; null means that the database has none recorded.
    const char* recorded = nullptr;
    // Stands in for the active database list and holds only paths. The Get, Set and Remove fakes
    // below share it, so a post added by one step is seen by the next.
    std::set<std::string> posts;
    int remove_ok = 1;
    int set_ok = 1;
    // With 0 the default server fake fills in a url. Any other value is handed back as the error
    // and the buffer is left untouched.
    int default_rc = 0;
    int fail_pauc_at = 0;  // the call number (from 1) that fails
    // Raises the flag from inside the worker, as if Ctrl-C came while a database was being
    // prepared.
    bool interrupt_in_pauc = false;
    int pauc_calls = 0;
};
// The worker table holds plain function pointers, and only lambdas without captures convert to
// those. The fakes therefore keep their state here, and SetUp puts it back to its defaults before
// each test.
Fakes F;

// Makes a null pointer visible as NULL, while an empty string shows as nothing between the commas.
// This is how the expected lists tell a missing switch from one given an empty value. Both
// overloads must stand before rec, because argument-dependent lookup finds nothing later for char
// pointers and ints.
std::string show(const char* s) { return s != nullptr ? s : "NULL"; }
std::string show(int v) { return std::to_string(v); }
template <class... A>
std::string rec(const char* name, A... a) {
    std::string out = std::string(name) + "(";
    // The fold below runs from left to right and clears first after the first argument, so commas
    // stand only between values: "check" with P and 1 gives check(P,1), and no arguments give
    // name().
    bool first = true;
    ((out += (first ? "" : ",") + show(a), first = false), ...);
    return out + ")";
}
template <class... A>
int work(const char* name, A... a) {
    // The text is copied into a string at once, so the record stays valid after the step has freed
    // or reused the arguments it passed.
    F.calls.push_back(rec(name, a...));
    return F.result;
}
template <class... A>
void ask(const char* name, A... a) {
    // The question mark keeps lookups apart from workers in the one ordered list. The interrupt
    // test relies on it: questions may still be asked there, but no worker may run.
    F.calls.push_back("?" + rec(name, a...));
}

VrxdbWorkers fake_table() {
    VrxdbWorkers w{};
    w.vrxdbba_backup = [](const char* p, const char* t, int l, int c, int k) {
        return work("backup", p, t, l, c, k);
    };
    w.vrxdbch_check = [](const char* p, int f) { return work("check", p, f); };
    w.vrxdbcl_clr_binvals = [](const char* p) { return work("clr_binvals", p); };
    w.vrxdbcp_copy = [](const char* a, const char* b, const char* s) {
        return work("copy", a, b, s);
    };
    w.vrxdbcr_create = [](const char* s, const char* p, const char* sp, const char* f, int e,
                          int r) { return work("create", s, p, sp, f, e, r); };
    w.vrxdbdl_delete = [](const char* p, const char* y) { return work("delete", p, y); };
    w.vrxdb_drop = [](const char* n, const char* s, const char* y) {
        return work("drop", n, s, y);
    };
    w.vrxdb_info_set = [](const char* p, const char* k, const char* v) {
        return work("info_set", p, k, v);
    };
    w.vrxdb_info_get = [](const char* p, const char* k) { return work("info_get", p, k); };
    w.vrxdb_dump = [](const char* p, const char* t, int f) { return work("dump", p, t, f); };
    w.vrxdbpa_pack = [](const char* p, const char* t, int l, int f) {
        return work("pack", p, t, l, f);
    };
    w.vrxdbpr_protect = [](const char* p) { return work("protect", p); };
    w.vrxdbref_refresh = [](const char* p) { return work("refresh", p); };
    w.vrxdbunpr_unprotect = [](const char* p) { return work("unprotect", p); };
    w.vrxdbsh_shutdown = [](const char* p) { return work("shutdown", p); };
    w.vrxdbre_repair = [](const char* p, const char* w2, const char* n, const char* y) {
        return work("repair", p, w2, n, y);
    };
    w.vrxdb_load = [](const char* i, const char* t, const char* s, const char* sp, const char* o,
                      const char* n) { return work("load", i, t, s, sp, o, n); };
    w.vrxdbunp_unpack = [](const char* i, const char* t, const char* s, const char* sp,
                           const char* o) { return work("unpack", i, t, s, sp, o); };
    w.vrxdb_upd_statistics = [](const char* p, const char* l) {
        return work("upd_statistics", p, l);
    };
    w.vrxdbpauc_prepare_admin_user_change = [](const char* p, const char* u, const char* d) {
        // Counts and records the call before its result is decided, so a failing call is in the
        // list too. The count starts at 1, and fail_pauc_at with its default 0 therefore fails
        // none. With 1 the first database fails and the second should not appear.
        ++F.pauc_calls;
        F.calls.push_back(rec("pauc", p, u, d));
        if (F.interrupt_in_pauc) interrupt_SetFlag();
        return F.pauc_calls == F.fail_pauc_at ? 0 : F.result;
    };
    w.vrxdbut_check_admin_user = []() {
        ask("check_admin");
        // Set after the recording, since the allocation done there could change errno. It is
        // written on each call, so a value left by earlier code cannot look like a failed check.
        errno = F.admin_errno;
        return F.admin;
    };
    // This answer and the next one are not recorded, so the expected call lists do not mention
    // them.
    w.prod_GetAdminUserName = []() { return F.admin_name; };
    w.OS_IsSystemAccount = []() { return F.system_account; };
    w.vrxdb_exec_as_admin = [](int argc, const char* const* argv) {
        std::string words;
        // Joins the words with single spaces, which lets the record show the complete command,
        // program name included, as one value.
        for (int i = 0; i < argc; ++i) words += (i ? " " : "") + std::string(argv[i]);
        return work("exec_as_admin", words.c_str());
    };
    w.dbutils_ReadDbInfo = [](const char* p) -> const char* {
        ask("ReadDbInfo", p);
        return F.recorded;
    };
    w.dbutils_GetServerPost = [](const char* p) -> const char* {
        ask("GetServerPost", p);
        // Only null or not null carries meaning here. The text is fixed and is not the url that
        // was stored for the path.
        return F.posts.count(p) ? "url" : nullptr;
    };
    w.dbutils_SetServerPost = [](const char* p, const char* v) {
        ask("SetServerPost", p, v);
        // The list changes only when the write succeeds, so a step that looks again after a
        // failure still finds no post.
        if (F.set_ok) F.posts.insert(p);
        return F.set_ok;
    };
    w.dbutils_RemoveServerPost = [](const char* p) {
        ask("RemoveServerPost", p);
        if (F.remove_ok) F.posts.erase(p);
        return F.remove_ok;
    };
    w.dbutils_GetDefaultServer = [](char* buf, int size) {
        ask("GetDefaultServer", size);
        // The size is recorded as well, so the expected call pins the 1000 bytes that the caller
        // offers.
        if (F.default_rc == 0) std::snprintf(buf, static_cast<std::size_t>(size), "rfc://h:8080");
        return F.default_rc;
    };
    w.vrxdb_run_update = [](const char* p) { return work("run_update", p); };
    w.vrxdb_run_upgrade = [](const char* a) { return work("run_upgrade", a); };
    w.vrxdb_run_sa_mdlinst = [](const char* a) { return work("run_sa_mdlinst", a); };
    w.vrxdb_run_auth = [](const char* s) { return work("run_auth", s); };
    return w;
}

using Words = std::vector<const char*>;
using Calls = std::vector<std::string>;

// Puts the fake table in place of the real workers for each test and runs parse steps in the
// test's own process. What a step asked and called is read from F, and what it printed from a
// message capture.
class Handover : public ::testing::Test {
  protected:
    void SetUp() override {
        F = Fakes{};
        const VrxdbWorkers w = fake_table();
        vrxdb_set_workers(&w);
        // The kind has an effect on what a command accepts, so tests about Oracle change it after
        // this point.
        vrxdb_set_kind("stolvar");
        interrupt_ClearFlag();
        // Steps turn relative paths into absolute ones for the active database list. The expected
        // values need the same starting directory.
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    }
    void TearDown() override {
        // The table, the main program's state, the sink and the interrupt flag all live outside
        // the fixture, so each is put back for the next test.
        vrxdb_set_workers(nullptr);
        vrxdb_workers_reset_for_tests();
        vrxdb_main_reset_for_tests();
        vrxdb_sink_reset_for_tests();
        Msg_SetOutput(nullptr);
        interrupt_ClearFlag();
    }
    // Runs the parse step of the subcommand named by words[0] (for backup the
    // program name comes first).
    int step(const Words& words) {
        // backup keeps the program name in its words because its step may hand the complete
        // command on to be run again under another account. The subcommand is then the second word
        // and not the first.
        const bool backup = std::string(words[0]) == "vrxdb";
        const int32_t id = vrxdb_find_command(words[backup ? 1 : 0], vrxdb_commands);
        const VrxdbCommand* row = vrxdb_command_row(id);
        EXPECT_NE(row, nullptr) << words[0];
        // ASSERT cannot be used in a function that returns a value, so a missing row is reported
        // by the EXPECT above and ends in -99, a result that no test expects.
        if (row == nullptr) return -99;
        return row->step(static_cast<int>(words.size()), words.data());
    }
    // Joins the two parts as they are, without resolving dots or links, so it suits plain names
    // like "db1".
    std::string abs(const char* rel) const { return std::string(cwd_) + "/" + rel; }
    char cwd_[4096];
};

TEST_F(Handover, EachStepHandsItsValuesOn) {
    // The rows cover full names, short forms such as "ba" and "clr_", and switches with either /
    // or -. Leaving a switch out gives NULL, the plain switches /y and /l give the text TRUE, and
    // an empty value stays empty. /v without /k has no key to set, so info falls back to reading.
    struct Case {
        Words words;
        Calls calls;
    } cases[] = {
        {{"vrxdb", "backup", "P"}, {"backup(P,NULL,6,0,0)"}},
        {{"vrxdb", "ba", "P", "/t", "x.vpk", "/z", "9x", "/no_pack"}, {"backup(P,x.vpk,9,0,1)"}},
        {{"vrxdb", "backup", "P", "/no_check", "/z", " +3"}, {"backup(P,NULL,3,1,0)"}},
        {{"check", "P"}, {"check(P,1)"}},
        {{"clr_", "P"}, {"clr_binvals(P)"}},
        {{"copy", "A", "B"}, {"copy(A,B,NULL)"}},
        {{"co", "A", "/p", "sp", "B"}, {"copy(A,B,sp)"}},
        {{"create", "P"}, {"create(NULL,P,NULL,NULL,0,0)"}},
        {{"cr", "P", "/s", "S", "/p", "sp", "/f", "8.3", "/e"}, {"create(S,P,sp,8.3,1,0)"}},
        {{"info", "P"}, {"info_get(P,NULL)"}},
        {{"info", "P", "/v", "x"}, {"info_get(P,NULL)"}},
        {{"info", "P", "/k", "all"}, {"info_get(P,all)"}},
        {{"i", "P", "/k", "case", "/v", "2"}, {"info_set(P,case,2)"}},
        {{"dump", "P"}, {"dump(P,NULL,1)"}},
        {{"du", "P", "/t", "f.dmp"}, {"dump(P,f.dmp,1)"}},
        {{"pack", "P"}, {"pack(P,NULL,6,1)"}},
        {{"pa", "P", "/z", "9x", "/t", "f.vpk"}, {"pack(P,f.vpk,9,1)"}},
        {{"protect", "/x"}, {"protect(/x)"}},
        {{"refresh", "P"}, {"refresh(P)"}},
        {{"unprotect", "P"}, {"unprotect(P)"}},
        {{"shutdown", "P"}, {"shutdown(P)"}},
        {{"repair", "P", "/i", "idx"}, {"repair(P,repair_index,idx,NULL)"}},
        {{"r", "P", "/repair_table", "compver", "/y"}, {"repair(P,repair_table,compver,TRUE)"}},
        {{"repair", "P", "/i", ""}, {"repair(P,repair_index,,NULL)"}},
        {{"upds", "P"}, {"upd_statistics(P,NULL)"}},
        {{"update_statistics", "P", "/l"}, {"upd_statistics(P,TRUE)"}},
        {{"update", "P"}, {"?check_admin()", "run_update(P)"}},
        {{"upgrade", "/m", "m1,m2", "P"}, {"?check_admin()", "run_upgrade(/m m1,m2 P)"}},
        {{"sa_mdlinst"}, {"?check_admin()", "run_sa_mdlinst()"}},
        {{"sa_mdlinst", "/f", "x"}, {"?check_admin()", "run_sa_mdlinst(/f x)"}},
        {{"pauc", "A", "B", "/user", "U", "-domain", "D"},
         {"?check_admin()", "pauc(A,U,D)", "pauc(B,U,D)"}},
    };
    // The numbers after /z show how a pack level is read: "9x" gives 9 because the digits end at
    // the x, " +3" gives 3, and leaving the switch out gives 6.
    for (const auto& c : cases) {
        F.calls.clear();
        // Collects the words of the row so that a failure names the command it belongs to.
        std::string label;
        for (const char* w : c.words) label += std::string(w) + " ";
        EXPECT_EQ(step(c.words), 1) << label;
        EXPECT_EQ(F.calls, c.calls) << label;
    }
}

TEST_F(Handover, AuthOnOracle) {
    vrxdb_set_kind("oracle");
    struct Case {
        Words words;
        const char* sw;
    } cases[] = {{{"auth"}, "-s"}, {{"au", "-d"}, "-d"}, {{"a", "/EXTERNAL"}, "-e"}};
    // No switch gives -s, and -d stays -d. /EXTERNAL gives -e, so long names are accepted and
    // their case does not matter.
    for (const auto& c : cases) {
        F.calls.clear();
        EXPECT_EQ(step(c.words), 1);
        EXPECT_EQ(F.calls, (Calls{"?check_admin()", std::string("run_auth(") + c.sw + ")"}));
    }
}

TEST_F(Handover, CheckSetsTheSkipVariables) {
    // Both variables are unset for this test, so the TRUE found below must come from the step and
    // not from the environment the tests were started in.
    vrxtest::ProdScopedEnv ref("VRX_NO_REF_CHECK", nullptr), db("VRX_NO_DB_CHECK", nullptr);
    EXPECT_EQ(step({"check", "P", "/d"}), 1);
    EXPECT_STREQ(Env_Get("VRX_NO_REF_CHECK"), "TRUE");
    // /d touches only the first variable. The second is set by the next call, where -CM is given
    // in capitals.
    EXPECT_EQ(Env_Get("VRX_NO_DB_CHECK"), nullptr);
    EXPECT_EQ(step({"check", "P", "-CM"}), 1);
    EXPECT_STREQ(Env_Get("VRX_NO_DB_CHECK"), "TRUE");
}

TEST_F(Handover, WorkerResultIsTheStepResult) {
    // Only 1 counts as success. The 2 and the -1 would both pass a plain test for not zero, so
    // they show that the step compares with 1 before it answers.
    for (int r : {1, 0, 2, -1}) {
        F.result = r;
        EXPECT_EQ(step({"protect", "P"}), r == 1 ? 1 : 0) << r;
        EXPECT_EQ(step({"check", "P"}), r == 1 ? 1 : 0) << r;
        EXPECT_EQ(step({"update", "P"}), r == 1 ? 1 : 0) << r;
    }
    // upgrade passes the runner's exit code through.
    F.result = 3;
    EXPECT_EQ(step({"upgrade", "P"}), 3);
}

TEST_F(Handover, LinesAfterTheWorker) {
    struct Case {
        Words words;
        int result;
        unsigned int type;
        std::string text;
    } cases[] = {
        {{"clr_binvals", "P"}, 1, MSG_PLAIN, "Successfully cleared the values in P.\n"},
        {{"protect", "P"}, 1, MSG_PLAIN, "P successfully protected\n"},
        {{"refresh", "P"}, 1, MSG_PLAIN, "P successfully refreshed\n"},
        {{"unprotect", "P"}, 1, MSG_PLAIN, "P successfully unprotected\n"},
        {{"protect", "P"}, 0, MSG_PLAIN, ""},
        {{"vrxdb", "backup", "P"}, 0, MSG_ERROR, "The backup of database P has failed.\n"},
        {{"dump", "P"}, 0, MSG_ERROR, "The dump of database P has failed.\n"},
        {{"pack", "P"}, 0, MSG_ERROR, "The pack of database P has failed.\n"},
        {{"copy", "A", "B"}, 0, MSG_ERROR, "The copy of database A to B has failed.\n"},
        {{"dump", "P"}, 1, MSG_ERROR, ""},
    };
    for (const auto& c : cases) {
        F.result = c.result;
        // A new capture for each row keeps the lines of one worker away from the next. An empty
        // expected text means that nothing of that type was printed: a failed protect stays
        // without its success line, and a dump that worked has no error line.
        vrxtest::ProdMsgCapture cap;
        step(c.words);
        EXPECT_EQ(cap.text(c.type), c.text) << c.words[0] << " " << c.result;
    }
}

TEST_F(Handover, BackupUnderTheSystemAccountRunsAgainAsTheAdministrator) {
    F.system_account = 1;
    // With 0 as the answer of the rerun, the step's 0 is taken from it. The list below has no
    // backup call, so the work is not also done under the system account.
    F.result = 0;
    EXPECT_EQ(step({"vrxdb", "backup", "P", "/z", "0"}), 0);
    EXPECT_EQ(F.calls, (Calls{"exec_as_admin(vrxdb backup P /z 0)"}));
}

TEST_F(Handover, DeleteRemovesThePostsOnlyAfterSuccess) {
    const std::string given = abs("db1");
    // A recorded path that differs: both posts go.
    F.recorded = "/srv/db1";
    // Both the path as given, made absolute, and the one recorded in the database have a post. The
    // recorded path is asked for before the delete, since the delete removes the database that
    // holds it.
    F.posts = {given, "/srv/db1"};
    EXPECT_EQ(step({"delete", "db1", "/y"}), 1);
    // The worker gets the word as typed, "db1", while the list is searched for the absolute path.
    // Each removal follows its own lookup, the given path first.
    EXPECT_EQ(F.calls, (Calls{"?ReadDbInfo(db1)", "delete(db1,TRUE)",
                              "?GetServerPost(" + given + ")", "?RemoveServerPost(" + given + ")",
                              "?GetServerPost(/srv/db1)", "?RemoveServerPost(/srv/db1)"}));
    EXPECT_TRUE(F.posts.empty());

    // The recorded path equals the given one: one removal.
    F.calls.clear();
    F.recorded = "/srv/db2";
    F.posts = {"/srv/db2"};
    EXPECT_EQ(step({"delete", "/srv/db2"}), 1);
    // Given and recorded path are the same text here, so a second lookup and removal would be for
    // a post already gone.
    EXPECT_EQ(F.calls, (Calls{"?ReadDbInfo(/srv/db2)", "delete(/srv/db2,NULL)",
                              "?GetServerPost(/srv/db2)", "?RemoveServerPost(/srv/db2)"}));

    // A failed delete leaves the posts.
    F.calls.clear();
    F.result = 0;
    F.posts = {"/srv/db3"};
    EXPECT_EQ(step({"delete", "/srv/db3"}), 0);
    // The list ends with the worker: after a failed delete the database may still be in use, so
    // its post is not even looked up.
    EXPECT_EQ(F.calls, (Calls{"?ReadDbInfo(/srv/db3)", "delete(/srv/db3,NULL)"}));
    EXPECT_EQ(F.posts.size(), 1u);
}

TEST_F(Handover, FailedRemovalWarnsAndTheDeleteStillSucceeds) {
    F.posts = {"/srv/db"};
    // The database is already deleted when the removal fails. The step therefore keeps its 1 and
    // prints a warning that tells the user to finish by hand.
    F.remove_ok = 0;
    vrxtest::ProdMsgCapture cap;
    EXPECT_EQ(step({"delete", "/srv/db"}), 1);
    EXPECT_EQ(cap.text(MSG_WARNING),
              "Failed to remove the database from the active database list. Use the admin "
              "interface on the server to remove this database from the active database list.\n");
    // No post: nothing to remove, no warning.
    cap.clear();
    F.posts.clear();
    // Calls the helper directly for a path without a post. That is a success, as the path is
    // already off the list.
    EXPECT_EQ(vrxdb_remove_active_db("/srv/none"), 1);
    EXPECT_EQ(cap.text(MSG_WARNING), "");
}

TEST_F(Handover, DropRemovesTheNamesPost) {
    // A drop is given a name and not a path, yet the post is looked up under that name joined to
    // the current directory.
    F.posts = {abs("name")};
    EXPECT_EQ(step({"drop", "name", "/s", "S"}), 1);
    EXPECT_EQ(F.calls, (Calls{"?ReadDbInfo(name)", "drop(name,S,NULL)",
                              "?GetServerPost(" + abs("name") + ")",
                              "?RemoveServerPost(" + abs("name") + ")"}));
}

TEST_F(Handover, LoadAddsTheDefaultUrlOnlyWithoutAPost) {
    const std::string to = abs("P");
    EXPECT_EQ(step({"load", "f.dmp", "/t", "P"}), 1);
    // The worker gets the relative P, the list its absolute form. The order is load, look for a
    // post, ask for the default url, write it; the fake then remembers the post for the second
    // load.
    EXPECT_EQ(F.calls,
              (Calls{"load(f.dmp,P,NULL,NULL,NULL,NULL)", "?GetServerPost(" + to + ")",
                     "?GetDefaultServer(1000)", "?SetServerPost(" + to + ",rfc://h:8080)"}));
    // Now a post exists: nothing more is written.
    F.calls.clear();
    EXPECT_EQ(step({"lo", "f.dmp", "/t", "P", "/o", "/n", "/s", "S", "/p", "sp"}), 1);
    // The lookup finds the post written by the first load and the step stops there, so a url that
    // somebody has changed is not overwritten by the default.
    EXPECT_EQ(F.calls, (Calls{"load(f.dmp,P,S,sp,TRUE,TRUE)", "?GetServerPost(" + to + ")"}));
    // A given url is written as it is.
    F.calls.clear();
    EXPECT_EQ(step({"unpack", "f.vpk", "/t", "/srv/Q", "/url", "rfc://x:1"}), 1);
    // With /url there is no lookup first, so an existing post would be replaced by the given
    // value.
    EXPECT_EQ(F.calls,
              (Calls{"unpack(f.vpk,/srv/Q,NULL,NULL,NULL)", "?SetServerPost(/srv/Q,rfc://x:1)"}));
}

TEST_F(Handover, FailingDefaultUrlWarnsAndTheLoadKeepsItsSuccess) {
    F.default_rc = -3;
    vrxtest::ProdMsgCapture cap;
    EXPECT_EQ(step({"load", "f.dmp", "/t", "/srv/P"}), 1);
    EXPECT_EQ(cap.text(MSG_DEBUG), "dbutils_getDefaultServer failed (-3)");
    EXPECT_EQ(cap.text(MSG_WARNING),
              "Failed to add the database to the active database list. Use the admin interface "
              "on the server to add this database to the active database list.\n");
    // A failing write gives the same warning.
    cap.clear();
    F.default_rc = 0;
    F.set_ok = 0;
    // The helper itself answers 0 when the write fails. The step above it still returned 1, so the
    // warning is the only sign of trouble after a load.
    EXPECT_EQ(vrxdb_add_active_db("/srv/P", "u"), 0);
    EXPECT_NE(cap.text(MSG_WARNING).find("Failed to add the database"), std::string::npos);
    // A failed load adds nothing.
    F.calls.clear();
    F.result = 0;
    EXPECT_EQ(step({"load", "f.dmp", "/t", "/srv/P"}), 0);
    // The settings would allow the url to be found again, but the failed worker ends the step
    // before the list is touched.
    EXPECT_EQ(F.calls, (Calls{"load(f.dmp,/srv/P,NULL,NULL,NULL,NULL)"}));
}

TEST_F(Handover, StandardInputLoadsAndUnpacks) {
    vrxtest::ProdScopedEnv in("VRX_STDIN", nullptr);
    // A post that is already there keeps the default url lookup out of this test.
    F.posts = {"/srv/P"};
    EXPECT_EQ(step({"load", "-", "/t", "/srv/P", "extra", "words"}), 1);
    // load replaces the dash by the word stdin, while unpack below hands the dash on unchanged.
    // The extra words after the path are ignored.
    EXPECT_EQ(F.calls[0], "load(stdin,/srv/P,NULL,NULL,NULL,NULL)");
    EXPECT_STREQ(Env_Get("VRX_STDIN"), "TRUE");
    EXPECT_EQ(vrxdb_installed_sink(), &vrxdb_print_stderr);
    F.calls.clear();
    EXPECT_EQ(step({"unpack", "-", "/t", "/srv/P"}), 1);
    EXPECT_EQ(F.calls[0], "unpack(-,/srv/P,NULL,NULL,NULL)");
    // The word stdin is an ordinary file name: no sink of its own.
    vrxdb_sink_reset_for_tests();
    // The sink stays installed between steps, so it is reset before the case that must not install
    // one. The worker gets the same word "stdin" as before, which makes the missing sink the
    // visible difference.
    F.calls.clear();
    EXPECT_EQ(step({"load", "stdin", "/t", "/srv/P"}), 1);
    EXPECT_EQ(F.calls[0], "load(stdin,/srv/P,NULL,NULL,NULL,NULL)");
    EXPECT_EQ(vrxdb_installed_sink(), nullptr);
}

TEST_F(Handover, DashToInstallsTheStderrSink) {
    for (Words w : {Words{"dump", "P", "/t", "-"}, Words{"pack", "P", "/t", "-"},
                    Words{"vrxdb", "backup", "P", "/t", "-"}}) {
        // Without this reset the sink installed for dump would still be there, and the rows for
        // pack and backup would pass without doing anything.
        vrxdb_sink_reset_for_tests();
        EXPECT_EQ(step(w), 1);
        EXPECT_EQ(vrxdb_installed_sink(), &vrxdb_print_stderr) << w[0];
    }
    vrxdb_sink_reset_for_tests();
    // Only the single dash counts as standard output. A file name that merely ends in one is an
    // ordinary target.
    EXPECT_EQ(step({"dump", "P", "/t", "x-"}), 1);
    EXPECT_EQ(vrxdb_installed_sink(), nullptr);
}

TEST_F(Handover, OracleLoadTakesAUser) {
    vrxtest::ProdScopedEnv user("VRX_ORA_USER", nullptr);
    vrxtest::ProdMsgCapture cap;
    EXPECT_EQ(step({"load", "f", "/t", "/srv/P", "/u", "scott"}), 0);  // stolvar: no such row
    // The switch is refused before anything is asked or run.
    EXPECT_EQ(F.calls, Calls{});
    vrxdb_set_kind("oracle");
    F.posts = {"/srv/P"};
    EXPECT_EQ(step({"load", "f", "/t", "/srv/P", "/u", "scott"}), 1);
    // The user travels in the environment and not as an argument, so the worker has the same
    // signature for both kinds.
    EXPECT_STREQ(Env_Get("VRX_ORA_USER"), "scott");
}

TEST_F(Handover, UpdateStatisticsOnOtherKinds) {
    vrxdb_set_kind("oracle");
    // For "oracle" the step succeeds without calling a worker. With a capital O the same command
    // fails, so the kind is compared with its case. The list below stays empty across both calls.
    EXPECT_EQ(step({"upds", "P"}), 1);
    vrxdb_set_kind("Oracle");
    EXPECT_EQ(step({"upds", "P"}), 0);
    EXPECT_EQ(F.calls, Calls{});
}

TEST_F(Handover, PrepareAdminUserChange) {
    // Stops at the first failing path.
    F.fail_pauc_at = 1;
    EXPECT_EQ(step({"pauc", "A", "B", "/u", "U", "/d", "D"}), 0);
    EXPECT_EQ(F.calls, (Calls{"?check_admin()", "pauc(A,U,D)"}));
    // The interrupt is tested before each path.
    F = Fakes{};
    // The worker for A raises the flag but still returns 1, so only the test of the flag before B
    // can stop the loop. The step then gives 0 although no database failed.
    F.interrupt_in_pauc = true;
    EXPECT_EQ(step({"pauc", "A", "B", "/u", "U", "/d", "D"}), 0);
    EXPECT_EQ(F.calls, (Calls{"?check_admin()", "pauc(A,U,D)"}));
    // The flag is not part of F, so the resets below would not lower it and the cases would start
    // interrupted.
    interrupt_ClearFlag();

    struct Case {
        Words words;
        std::string error;
    } cases[] = {
        {{"pauc", "/u", "U", "/d", "D"},
         "vrxdb prepare_admin_user_change must have at least one database specified.\n"},
        {{"pauc", "A", "/d", "D"},
         "vrxdb prepare_admin_user_change must have a user name specified.\n"},
        {{"pauc", "A", "/u", "U"},
         "vrxdb prepare_admin_user_change must have a domain specified.\n"},
    };
    for (const auto& c : cases) {
        // Each row leaves out one of the three required parts. The error names the missing part
        // and the usage text follows as a plain message.
        F = Fakes{};
        vrxtest::ProdMsgCapture cap;
        EXPECT_EQ(step(c.words), 0);
        EXPECT_EQ(cap.text(MSG_ERROR), c.error);
        EXPECT_EQ(cap.text(MSG_PLAIN),
                  "\nusage:  vrxdb prepare_admin_user_change -u user_name -d domain\n"
                  "              database_path1 database_path2 ...\n");
    }
}

TEST_F(Handover, AdministratorCheckMessages) {
    struct Case {
        Words words;
        const char* kind;
        std::string text;
        int result;
    } cases[] = {
        {{"upgrade", "P"}, "stolvar", "Must be user boss to upgrade a database. \n", 1},
        {{"sa_mdlinst"}, "stolvar", "Must be user boss to install model. \n", 0},
        {{"auth"}, "oracle", "Must be user boss to run this command. \n", 0},
        {{"pauc", "A", "/u", "U", "/d", "D"},
         "stolvar",
         "Must be user boss to prepare to change the admin user.\n",
         0},
    };
    for (const auto& c : cases) {
        // Resetting F also brings back the name "boss" and the errno 0, which the later parts of
        // the loop body change.
        F = Fakes{};
        F.admin = 0;
        vrxdb_set_kind(c.kind);
        vrxtest::ProdMsgCapture cap;
        // A refused upgrade gives 1 where the others give 0. Its step value is an exit code, as
        // when it passes on the runner's 3.
        EXPECT_EQ(step(c.words), c.result) << c.words[0];
        EXPECT_EQ(cap.text(MSG_ERROR), c.text) << c.words[0];
        EXPECT_EQ(F.calls, Calls{"?check_admin()"}) << c.words[0];
        // No name from the router: the default administrator.
        F.calls.clear();
        F.admin_name = nullptr;
        cap.clear();
        step(c.words);
        EXPECT_NE(cap.text(MSG_ERROR).find("vrx_root"), std::string::npos) << c.words[0];
        // A check that failed with a reason has said why itself.
        F.admin_errno = ENOSYS;
        // The check now says no and sets errno. The step must stay silent, or the user would read
        // a second message that gives the wrong cause.
        cap.clear();
        step(c.words);
        EXPECT_EQ(cap.text(MSG_ERROR), "") << c.words[0];
    }
}

TEST_F(Handover, LongArgumentTextIsRefused) {
    // "a " and 4095 characters: exactly 4097 fit; the next word does not, and
    // then nothing runs (running without it would skip what it names).
    const std::string fits(4095, 'x');
    vrxtest::ProdMsgCapture cap;
    // The joined text is 1 + 1 + 4095 = 4097 characters and still goes through whole. Adding " b"
    // would make it 4099.
    EXPECT_EQ(step({"upgrade", "a", fits.c_str()}), 1);
    EXPECT_EQ(F.calls, (Calls{"?check_admin()", "run_upgrade(a " + fits + ")"}));
    F.calls.clear();
    EXPECT_EQ(step({"upgrade", "a", fits.c_str(), "b", "c"}), 1);
    // The step gives 1 both here and when the runner answers 1, so only the missing run_upgrade
    // call shows that the command was refused.
    EXPECT_EQ(F.calls, Calls{"?check_admin()"});
    // The message ends with b, the first word that did not fit; c is never reached.
    EXPECT_EQ(cap.text(MSG_ERROR), "Command (a " + fits + " b) is too long.\n");
    // A first word that is too long on its own.
    const std::string big(4098, 'y');
    for (const char* sub : {"upgrade", "sa_mdlinst"}) {
        F.calls.clear();
        cap.clear();
        EXPECT_EQ(step({sub, big.c_str(), "b"}), std::string(sub) == "upgrade" ? 1 : 0);
        EXPECT_EQ(F.calls, Calls{"?check_admin()"}) << sub;
        // Nothing has been joined before the first word, so the message shows the empty text, a
        // space and then the word.
        EXPECT_EQ(cap.text(MSG_ERROR), "Command ( " + big + ") is too long.\n") << sub;
    }
}

TEST_F(Handover, UpdateNeedsTheAdministrator) {
    F.admin = 0;
    vrxtest::ProdMsgCapture cap;
    EXPECT_EQ(step({"update", "P"}), 0);
    // Unlike the checks above, this message names the role and not the administrator's user name.
    EXPECT_EQ(cap.text(MSG_ERROR), "Must be CM Administrator to update a database.\n");
    EXPECT_EQ(F.calls, Calls{"?check_admin()"});
}

TEST_F(Handover, InterruptBeforeTheWorker) {
    vrxtest::ProdScopedEnv a("VRX_NO_REF_CHECK", nullptr), b("VRX_STDIN", nullptr);
    const Words cases[] = {
        {"vrxdb", "backup", "P"},
        {"check", "P"},
        {"clr_binvals", "P"},
        {"copy", "A", "B"},
        {"create", "P"},
        {"delete", "P"},
        {"drop", "N"},
        {"info", "P"},
        {"dump", "P"},
        {"pack", "P"},
        {"protect", "P"},
        {"refresh", "P"},
        {"unprotect", "P"},
        {"shutdown", "P"},
        {"repair", "P", "/i", "x"},
        {"load", "f", "/t", "P"},
        {"unpack", "f", "/t", "P"},
        {"upds", "P"},
        {"pauc", "A", "/u", "U", "/d", "D"},
        {"update", "P"},
    };
    for (const auto& w : cases) {
        F = Fakes{};
        // Raised again for each row, so no row depends on what the step before it did to the flag.
        interrupt_SetFlag();
        vrxtest::ProdMsgCapture cap;
        EXPECT_EQ(step(w), 0) << w[0];
        // Lookups such as the administrator check may come before the interrupt test. A recorded
        // call without the question mark would be a worker that ran in spite of it.
        for (const auto& call : F.calls) EXPECT_EQ(call[0], '?') << w[0] << ": " << call;
        // An interrupted command prints nothing: no failure line, and no success line either.
        EXPECT_TRUE(cap.messages().empty()) << w[0];
    }
    // Only F and the kind are changed here. The flag raised for the last row is what stops auth
    // before its worker.
    F = Fakes{};
    vrxdb_set_kind("oracle");
    EXPECT_EQ(step({"auth"}), 0);
    EXPECT_EQ(F.calls, Calls{"?check_admin()"});
}

// The program's own table runs the real workers.
TEST_F(Handover, ProgramTableRunsTheRealWorkers) {
    // The program's table, with the administrator check answered here.
    VrxdbWorkers table = vrxdb_program_workers();
    // These three answers depend on the account that runs the tests. With fixed ones the step
    // always reaches the real backup worker, whatever user starts the program.
    table.vrxdbut_check_admin_user = [] { return 1; };
    table.prod_GetAdminUserName = []() -> const char* { return "admin"; };
    table.OS_IsSystemAccount = [] { return 0; };
    // The table is a local of this test and stays alive until the last step below has run.
    vrxdb_set_workers(&table);
    struct Case {
        Words words;
        int result;
        std::string errors;
    } cases[] = {
        // backup asks about the system account first: silent too.
        {{"vrxdb", "b", "P"},
         0,
         "Cannot open file P/db/stolvardb.\nCannot get database name for P.  The backup cannot "
         "continue.\nThe backup of database P has failed.\n"},
    };
    for (const auto& c : cases) {
        vrxtest::ProdMsgCapture cap;
        // The replaced administrator check does not set errno, so a value left by earlier code is
        // cleared before the step.
        errno = 0;
        EXPECT_EQ(step(c.words), c.result) << c.words[0];
        // P does not exist, so the worker fails to open its file and prints the first two lines;
        // the step then adds its own line about the failed backup. Comparing the full text fixes
        // that order.
        EXPECT_EQ(cap.text(MSG_ERROR), c.errors) << c.words[0];
    }
}

}  // namespace
