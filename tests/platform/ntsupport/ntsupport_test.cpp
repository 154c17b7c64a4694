// The NT support library's functions on real files, keys and accounts, its
// lookup table, this computer's names, and the volume helpers.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fixtures/prod_fixture.h"
#include "ntsupport/ntsys.h"
#include "ntsupport/volume.h"
#include "ntsupport/vrxnt.h"
#include "registry/regstore.h"

using vrxtest::ProdScopedEnv;
using vrxtest::ProdTempDir;

namespace {

// Runs the NT support functions on real files, accounts and keys. Most tests build their own
// directory tree, call a function, then check its result, errno and the file modes it left. The
// functions return 1 for success or yes and 0 otherwise, with the reason in errno, so a test sets
// errno to a known value before a call whose reason it checks. The lookup table and its
// availability switch outlive a single test, so whoever changes them must put them back. The
// account helpers let the expectations hold for whichever user runs the tests, and cases the
// account cannot exercise are skipped.
std::string own_name() { return getpwuid(geteuid())->pw_name; }
// Both helpers go by the effective ids and need the running account to have a passwd and a group
// entry.
std::string own_group() { return getgrgid(getegid())->gr_name; }

// A user that is not us and whose name is no group name either.
std::string other_user() {
    // Stays empty when no user qualifies; the caller has to check for that.
    std::string found;
    // Rewinds the database, so the scan starts at the first entry even if something read from it
    // before.
    setpwent();
    while (struct passwd* pw = getpwent()) {
        // The access functions take group names in the same argument, so a user name that is also
        // a group name would be ambiguous.
        if (pw->pw_uid != geteuid() && !getgrnam(pw->pw_name)) {
            // The name is copied because the passwd entry lives in storage that later calls may
            // overwrite.
            found = pw->pw_name;
            break;
        }
    }
    endpwent();
    return found;
}

TEST(NtSys, ComputerAndHostNames) {
    std::string comp = ntsys_computer_name();
    std::string host = ntsys_host_name();
    // An empty name would match as a prefix of the host name below, so the test stops here.
    ASSERT_FALSE(comp.empty());
    // Fifteen characters and the terminator exactly fill the 16-byte buffer used below.
    EXPECT_LE(comp.size(), 15u);
    EXPECT_EQ(comp.find('.'), std::string::npos);
    // The computer name is the start of the host name: for a host "vm1.example" it could be "vm1".
    EXPECT_EQ(host.compare(0, comp.size(), comp), 0);
    char buf[16];
    ASSERT_EQ(ntsys_GetComputerName(buf, sizeof buf), 1);
    EXPECT_EQ(comp, buf);
    // One byte holds only a terminator, so the call must fail with ERANGE instead of cutting the
    // name.
    char tiny[1];
    errno = 0;
    EXPECT_EQ(ntsys_GetComputerName(tiny, sizeof tiny), 0);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_TRUE(ntsys_names_this_computer(comp));
    // The full host name in capitals must be recognised as well as the short name, so case does
    // not count.
    std::string upper = host;
    // toupper is undefined for negative values, hence the cast through unsigned char.
    for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(ntsys_names_this_computer(upper));
    EXPECT_FALSE(ntsys_names_this_computer(""));
    EXPECT_FALSE(ntsys_names_this_computer(comp + "x"));
}

TEST(VrxNt, TableFindsEveryFunctionByName) {
    for (const char* n :
         {"Sc_IsObjSecure", "Sc_MakeObjSecure", "Sc_MakeDirTreeSecure", "Sc_MakeObjUnsecure",
          "Sc_SetObjOwner", "Sc_SetDirTreeOwner", "Sc_AddAccess", "Sc_AddAccessDir", "OS_CheckUser",
          "OS_IsPrimaryDomainController", "OS_GetPrimaryDCName", "OS_GetComputerDomain",
          "OS_IsSystemAccount", "OS_IsBackupDomainController", "OS_GetDCName"}) {
        EXPECT_NE(vrxnt_GetProc(n), nullptr) << n;
    }
    errno = 0;
    EXPECT_EQ(vrxnt_GetProc("Sc_Nothing"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // The lookup before left EINVAL behind; without the reset this check would pass on the old
    // value.
    errno = 0;
    EXPECT_EQ(vrxnt_GetProc(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(vrxnt_Load(nullptr), 1);
    // Simulates a missing library. The switch is not tied to this test, so it is cleared again at
    // the end, or later loads would fail too.
    vrxnt_set_unavailable_for_tests(true);
    errno = 0;
    EXPECT_EQ(vrxnt_Load("/opt/vrx/bin"), 0);
    EXPECT_EQ(errno, ENOENT);
    vrxnt_set_unavailable_for_tests(false);
}

// The real function answers 0 or 1, so a 7 proves that the replacement ran.
int always_seven() { return 7; }

TEST(VrxNt, TestsMayReplaceAFunctionAndPutItBack) {
    // The table holds functions of different signatures under one pointer type. A pointer must be
    // cast back to its real type before it is called, as is done with OS_IsSystemAccount_t below.
    auto builtin = reinterpret_cast<vrxnt_proc>(&vrxnt::OS_IsSystemAccount);
    auto fake = reinterpret_cast<vrxnt_proc>(&always_seven);
    EXPECT_EQ(vrxnt_GetProc("OS_IsSystemAccount"), builtin);
    ASSERT_EQ(vrxnt_set_proc_for_tests("OS_IsSystemAccount", fake), 1);
    // This entry is only compared, not called, since the fake does not share its signature. It
    // shows that restoring one name leaves the others replaced.
    ASSERT_EQ(vrxnt_set_proc_for_tests("OS_GetDCName", fake), 1);
    EXPECT_EQ(reinterpret_cast<OS_IsSystemAccount_t>(vrxnt_GetProc("OS_IsSystemAccount"))(), 7);
    // A null function restores the built-in one for this name; a null name, further down, restores
    // the whole table.
    ASSERT_EQ(vrxnt_set_proc_for_tests("OS_IsSystemAccount", nullptr), 1);
    EXPECT_EQ(vrxnt_GetProc("OS_IsSystemAccount"), builtin);
    EXPECT_EQ(vrxnt_GetProc("OS_GetDCName"), fake);
    ASSERT_EQ(vrxnt_set_proc_for_tests(nullptr, nullptr), 1);
    EXPECT_EQ(vrxnt_GetProc("OS_GetDCName"), reinterpret_cast<vrxnt_proc>(&vrxnt::OS_GetDCName));
    errno = 0;
    // An unknown name is refused, not added to the table.
    EXPECT_EQ(vrxnt_set_proc_for_tests("Sc_Nothing", fake), 0);
    EXPECT_EQ(errno, EINVAL);
}

TEST(VrxNt, SecureAndUnsecure) {
    ProdTempDir tmp;
    std::string dir = tmp / "d", file = tmp / "d/f";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    vrxtest::prod_write_file(file, "x", 0644);
    // Mode 0755 lets others in, so the directory does not count as secure yet.
    EXPECT_EQ(vrxnt::Sc_IsObjSecure(dir.c_str(), VRXNT_DIR, 1, 1), 0);
    ASSERT_EQ(vrxnt::Sc_MakeObjSecure(dir.c_str(), VRXNT_DIR, 1, 1), 1);
    EXPECT_EQ(vrxtest::prod_mode_of(dir), 0700u);
    EXPECT_EQ(vrxnt::Sc_IsObjSecure(dir.c_str(), VRXNT_DIR, 1, 1), 1);
    // The kind must match.
    EXPECT_EQ(vrxnt::Sc_IsObjSecure(dir.c_str(), VRXNT_FILE, 1, 0), 0);
    // A wrong kind must fail before anything is changed; EISDIR says that a directory was found
    // where a file was named.
    errno = 0;
    EXPECT_EQ(vrxnt::Sc_MakeObjSecure(dir.c_str(), VRXNT_FILE, 1, 0), 0);
    EXPECT_EQ(errno, EISDIR);
    ASSERT_EQ(vrxnt::Sc_MakeObjSecure(file.c_str(), VRXNT_FILE, 1, 0), 1);
    EXPECT_EQ(vrxtest::prod_mode_of(file), 0600u);
    EXPECT_EQ(vrxnt::Sc_IsObjSecure(file.c_str(), VRXNT_FILE, 1, 0), 1);
    // Group bits are allowed (they come from granted access), others' not.
    chmod(file.c_str(), 0660);
    EXPECT_EQ(vrxnt::Sc_IsObjSecure(file.c_str(), VRXNT_FILE, 1, 0), 1);
    // One read bit for others is enough to make the file insecure, even with no group bits at all.
    chmod(file.c_str(), 0604);
    EXPECT_EQ(vrxnt::Sc_IsObjSecure(file.c_str(), VRXNT_FILE, 1, 0), 0);
    ASSERT_EQ(vrxnt::Sc_MakeObjUnsecure(dir.c_str(), 0), 1);
    EXPECT_EQ(vrxtest::prod_mode_of(dir), 0755u);
    // The file still has 0604 from the check above. Starting from 0600 shows that both read bits
    // are added, and that a file, unlike a directory, gets no execute bits.
    chmod(file.c_str(), 0600);
    ASSERT_EQ(vrxnt::Sc_MakeObjUnsecure(file.c_str(), 0), 1);
    EXPECT_EQ(vrxtest::prod_mode_of(file), 0644u);
    // A missing object is reported as not secure, and a null path fails with 0.
    EXPECT_EQ(vrxnt::Sc_IsObjSecure((tmp / "missing").c_str(), VRXNT_FILE, 1, 0), 0);
    EXPECT_EQ(vrxnt::Sc_MakeObjSecure(nullptr, VRXNT_FILE, 1, 0), 0);
}

TEST(VrxNt, TreeWalksNeverFollowLinks) {
    ProdTempDir tmp;
    // Lies beside the tree, not in it, so its mode can change only if a walk follows a link.
    std::string outside = tmp / "outside.txt";
    vrxtest::prod_write_file(outside, "keep", 0644);
    vrxtest::prod_make_dirs(tmp / "tree/sub");
    vrxtest::prod_write_file(tmp / "tree/sub/f", "x", 0644);
    ASSERT_EQ(symlink(outside.c_str(), (tmp / "tree/sub/link").c_str()), 0);
    // Points at the parent of the tree: a walk that followed it would come back into the tree and
    // could go round without end.
    ASSERT_EQ(symlink(tmp.path().c_str(), (tmp / "tree/up").c_str()), 0);
    ASSERT_EQ(vrxnt::Sc_MakeDirTreeSecure((tmp / "tree").c_str(), 1), 1);
    EXPECT_EQ(vrxtest::prod_mode_of(tmp / "tree"), 0700u);
    EXPECT_EQ(vrxtest::prod_mode_of(tmp / "tree/sub"), 0700u);
    EXPECT_EQ(vrxtest::prod_mode_of(tmp / "tree/sub/f"), 0600u);
    EXPECT_EQ(vrxtest::prod_mode_of(outside), 0644u);
    EXPECT_EQ(vrxtest::prod_mode_of(tmp.path()), 0700u);  // mkdtemp's own mode, untouched
    // Not a directory.
    errno = 0;
    EXPECT_EQ(vrxnt::Sc_MakeDirTreeSecure(outside.c_str(), 1), 0);
    EXPECT_EQ(errno, ENOTDIR);

    // Owner changes to ourselves succeed and leave links' targets alone.
    ASSERT_EQ(vrxnt::Sc_SetDirTreeOwner((tmp / "tree").c_str(), nullptr, own_name().c_str()), 1);
    EXPECT_EQ(vrxnt::Sc_SetObjOwner(outside.c_str(), VRXNT_FILE, ".", own_name().c_str()), 1);
    errno = 0;
    // The user exists here, but a foreign domain is refused before that can count.
    EXPECT_EQ(vrxnt::Sc_SetObjOwner(outside.c_str(), VRXNT_FILE, "OTHERDOMAIN", own_name().c_str()),
              0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(vrxnt::Sc_SetObjOwner(outside.c_str(), VRXNT_FILE, "", "no-such-user-xyz"), 0);
}

TEST(VrxNt, AccessForGroupsOwnersAndOtherUsers) {
    ProdTempDir tmp;
    vrxtest::prod_make_dirs(tmp / "db/sub");
    vrxtest::prod_write_file(tmp / "db/sub/chunk", "x", 0600);
    // Fixes the starting modes, so the group bits seen later can come only from the call under
    // test.
    chmod((tmp / "db").c_str(), 0700);
    chmod((tmp / "db/sub").c_str(), 0700);
    // The group receives the same bits as the owner: 0700 becomes 0770 for directories and 0600
    // becomes 0660 for the file.
    ASSERT_EQ(vrxnt::Sc_AddAccessDir((tmp / "db").c_str(), nullptr, own_group().c_str(), 2), 1);
    EXPECT_EQ(vrxtest::prod_mode_of(tmp / "db"), 0770u);
    EXPECT_EQ(vrxtest::prod_mode_of(tmp / "db/sub"), 0770u);
    EXPECT_EQ(vrxtest::prod_mode_of(tmp / "db/sub/chunk"), 0660u);
    struct stat st;
    ASSERT_EQ(stat((tmp / "db/sub/chunk").c_str(), &st), 0);
    // Group bits serve only the group that the file belongs to, so the id has to match as well as
    // the mode.
    EXPECT_EQ(st.st_gid, getegid());

    vrxtest::prod_write_file(tmp / "f", "x", 0600);
    ASSERT_EQ(vrxnt::Sc_AddAccess((tmp / "f").c_str(), VRXNT_FILE, "", own_group().c_str(), 0, 0),
              1);
    EXPECT_EQ(vrxtest::prod_mode_of(tmp / "f"), 0660u);

    // The owner already has access; another single user cannot be given it.
    chmod((tmp / "f").c_str(), 0600);
    std::string other = other_user();
    // Many accounts have a group of the same name. The name could then mean the group and the mode
    // would become 0660, so the owner case runs only when the names differ.
    if (!getgrnam(own_name().c_str())) {
        EXPECT_EQ(
            vrxnt::Sc_AddAccess((tmp / "f").c_str(), VRXNT_FILE, "", own_name().c_str(), 0, 0), 1);
        EXPECT_EQ(vrxtest::prod_mode_of(tmp / "f"), 0600u);
    }
    if (other.empty()) GTEST_SKIP() << "every other user has a group of the same name";
    errno = 0;
    // A mode has room for one owner and one group, so a further single user cannot be expressed.
    // The call fails with ENOTSUP and must not widen the mode.
    EXPECT_EQ(vrxnt::Sc_AddAccessDir((tmp / "db").c_str(), nullptr, other.c_str(), 2), 0);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(vrxnt::Sc_AddAccess((tmp / "f").c_str(), VRXNT_FILE, "", other.c_str(), 0, 0), 0);
    EXPECT_EQ(vrxtest::prod_mode_of(tmp / "f"), 0600u);
    // A name that is neither user nor group gives ENOENT, which tells a misspelt account from an
    // unsupported one.
    errno = 0;
    EXPECT_EQ(vrxnt::Sc_AddAccess((tmp / "f").c_str(), VRXNT_FILE, "", "no-such-account", 0, 0), 0);
    EXPECT_EQ(errno, ENOENT);
}

TEST(VrxNt, RegistryKeysNeedOnlyExistAndBeWritable) {
    ProdTempDir tmp;
    ProdScopedEnv env("VRX_REGISTRY_DIR", (tmp / "reg").c_str());
    HKEY k = nullptr;
    ASSERT_EQ(
        regstore_create_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\STOLVAR", KEY_ALL_ACCESS, &k, nullptr),
        REGSTORE_OK);
    // The same argument carries a path for files and a handle for keys; the kind tells the
    // function which one it got.
    EXPECT_EQ(vrxnt::Sc_MakeObjSecure(k, VRXNT_KEY, 1, 0), 1);
    // The account plays no part for a key, so an arbitrary name succeeds here.
    EXPECT_EQ(vrxnt::Sc_SetObjOwner(k, VRXNT_KEY, "", "x"), 1);
    EXPECT_EQ(vrxnt::Sc_AddAccess(k, VRXNT_KEY, "", "x", 0, 1), 1);
    // Deletes the key by its path while k is still open. The handle then refers to nothing, calls
    // on it give ENOENT, and it still has to be closed.
    ASSERT_EQ(regstore_delete_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\STOLVAR"), REGSTORE_OK);
    errno = 0;
    EXPECT_EQ(vrxnt::Sc_MakeObjSecure(k, VRXNT_KEY, 1, 0), 0);
    EXPECT_EQ(errno, ENOENT);
    regstore_close_key(k);
}

TEST(VrxNt, CheckUser) {
    std::string me = own_name();
    std::string comp = ntsys_computer_name();
    std::string upper_comp = comp, upper_me = me;
    for (auto& c : upper_comp) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (auto& c : upper_me) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // An err of 0 is a real expectation: a plain "no" clears errno, while null arguments set
    // EINVAL.
    struct Case {
        const char* domain;
        const char* user;
        int result;
        int err;  // -1: not checked
    };
    std::string host = ntsys_host_name();
    // The rows point into the strings above, which must outlive the loop. Domains ignore case but
    // users do not: for "bob", "BOB" expects 0. A name without lower-case letters is unchanged by
    // the conversion and expects 1.
    const Case cases[] = {
        {"", me.c_str(), 1, -1},
        {".", me.c_str(), 1, -1},
        {comp.c_str(), me.c_str(), 1, -1},
        {upper_comp.c_str(), me.c_str(), 1, -1},
        {host.c_str(), me.c_str(), 1, -1},
        {"", upper_me.c_str(), upper_me == me ? 1 : 0, upper_me == me ? -1 : 0},
        {"", "nobody-else", 0, 0},
        {"CORP", me.c_str(), 0, 0},
        {nullptr, me.c_str(), 0, EINVAL},
        {"", nullptr, 0, EINVAL},
    };
    for (const auto& c : cases) {
        // No row expects this value, so a call that leaves errno alone cannot pass a row that
        // expects 0.
        errno = 12345;
        EXPECT_EQ(vrxnt::OS_CheckUser(c.domain, c.user), c.result)
            << (c.domain ? c.domain : "(null)") << " " << (c.user ? c.user : "(null)");
        if (c.err >= 0) {
            EXPECT_EQ(errno, c.err);
        }
    }
    EXPECT_EQ(vrxnt::OS_IsSystemAccount(), geteuid() == 0 ? 1 : 0);
    // Filled beforehand, so the empty string below shows that the failing call cleared the buffer.
    char buf[18] = "junk";
    EXPECT_EQ(vrxnt::OS_GetDCName("CORP", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(vrxnt::OS_GetPrimaryDCName("CORP", buf, sizeof buf), 0);
    EXPECT_EQ(vrxnt::OS_GetComputerDomain(buf, sizeof buf), 0);
    EXPECT_EQ(vrxnt::OS_IsPrimaryDomainController(), 0);
    EXPECT_EQ(vrxnt::OS_IsBackupDomainController(), 0);
}

TEST(VrxNt, CheckUserWithoutAnOwnNameGives34) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take a uid without a passwd entry";
    // The uid change cannot be undone, so it happens in a child and the later tests keep their
    // rights.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setresuid(54321, 54321, 54321) != 0) _exit(100);
        errno = 0;
        int r = vrxnt::OS_CheckUser("", "root");
        // The exit status carries errno to the parent; ERANGE is 34 on Linux. 100 means that the
        // uid change failed and 101 that the call did not return 0. _exit keeps the child out of
        // the rest of the test run.
        _exit(r == 0 ? errno : 101);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), ERANGE);
}

TEST(Volume, RemoteTypesAreNotFixed) {
    struct Case {
        int64_t type;
        bool remote;
    };
    // The CIFS number has bit 31 set. Read as a signed 32-bit value it turns negative, so both the
    // positive and the sign-extended form must be recognised.
    const Case cases[] = {
        {EXT4_SUPER_MAGIC, false},
        {TMPFS_MAGIC, false},
        {BTRFS_SUPER_MAGIC, false},
        {XFS_SUPER_MAGIC, false},
        {MSDOS_SUPER_MAGIC, false},
        {NFS_SUPER_MAGIC, true},
        {SMB_SUPER_MAGIC, true},
        {static_cast<int64_t>(CIFS_SUPER_MAGIC), true},
        {static_cast<int32_t>(CIFS_SUPER_MAGIC), true},  // sign-extended f_type
        {static_cast<int64_t>(SMB2_SUPER_MAGIC), true},
        {V9FS_MAGIC, true},
        {CEPH_SUPER_MAGIC, true},
        {AFS_SUPER_MAGIC, true},
        {AFS_FS_MAGIC, true},
        {FUSE_SUPER_MAGIC, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ntvol_type_is_remote(c.type), c.remote) << std::hex << c.type;
    // Expects the root file system of the test machine to be a local one; a path that does not
    // exist is not fixed.
    EXPECT_EQ(ntvol_is_fixed("/"), 1);
    EXPECT_EQ(ntvol_is_fixed("/no/such/path"), 0);
}

TEST(Volume, MountPointsAndFreeSpace) {
    std::string mp;
    ASSERT_EQ(ntvol_mount_point("/", &mp), 1);
    EXPECT_EQ(mp, "/");
    ASSERT_EQ(ntvol_mount_point("/proc/self/status", &mp), 1);
    EXPECT_EQ(mp, "/proc");
    // Whole names only: "/procx" is not below "/proc".
    ASSERT_EQ(ntvol_mount_point("/procx/y", &mp), 1);
    EXPECT_EQ(mp, "/");
    ProdTempDir tmp;
    ASSERT_EQ(ntvol_mount_point(tmp.path().c_str(), &mp), 1);
    // Which mount holds the temporary directory depends on the machine, so only the prefix is
    // checked.
    EXPECT_EQ(tmp.path().compare(0, mp.size(), mp), 0);
    uint64_t bytes = 0;
    ASSERT_EQ(ntvol_free_bytes(mp.c_str(), &bytes), 1);
    EXPECT_GT(bytes, 0u);
    errno = 0;
    // Free space needs an existing path, whereas the mount point lookup above answers for a path
    // by its name.
    EXPECT_EQ(ntvol_free_bytes("/no/such/path", &bytes), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ntvol_mount_point(nullptr, &mp), 0);
}

}  // namespace
