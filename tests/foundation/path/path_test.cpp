// Path texts in POSIX form, kinds, deletion of trees, directory chains,
// unique names and the current-directory stack, on real files in a private
// temporary directory.
#include "foundation/os/path.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/other_user.h"
#include "foundation/os/env.h"
#include "foundation/os/f64.h"
#include "foundation/wendal/wd_tmpdir.h"

namespace fs = std::filesystem;

namespace {

// Exercises the Path_ calls on real files below a fresh directory made for each test. Text tests
// feed tables of inputs and compare the returned strings, while file tests build small trees with
// at and touch, run a call, then look at the disk or errno. Unique-name counters, the case mode
// and the current directory are state of the process rather than of a test, so SetUp and TearDown
// reset the library and TearDown returns to the starting directory. Expected homes and process-id
// letters are worked out here, not taken from the library.
class PathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vrx::path_detail::reset_for_tests();
        char tmpl[] = "/tmp/vrx_path_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        cwd_ = buf;
    }
    void TearDown() override {
        // Comes first because several tests move into dir_, which is about to be removed.
        ASSERT_EQ(chdir(cwd_.c_str()), 0);
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir_, ec);
             it != fs::recursive_directory_iterator(); ++it) {
            // Tests leave read-only directories behind, and an ordinary user could not empty them.
            // Links are passed over because chmod follows them and would change the target
            // instead.
            if (!it->is_symlink()) chmod(it->path().c_str(), 0700);
        }
        // The iterator yields only what lies below dir_, so the top directory is opened up
        // separately.
        chmod(dir_.c_str(), 0700);
        fs::remove_all(dir_, ec);
        vrx::path_detail::reset_for_tests();
    }
    std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
    // Writes a single byte, which the size check in StatusTimesAndOwner relies on. The chmod sets
    // the exact mode, since the umask would otherwise trim it.
    void touch(const std::string& rel, mode_t mode = 0644) const {
        std::ofstream(at(rel)) << "x";
        chmod(at(rel).c_str(), mode);
    }
    std::string dir_, cwd_;
};

std::string home_of(const char* user) {
    struct passwd* pw = user ? getpwnam(user) : getpwuid(geteuid());
    if (pw == nullptr) return "<none>";
    std::string h = pw->pw_dir ? pw->pw_dir : "";
    return h.empty() ? "/" : h;
}

TEST_F(PathTest, NormalFormsInPosixShape) {
    std::string home = home_of(nullptr);
    std::string root_home = home_of("root");
    // A home of "/" must not produce "//x", hence the two expected forms. An unknown user expands
    // to nothing: "~no_such_user_zz/x" leaves "/x", and the bare name leaves an empty string.
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"a\\b//c/", "a/b/c"},
        {"//x", "/x"},
        {"//srv//share/", "/srv/share"},
        {"c:/Dir//sub/", "c:/Dir/sub"},
        {"/", "/"},
        {"\\\\", "/"},
        {"", ""},
        {"~", home},
        {"~/x\\y", home == "/" ? "/x/y" : home + "/x/y"},
        {"~root", root_home},
        {"~root/x", root_home == "/" ? "/x" : root_home + "/x"},
        {"~no_such_user_zz/x", "/x"},
        {"~no_such_user_zz", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Path_Normalize(c.in), c.out) << c.in;
    EXPECT_STREQ(Path_MakeLcd("/Dir/SUB/"), "/dir/sub");
    EXPECT_STREQ(Path_GetSeparator(), "/");
    EXPECT_STREQ(Path_GetNull(), "/dev/null");
}

TEST_F(PathTest, SplittingNames) {
    // The first name of an absolute path keeps its slash: "/a/b/c/" splits into "/a" and "b/c"
    // from the front, and into "/a/b" and "c" from the back.
    struct Case {
        const char* in;
        const char* last_removed;
        const char* last;
        const char* first;
        const char* first_removed;
    } cases[] = {
        {"/", "/", "", "/", ""},
        {"dir", "", "dir", "dir", ""},
        {"/dir", "/", "dir", "/dir", ""},
        {"/a/b", "/a", "b", "/a", "b"},
        {"/a/b/c/", "/a/b", "c", "/a", "b/c"},
        {"a/b/c", "a/b", "c", "a", "b/c"},
        {"a\\b", "a", "b", "a", "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_STREQ(Path_RemoveNameLast(c.in), c.last_removed);
        EXPECT_STREQ(Path_GetNameLast(c.in), c.last);
        EXPECT_STREQ(Path_GetNameFirst(c.in), c.first);
        errno = 0;
        EXPECT_STREQ(Path_RemoveNameFirst(c.in), c.first_removed);
        // An empty remainder is reported as ENOENT as well. errno is cleared before the call, so
        // the value must come from it.
        if (*c.first_removed == '\0') {
            EXPECT_EQ(errno, ENOENT);
        }
    }
}

TEST_F(PathTest, JoiningNames) {
    EXPECT_STREQ(Path_AddName("/a", "b"), "/a/b");
    EXPECT_STREQ(Path_AddName("/a/", "b/"), "/a/b");
    EXPECT_STREQ(Path_AddName("", "b"), "b");
    EXPECT_STREQ(Path_AddName("/", "b"), "/b");
    EXPECT_STREQ(Path_AddName("a", "b\\c"), "a/b/c");
    testing::internal::CaptureStderr();
    EXPECT_STREQ(Path_AddName("/a", "/x"), "/a/x");
    // Adding an absolute path to an empty one gives no warning. Both calls run under the same
    // capture, and the text below holds just the line from the first.
    EXPECT_STREQ(Path_AddName("", "/x"), "/x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: Cannot add absolute path /x to /a !!!\n");
    // Each operation keeps its own buffer: an earlier result stays intact.
    const char* joined = Path_AddName("/p", "q");
    Path_Normalize("/other");
    EXPECT_STREQ(joined, "/p/q");
}

TEST_F(PathTest, AbsoluteFormsFoldDots) {
    EXPECT_STREQ(Path_MakeAbsolute("/a/./b/../c"), "/a/c");
    EXPECT_STREQ(Path_MakeAbsolute("/.."), "/");
    EXPECT_STREQ(Path_MakeAbsolute("/../x"), "/x");
    // The third ".." finds nothing left to remove and stays at the root.
    EXPECT_STREQ(Path_MakeAbsolute("/a/b/../../.."), "/");
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    char real[4096];
    // The temporary directory may be reached through a link, while the current directory is
    // reported resolved, so the expected text needs the resolved form.
    ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
    // No x exists here: "x/.." is folded as text, without looking at the disk.
    EXPECT_EQ(Path_MakeAbsolute("x/../y/"), std::string(real) + "/y");
    EXPECT_EQ(Path_IsEquivalent("y", (std::string(real) + "//y").c_str()), 1);
    EXPECT_EQ(Path_IsEquivalent("y", "z"), 0);
}

TEST_F(PathTest, SubpathsCompareNormalFormsExactly) {
    // A match has to end at a name boundary, so "/ab" is not below "/a". A path counts as its own
    // subpath with an empty remainder, and an empty directory accepts a relative path whole.
    // Letter case matters.
    struct Case {
        const char* dir;
        const char* path;
        int is_sub;
        const char* sub;
    } cases[] = {
        {"/A", "/A/b", 1, "b"}, {"/A", "/a/b", 0, ""},        {"/a", "/ab", 0, ""},
        {"/a", "/a", 1, ""},    {"/a/", "/a//b/c", 1, "b/c"}, {"/", "/x/y", 1, "x/y"},
        {"", "x/y", 1, "x/y"},  {"a\\b", "a/b/c", 1, "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " | " + c.path);
        EXPECT_EQ(Path_IsSubpath(c.dir, c.path), c.is_sub);
        EXPECT_STREQ(Path_GetSubpath(c.dir, c.path), c.sub);
    }
    EXPECT_EQ(Path_IsIdentical("/a//b/", "/a/b"), 1);
    EXPECT_EQ(Path_IsIdentical("/A", "/a"), 0);
}

TEST_F(PathTest, KindsTests) {
    EXPECT_EQ(Path_IsAbsolute("/x"), 1);
    EXPECT_EQ(Path_IsAbsolute("\\x"), 1);
    EXPECT_EQ(Path_IsAbsolute("C:/x"), 0);
    EXPECT_EQ(Path_IsUNC("//srv/share"), 0);
    EXPECT_EQ(Path_IsRoot("/"), 1);
    EXPECT_EQ(Path_IsRoot("//"), 1);
    EXPECT_EQ(Path_IsRoot("/a"), 0);
    EXPECT_EQ(Path_IsSeparated("a\\b"), 1);
    // A trailing separator does not divide two names, so it does not count.
    EXPECT_EQ(Path_IsSeparated("ab/"), 0);

    touch("file", 0755);
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(at("file").c_str(), at("link").c_str()), 0);
    // The target is never created, so this link dangles.
    ASSERT_EQ(symlink(at("gone").c_str(), at("dangling").c_str()), 0);
    EXPECT_EQ(Path_GetType(at("file").c_str()), 1);
    EXPECT_EQ(Path_GetType(at("sub/").c_str()), 2);
    EXPECT_EQ(Path_GetType(at("link").c_str()), 1);
    // The codes are 0 for missing, 1 for a file, 2 for a directory and 3 for a link. Path_GetType
    // follows a link to its target; Path_GetTypeL reports the link itself.
    EXPECT_EQ(Path_GetTypeL(at("link").c_str()), 3);
    EXPECT_EQ(Path_IsLink(at("link").c_str()), 1);
    EXPECT_EQ(Path_IsFile(at("link").c_str()), 1);
    EXPECT_EQ(Path_GetTypeL(at("dangling").c_str()), 3);
    // Leading blanks are ignored, and a dangling link still counts as there.
    EXPECT_EQ(Path_IsThere(("  " + at("dangling")).c_str()), 1);
    for (const std::string& missing : {at("gone"), std::string()}) {
        errno = 0;
        EXPECT_EQ(Path_GetType(missing.c_str()), 0);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(Path_IsThere(missing.c_str()), 0);
    }
    errno = 0;
    // Following the dangling link ends at a missing file, so the type is 0 although Path_IsThere
    // says 1 for the same name.
    EXPECT_EQ(Path_GetType(at("dangling").c_str()), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Path_IsDir(at("sub").c_str()), 1);
    EXPECT_EQ(Path_IsReadable(at("file").c_str()), 1);
    EXPECT_EQ(Path_IsExecutable(at("file").c_str()), 1);
    touch("plain", 0644);
    // Holds for root as well, which may execute a file only if some execute bit is set.
    EXPECT_EQ(Path_IsExecutable(at("plain").c_str()), 0);
    EXPECT_EQ(Path_IsWritable(at("gone").c_str()), 0);
    EXPECT_STREQ(Path_GetAlternate(at("sub//").c_str()), at("sub").c_str());
    EXPECT_EQ(Path_GetAlternate(at("gone").c_str()), nullptr);
}

TEST_F(PathTest, HiddenMeansALeadingDot) {
    touch(".hid");
    touch("vis");
    EXPECT_EQ(Path_IsHidden(at(".hid").c_str()), 1);
    EXPECT_EQ(Path_IsHidden(at("vis").c_str()), 0);
    // The dot alone is not enough; the file must exist.
    EXPECT_EQ(Path_IsHidden(at(".missing").c_str()), 0);
    EXPECT_EQ(Path_MakeHidden(at(".hid").c_str()), 1);
    EXPECT_EQ(Path_ClearHidden(at("vis").c_str()), 1);
    errno = 0;
    // Hiding would need another name. The call succeeds when the name already has the dot and
    // otherwise refuses with EINVAL, and Path_ClearHidden mirrors this.
    EXPECT_EQ(Path_MakeHidden(at("vis").c_str()), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(Path_ClearHidden(at(".hid").c_str()), 0);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(PathTest, NameLimits) {
    for (const char* ok : {"8.3", "none", "NONE", "12.10"})
        EXPECT_EQ(Path_IsValidNameLimit(ok), 1) << ok;
    EXPECT_EQ(Path_IsValidNameLimit(nullptr), 1);
    // A limit needs digits on both sides of one dot and nothing after them, or the word none in
    // either case. A null limit is valid too and sets no bound.
    for (const char* bad : {"8", "8.", ".3", "", "8.3x", "a.b"})
        EXPECT_EQ(Path_IsValidNameLimit(bad), 0) << bad;

    // The name part has 10 characters where 8 are allowed.
    EXPECT_EQ(Path_CheckNameLimit("/dir/longname12.txt", "8.3"), 0);
    EXPECT_EQ(Path_CheckNameLimit("/home/.profile", "8.3"), 0);
    EXPECT_EQ(Path_CheckNameLimit("a.b.c", "8.3"), 0);
    EXPECT_EQ(Path_CheckNameLimit("/dir/file.txt", "8.3"), 1);
    // "text" is one character over the three allowed, while "txt" above just fits.
    EXPECT_EQ(Path_CheckNameLimit("/dir/file.text", "8.3"), 0);
    EXPECT_EQ(Path_CheckNameLimit("/anything/at.all", nullptr), 1);
    EXPECT_EQ(Path_CheckNameLimit("/anything", "None"), 1);
    errno = 0;
    // A malformed limit also returns 0, so errno is what tells it from a name that is too long.
    EXPECT_EQ(Path_CheckNameLimit("/dir", "x"), 0);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(PathTest, UniqueNamesCarryPidAndCounter) {
    // The low 16 bits of the process id become four letters, the highest hex digit first, with A
    // for 0 up to P for 15. A process id of 0x1234 gives "BCDE".
    unsigned pid = static_cast<unsigned>(getpid()) & 0xFFFF;
    std::string pid_letters;
    for (int shift = 12; shift >= 0; shift -= 4)
        pid_letters += static_cast<char>('A' + ((pid >> shift) & 0xF));
    std::string first = Path_MakeUnique(at("x******.TMP").c_str());
    // Of the six stars the last four take the process id and the first two the counter, which
    // SetUp has put back to AA.
    EXPECT_EQ(first, at("xAA" + pid_letters + ".TMP"));
    std::string second = Path_MakeUnique(at("x******.TMP").c_str());
    // No file was made under the first name, yet the counter moved on. Its leftmost letter steps
    // first: AA, then BA.
    EXPECT_EQ(second, at("xBA" + pid_letters + ".TMP"));
    // An existing name steps the counter letters on.
    touch("yCA" + pid_letters);
    // After two calls the counter stands at CA. That name was just created, so the search goes on
    // to DA.
    std::string third = Path_MakeUnique(at("y******").c_str());
    EXPECT_EQ(third, at("yDA" + pid_letters));
}

TEST_F(PathTest, UniqueNamesRunOutWithErrno17) {
    // A single star leaves room for one counter letter, so these 26 files use up all the names.
    for (char c = 'A'; c <= 'Z'; ++c) touch(std::string("x") + c);
    errno = 0;
    EXPECT_EQ(Path_MakeUnique(at("x*").c_str()), nullptr);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(unlink(at("xM").c_str()), 0);
    // With one name freed, the search must find it wherever the counter stood after the failed
    // round.
    EXPECT_EQ(Path_MakeUnique(at("x*").c_str()), at("xM"));
    // No stars and the name exists: at once.
    errno = 0;
    EXPECT_EQ(Path_MakeUnique(at("xA").c_str()), nullptr);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(PathTest, UniqueNameCreatesItsDirectoryPrivate) {
    std::string name = Path_MakeUnique(at("new/sub/q*").c_str());
    EXPECT_EQ(name, at("new/sub/qA"));
    struct stat st;
    ASSERT_EQ(stat(at("new/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The parent made on the way is as private as the last directory.
    ASSERT_EQ(stat(at("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PathTest, CreateMakesTheChain) {
    mode_t old = umask(022);
    EXPECT_EQ(Path_Create(at("a/b/c").c_str(), 0775), 1);
    // One call both puts the old umask back and returns the current one, which shows that
    // Path_Create left it alone.
    EXPECT_EQ(umask(old), 022u);  // untouched
    struct stat st;
    ASSERT_EQ(stat(at("a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 0775 & ~022 = 0755.
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // the umask applies
    // A chain that already exists counts as success, and so does the root.
    EXPECT_EQ(Path_Create(at("a/b/c").c_str(), 0775), 1);
    EXPECT_EQ(Path_Create("/", 0775), 1);
    touch("blocker");
    errno = 0;
    EXPECT_EQ(Path_Create(at("blocker/x").c_str(), 0775), 0);
    EXPECT_EQ(errno, ENOTDIR);
    errno = 0;
    // A plain file as the last name fails like one in the middle of the path.
    EXPECT_EQ(Path_Create(at("blocker").c_str(), 0775), 0);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(PathTest, DeleteLeavesWhatALinkPointsTo) {
    ASSERT_EQ(Path_Create(at("outside/keep").c_str(), 0755), 1);
    touch("outside/keep/precious");
    ASSERT_EQ(Path_Create(at("tree/sub").c_str(), 0755), 1);
    touch("tree/sub/f");
    // If the deletion followed this link, it would empty the tree holding the precious file.
    ASSERT_EQ(symlink(at("outside").c_str(), at("tree/sub/to_outside").c_str()), 0);
    ASSERT_EQ(symlink(at("outside/keep/precious").c_str(), at("tree/to_file").c_str()), 0);
    EXPECT_EQ(Path_Delete(at("tree").c_str(), 0), 1);
    // symlink_status looks at the name itself, so even a leftover link would show up.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("tree"))));
    EXPECT_TRUE(fs::exists(at("outside/keep/precious")));
    // A link named directly is removed, not followed.
    ASSERT_EQ(symlink(at("outside").c_str(), at("direct").c_str()), 0);
    EXPECT_EQ(Path_Delete(at("direct").c_str(), 1), 1);
    EXPECT_TRUE(fs::exists(at("outside/keep/precious")));
    errno = 0;
    EXPECT_EQ(Path_Delete("", 0), 0);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(Path_Delete(at("gone").c_str(), 0), 0);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PathTest, ReadOnlyTreeNeedsForce) {
    ASSERT_EQ(Path_Create(at("ro/inner").c_str(), 0755), 1);
    touch("ro/inner/f", 0444);
    touch("ro/g", 0444);
    // The files are made first, since a directory of mode 0555 takes no new entries from an
    // ordinary user.
    chmod(at("ro/inner").c_str(), 0555);
    chmod(at("ro").c_str(), 0555);
    // Removing a name needs write permission on its directory, and root is not held to that, so
    // the refusal is checked for ordinary users only.
    if (geteuid() != 0) {
        EXPECT_EQ(Path_Delete(at("ro").c_str(), 0), 0);
        EXPECT_TRUE(fs::exists(at("ro/g")));
    }
    EXPECT_EQ(Path_Destroy(at("ro").c_str()), 1);
    EXPECT_FALSE(fs::exists(at("ro")));
}

// Root deletes a read-only tree without help, so the same tree is deleted
// again by an ordinary user in a child: only force makes it go.
TEST_F(PathTest, ReadOnlyTreeNeedsForceForAnOrdinaryUser) {
    if (geteuid() != 0) GTEST_SKIP() << "the test above covers an ordinary user";
    const uid_t nobody = vrxtest::other_user().uid;
    const gid_t nogroup = vrxtest::other_user().gid;
    ASSERT_EQ(Path_Create(at("ro/inner").c_str(), 0755), 1);
    touch("ro/inner/f", 0444);
    touch("ro/g", 0444);
    // The empty name stands for dir_ itself. mkdtemp made it 0700, so without a change of owner
    // the other user could neither enter it nor remove ro from it.
    for (const char* rel : {"", "ro", "ro/inner", "ro/inner/f", "ro/g"})
        ASSERT_EQ(chown(at(rel).c_str(), nobody, nogroup), 0) << rel;
    chmod(at("ro/inner").c_str(), 0555);
    chmod(at("ro").c_str(), 0555);
    // The change of user happens in a child, so the test process stays root for the clean-up.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs neither the rest of the tests nor the exit
    // handlers. Each failing step has its own status from 10 to 14, which the parent reports.
    if (pid == 0) {
        if (!vrxtest::other_user_become()) _exit(10);
        if (Path_Delete(at("ro").c_str(), 0) != 0) _exit(11);
        if (access(at("ro/g").c_str(), F_OK) != 0) _exit(12);
        if (Path_Delete(at("ro").c_str(), 1) != 1) _exit(13);
        _exit(access(at("ro").c_str(), F_OK) == 0 ? 14 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(PathTest, DeleteStepsOutOfTheCurrentDirectory) {
    ASSERT_EQ(Path_Create(at("here/deeper").c_str(), 0755), 1);
    ASSERT_EQ(chdir(at("here/deeper").c_str()), 0);
    // The process stands inside the tree being deleted. It must end up in dir_, the parent of the
    // deleted directory, as the getcwd below shows.
    EXPECT_EQ(Path_Delete(at("here").c_str(), 0), 1);
    EXPECT_FALSE(fs::exists(at("here")));
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    char real[4096];
    ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
    EXPECT_STREQ(buf, real);
}

TEST_F(PathTest, CurrentDirectoryStackAndStorage) {
    char real[4096];
    ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
    ASSERT_EQ(mkdir(at("other").c_str(), 0755), 0);
    ASSERT_EQ(chdir(real), 0);
    EXPECT_STREQ(Path_GetCurrent(), real);
    ASSERT_EQ(Path_PushCurrent(), 1);
    ASSERT_EQ(chdir("other"), 0);
    EXPECT_EQ(Path_PopCurrent(), 1);
    EXPECT_STREQ(Path_GetCurrent(), real);
    errno = 0;
    // The first pop used up the only entry, so the stack is empty.
    EXPECT_EQ(Path_PopCurrent(), 0);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(Path_PushCurrent(), 1);
    EXPECT_EQ(Path_Pop(), 1);
    EXPECT_EQ(Path_Pop(), 0);

    // A saved directory is addressed by a positive handle, apart from the stack, and can be
    // restored repeatedly until Path_Free drops it.
    int h = Path_SaveCurrent();
    ASSERT_GT(h, 0);
    ASSERT_EQ(chdir("other"), 0);
    EXPECT_EQ(Path_RestoreCurrent(h), 1);
    EXPECT_STREQ(Path_GetCurrent(), real);
    EXPECT_EQ(Path_RestoreCurrent(h), 1);  // the entry stays
    EXPECT_EQ(Path_Free(h), 1);
    errno = 0;
    EXPECT_EQ(Path_RestoreCurrent(h), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Path_Free(h), 0);
}

TEST_F(PathTest, HomesAndExpansion) {
    EXPECT_EQ(Path_GetHome(nullptr), home_of(nullptr));
    EXPECT_EQ(Path_GetHome(""), home_of(nullptr));
    EXPECT_EQ(Path_GetHome("root"), home_of("root"));
    errno = 0;
    EXPECT_EQ(Path_GetHome("no_such_user_zz"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    ASSERT_EQ(Env_Set("VRX_T_PDIR", "/x//y"), 1);
    // The backslash ends the variable name. The value "/x//y" and the rest are then normalized
    // together, giving "/x/y/z".
    EXPECT_STREQ(Path_Expand("$VRX_T_PDIR\\z/"), "/x/y/z");
    EXPECT_STREQ(Path_Expand("%VRX_T_PDIR%"), "/x/y");
    // An unclosed brace fails the whole expansion rather than staying in the text.
    EXPECT_EQ(Path_Expand("${VRX_T_PDIR"), nullptr);
    Env_Unset("VRX_T_PDIR");
}

TEST_F(PathTest, CaseModeAppliesToNormalForms) {
    EXPECT_EQ(Path_GetCaseMode(), 1);
    // Modes 1 to 3 are accepted: 1 keeps the case, 2 lowers it and 3 raises it.
    EXPECT_EQ(Path_SetCaseMode(4), 0);
    EXPECT_EQ(Path_SetCaseMode(0), 0);
    ASSERT_EQ(Path_SetCaseMode(2), 1);
    // Only ASCII letters change. The two bytes of the accented capital stay as they are, so the
    // UTF-8 text remains valid.
    EXPECT_STREQ(Path_Normalize("/Ab/C\xc3\x89"), "/ab/c\xc3\x89");
    ASSERT_EQ(Path_SetCaseMode(3), 1);
    EXPECT_STREQ(Path_MakeAbsolute("/ab/./c"), "/AB/C");
    EXPECT_EQ(Path_GetCaseMode(), 3);
    ASSERT_EQ(Path_SetCaseMode(1), 1);
    EXPECT_STREQ(Path_Normalize("/Ab"), "/Ab");
}

TEST_F(PathTest, StatusTimesAndOwner) {
    touch("f");
    const f64_stat_t* st = Path_Stat(at("f").c_str());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->size, 1);
    // The top four mode bits hold the file type: 0x8000 is a regular file, and 0xA000 below is a
    // link.
    EXPECT_EQ(st->mode & 0xF000, 0x8000);
    ASSERT_EQ(symlink(at("gone").c_str(), at("dangling").c_str()), 0);
    st = Path_Stat(at("dangling").c_str());
    ASSERT_NE(st, nullptr);  // the link itself
    EXPECT_EQ(st->mode & 0xF000, 0xA000);
    EXPECT_EQ(Path_Stat(at("gone").c_str()), nullptr);
    EXPECT_EQ(Path_Stat(""), nullptr);

    ASSERT_EQ(Path_SetTime(at("f").c_str(), 1000000, 2000000), 1);
    EXPECT_EQ(Path_GetTimeAccess(at("f").c_str()), 1000000);
    EXPECT_EQ(Path_GetTimeModify(at("f").c_str()), 2000000);
    // Setting one time must keep the other. The access time goes to 3000000 while the modification
    // time stays at 2000000, then the reverse.
    ASSERT_EQ(Path_SetTimeAccess(at("f").c_str(), 3000000), 1);
    EXPECT_EQ(Path_GetTimeModify(at("f").c_str()), 2000000);
    ASSERT_EQ(Path_SetTimeModify(at("f").c_str(), 4000000), 1);
    EXPECT_EQ(Path_GetTimeAccess(at("f").c_str()), 3000000);
    EXPECT_EQ(Path_GetTimeModify(at("f").c_str()), 4000000);
    EXPECT_GT(Path_GetTimeCreate(at("f").c_str()), 0);
    EXPECT_EQ(Path_GetTimeModify(at("gone").c_str()), -1);
    EXPECT_EQ(Path_SetTime(at("gone").c_str(), 1, 1), 0);
    EXPECT_EQ(Path_SetTimeAccess(at("gone").c_str(), 1), 0);

    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(Path_GetOwner(at("f").c_str()), pw->pw_name);
    // A missing file gives an empty owner, not a null pointer.
    EXPECT_STREQ(Path_GetOwner(at("gone").c_str()), "");
}

TEST_F(PathTest, TemporaryNamesLieInThePrivateDirectory) {
    const char* priv = wendal_PrivateTempDir();
    ASSERT_NE(priv, nullptr);
    std::string temp = Path_GetTemp();
    EXPECT_EQ(temp, Path_Normalize(priv));
    unsigned pid = static_cast<unsigned>(getpid()) & 0xFFFF;
    std::string pid_letters;
    for (int shift = 12; shift >= 0; shift -= 4)
        pid_letters += static_cast<char>('A' + ((pid >> shift) & 0xF));
    // One counter runs through both functions and all prefixes, so the order of the rows fixes the
    // letters A to D. Prefixes are filled to two characters with "_", and null becomes "T_". Long
    // names have four counter letters instead of two.
    struct Case {
        const char* (*fn)(const char*);
        const char* prefix;
        std::string name;
    } cases[] = {
        {Path_GetTempUniquePrefix, "q", "q_AA" + pid_letters + ".TMP"},
        {Path_GetTempUniquePrefix, "qv", "qvBA" + pid_letters + ".TMP"},
        {Path_GetTempUniquePrefix, nullptr, "T_CA" + pid_letters + ".TMP"},
        {Path_GetTempUniqueLongPrefix, "L", "L_DAAA" + pid_letters + ".TMP"},
    };
    for (const auto& c : cases) {
        const char* got = c.fn(c.prefix);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got, temp + "/" + c.name);
    }
    // Carries on from the table: the counter has reached E, then F.
    EXPECT_EQ(Path_GetTempUnique(), temp + "/T_EA" + pid_letters + ".TMP");
    EXPECT_EQ(Path_GetTempUniqueLong(), temp + "/T_FAAA" + pid_letters + ".TMP");
}

}  // namespace
