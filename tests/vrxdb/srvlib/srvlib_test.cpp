// The server library's parts against the stand-in: settings refused before
// anything is made, the console questions through a pipe, the mode changes
// under the pause function, the logical-log rules, the configuration file
// read back, the host table on two machines, the clean-up of a failed
// creation, deletion of exactly the listed chunks, and the DBSA check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/os/env.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/registry.h"
#include "foundation/wendal/wd_ident.h"
#include "services/svcctl.h"
#include "srvlib_fixture.h"
#include "vrxdb/server/srvcreat.h"
#include "vrxdb/server/srvdelet.h"
#include "vrxdb/server/stlvenv.h"
#include "vrxdb/server/stlvinfo.h"
#include "vrxdb/server/svc.h"

namespace {

using srvtest::exists;
using srvtest::SrvInstall;
using vrxtest::ProdMsgCapture;
using vrxtest::ProdRun;

// Tests the server library at two levels: through the srvlib_harness child, judged by its exit
// status and output, and by direct calls in this process after use_in_process has set up the
// environment. Every test that needs a server builds its own SrvInstall, so configuration,
// registry and call log start afresh. Waits are not timed but read back as a list of pauses. After
// a refusal or failure the tests look for what must be absent: configuration, chunks, host entry,
// utility calls. Where a server state is hard to bring about, a shell script takes a utility's
// place.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The buffer is one longer than the longest value to leave room for the terminator. "<missing>"
// marks a name that is not in the file.
std::string param(const std::string& config, const char* name) {
    char buf[SRVINFO_VALUE_MAX + 1] = {};
    return SrvInfo_GetParam(config.c_str(), name, buf) ? buf : "<missing>";
}

// Takes the machine as well, so that the same key can be compared in two registries.
std::string reg(const char* machine, const std::string& key, const char* value) {
    char buf[256] = {};
    return Registry_Read(machine, HKEY_LOCAL_MACHINE, key.c_str(), value, buf, sizeof buf)
               ? buf
               : "<missing>";
}

// Standard input from a pipe holding the text (then end of input).
class StdinFrom {
  public:
    // The whole text is written before anything reads it, so it has to fit in the pipe's buffer; a
    // longer one would block here for good.
    explicit StdinFrom(const std::string& text) {
        saved_ = dup(0);
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        EXPECT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // As long as this process holds the writing end open, a reader would wait at the end of
        // the text instead of seeing the end of input.
        close(p[1]);
        dup2(p[0], 0);
        close(p[0]);
        // An earlier text that was read to its end leaves the end-of-file mark on stdin, and reads
        // could then fail before reaching the new pipe.
        clearerr(stdin);
    }
    // Puts the saved descriptor back in place and clears the mark again, so the next reader starts
    // on the original input.
    ~StdinFrom() {
        dup2(saved_, 0);
        close(saved_);
        clearerr(stdin);
    }

  private:
    int saved_ = -1;
};

// The sizes are megabytes. The least log chunk is worked out from the number of users, so
// max_users must be set before SrvCreate_LogLimits is called: 40 users give 45. A caller that
// changes the users has to call it again.
SrvCreate_Settings fresh(const std::string& config) {
    SrvCreate_Settings s{};
    s.max_users = 40;
    s.root_size = 60;
    s.temp_size = 40;
    s.vrx_size = 80;
    SrvCreate_LogLimits(&s, &s.log_size);
    std::snprintf(s.config_path, sizeof s.config_path, "%s", config.c_str());
    return s;
}

// --- settings ---------------------------------------------------------------------------

TEST(Settings, RefusedBeforeAnythingIsMade) {
    SrvInstall inst;
    const std::string T = inst.root();
    // An ordinary file that one of the cases names as a folder.
    vrxtest::prod_write_file(T + "/plainfile", "x");
    struct Case {
        const char* name;
        std::string settings;  // "" : no settings file at all
        std::string error;
        // Null stands for the usual file name; the last case sets a value that leads out of the
        // etc folder.
        const char* twconfig = nullptr;
    };
    const std::string long_value(300, 'a');
    const std::vector<Case> cases = {
        {"missing file", "", "Cannot open the config file specified: " + T + "/settings"},
        {"relative path", "ROOT_CHUNK_PATH chunks/rootdbs.000\n",
         "chunks/rootdbs.000 is not an absolute path."},
        {"folder is a file", "ROOT_CHUNK_PATH " + T + "/plainfile/rootdbs.000\n",
         T + "/plainfile is not a directory."},
        {"null device", "ROOT_CHUNK_PATH /dev/null\n", "/dev/null is not a file or directory."},
        {"blank in root path", "ROOT_CHUNK_PATH " + T + "/a b/rootdbs.000\n",
         T + "/a b/rootdbs.000: a path with blanks cannot be kept in the server configuration "
             "file."},
        {"300-byte value", "ROOT_CHUNK_PATH /" + long_value + "\n",
         "The value of ROOT_CHUNK_PATH is too long."},
        {"no root path", "USERS 50\n", "Bad chunk file path () specified."},
        {"not a number", "USERS many\n", "The value of USERS is not a number."},
        {"TWCONFIG outside etc", "ROOT_CHUNK_PATH " + T + "/c/rootdbs.000\n",
         "TWCONFIG value ../x is not a file name.", "../x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = T + "/settings";
        // Removes the settings of the case before, which is also what leaves the "missing file"
        // case without one.
        unlink(path.c_str());
        if (!c.settings.empty()) vrxtest::prod_write_file(path, c.settings);
        inst.home().set_env_value("TWCONFIG",
                                  c.twconfig ? c.twconfig : ("twconfig." + inst.server()).c_str());
        ProdRun r = inst.harness({"create", path, "--no-wait"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "ERROR:  " + c.error)) << r.err;
        EXPECT_FALSE(exists(inst.config()));
        // This is where "../x", taken from the etc folder, would have put the configuration.
        EXPECT_FALSE(exists(inst.stvdir() + "/x"));
        EXPECT_FALSE(exists(T + "/c"));
        EXPECT_FALSE(exists(inst.stvdir() + "/data"));
        // All cases share one installation, so anything a refused creation made would still be
        // seen here and in the passes that follow.
        EXPECT_TRUE(inst.calls().empty());
    }
}

TEST(Settings, FileLimitsAndDefaults) {
    SrvInstall inst;
    const std::string T = inst.root();
    vrxtest::prod_make_dirs(T + "/spaces");
    // Holds one value below its limit, one too large for an int and one path that is commented out
    // and must be ignored.
    vrxtest::prod_write_file(T + "/settings", "USERS 100\nROOT_CHUNK_PATH " + T +
                                                  "/spaces\nLOG_CHUNK_SIZE 3\nVRX_CHUNK_SIZE "
                                                  "99999999999\n# VRX_CHUNK_PATH /x\n");
    SrvCreate_Settings s = fresh(inst.config());
    ProdMsgCapture cap;
    ASSERT_EQ(SrvCreate_ReadSettingsFile((T + "/settings").c_str(), &s, 0), 1)
        << cap.text(MSG_ERROR);
    EXPECT_STREQ(s.root_path, (T + "/spaces/rootdbs.000").c_str());  // a folder gets the name
    EXPECT_STREQ(s.temp_path, (T + "/spaces/tempdbs.000").c_str());
    EXPECT_STREQ(s.vrx_path, (T + "/spaces/vrx.000").c_str());
    // 100 users call for 11 log files of 8192 kilobytes, 88 megabytes together, and the least
    // chunk is put at 113. The 3 from the file is therefore raised.
    EXPECT_EQ(s.log_count, 11);
    EXPECT_EQ(s.log_file_size, 8192);
    EXPECT_EQ(s.log_size, 113);
    // 99999999999 does not fit in an int. It is read as 2147483647, as the warning shows, and then
    // cut to the largest chunk instead of wrapping to some small or negative number.
    EXPECT_EQ(s.vrx_size, SRVCREATE_MAX_CHUNK);
    const std::string w = cap.text(MSG_WARNING);
    EXPECT_TRUE(contains(w, "The LOG_CHUNK_SIZE (3) is less than 113, reset it to 113.\n")) << w;
    EXPECT_TRUE(contains(w,
                         "The VRX_CHUNK_SIZE (2147483647) is bigger than 4194303, reset it "
                         "to 4194303.\n"))
        << w;
}

TEST(Settings, AskedThroughAPipe) {
    SrvInstall inst;
    // The default root path offered by the questions lies in the server's folder, so this process
    // has to know that folder.
    inst.use_in_process();
    {
        // Users, the root path and a bad root size, then defaults throughout.
        StdinFrom in("\n\nabc\n70\n\n10\n\n\n1\n\n\n\n");
        SrvCreate_Settings s = fresh(inst.config());
        ProdMsgCapture cap;
        ASSERT_EQ(SrvCreate_AskSettings(&s, 1), 1) << cap.text(MSG_ERROR);
        EXPECT_EQ(s.max_users, 40);
        EXPECT_STREQ(s.root_path, (inst.stvdir() + "/stlvdata/rootdbs.000").c_str());
        EXPECT_EQ(s.root_size, 70);
        EXPECT_EQ(s.temp_size, 40);
        EXPECT_EQ(s.log_size, 45);
        EXPECT_EQ(s.vrx_size, 80);
        const std::string w = cap.text(MSG_WARNING);
        EXPECT_TRUE(contains(w, "Bad chunk size [abc] entered, should be between 60 and 4194303"))
            << w;
        EXPECT_TRUE(contains(w, "Bad chunk size [10] entered, should be between 40 and 4194303"))
            << w;
        EXPECT_TRUE(contains(w, "Bad chunk size [1] entered, should be between 45 and 4194303"))
            << w;
    }
    {
        // One answer and then the end of input: the questions fail rather than fill in defaults
        // nobody has confirmed.
        StdinFrom in("41\n");
        SrvCreate_Settings s = fresh(inst.config());
        ProdMsgCapture cap;
        EXPECT_EQ(SrvCreate_AskSettings(&s, 1), 0);
        EXPECT_EQ(cap.text(MSG_ERROR), "No more input; the server settings are incomplete.\n");
    }
    {
        StdinFrom in("  yes\nmaybe\nn\n");
        ProdMsgCapture cap;
        // The argument is the default. Each of the first two questions is answered against its
        // default, so the result must come from the text: "  yes" passes despite the blanks, and
        // "maybe" is asked again until "n".
        EXPECT_EQ(SrvCreate_AskYesNo(0), 1);
        EXPECT_EQ(SrvCreate_AskYesNo(1), 0);
        EXPECT_TRUE(contains(cap.text(MSG_WARNING), "Unknown Answer \"maybe\""));
        EXPECT_EQ(SrvCreate_AskYesNo(1), 1);  // end of input: the default
    }
}

// --- the stand-in under the library -------------------------------------------------------

// A configured, initialised server, quiescent as -isy leaves it.
void initialise(SrvInstall& inst) {
    // The caller is not stopped when an ASSERT fails in here; it just goes on with a server that
    // is not ready.
    const std::string root = inst.root() + "/root.000";
    vrxtest::prod_write_file(root, "");
    vrxtest::prod_write_file(inst.config(), "ROOTNAME rootdbs\nROOTPATH " + root +
                                                "\nROOTSIZE 61440\nLOGFILES 3\nLOGSIZE "
                                                "4096\nTAPEDEV /dev/null\n");
    const char* args[] = {"-isy"};
    ASSERT_EQ(Svc_Start(nullptr, inst.server().c_str(), 1, args), 1);
    // The utilities need a server that has finished starting, and Svc_Start returns before that.
    ASSERT_EQ(svcctl_wait_start_done(inst.server().c_str()), SVC_OK);
}

TEST(StandIn, GoUpFromOffLineAfterOnePause) {
    SrvInstall inst;
    initialise(inst);
    inst.use_in_process();
    ASSERT_EQ(SrvMode_OffLine(), 1);
    EXPECT_TRUE(contains(inst.utility("twstat", {"-"}).out, "not initialized"));
    StlvEnv_SetServiceWait(1);
    ASSERT_EQ(SrvMode_GoUp(inst.config().c_str()), 1);
    // Bringing up a stopped server costs exactly one pause, here 20 seconds for a root dbspace of
    // 61440 kilobytes.
    EXPECT_EQ(StlvEnv_Pauses(), std::vector<int>{20000});
    EXPECT_TRUE(contains(inst.utility("twstat", {"-"}).out, "On-Line"));
    EXPECT_EQ(SrvMode_Quiescent(inst.config().c_str()), 1);
    EXPECT_TRUE(contains(inst.utility("twstat", {"-"}).out, "Quiescent"));
    // The waits grow with the root dbspace, by another divisor for quiescent.
    ASSERT_EQ(SrvInfo_SetParam(inst.config().c_str(), "ROOTSIZE", "200000"), 1);
    // With 200000 kilobytes the waits match 200000 / 5120 = 39 and 200000 / 1024 = 195 whole
    // seconds. The first division would give 12 for the 61440 above, where the pause was 20.
    for (auto [up, wait] : {std::pair{true, 39000}, std::pair{false, 195000}}) {
        ASSERT_EQ(SrvMode_OffLine(), 1);
        // Drops the pauses recorded so far, so the list compared below belongs to this one change.
        stlvenv_reset_for_tests();
        StlvEnv_SetServiceWait(1);
        ASSERT_EQ(
            up ? SrvMode_GoUp(inst.config().c_str()) : SrvMode_Quiescent(inst.config().c_str()), 1);
        EXPECT_EQ(StlvEnv_Pauses(), std::vector<int>{wait});
    }
    // Off-line, a dbspace cannot be added.
    ASSERT_EQ(SrvMode_OffLine(), 1);
    // The chunk file does exist, so the refusal can only be due to the server being off-line.
    vrxtest::prod_write_file(inst.root() + "/sp.000", "");
    ProdRun r = inst.utility(
        "twspaces", {"-c", "-d", "sp", "-p", inst.root() + "/sp.000", "-o", "0", "-s", "10"});
    EXPECT_EQ(r.status, 1) << r.out;
}

// The server starts with logs 1 to 3 and log 1 is current. Switching logs with -l is not enough to
// free it, since the last checkpoint still lies in it; -c writes a new checkpoint in the log now
// current, and then the drop succeeds.
TEST(StandIn, LogsDropOnlyWhenNeitherCurrentNorCheckpoint) {
    SrvInstall inst;
    initialise(inst);
    EXPECT_EQ(inst.utility("twparams", {"-a", "-d", "rootdbs"}).status, 0);
    EXPECT_EQ(inst.utility("twparams", {"-a", "-d", "nosuch"}).status, 1);
    ProdRun r = inst.utility("twtape", {"-s"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Program over."));
    const std::vector<std::string> drop1 = {"-d", "-l", "1", "-y"};
    EXPECT_EQ(inst.utility("twparams", drop1).status, 1);  // current
    EXPECT_EQ(inst.utility("twmode", {"-l"}).status, 0);
    EXPECT_EQ(inst.utility("twparams", drop1).status, 1);  // last checkpoint
    EXPECT_EQ(inst.utility("twmode", {"-c"}).status, 0);
    EXPECT_EQ(inst.utility("twparams", drop1).status, 0);
    r = inst.utility("twstat", {"-l"});
    // The added log, number 4, is now both the current one and the one with the last checkpoint,
    // and no row for log 1 is left.
    EXPECT_TRUE(contains(r.out, " 4 U---C-L ")) << r.out;
    EXPECT_FALSE(contains(r.out, " 1 ")) << r.out;
    // Any tape but the null device is refused.
    vrxtest::prod_write_file(inst.config(), "TAPEDEV /dev/st0\n");
    EXPECT_EQ(inst.utility("twtape", {"-s"}).status, 1);
}

// --- the configuration file ---------------------------------------------------------------

TEST(Config, ComputedLinesReadBack) {
    SrvInstall inst;
    inst.use_in_process();
    struct Case {
        // The processor count is given by the case, not taken from the machine, because several
        // values depend on it.
        int users, cpus;
        std::vector<std::pair<const char*, std::string>> want;
    };
    // The table pins the arithmetic. SHMVIRTSIZE is users * 1024: 40 give 40960, 200 give 204800.
    // NETTYPE carries four users more than asked for. Buffers are users * 512 for 40 and 200, but
    // 20 users get 2560, which is users * 128. PHYSFILE is 102400 for 200 users and stays at 30720
    // for both 40 and 20.
    const std::vector<Case> cases = {
        {40,
         1,
         {{"PHYSFILE", "30720"},
          {"NETTYPE", "soctcp,1,44,NET"},
          {"MULTIPROCESSOR", "0"},
          {"VPCLASS", "cpu,num=1,noage"},
          {"SINGLE_CPU_VP", "1"},
          {"LOCKS", "64000"},
          {"SHMVIRTSIZE", "40960"},
          {"DS_TOTAL_MEMORY", "4096"},
          {"LOGSIZE", "4096"},
          {"BUFFERPOOL", "default,buffers=20480,lrus=8,lru_min_dirty=50.00,lru_max_dirty=60.50"},
          {"ROOTSIZE", "61440"},
          {"PHYSBUFF", "64"},
          {"LOGFILES", "3"},
          {"DBSERVERNAME", inst.server()},
          {"MSGPATH", inst.stvdir() + "/tidewell.log"},
          {"CONSOLE", inst.stvdir() + "/console.log"},
          {"TAPEDEV", "/dev/null"},
          {"LTAPEDEV", "/dev/null"},
          {"ARCHIVEDEV", "/dev/null"},
          {"DUMPDIR", "$STOLVARDIR/tmp"}}},
        {200,
         4,
         {{"PHYSFILE", "102400"},
          {"NETTYPE", "soctcp,2,204,NET"},
          {"MULTIPROCESSOR", "1"},
          {"VPCLASS", "cpu,num=4,noage"},
          {"SINGLE_CPU_VP", "0"},
          {"LOCKS", "256000"},
          {"SHMVIRTSIZE", "204800"},
          {"DS_TOTAL_MEMORY", "20480"},
          {"LOGSIZE", "8192"},
          {"BUFFERPOOL", "default,buffers=102400,lrus=8,lru_min_dirty=50.00,lru_max_dirty=60.50"}}},
        {20,
         1,
         {{"BUFFERPOOL", "default,buffers=2560,lrus=8,lru_min_dirty=50.00,lru_max_dirty=60.50"},
          {"PHYSFILE", "30720"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.users);
        SrvCreate_Settings s = fresh(inst.config());
        s.max_users = c.users;
        // fresh() worked the limits out for 40 users, so they are computed again for this case.
        // The null says that the least chunk size is not wanted.
        SrvCreate_LogLimits(&s, nullptr);
        std::snprintf(s.root_path, sizeof s.root_path, "%s/root.000", inst.root().c_str());
        // Fixes the processor count, or the expected VPCLASS and MULTIPROCESSOR lines would hold
        // on some machines only.
        srvcreat_set_processors_for_tests(c.cpus);
        ASSERT_EQ(SrvCreate_WriteConfig(&s, inst.stvdir().c_str()), 1);
        for (const auto& [name, value] : c.want)
            EXPECT_EQ(param(inst.config(), name), value) << name;
        int users = 0;
        // Reading back takes off the four users that were added on writing: 44 in the file gives
        // 40 again.
        ASSERT_EQ(SrvInfo_GetNettype(inst.config().c_str(), &users), 1);
        EXPECT_EQ(users, c.users);
    }
    // The text is that of the last case. It must hold neither the Windows null device nor a
    // backslash, as the file is used with POSIX paths.
    const std::string text = vrxtest::prod_read_file(inst.config());
    EXPECT_FALSE(contains(text, "NUL "));
    EXPECT_FALSE(contains(text, "NUL\n"));
    EXPECT_FALSE(contains(text, "\\"));
    // The section titles: each section's first two banners are followed by
    // its title and its notes, 44 sections in all.
    const std::string banner(67, '#');
    std::vector<std::string> after;
    // Each match is a banner followed by a comment line. b skips the 67 signs and the line end, so
    // the stored text starts at "# "; going on from b moves past the match and keeps the loop from
    // finding it again.
    for (std::size_t at = 0; (at = text.find(banner + "\n# ", at)) != std::string::npos;) {
        std::size_t b = at + banner.size() + 1;
        after.push_back(text.substr(b, text.find('\n', b) - b));
        at = b;
    }
    // A section yields two matches, its title and its notes, so 44 sections give 88 entries.
    // Titles sit at the even places, and the last one is the entry before the last, index 86.
    const int titles = static_cast<int>(after.size() / 2);
    const std::string first = after.empty() ? "" : after.front();
    const std::string last = after.size() < 2 ? "" : after[after.size() - 2];
    EXPECT_EQ(titles, 44);
    EXPECT_EQ(first, "# Root Dbspace Configuration Parameters");
    EXPECT_EQ(last, "# BUFFERPOOL and LRU Configuration Parameters");
    EXPECT_LT(text.find("# Java Configuration Parameters"),
              text.find("# BUFFERPOOL and LRU Configuration Parameters"));
    EXPECT_LT(text.find("# Root Dbspace"), text.find("# Physical Log"));
    // A missing environment key: nothing written.
    unlink(inst.config().c_str());
    // The file was removed first, so its absence below shows that the failed call wrote nothing.
    ASSERT_TRUE(Registry_Delete(nullptr, HKEY_LOCAL_MACHINE, inst.home().env_key().c_str()));
    SrvCreate_Settings s = fresh(inst.config());
    EXPECT_EQ(SrvCreate_WriteConfig(&s, inst.stvdir().c_str()), 0);
    EXPECT_FALSE(exists(inst.config()));
}

// --- the host table ----------------------------------------------------------------------

TEST(HostTable, TwoMachinesWrittenAndDeleted) {
    SrvInstall inst;
    inst.use_in_process();
    const std::string key = "SOFTWARE\\STOLVAR\\SQLHOSTS\\" + inst.server();
    // The installation already has this entry, so it is removed to make sure that the values read
    // below come from Sqlhosts_Update.
    ASSERT_TRUE(Registry_Delete(nullptr, HKEY_LOCAL_MACHINE, key.c_str()));
    ASSERT_EQ(regstore_install_machine("otherhost"), REGSTORE_OK);
    // The variable names the second machine. The update has to write the entry there and on this
    // machine too, and the deletion has to clear both.
    ASSERT_EQ(Env_Set("STOLVARSQLHOSTS", "otherhost"), 1);
    const char* here = Env_Get("REGMACHINE");
    ASSERT_EQ(Sqlhosts_Update(), 1);
    for (const char* m : {here, "otherhost"}) {
        EXPECT_EQ(reg(m, key, "PROTOCOL"), "tdsoctcp") << m;
        EXPECT_EQ(reg(m, key, "SERVICE"), "turbo") << m;
        EXPECT_EQ(reg(m, key, "OPTIONS"), "") << m;
        EXPECT_NE(reg(m, key, "HOST"), "<missing>") << m;
    }
    SrvDelete_SqlhostsKey();
    for (const char* m : {here, "otherhost"}) EXPECT_EQ(reg(m, key, "SERVICE"), "<missing>") << m;
}

// --- creation that fails -------------------------------------------------------------------

struct CleanupCase {
    const char* name;
    const char* fail;   // STVSRV_FAIL
    bool bad_group;     // the DBSA group does not exist
    bool interrupt;     // an interrupt once the dbspace steps begin
    const char* error;  // "" : none asked for
};

// Watches the messages for the moment the dbspace steps begin and raises the interrupt there, with
// part of the server already made. Types from MSG_WIDE up are passed over before the cast, because
// their text is not made of plain characters.
void interrupt_sink(const void* text, unsigned int type) {
    if (type < MSG_WIDE &&
        contains(static_cast<const char*>(text), "Processing temp, log, and vrx dbspaces"))
        interrupt_SetFlag();
}

TEST(Creation, FailuresCleanUp) {
    // The three cases fail at different points: at the permissions, at the last dbspace and in the
    // middle by interrupt. All must end in the same clean state.
    const CleanupCase cases[] = {
        {"no such DBSA group", nullptr, true, false, "Failed to grant Full Control permission"},
        {"vrx dbspace fails", "twspaces -c -d vrx", false, false, "Failed to create vrx dbspace."},
        {"interrupted", nullptr, false, true, ""},
    };
    for (const CleanupCase& c : cases) {
        SCOPED_TRACE(c.name);
        SrvInstall inst;
        const std::string settings = inst.demo_settings();
        const std::string T = inst.root();
        if (c.bad_group) {
            const std::string sec =
                "SOFTWARE\\STOLVAR\\Tidewell\\" + inst.server() + "\\Security\\SLDBSA Group";
            // 18 is the length of the name with its terminator, 17 characters and one more.
            ASSERT_TRUE(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, sec.c_str(), "Name", REG_SZ,
                                       "no_such_group_vrx", 18));
        }
        // Lives to the end of the pass, so the children inherit it; a null value leaves the
        // variable unset for the other two cases.
        vrxtest::ProdScopedEnv fail("STVSRV_FAIL", c.fail);
        std::string out;
        // This case runs in this process, because the message function and the interrupt flag do
        // not reach a child.
        if (c.interrupt) {
            inst.use_in_process();
            StlvEnv_SetServiceWait(1);
            SrvCreate_Settings s = fresh(inst.config());
            ASSERT_EQ(SrvCreate_ReadSettingsFile(settings.c_str(), &s, 0), 1);
            Msg_SetOutput(interrupt_sink);
            // The result is kept in a variable so that the message function is removed and the
            // flag cleared before anything else runs; a flag left standing would interrupt later
            // calls.
            int ok = SrvCreate_Server(&s, 0);
            Msg_SetOutput(nullptr);
            interrupt_ClearFlag();
            EXPECT_EQ(ok, 0);
        } else {
            ProdRun r = inst.harness({"create", settings, "--no-wait"});
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(contains(r.err, c.error)) << r.err;
        }
        // From here the checks are the same for every case: no configuration, no chunks, no host
        // entry, a stopped server, and one that cannot be brought up again.
        EXPECT_FALSE(exists(inst.config()));
        for (const char* f :
             {"/chunks/rootdbs.000", "/chunks/tempdbs.000", "/log dir/log.000", "/log dir/vrx.000"})
            EXPECT_FALSE(exists(T + f)) << f;
        EXPECT_EQ(reg(nullptr, "SOFTWARE\\STOLVAR\\SQLHOSTS\\" + inst.server(), "SERVICE"),
                  "<missing>");
        EXPECT_TRUE(contains(inst.utility("twstat", {"-"}).out, "not initialized"));
        ProdRun up = inst.harness({"mode", "up", "--no-wait"});
        EXPECT_EQ(up.status, 1) << up.out << up.err;
    }
}

TEST(Creation, ExistingHostKeyAnsweredNo) {
    SrvInstall inst;
    const std::string settings = inst.demo_settings();
    // The installation's own host entry counts as an existing server. Without --ask the other
    // tests create over it; here the question is asked and "n" must leave everything as it was,
    // the entry included.
    ProdRun r = inst.harness({"create", settings, "--ask", "--no-wait"}, "n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        contains(r.out, "Database server by the name of " + inst.server() + " already exists."))
        << r.out;
    EXPECT_FALSE(exists(inst.config()));
    EXPECT_FALSE(exists(inst.root() + "/chunks"));
    EXPECT_TRUE(inst.calls().empty());
    EXPECT_EQ(reg(nullptr, "SOFTWARE\\STOLVAR\\SQLHOSTS\\" + inst.server(), "SERVICE"), "turbo");
}

TEST(Creation, APlantedLinkIsReplacedNotFollowed) {
    SrvInstall inst;
    const std::string settings = inst.demo_settings();
    const std::string T = inst.root();
    vrxtest::prod_write_file(T + "/precious", "keep\n");
    // The link sits exactly where the vrx chunk will be made. A creation that opened the path as
    // it stands would write into the file behind it.
    ASSERT_EQ(symlink((T + "/precious").c_str(), (T + "/log dir/vrx.000").c_str()), 0);
    ProdRun r = inst.harness({"create", settings, "--no-wait"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(vrxtest::prod_read_file(T + "/precious"), "keep\n");
    struct stat st {};
    // Uses lstat because stat would follow a link and report the file behind it as a regular one.
    ASSERT_EQ(lstat((T + "/log dir/vrx.000").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// --- deletion ------------------------------------------------------------------------------------

TEST(Deletion, ListingTakesWholeAbsolutePaths) {
    // The path is everything after the sixth column, blanks included, so "log 1.000" stays whole.
    // The relative path, the row that is cut short and the closing count are passed over.
    const std::string listing =
        "Stolvar Version 9.40.UC2 -- On-Line --\n\nChunks\n"
        "address  chunk  dbs  offset  size  free  pathname\n"
        "a1 1 1 0 5000 4972 /srv/rootdbs.000\n"
        "a2 2 2 0 100 100 /srv/log dir/log 1.000\n"
        "a3 3 2 0 100 100 relative/chunk\n"
        "a4 4 2 0 100\n"
        " 4 active, 32766 maximum\n";
    EXPECT_EQ(SrvDelete_ParseChunks(listing.c_str()),
              (std::vector<std::string>{"/srv/rootdbs.000", "/srv/log dir/log 1.000"}));
    // The row itself is good, but rows count only after the heading with "pathname"; without it
    // nothing is listed and so nothing would be deleted.
    EXPECT_TRUE(SrvDelete_ParseChunks("no header here\na1 1 1 0 1 1 /x\n").empty());
}

TEST(Deletion, ExactlyTheListedFilesAndASafeLogCopy) {
    SrvInstall inst;
    const std::string T = inst.root();
    vrxtest::prod_make_dirs(T + "/a b");
    // "/a" is what remains of "/a b/chunk 1" when it is cut at the blank, and "/keep" matches a
    // relative path in the listing. Neither may be deleted.
    for (const char* f : {"/a b/chunk 1", "/a", "/keep", "/msg.log", "/console.log"})
        vrxtest::prod_write_file(T + f, "old lines\n");
    vrxtest::prod_make_dirs(T + "/msg.log.sav");  // the copy cannot be put in place
    vrxtest::prod_write_file(inst.config(), "ROOTSIZE 61440\nMSGPATH " + T + "/msg.log\nCONSOLE " +
                                                T + "/console.log\n");
    const std::string bin = inst.stvdir() + "/bin/";
    // These are links to the shared program. They are removed first, because writing to them would
    // overwrite the program behind them.
    unlink((bin + "twstat").c_str());
    unlink((bin + "twmode").c_str());
    // The script reports a running server whatever it is asked and adds the chunk rows for -D. The
    // twmode script does nothing and succeeds.
    vrxtest::prod_write_file(bin + "twstat",
                             "#!/bin/sh\necho 'Stolvar Version 9.40.UC2 -- On-Line --'\n"
                             "[ \"$1\" = -D ] && printf 'address chunk dbs offset size free "
                             "pathname\\na1 1 1 0 1 1 " +
                                 T + "/a b/chunk 1\\na2 2 1 0 1 1 keep\\n'\nexit 0\n",
                             0755);
    vrxtest::prod_write_file(bin + "twmode", "#!/bin/sh\nexit 0\n", 0755);
    ProdRun r = inst.harness({"delete", "--no-wait"});
    // A log that cannot be copied is reported but does not fail the deletion. It keeps its lines,
    // while the console log, whose copy worked, is emptied.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(exists(T + "/a b/chunk 1"));
    EXPECT_TRUE(exists(T + "/a"));
    EXPECT_TRUE(exists(T + "/keep"));
    EXPECT_TRUE(contains(r.err, "Unable to save a copy of \"" + T + "/msg.log\".")) << r.err;
    EXPECT_EQ(vrxtest::prod_read_file(T + "/msg.log"), "old lines\n");
    EXPECT_EQ(vrxtest::prod_read_file(T + "/console.log.sav"), "old lines\n");
    EXPECT_EQ(vrxtest::prod_read_file(T + "/console.log"), "");
    EXPECT_FALSE(exists(inst.config()));
}

// --- the DBSA group ------------------------------------------------------------------------------

TEST(Groups, OwnPrimaryGroupIsTheDbsaGroup) {
    SrvInstall inst;
    ProdRun r = inst.harness({"dbsa"});
    EXPECT_EQ(r.status, 0) << r.err;
    inst.use_in_process();
    // The harness accepts the group for any user who runs the tests, but this check on the named
    // user gives 1 only when they run as root.
    EXPECT_EQ(SrvCreate_CheckNamedServerUser(wendal_getlogin()), geteuid() == 0 ? 1 : 0);
}

}  // namespace

namespace {

// Replaces a utility of the installation with a shell script.
void fake(SrvInstall& inst, const char* utility, const std::string& body) {
    const std::string p = inst.stvdir() + "/bin/" + utility;
    // The entry is a link to the shared program, so it is removed before writing. A script put
    // here does not write the call log, which is why the tests below let it count its own runs.
    unlink(p.c_str());
    vrxtest::prod_write_file(p, "#!/bin/sh\n" + body + "\n", 0755);
}

// A missing file counts as no lines, so the count also holds after the file was removed and
// nothing ran.
int lines_of(const std::string& path) {
    std::string t = exists(path) ? vrxtest::prod_read_file(path) : "";
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
}

TEST(Modes, ServiceThatCannotStartAndEndlessRecovery) {
    SrvInstall inst;
    inst.use_in_process();
    vrxtest::prod_write_file(inst.config(), "ROOTSIZE 61440\n");
    const std::string runs = inst.root() + "/runs";
    fake(inst, "twstat",
         "echo x >> '" + runs + "'\necho 'Stolvar Version 9.40.UC2 -- not initialized --'");
    StlvEnv_SetServiceWait(1);
    // With the service gone, each attempt to start it fails at once.
    ASSERT_EQ(Svc_DeleteService(nullptr, inst.server().c_str()), 0);
    {
        ProdMsgCapture cap;
        EXPECT_EQ(SrvMode_GoUp(inst.config().c_str()), 0);
        // Five tries with a pause of one second each. The state is read six times, one more than
        // there are tries.
        EXPECT_EQ(StlvEnv_Pauses(), std::vector<int>(5, 1000));
        EXPECT_TRUE(
            contains(cap.text(MSG_DEBUG), "Failed to start Tidewell's services on 5 try\n"));
        EXPECT_EQ(cap.text(MSG_ERROR), "Failed to start Tidewell's services.\n");
        EXPECT_EQ(lines_of(runs), 6);
    }
    // An off-line server needs nothing run to stay so.
    unlink(runs.c_str());
    EXPECT_EQ(SrvMode_OffLine(), 1);
    EXPECT_TRUE(inst.calls().empty());
    fake(inst, "twstat",
         "echo x >> '" + runs + "'\necho 'Stolvar Version 9.40.UC2 -- Fast Recovery --'");
    struct Case {
        const char* name;
        // All three changes share this form; the off-line call takes no configuration, so a small
        // wrapper drops the argument.
        int (*run)(const char*);
        std::vector<int> pauses;
    };
    const Case cases[] = {
        {"off-line", [](const char*) { return SrvMode_OffLine(); }, {}},
        {"quiescent", SrvMode_Quiescent, {}},
        {"on-line", SrvMode_GoUp, std::vector<int>(50, 3000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(runs.c_str());
        stlvenv_reset_for_tests();
        StlvEnv_SetServiceWait(1);
        ProdMsgCapture cap;
        // The script reports recovery for ever, so each change has to give up by itself, after 50
        // state reads. Only going on-line pauses between them, 50 times 3 seconds; the other two
        // give up without a pause.
        EXPECT_EQ(c.run(inst.config().c_str()), 0);
        EXPECT_EQ(lines_of(runs), 50);
        EXPECT_EQ(StlvEnv_Pauses(), c.pauses);
    }
}

TEST(Status, OffLineServerReportsWhatItCan) {
    SrvInstall inst;
    vrxtest::prod_write_file(inst.config(),
                             "SERVERNUM 0\nNETTYPE soctcp,1,104,NET\nTAPEDEV "
                             "/dev/null\nLOGSIZE 4096\nLOGFILES 3\n");
    ProdRun r = inst.harness({"status", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "WARNING:  Database server is Off-Line.\n")) << r.err;
    EXPECT_TRUE(contains(r.out, "state:                 offline mode\n")) << r.out;
    // The file says 104, and the report takes off the four extra users.
    EXPECT_TRUE(contains(r.out, "maximum users allowed: 100\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "total number of logs: 3\n")) << r.out;
    // These figures come from a running server. Off-line they are left out entirely and not
    // printed as zero, and no utility beyond the state read is run.
    EXPECT_FALSE(contains(r.out, "number of users")) << r.out;
    EXPECT_FALSE(contains(r.out, "number of free logs")) << r.out;
    EXPECT_FALSE(contains(r.out, "Database List")) << r.out;
    EXPECT_TRUE(inst.calls().empty());
    // Quiescent: both listings say they are not available.
    fake(inst, "twstat",
         "echo 'Stolvar Version 9.40.UC2 -- Quiescent --'\n[ \"$1\" = -u ] && echo \"1 "
         "---P--- 1 $(id -un) db\"\n[ \"$1\" = -l ] && printf '1 1 U-B----\\n2 2 A------\\n3 3 "
         "U-B----\\n'\nexit 0");
    r = inst.harness({"status", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Both kinds of row count as free: the two marked U-B---- and the one marked A------.
    EXPECT_TRUE(contains(r.out, "number of free logs:  3\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "WARNING: dbspaces chunks listing are not available,\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "WARNING: database listing are not available,\n")) << r.out;
}

TEST(Deletion, AChunkThatCannotGoStopsAfterFiveRetries) {
    SrvInstall inst;
    const std::string T = inst.root();
    // A folder in the place of a chunk file: removing it as a file fails each time, whatever the
    // user's rights.
    vrxtest::prod_make_dirs(T + "/stuck");
    vrxtest::prod_write_file(inst.config(), "ROOTSIZE 61440\n");
    fake(inst, "twstat",
         "echo 'Stolvar Version 9.40.UC2 -- On-Line --'\n[ \"$1\" = -D ] && printf 'pathname\\n"
         "a1 1 1 0 1 1 " +
             T + "/stuck\\n'\nexit 0");
    fake(inst, "twmode", "exit 0");
    // Answered no, nothing is touched.
    ProdRun r = inst.harness({"delete", "--ask", "--no-wait"}, "n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "Continue (Y/N)? [N] ")) << r.out;
    EXPECT_TRUE(exists(inst.config()));
    EXPECT_TRUE(inst.calls().empty());
    // The retries appear only among the debug messages, so these are switched on for the second
    // run.
    vrxtest::ProdScopedEnv debug("VRX_DEBUG", "1");
    r = inst.harness({"delete", "--no-wait"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Could not delete chunk file: " + T + "/stuck, retry 5\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "ERROR:  Could not delete chunk file: " + T + "/stuck\n")) << r.err;
    EXPECT_TRUE(exists(T + "/stuck"));
    EXPECT_TRUE(exists(inst.config()));  // the deletion stopped there
}

}  // namespace

namespace {

TEST(Harness, HelpAndUsage) {
    SrvInstall inst;
    // Help asked for goes to standard output with status 0; a wrong or missing word brings the
    // same text on standard error with status 2.
    const struct {
        std::vector<std::string> words;
        int status;
    } cases[] = {
        {{"--help"}, 0}, {{}, 2},
        {{"bogus"}, 2},  {{"status", "7"}, 2},
        {{"status"}, 2}, {{"mode", "sideways"}, 2},
        {{"create"}, 2}, {{"dbsa", "--ask"}, 2},
    };
    for (const auto& c : cases) {
        ProdRun r = inst.harness(c.words);
        // The list may be empty, in which case there is no first word to show.
        EXPECT_EQ(r.status, c.status) << (c.words.empty() ? "" : c.words[0]);
        EXPECT_TRUE(contains(c.status == 0 ? r.out : r.err, "usage: srvlib_harness"));
    }
    // Wrong words are refused before any utility is run.
    EXPECT_TRUE(inst.calls().empty());
}

}  // namespace
