// The product installation on a fixture installation: the home found from
// the program's place, product files and versions, the server's version
// from its status utility, the server environment from the registry, PATH
// ordering, the registry key's values, the computer name, and sockets.
#include "foundation/prod/prod.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fixtures/prod_home.h"
#include "foundation/os/env.h"
#include "foundation/os/msg.h"
#include "foundation/os/winsvc.h"
#include "foundation/prod/pref.h"
#include "ntsupport/ntsys.h"
#include "stvsrv/stvsrv.h"

using vrxtest::ProdHome;
using vrxtest::ProdHomeOptions;
using vrxtest::ProdMsgCapture;
using vrxtest::ProdScopedEnv;

namespace {

// The installation module keeps what it has computed, such as the home and the versions, for the
// life of the process. Resetting it on both sides of a test keeps one fixture home from answering
// for the next. SetUp runs before the test body, so a ProdHome built there meets an empty cache; a
// test that changes files or variables halfway has to reset again by itself.
class Prod : public ::testing::Test {
  protected:
    void SetUp() override { prod_reset_for_tests(); }
    void TearDown() override { prod_reset_for_tests(); }
};

// The text "(unset)" keeps a missing variable apart from an empty one, and lets both be compared
// as strings without a null check. The copy also stays valid when the environment changes later.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "(unset)";
}

// Run inside a copy of this test program placed in a fixture home: reports
// what the installation finds, then ends before any test runs. It is a
// test environment rather than a test, so it is neither listed nor shown
// as skipped in ordinary runs.
class ProdChildReport : public ::testing::Environment {
  public:
    void SetUp() override {
        if (std::getenv("VRX_PROD_CHILD") == nullptr) return;
        // The home is asked for in a statement of its own because the order in which arguments are
        // evaluated is not fixed: VRX_HOME has to be read after prod_GetHome, or EXPORTED could
        // show the value from before the export.
        const char* home = prod_GetHome();
        std::printf("HOME=%s\nEXPORTED=%s\nDBUTIL=%s\n", home, env("VRX_HOME").c_str(),
                    prod_GetDbutilDir());
        // std::_Exit ends the process without flushing stdio, so the three lines would be lost on
        // their way to the parent without this flush.
        std::fflush(stdout);
        std::_Exit(0);
    }
};
// GoogleTest takes ownership of the environment, hence no delete. The registration happens while
// statics are initialised, before main starts the tests, and the variable exists only to give that
// call a place.
[[maybe_unused]] ::testing::Environment* const g_child_report =
    ::testing::AddGlobalTestEnvironment(new ProdChildReport);

TEST_F(Prod, HomeFromTheProgramsPlace) {
    ProdHomeOptions o;
    // The fixture must not export the home, and VRX_HOME is unset again around each run below, so
    // the place of the copied program is all that is left to find it by.
    o.export_home = false;
    ProdHome h(o);
    // The program copied into the home is this test binary itself, found by its file name;
    // renaming the build target means changing this line too.
    std::string self = ProdHome::programs_dir() + "/foundation_prod_tests";
    // The two places lie at different depths, two folders and one folder below the home, and both
    // must lead to the same home.
    for (const char* rel : {"bin/dbutil/probe", "bin/probe"}) {
        std::string prog = h.install_program(self, rel);
        ProdScopedEnv no_home("VRX_HOME", nullptr);
        ProdScopedEnv child("VRX_PROD_CHILD", "1");
        // The filter names one harmless test: without the flag the copy
        // must not start this test again.
        vrxtest::ProdRun r = vrxtest::prod_run({prog, "--gtest_filter=Prod.FoldersBelowTheHome"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The newline inside the expected text marks the end of the value: a result such as the
        // home followed by "/bin" would not pass.
        EXPECT_NE(r.out.find("HOME=" + h.home() + "\n"), std::string::npos) << rel << r.out;
        EXPECT_NE(r.out.find("EXPORTED=" + h.home() + "\n"), std::string::npos) << rel << r.out;
        EXPECT_NE(r.out.find("DBUTIL=" + h.home() + "/bin/dbutil\n"), std::string::npos) << r.out;
    }
}

TEST_F(Prod, FoldersBelowTheHome) {
    ProdHome h;
    EXPECT_STREQ(prod_GetHome(), h.home().c_str());
    EXPECT_EQ(prod_GetBindir(), h.home() + "/bin");
    EXPECT_EQ(prod_GetDbutilDir(), h.home() + "/bin/dbutil");
    EXPECT_EQ(prod_GetUtilDir(), h.home() + "/bin/util");
    EXPECT_EQ(prod_GetStvBindir(), h.home() + "/stolvar/bin");
    // Computed once.
    ProdScopedEnv other("VRX_HOME", "/elsewhere");
    EXPECT_EQ(prod_GetBindir(), h.home() + "/bin");
    ProdScopedEnv empty("VRX_HOME", "");
    prod_reset_for_tests();
    EXPECT_EQ(prod_GetBindir(), nullptr);
}

TEST_F(Prod, ReleaseFiles) {
    ProdHome h;
    // Without a schema version file, kind 1 has to take its answer from the release, which the
    // loop checks for each text.
    std::remove((h.home() + "/etc/dbschema.ver").c_str());
    struct Case {
        const char* text;
        const char* release;
    };
    // Trailing white space is cut but leading blanks stay, as in " 7.0 beta \n", which gives " 7.0
    // beta". A byte order mark is skipped, and a file with nothing but white space gives the
    // default 5.0.1. The marked literal is written in two pieces because "\xBF" directly followed
    // by 6 would be read as one longer hex escape.
    const Case cases[] = {
        {"5.1.2\r\n\r\n", "5.1.2"},
        {"\xEF\xBB\xBF"
         "6.0.0\n",
         "6.0.0"},
        {"   \t\r\n ", "5.0.1"},
        {"", "5.0.1"},
        {" 7.0 beta \n", " 7.0 beta"},
    };
    for (const auto& c : cases) {
        prod_reset_for_tests();
        h.write("etc/release", c.text);
        EXPECT_STREQ(prod_GetVersion(0), c.release) << c.text;
        // The schema version falls back to the release.
        EXPECT_STREQ(prod_GetVersion(1), c.release) << c.text;
    }
    prod_reset_for_tests();
    h.write("etc/release", "5.0.1\n");
    h.write("etc/dbschema.ver", "4.7\n");
    EXPECT_STREQ(prod_GetVersion(1), "4.7");
    // Kind 3 is the patch list, empty until etc/patches.txt is written below. Numbers outside 0 to
    // 3 also give an empty string, so errno is what tells a bad argument from a missing value; it
    // is cleared first because a successful call need not touch it.
    EXPECT_STREQ(prod_GetVersion(3), "");
    errno = 0;
    EXPECT_STREQ(prod_GetVersion(4), "");
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_STREQ(prod_GetVersion(-1), "");
    EXPECT_EQ(errno, EINVAL);
    // Without lib/buildnum the build number is "0000", which is also what the printed release
    // information ends with.
    EXPECT_STREQ(prod_GetBuildnum(0), "0000");
    errno = 0;
    EXPECT_STREQ(prod_GetBuildnum(1), "");
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(prod_GetReleaseInfoForPrint(), "Brenlow Ostrale Korvane Release 5.0.1.0000 ");
    char line[64];
    // The release line leaves out the build number, unlike the text for print, and both end in a
    // blank. A buffer that is too small, here 10 bytes, gives null instead of a shortened line.
    ASSERT_NE(prod_GetReleaseLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "Brenlow Ostrale Korvane Release 5.0.1 ");
    EXPECT_EQ(prod_GetReleaseLine(line, 10), nullptr);
    EXPECT_STREQ(prod_GetProductName(), "Brenlow Ostrale Korvane");
    EXPECT_EQ(prod_GetCopyrightInfoForPrint(), nullptr);
    EXPECT_EQ(prod_GetDefaultDbms(), nullptr);

    // The values above are cached, so the files written next are seen only because of this reset.
    prod_reset_for_tests();
    h.write("lib/buildnum", "0042\n");
    h.write("etc/patches.txt", "p1\np2\n\n");
    h.write("etc/copyright", "(c) maker\n");
    h.write("lib/DEFAULT_DBMS", "stolvar\n");
    EXPECT_STREQ(prod_GetReleaseInfoForPrint(), "Brenlow Ostrale Korvane Release 5.0.1.0042 ");
    // Only the end of the file is trimmed: the newline between the two patches stays, the last two
    // go.
    EXPECT_STREQ(prod_GetVersion(3), "p1\np2");
    EXPECT_STREQ(prod_GetCopyrightInfoForPrint(), "(c) maker");
    EXPECT_STREQ(prod_GetDefaultDbms(), "stolvar");
    char legal[1024];
    ASSERT_NE(prod_GetLegalText(legal, sizeof legal), nullptr);
    int lines = 0;
    // The table has no count; a null pointer ends it.
    for (const char* const* l = prod_GetLegalTextTable(); *l; ++l) ++lines;
    EXPECT_EQ(lines, 6);
    EXPECT_NE(std::strlen(prod_GetRestrictedInfoForPrint()), 0u);
}

TEST_F(Prod, DbmsAuthentRefreshesItsValue) {
    ProdHome h;
    EXPECT_STREQ(prod_GetDbmsAuthent(), "external");
    // 1 stands for "database" and 0 for "external"; the setter returns 1 on success. Reading the
    // value back right after shows that the cache follows the file without a reset.
    ASSERT_EQ(prod_SetDbmsAuthent(1), 1);
    EXPECT_EQ(vrxtest::prod_read_file(h.home() + "/etc/DBMS_AUTHENT"), "database");
    EXPECT_STREQ(prod_GetDbmsAuthent(), "database");
    ASSERT_EQ(prod_SetDbmsAuthent(0), 1);
    EXPECT_STREQ(prod_GetDbmsAuthent(), "external");
    errno = 0;
    EXPECT_EQ(prod_SetDbmsAuthent(2), 0);
    EXPECT_EQ(errno, EINVAL);
    // A write that fails is a failure, and the cache keeps its value.
    {
        ProdMsgCapture full;
        std::string f = h.home() + "/etc/DBMS_AUTHENT";
        ASSERT_EQ(unlink(f.c_str()), 0);
        // Opening /dev/full succeeds but writing to it fails for lack of space, so the link
        // reaches the write error and not the open error. The real file has to go first, since
        // symlink does not replace an existing name.
        ASSERT_EQ(symlink("/dev/full", f.c_str()), 0);
        EXPECT_EQ(prod_SetDbmsAuthent(1), 0);
        EXPECT_EQ(full.text(MSG_ERROR), "Unable to write " + f + ".\n");
        EXPECT_STREQ(prod_GetDbmsAuthent(), "external");
        ASSERT_EQ(unlink(f.c_str()), 0);
    }
    // A file that cannot be opened is reported.
    ProdMsgCapture msgs;
    vrxtest::ProdTempDir nohome;
    ProdScopedEnv other("VRX_HOME", (nohome / "missing").c_str());
    // The first home is still cached; the reset makes the new VRX_HOME count. Its folder does not
    // exist, so the file cannot be created there either.
    prod_reset_for_tests();
    EXPECT_EQ(prod_SetDbmsAuthent(1), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR),
              "Unable to open " + (nohome / "missing") + "/etc/DBMS_AUTHENT.\n");
}

TEST_F(Prod, ServerVersionFromTheStatusUtility) {
    ProdHome h;  // STOLVARDIR holds a blank
    EXPECT_STREQ(prod_GetStvdir(), h.stvdir().c_str());
    // Kind 2 asks the status utility, and the call fills the server variables on the way, so the
    // checks of the environment have to come after it.
    EXPECT_STREQ(prod_GetVersion(2), stvsrv::kVersion);
    // The server's environment was set for the utility.
    EXPECT_EQ(env("STOLVARDIR"), h.stvdir());
    EXPECT_EQ(env("STOLVARSERVER"), h.server());
    EXPECT_EQ(env("TWCONFIG"), "twconfig." + h.server());
}

TEST_F(Prod, ServerVersionRunsOnce) {
    ProdHome h;
    std::string count = h.root() + "/runs";
    // The script leaves one line for each run, and the version is the word between "Version " and
    // the next blank. The single quotes keep a path with blanks in one piece. Two calls and a
    // single "run" line show that the second answer came from the cache.
    h.fake_twstat("echo run >> '" + count + "'\necho \"Stolvar Version 12.10.FC1 -- On-Line --\"");
    EXPECT_STREQ(prod_GetVersion(2), "12.10.FC1");
    EXPECT_STREQ(prod_GetVersion(2), "12.10.FC1");
    EXPECT_EQ(vrxtest::prod_read_file(count), "run\n");
}

TEST_F(Prod, ServerVersionFailures) {
    struct Case {
        const char* script;  // NULL: no server directory in the registry
        int err;
    };
    // Two kinds of failure are told apart: ENOENT when there is no utility to run or it says
    // nothing, ENOEXEC when it says something without a version in it. In the last case the line's
    // end closes the version as well as a blank would.
    const Case cases[] = {
        {nullptr, ENOENT},
        {"exit 0", ENOENT},              // no output
        {"echo Stolvar 9.40", ENOEXEC},  // no "Version"
        {"printf Version", ENOEXEC},     // no blank after it
        {"echo 'x Version 1.0'", 0},     // "1.0"
    };
    for (const auto& c : cases) {
        prod_reset_for_tests();
        ProdHome h;
        if (c.script)
            h.fake_twstat(c.script);
        else
            h.delete_env_value("STOLVARDIR");
        errno = 0;
        const char* v = prod_GetVersion(2);
        if (c.err == 0) {
            EXPECT_STREQ(v, "1.0");
            continue;
        }
        EXPECT_STREQ(v, "") << (c.script ? c.script : "(no dir)");
        EXPECT_EQ(errno, c.err) << (c.script ? c.script : "(no dir)");
        // The first failure is final, even once the utility would answer.
        h.fake_twstat("echo 'Stolvar Version 9.9 --'");
        if (!c.script) h.set_env_value("STOLVARDIR", h.stvdir().c_str());
        // Clearing errno shows that the failure is kept together with its code: the second call
        // has to set the same value again, although the script, and where needed the registry
        // value, are now in order.
        errno = 0;
        EXPECT_STREQ(prod_GetVersion(2), "");
        EXPECT_EQ(errno, c.err);
    }
    // A utility that is not executable counts as missing.
    prod_reset_for_tests();
    ProdHome h;
    h.fake_twstat("echo 'Stolvar Version 1 --'");
    // The script is present and would answer, but without execute permission the result is the
    // same ENOENT as for no utility.
    chmod((h.stvdir() + "/bin/twstat").c_str(), 0644);
    errno = 0;
    EXPECT_STREQ(prod_GetVersion(2), "");
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Prod, ServerEnvironmentFromTheRegistry) {
    // Prod_Set_Stolvar_Env writes into the environment of this process. With all five variables
    // unset at the start, what is read later can only come from the calls made here.
    ProdScopedEnv a("STOLVARDIR", nullptr), b("STOLVARSERVER", nullptr), c("TWCONFIG", nullptr),
        d("STOLVARSQLHOSTS", nullptr), e("REGMACHINE", nullptr);
    {
        ProdHomeOptions o;
        o.server_value = "mainsrv";
        ProdHome h(o);
        ASSERT_EQ(Prod_Set_Stolvar_Env(), 1);
        EXPECT_EQ(env("STOLVARSERVER"), "mainsrv");
        EXPECT_EQ(env("STOLVARSQLHOSTS"), ntsys_computer_name());
        EXPECT_EQ(env("REGMACHINE"), ntsys_computer_name());
    }
    // The first part left its values behind; they are removed so that the next call has to supply
    // them anew.
    Env_Unset("STOLVARDIR");
    Env_Unset("STOLVARSERVER");
    Env_Unset("TWCONFIG");
    ProdHome h;
    // An empty server name is this computer's normalised name.
    ASSERT_EQ(Prod_Set_Stolvar_Env(), 1);
    EXPECT_EQ(env("STOLVARSERVER"), h.server());
    Env_Unset("STOLVARDIR");
    Env_Unset("STOLVARSERVER");
    Env_Unset("TWCONFIG");
    // The values are set one after another, and a missing one does not undo those before it: the
    // call returns 0 with STOLVARDIR and STOLVARSERVER set and TWCONFIG still unset.
    h.delete_env_value("TWCONFIG");
    ProdMsgCapture msgs;
    EXPECT_EQ(Prod_Set_Stolvar_Env(), 0);
    EXPECT_TRUE(msgs.has(MSG_DEBUG, "Registry_Read failed on key TWCONFIG\n"));
    EXPECT_EQ(env("STOLVARDIR"), h.stvdir());
    EXPECT_EQ(env("STOLVARSERVER"), h.server());
    EXPECT_EQ(env("TWCONFIG"), "(unset)");
}

TEST_F(Prod, ProductRegistryKey) {
    ProdHome h;
    char key[128];
    ASSERT_NE(prod_GetRegistryKey(key, sizeof key), nullptr);
    // The last part of the key is the release, so the key changes when etc/release does.
    EXPECT_STREQ(key, "Software\\Vantorel\\CM Korvane\\5.0.1");
    EXPECT_EQ(prod_GetRegistryKey(nullptr, 10), nullptr);
    EXPECT_EQ(prod_GetRegistryKey(key, 5), nullptr);
    EXPECT_EQ(prod_GetServerPort(), 8080);
    std::string comp = ntsys_computer_name();
    char name[64];
    ASSERT_EQ(prod_GetRegMachineName(name, sizeof name), 1);
    EXPECT_EQ(name, comp);
    // The size counts the closing NUL: a buffer as long as the name fails, one byte more is
    // enough.
    EXPECT_EQ(prod_GetRegMachineName(name, comp.size()), 0);
    EXPECT_EQ(prod_GetRegMachineName(name, comp.size() + 1), 1);
    // Without the key: -1 and 0.
    ProdHomeOptions o;
    o.seed_registry = false;
    // This second home takes over while the first is still alive, and the reset makes the module
    // look again. Without registry data the port is -1, the name call returns 0, and the server
    // directory is an empty string, not null.
    ProdHome bare(o);
    prod_reset_for_tests();
    EXPECT_EQ(prod_GetServerPort(), -1);
    EXPECT_EQ(prod_GetRegMachineName(name, sizeof name), 0);
    EXPECT_STREQ(prod_GetStvdir(), "");
}

TEST_F(Prod, InitOrdersPath) {
    ProdHome h;
    std::string bin = h.home() + "/bin", stv = h.home() + "/stolvar/bin";
    struct Case {
        const char* name;
        std::string path;  // "(unset)": no PATH
        std::string want;
    };
    // The product's bin folder comes first and the server's second, and whichever is missing is
    // put in. Entries are compared as folders, not as text: with "/" or "/." added they still
    // count, and the PATH stays as written. An empty PATH gains no trailing colon, which would
    // mean the current folder. Only colons separate, so "/a;/b" is a single entry.
    const Case cases[] = {
        {"unrelated", "/usr/bin:/bin", bin + ":" + stv + ":/usr/bin:/bin"},
        {"ordered, other spelling", bin + "/:" + stv + "/.:/usr/bin",
         bin + "/:" + stv + "/.:/usr/bin"},
        {"prodbin:x", bin + ":/x", bin + ":" + stv + ":/x"},
        {"stvbin:x", stv + ":/x", bin + ":" + stv + ":/x"},
        {"one product entry", bin, bin + ":" + stv},
        {"one other entry", "/x", bin + ":" + stv + ":/x"},
        {"empty", "", bin + ":" + stv},
        {"semicolons", "/a;/b", bin + ":" + stv + ":/a;/b"},
    };
    for (const auto& c : cases) {
        prod_reset_for_tests();
        ProdScopedEnv path("PATH", c.path.c_str());
        ProdScopedEnv map("VRX_LOCALE_MAPPING_FILE", nullptr);
        ASSERT_EQ(prod_Init(), 1) << c.name;
        EXPECT_EQ(env("PATH"), c.want) << c.name;
        EXPECT_EQ(env("VRX_LOCALE_MAPPING_FILE"), h.home() + "/etc/vrx_locales.map");
        EXPECT_EQ(prod_Init(), 1);
        EXPECT_EQ(LoadDll_GetProc("OS_CheckUser") != nullptr, true);
    }
    prod_reset_for_tests();
    // A missing PATH is an error, while the empty PATH in the table above is not.
    ProdScopedEnv nopath("PATH", nullptr);
    ProdMsgCapture msgs;
    EXPECT_EQ(prod_Init(), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR), "Env_Get(PATH) failed.\n");
    // A set mapping file is left alone.
    prod_reset_for_tests();
    ProdScopedEnv path("PATH", "/bin");
    ProdScopedEnv map("VRX_LOCALE_MAPPING_FILE", "/my.map");
    ASSERT_EQ(prod_Init(), 1);
    EXPECT_EQ(env("VRX_LOCALE_MAPPING_FILE"), "/my.map");
}

TEST(ProdNames, ServerNameNormalisation) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Letters become lower case and other characters "_", except that a first character which is
    // no letter becomes "a": "1abc" gives "aabc". Names are cut to 18 characters. The work is done
    // by bytes, so the two bytes of one accented letter give two underscores.
    const Case cases[] = {
        {"Build-Host", "build_host"},
        {"vm", "vm"},
        {"1abc", "aabc"},
        {"_x", "ax"},
        {"A.B c", "a_b_c"},
        {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqr"},
        {"", ""},
        {"x\xC3\xA9", "x__"},
    };
    for (const auto& c : cases) {
        char buf[64];
        ASSERT_EQ(prod_ServerNameNorm(c.in, buf, sizeof buf), 1) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    // Four bytes hold three characters and the NUL, so "abc" fits and "abcd" is refused, not cut.
    char small[4];
    EXPECT_EQ(prod_ServerNameNorm("abcd", small, sizeof small), 0);
    EXPECT_EQ(prod_ServerNameNorm("abc", small, sizeof small), 1);
    EXPECT_EQ(prod_ServerNameNorm(nullptr, small, sizeof small), 0);
    // The names have a cache and a reset of their own, and this test does not use the fixture that
    // resets the rest.
    prod_names_reset_for_tests();
    ASSERT_NE(prod_GetComputerName(), nullptr);
    EXPECT_EQ(prod_GetComputerName(), ntsys_computer_name());
    char want[32];
    prod_ServerNameNorm(prod_GetComputerName(), want, sizeof want);
    EXPECT_STREQ(prod_GetNormComputerName(), want);
}

TEST(ProdSockets, SetsOfAnyDescriptor) {
    // Descriptor 1500 lies beyond the usual 1024 of an fd_set, so these sets must not depend on
    // that limit.
    etc_SocketSet one{{1500}}, set{{3, 7, 1500}}, other{{3, 7}}, empty{};
    EXPECT_EQ(etc_FdInSet(&one, &set), 1);
    EXPECT_EQ(etc_FdInSet(&one, &other), 0);
    EXPECT_EQ(etc_FdInSet(&one, &empty), 0);
    EXPECT_EQ(etc_FdInSet(&empty, &set), 0);
    etc_StartWinsock();
    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    // With SIGPIPE ignored, writing to a closed connection returns an error instead of ending the
    // process. The null action above makes sigaction only report the current setting.
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

}  // namespace

namespace {

// The installer's way: the seeding script runs the installer, and the
// installation reads what it wrote.
TEST_F(Prod, SeedScriptSeedsWhatTheInstallationReads) {
    vrxtest::ProdTempDir tmp;
    vrxtest::ProdRun r = vrxtest::prod_run(
        {"/bin/sh", std::string(VRX_SOURCE_DIR) + "/tests/fixtures/seed_registry.sh", tmp.path(),
         ProdHome::programs_dir()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The registry section is named after this computer, so the expected text is built from the
    // normalised name and not written out.
    std::string server = prod_GetNormComputerName();
    EXPECT_NE(r.out.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\STOLVAR\\Tidewell\\" + server +
                         "\\Environment]\n\"STOLVARDIR\"=\"" + tmp.path() + "/home/stolvar\"\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"PROTOCOL\"=\"tdsoctcp\"\n"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find(std::string("Stolvar Version ") + stvsrv::kVersion + " -- not initialized --\n"),
        std::string::npos)
        << r.out;

    // From here the module reads the registry folder that the script filled; no ProdHome takes
    // part in this test.
    ProdScopedEnv reg("VRX_REGISTRY_DIR", (tmp / "reg").c_str());
    EXPECT_EQ(prod_GetStvdir(), tmp / "home/stolvar");
    EXPECT_EQ(prod_GetServerPort(), 8080);
    EXPECT_STREQ(prod_GetVersion(2), stvsrv::kVersion);
    EXPECT_EQ(env("STOLVARSERVER"), server);
}

}  // namespace
