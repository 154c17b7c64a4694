// Windows services as the rest of the system calls them: the registry calls
// over a private store, the support library's lookup and forwarders, file
// protection, and the volume queries.
#include "foundation/os/winsvc.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fixtures/other_user.h"
#include "fixtures/prod_fixture.h"
#include "foundation/os/msg.h"
#include "foundation/os/registry.h"

using vrxtest::ProdMsgCapture;
using vrxtest::ProdScopedEnv;
using vrxtest::ProdTempDir;

namespace {

// Checks Windows-style services on this system: a registry kept in a temporary directory, the
// lookup and forwarding of support library functions, file protection through mode bits, and
// volume queries. Registry reads and writes answer 1 or 0 and leave the reason, with an error
// number, in a debug message, so tests read the captured messages beside the result. The member
// order in this fixture matters, because env builds its path from tmp. Forwarders remember the
// function they found, so the support library tests reset that state around each test.
class Registry : public ::testing::Test {
  protected:
    ProdTempDir tmp;
    ProdScopedEnv env{"VRX_REGISTRY_DIR", (tmp / "reg").c_str()};
    ProdMsgCapture msgs;

    static constexpr const char* kEnv = "SOFTWARE\\STOLVAR\\Tidewell\\vm\\Environment";

    // Creates the key first, as a write to a missing key fails. The size passed leaves out the
    // terminator, and a failed ASSERT leaves this helper but not the calling test.
    void seed(const char* key, const char* name, const char* text) {
        ASSERT_EQ(Registry_Create(nullptr, HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, nullptr), 1);
        ASSERT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, key, name, REG_SZ, text,
                                 static_cast<uint32_t>(std::strlen(text))),
                  1);
    }
};

TEST_F(Registry, ReadNeedsRoomForTheTerminator) {
    seed(kEnv, "STOLVARSERVER", "");
    seed(kEnv, "TWCONFIG", "vrx_server.cfg");
    char buf[16];
    // The filler makes a missing terminator show: without one the comparison would run on into the
    // x characters.
    std::memset(buf, 'x', sizeof buf);
    // An empty text still needs one byte, for its terminator.
    ASSERT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, kEnv, "STOLVARSERVER", buf, 1), 1);
    EXPECT_STREQ(buf, "");
    std::memset(buf, 'x', sizeof buf);
    // The name has 14 characters, so 15 bytes is the smallest buffer that fits; the read with 14
    // below fails with error 234.
    EXPECT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, kEnv, "TWCONFIG", buf, 15), 1);
    EXPECT_STREQ(buf, "vrx_server.cfg");
    msgs.clear();
    EXPECT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, kEnv, "TWCONFIG", buf, 14), 0);
    EXPECT_TRUE(msgs.has(MSG_DEBUG, "RegQueryValueEx failed, Key:" + std::string(kEnv) +
                                        " Value:TWCONFIG, error:234"))
        << msgs.text(MSG_DEBUG);
    // A missing value and a missing key both give error 2; the text before it tells which of the
    // two was not found.
    EXPECT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, kEnv, "MISSING", buf, 16), 0);
    EXPECT_TRUE(msgs.has(MSG_DEBUG, "Value:MISSING, error:2"));
    EXPECT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\Nope", "x", buf, 16), 0);
    EXPECT_TRUE(msgs.has(MSG_DEBUG, "RegOpenKeyEx failed, Key:SOFTWARE\\Nope, error:2"));
}

TEST_F(Registry, WrittenTextReadsAlikeWithOrWithoutItsTerminator) {
    const char* key = "SOFTWARE\\STOLVAR\\SQLHOSTS\\vm";
    ASSERT_EQ(Registry_Create(nullptr, HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, nullptr), 1);
    // The host table writes sizes without the terminator, the server
    // environment with it; OPTIONS is one zero byte.
    ASSERT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, key, "HOST", REG_SZ, "vm", 2), 1);
    // The size 3 counts the terminator, unlike the 2 used for HOST; both must read back as the
    // same text.
    ASSERT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, key, "HOST2", REG_SZ, "vm", 3), 1);
    ASSERT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, key, "OPTIONS", REG_SZ, "", 1), 1);
    uint32_t port = 8080;
    ASSERT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, key, "ServerPort", REG_DWORD, &port, 4),
              1);
    char a[8], b[8], o[8];
    ASSERT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, key, "HOST", a, sizeof a), 1);
    ASSERT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, key, "HOST2", b, sizeof b), 1);
    // The name was written in capitals and is asked for in small letters, and the stored zero byte
    // reads back as an empty text.
    ASSERT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, key, "options", o, sizeof o), 1);
    EXPECT_STREQ(a, "vm");
    EXPECT_STREQ(b, "vm");
    EXPECT_STREQ(o, "");
    int32_t got = 0;
    // A number goes in and comes out as its four raw bytes, so the buffer is an integer and not
    // text.
    ASSERT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, key, "ServerPort", &got, 4), 1);
    EXPECT_EQ(got, 8080);
    // Writing needs the key.
    msgs.clear();
    EXPECT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\Gone", "x", REG_SZ, "1", 1),
              0);
    EXPECT_TRUE(msgs.has(MSG_DEBUG, "RegOpenKeyEx failed, Key:SOFTWARE\\Gone, error:2"));
    // A REG_DWORD of two bytes is refused with error 87, even though the key exists.
    EXPECT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, key, "bad", REG_DWORD, &port, 2), 0);
    EXPECT_TRUE(msgs.has(
        MSG_DEBUG, "RegSsetValueEx failed, Key:" + std::string(key) + " Value:bad, error:87"));
}

TEST_F(Registry, CaseBlindKeysAndValueNames) {
    seed(kEnv, "STOLVARDIR", "/opt/stv");
    char buf[64];
    ASSERT_EQ(
        Registry_Read(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\STOLVAR\\TIDEWELL\\VM\\Environment",
                      "StolvarDir", buf, sizeof buf),
        1);
    EXPECT_STREQ(buf, "/opt/stv");
    // The key is there, but the value sits in a key further down; the lookup does not search below
    // the key it is given.
    EXPECT_EQ(Registry_ValueExists(nullptr, HKEY_LOCAL_MACHINE, "software\\stolvar", KEY_READ,
                                   "STOLVARDIR"),
              0);
    EXPECT_EQ(Registry_ValueExists(nullptr, HKEY_LOCAL_MACHINE, kEnv, KEY_READ, "stolvardir"), 1);
    // No call created this key by itself. It exists because creating kEnv made the keys above it
    // too.
    EXPECT_EQ(Registry_KeyExists(nullptr, HKEY_LOCAL_MACHINE, "software\\STOLVAR", KEY_READ), 1);
    EXPECT_EQ(Registry_KeyExists(nullptr, HKEY_LOCAL_MACHINE, "software\\other", KEY_READ), 0);
}

TEST_F(Registry, MachinesCreateAndDelete) {
    char buf[16];
    // Names holding path characters get the same answer as an unknown host: error 53, for reading
    // and creating alike.
    for (const char* m : {"otherhost", "../x", "a/b"}) {
        msgs.clear();
        EXPECT_EQ(Registry_Read(m, HKEY_LOCAL_MACHINE, kEnv, "x", buf, sizeof buf), 0) << m;
        EXPECT_TRUE(msgs.has(
            MSG_DEBUG, std::string("RegConnectRegistry failed, machine name:") + m + ", error:53"))
            << msgs.text(MSG_DEBUG);
        EXPECT_EQ(Registry_Create(m, HKEY_LOCAL_MACHINE, kEnv, KEY_ALL_ACCESS, nullptr), 0);
    }
    // Another machine's registry, once that machine's file exists.
    ASSERT_EQ(regstore_install_machine("dbhost"), REGSTORE_OK);
    ASSERT_EQ(Registry_Create("dbhost", HKEY_LOCAL_MACHINE, kEnv, KEY_ALL_ACCESS, nullptr), 1);
    // The machine is named in capitals here and with two leading backslashes in the read below,
    // yet both reach the store made for dbhost. The size 15 is 14 characters and the terminator.
    ASSERT_EQ(Registry_Write("DBHOST", HKEY_LOCAL_MACHINE, kEnv, "TWCONFIG", REG_SZ,
                             "vrx_remote.cfg", 15),
              1);
    ASSERT_EQ(Registry_Read("\\\\dbhost", HKEY_LOCAL_MACHINE, kEnv, "TWCONFIG", buf, sizeof buf),
              1);
    EXPECT_STREQ(buf, "vrx_remote.cfg");
    // The value went to the other machine's store, so the local one must not show it.
    EXPECT_EQ(Registry_ValueExists(nullptr, HKEY_LOCAL_MACHINE, kEnv, KEY_READ, "TWCONFIG"), 0);
    uint32_t disp = 0;
    ASSERT_EQ(Registry_Create(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\STOLVAR\\SQLHOSTS\\vm",
                              KEY_ALL_ACCESS, &disp),
              1);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    // The dot means the local machine. The key is reported as opened, not created, because the
    // call above made it on the way to its subkey.
    ASSERT_EQ(Registry_CreateEx(".", HKEY_LOCAL_MACHINE, "SOFTWARE\\STOLVAR", KEY_ALL_ACCESS,
                                nullptr, &disp),
              1);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    msgs.clear();
    // A key that still has a subkey is not deleted and gives error 5, so the subkey has to go
    // first, as the next two calls do.
    EXPECT_EQ(Registry_Delete(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\STOLVAR\\SQLHOSTS"), 0);
    EXPECT_TRUE(
        msgs.has(MSG_DEBUG, "RegDeleteKey failed, SubKey:SOFTWARE\\STOLVAR\\SQLHOSTS, error:5"));
    EXPECT_EQ(Registry_Delete(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\STOLVAR\\SQLHOSTS\\VM"), 1);
    EXPECT_EQ(Registry_Delete(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\STOLVAR\\SQLHOSTS"), 1);
    HKEY k = nullptr;
    EXPECT_EQ(
        Registry_OpenKey(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\STOLVAR\\SQLHOSTS", KEY_READ, &k),
        REGSTORE_NOT_FOUND);
    // Deleting SQLHOSTS leaves its parent in place. This open succeeds and hands over a key that
    // the caller must close.
    ASSERT_EQ(Registry_OpenKey(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\STOLVAR", KEY_READ, &k),
              REGSTORE_OK);
    regstore_close_key(k);
}

TEST_F(Registry, KeyProtectionAnswersForExistingKeys) {
    seed(kEnv, "x", "1");
    EXPECT_EQ(Registry_MakeSecure(nullptr, HKEY_LOCAL_MACHINE, kEnv, 1), 1);
    EXPECT_EQ(Registry_SetOwner(nullptr, HKEY_LOCAL_MACHINE, kEnv, "", "root"), 1);
    EXPECT_EQ(Registry_AddAccess(nullptr, HKEY_LOCAL_MACHINE, kEnv, "", "dbsa", 2), 1);
    msgs.clear();
    // On a missing key the three calls answer 0, and each message carries the name of its own
    // call, so a log tells them apart.
    EXPECT_EQ(Registry_MakeSecure(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\None", 1), 0);
    EXPECT_EQ(Registry_SetOwner(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\None", "", "root"), 0);
    EXPECT_EQ(Registry_AddAccess(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\None", "", "g", 2), 0);
    EXPECT_TRUE(msgs.has(MSG_DEBUG, "Registry_MakeSecure failed, Key:SOFTWARE\\None, error:2"));
    EXPECT_TRUE(msgs.has(MSG_DEBUG, "Registry_SetOwner failed, Key:SOFTWARE\\None, error:2"));
    EXPECT_TRUE(msgs.has(MSG_DEBUG, "Registry_AddAccess failed, Key:SOFTWARE\\None, error:2"));
}

TEST_F(Registry, NoWritePermission) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write anything";
    seed(kEnv, "x", "1");
    chmod((tmp / "reg/local.reg").c_str(), 0444);
    // The directory is closed as well as the file: with write access to the directory alone, a
    // file can still be replaced by renaming another over it. The seeding has to come before both
    // changes.
    chmod((tmp / "reg").c_str(), 0555);
    msgs.clear();
    EXPECT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, kEnv, "x", REG_SZ, "2", 1), 0);
    EXPECT_TRUE(msgs.has(MSG_DEBUG, "error:5")) << msgs.text(MSG_DEBUG);
    EXPECT_EQ(
        Registry_Create(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\New", KEY_ALL_ACCESS, nullptr), 0);
    EXPECT_EQ(Registry_MakeSecure(nullptr, HKEY_LOCAL_MACHINE, kEnv, 1), 0);
    char buf[4];
    // Losing write access must not stop reading, since the modes still allow it.
    EXPECT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, kEnv, "x", buf, sizeof buf), 1);
}

// Root may write anything, so the store is tried again by an ordinary user
// in a child: it reads the root-owned store and may not change it.
TEST_F(Registry, NoWritePermissionForAnOrdinaryUser) {
    if (geteuid() != 0) GTEST_SKIP() << "the test above covers an ordinary user";
    vrxtest::other_user();
    // Seeded while still root, so that the store belongs to root when the child tries to change
    // it.
    seed(kEnv, "x", "1");
    // Lets the other user enter this directory. The directories above it may still be closed,
    // which the child reports with status 77.
    chmod(tmp.path().c_str(), 0755);
    std::string before = vrxtest::prod_read_file(tmp / "reg/local.reg");
    msgs.clear();
    // The child works on its own copies of the fixture and the captured messages. It must leave
    // through _exit, because a normal return would run the test's cleanup a second time in the
    // child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Each step has its own exit status, so the parent's failure message shows which one went
        // wrong; 0 means that the writes were refused and the old value was read.
        if (!vrxtest::other_user_become()) _exit(10);
        if (access((tmp / "reg/local.reg").c_str(), R_OK) != 0) _exit(77);
        if (Registry_Write(nullptr, HKEY_LOCAL_MACHINE, kEnv, "x", REG_SZ, "2", 1) != 0) _exit(11);
        if (!msgs.has(MSG_DEBUG, "error:5")) _exit(12);
        if (Registry_Create(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\New", KEY_ALL_ACCESS,
                            nullptr) != 0)
            _exit(13);
        if (Registry_MakeSecure(nullptr, HKEY_LOCAL_MACHINE, kEnv, 1) != 0) _exit(14);
        char buf[4];
        if (Registry_Read(nullptr, HKEY_LOCAL_MACHINE, kEnv, "x", buf, sizeof buf) != 1) _exit(15);
        _exit(std::strcmp(buf, "1") == 0 ? 0 : 16);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // A child killed by a signal has no exit status, so this must hold before the status is read.
    ASSERT_TRUE(WIFEXITED(st)) << st;
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "the temporary directory is closed to others";
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // Compares the whole file, which would also show a partial change that the calls did not
    // report.
    EXPECT_EQ(vrxtest::prod_read_file(tmp / "reg/local.reg"), before);
}

TEST_F(Registry, CorruptStoreFailsWithTheLineInTheDebugOutput) {
    vrxtest::prod_write_file(tmp / "reg/local.reg",
                             "VRX Registry 1\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"x\"\nbroken\n");
    char buf[8];
    EXPECT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, "A", "v", buf, sizeof buf), 0);
    EXPECT_TRUE(msgs.has(MSG_DEBUG, "RegOpenKeyEx failed, Key:A, error:1015"));
    EXPECT_TRUE(msgs.has(MSG_DEBUG, "local.reg: line 4: broken"));
    // Writing and creating fail too, so a store that cannot be read is not replaced by a new one
    // that lacks its contents.
    EXPECT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, "A", "v", REG_SZ, "y", 1), 0);
    EXPECT_EQ(Registry_Create(nullptr, HKEY_LOCAL_MACHINE, "B", KEY_ALL_ACCESS, nullptr), 0);
}

class SupportLibrary : public ::testing::Test {
  protected:
    void SetUp() override { winsvc::reset_for_tests(); }
    void TearDown() override {
        // Clearing the switch alone is not enough: a load that failed is remembered until the
        // reset, so both are undone for the next test.
        vrxnt_set_unavailable_for_tests(false);
        winsvc::reset_for_tests();
    }
    ProdMsgCapture msgs;
};

TEST_F(SupportLibrary, ForwardersFindTheirFunctions) {
    EXPECT_EQ(LoadDll_Load("/opt/vrx/bin"), 1);
    EXPECT_NE(LoadDll_GetProc("OS_CheckUser"), nullptr);
    errno = 0;
    // An unknown name and a null name are answered alike, with a null pointer and EINVAL.
    EXPECT_EQ(LoadDll_GetProc("NoSuchFunction"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(LoadDll_GetProc(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    std::string me = getpwuid(geteuid())->pw_name;
    EXPECT_EQ(OS_CheckUser("", me.c_str()), 1);
    EXPECT_EQ(OS_IsPrimaryDomainController(), 0);
    // The failed lookups above printed nothing either; it is the forwarders that report a missing
    // function.
    EXPECT_TRUE(msgs.messages().empty());
}

TEST_F(SupportLibrary, UnavailableLibraryReportsEveryCall) {
    vrxnt_set_unavailable_for_tests(true);
    errno = 0;
    EXPECT_EQ(LoadDll_Load(nullptr), 0);
    EXPECT_EQ(errno, ENOENT);
    // Once unavailable it stays so, even when the library would load now.
    vrxnt_set_unavailable_for_tests(false);
    // The result of the first failed load is kept, so turning the switch back changes nothing
    // before a reset.
    EXPECT_EQ(LoadDll_Load(nullptr), 0);
    EXPECT_EQ(LoadDll_GetProc("OS_CheckUser"), nullptr);
    std::string me = getpwuid(geteuid())->pw_name;
    EXPECT_EQ(OS_CheckUser("", me.c_str()), 0);
    // The whole text is compared, so the failed loads and the failed lookup before it added no
    // error message.
    EXPECT_EQ(msgs.text(MSG_ERROR), "Cannot locate function OS_CheckUser()!!!\n");
    msgs.clear();
    EXPECT_EQ(Fs_MakeDirSecure("/tmp", 1), 0);
    // The message names Sc_MakeObjSecure, the function looked up underneath, and not the call that
    // was made.
    EXPECT_EQ(msgs.text(MSG_ERROR), "Cannot locate function Sc_MakeObjSecure()!!!\n");
}

int g_fake_calls = 0;
// Answers 7 for the pair "d" and "u" and 0 otherwise. The real function answers 1 for a known
// user, so a 7 proves that this one was called.
int fake_check_user(const char* domain, const char* user) {
    ++g_fake_calls;
    return std::strcmp(domain, "d") == 0 && std::strcmp(user, "u") == 0 ? 7 : 0;
}

TEST_F(SupportLibrary, ForwardersCallWhatTheTableAnswers) {
    ASSERT_EQ(
        vrxnt_set_proc_for_tests("OS_CheckUser", reinterpret_cast<vrxnt_proc>(&fake_check_user)),
        1);
    g_fake_calls = 0;
    EXPECT_EQ(OS_CheckUser("d", "u"), 7);
    EXPECT_EQ(OS_CheckUser("d", "x"), 0);
    EXPECT_EQ(g_fake_calls, 2);
    // A forwarder keeps the function it found until the state is reset.
    ASSERT_EQ(vrxnt_set_proc_for_tests("OS_CheckUser", nullptr), 1);
    EXPECT_EQ(OS_CheckUser("d", "u"), 7);
    winsvc::reset_for_tests();
    std::string me = getpwuid(geteuid())->pw_name;
    EXPECT_EQ(OS_CheckUser("", me.c_str()), 1);
    // Two calls came before the table changed and one after it; the call after the reset went to
    // the real function and is not counted.
    EXPECT_EQ(g_fake_calls, 3);
    EXPECT_TRUE(msgs.messages().empty());
}

TEST(FileProtection, MkSecureDirIsOwnerOnlyFromTheStart) {
    ProdTempDir tmp;
    std::string d = tmp / "secure";
    // With the umask at 0, the 0700 below is what the call asked for and not something the process
    // settings trimmed.
    mode_t old = umask(0);
    int ok = Fs_mksecuredir(d.c_str(), 1);
    umask(old);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(vrxtest::prod_mode_of(d), 0700u);
    EXPECT_EQ(Fs_IsDirSecure(d.c_str(), 1), 1);
    // The file check says no to a directory, even one whose mode passes the directory check.
    EXPECT_EQ(Fs_IsFileSecure(d.c_str(), 1), 0);
    // A single bit, read for others, is enough to lose the secure state.
    chmod(d.c_str(), 0704);
    EXPECT_EQ(Fs_IsDirSecure(d.c_str(), 1), 0);
    ASSERT_EQ(Fs_MakeDirSecure(d.c_str(), 1), 1);
    EXPECT_EQ(Fs_IsDirSecure(d.c_str(), 1), 1);
    ASSERT_EQ(Fs_MakeUnsecure(d.c_str()), 1);
    // Opening up means 0755: others may read and enter, but not write.
    EXPECT_EQ(vrxtest::prod_mode_of(d), 0755u);

    ProdMsgCapture msgs;
    errno = 0;
    EXPECT_EQ(Fs_mksecuredir(d.c_str(), 1), 0);
    // 17 is EEXIST, as the directory is still there from above; the second failure is 2, ENOENT,
    // for the missing parent.
    EXPECT_EQ(msgs.text(MSG_PLAIN), "CreateDirectory failed (17).\n");
    EXPECT_EQ(Fs_mksecuredir((tmp / "no/parent").c_str(), 1), 0);
    EXPECT_TRUE(msgs.has(MSG_PLAIN, "CreateDirectory failed (2).\n"));
}

TEST(FileProtection, TreeAndGroupAccess) {
    ProdTempDir tmp;
    std::string outside = tmp / "outside";
    vrxtest::prod_write_file(outside, "x", 0644);
    vrxtest::prod_make_dirs(tmp / "tree/sub");
    vrxtest::prod_write_file(tmp / "tree/sub/f", "x", 0644);
    // A link inside the tree points to a file outside it. Changing modes through the link would
    // alter that file, so its 0644 is checked after both tree calls.
    ASSERT_EQ(symlink(outside.c_str(), (tmp / "tree/sub/l").c_str()), 0);
    ASSERT_EQ(Fs_MakeDirTreeSecure((tmp / "tree").c_str(), 1), 1);
    EXPECT_EQ(vrxtest::prod_mode_of(outside), 0644u);
    // Directories get 0700 and files 0600; the extra bit is what lets the owner enter a directory.
    EXPECT_EQ(vrxtest::prod_mode_of(tmp / "tree/sub"), 0700u);
    EXPECT_EQ(vrxtest::prod_mode_of(tmp / "tree/sub/f"), 0600u);
    EXPECT_EQ(Fs_IsFileSecure((tmp / "tree/sub/f").c_str(), 1), 1);

    // Uses the process's own effective group, to which an owner may assign files without being
    // root.
    std::string group = getgrgid(getegid())->gr_name;
    ASSERT_EQ(Fs_AddAccessDir((tmp / "tree").c_str(), nullptr, group.c_str(), 0), 1);
    EXPECT_EQ(vrxtest::prod_mode_of(tmp / "tree"), 0770u);
    // The grant copies the owner's rights to the group throughout the tree: 0700 becomes 0770 and
    // 0600 becomes 0660.
    EXPECT_EQ(vrxtest::prod_mode_of(tmp / "tree/sub"), 0770u);
    EXPECT_EQ(vrxtest::prod_mode_of(tmp / "tree/sub/f"), 0660u);
    EXPECT_EQ(vrxtest::prod_mode_of(outside), 0644u);
    // Group bits granted this way keep the tree secure.
    EXPECT_EQ(Fs_IsDirSecure((tmp / "tree").c_str(), 1), 1);

    vrxtest::prod_write_file(tmp / "file", "x", 0600);
    ASSERT_EQ(Fs_AddAccess((tmp / "file").c_str(), nullptr, group.c_str(), 0), 1);
    EXPECT_EQ(vrxtest::prod_mode_of(tmp / "file"), 0660u);
    EXPECT_EQ(Fs_SetFileOwner((tmp / "file").c_str(), "", getpwuid(geteuid())->pw_name), 1);
    EXPECT_EQ(Fs_SetDirOwner((tmp / "tree").c_str(), "", getpwuid(geteuid())->pw_name), 1);
}

TEST(Volumes, RootsFreeSpaceAndErrors) {
    EXPECT_STREQ(Win_GetRootPath("/"), "/");
    // /proc is a mount of its own, so the root of a path inside it is that mount point and not
    // "/".
    EXPECT_STREQ(Win_GetRootPath("/proc/self"), "/proc");
    // Starts below zero, so a call that succeeded without storing a size would fail the check.
    float mb = -1;
    ProdTempDir tmp;
    ASSERT_EQ(Win_GetDiskFreeSpace(tmp.path().c_str(), &mb), 1);
    EXPECT_GT(mb, 0.0f);
    EXPECT_EQ(Win_IsFixedDrive(tmp.path().c_str()), 1);
    EXPECT_EQ(Win_IsFixedDrive("/no/such/dir"), 0);
    EXPECT_EQ(Win_IsNTFS(tmp.path().c_str()), 1);
    // /proc answers 1 like the temporary directory, so a 1 tells nothing about the type of file
    // system; a path that does not exist gives 0.
    EXPECT_EQ(Win_IsNTFS("/proc"), 1);

    ProdMsgCapture msgs;
    EXPECT_EQ(Win_IsNTFS("/no/such/dir"), 0);
    EXPECT_EQ(msgs.text(MSG_DEBUG), "GetVolumeInformation(): No such file or directory\n");
    msgs.clear();
    // A null path fails with a message instead of a crash, after the line announcing the call has
    // been written.
    EXPECT_EQ(Win_GetDiskFreeSpace(nullptr, &mb), 0);
    EXPECT_TRUE(msgs.has(MSG_DEBUG, "Calling GetDiskFreeSpaceEx().\n"));
    EXPECT_TRUE(msgs.has(MSG_DEBUG, "GetDiskFreeSpaceEx(): Invalid argument\n"));
    msgs.clear();
    // The answer tells whether the code was known: 0 when the system has a text for it, 1 when the
    // message falls back to the bare number, as for 99999.
    EXPECT_EQ(winerr_Print("CreateFile()", ENOENT), 0);
    EXPECT_EQ(msgs.text(MSG_DEBUG), "CreateFile(): No such file or directory\n");
    msgs.clear();
    EXPECT_EQ(winerr_Print("X()", 99999), 1);
    EXPECT_EQ(msgs.text(MSG_DEBUG), "X(): An unknown error occured with error code: 99999\n");
}

}  // namespace
