// Wendal files and directories on real files in a temporary directory.
#include "foundation/wendal/wd_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fixtures/other_user.h"
#include "fixtures/tempdir.h"

namespace {

using WendalFileTest = testdir::TempDirTest;

// Each refused rename is followed by a read of the file involved, so a call that fails after
// already changing something is caught too.
TEST_F(WendalFileTest, RenameIsAtomicReplace) {
    write_file("a", "new");
    write_file("b", "old");
    ASSERT_EQ(wendal_rename(path("a").c_str(), path("b").c_str()), 0);
    EXPECT_EQ(read_file("b"), "new");
    EXPECT_EQ(read_file("a"), "<missing>");

    ASSERT_EQ(mkdir(path("d1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("d2").c_str(), 0755), 0);
    write_file("d1/x", "x");
    EXPECT_EQ(wendal_rename(path("d1").c_str(), path("d2").c_str()), 0);  // over an empty one
    EXPECT_EQ(read_file("d2/x"), "x");

    // d2 now holds x, so the call that succeeded over an empty directory must fail here. POSIX
    // allows either of two errors for this, hence the pair in the check.
    ASSERT_EQ(mkdir(path("d3").c_str(), 0755), 0);
    errno = 0;
    EXPECT_EQ(wendal_rename(path("d3").c_str(), path("d2").c_str()), -1);  // non-empty target
    EXPECT_TRUE(errno == ENOTEMPTY || errno == EEXIST) << errno;
    EXPECT_EQ(read_file("d2/x"), "x");

    errno = 0;
    EXPECT_EQ(wendal_rename(path("b").c_str(), path("d3").c_str()), -1);  // file onto directory
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(read_file("b"), "new");
}

TEST_F(WendalFileTest, AccessModes) {
    write_file("text", "t", 0644);
    write_file("prog", "p", 0755);
    // Mode 1 asks for execute permission. The file has no execute bit at all, so the answer is -1
    // even when the tests run as root.
    EXPECT_EQ(wendal_access(path("text").c_str(), 1), -1);
    EXPECT_EQ(wendal_access(path("prog").c_str(), 1), 0);
    EXPECT_EQ(wendal_access(path("text").c_str(), 0), 0);
    EXPECT_EQ(wendal_access(path("text").c_str(), 4), 0);
    // 3 and 5 are combinations of permission bits (1|2 and 1|4) that the native access() takes,
    // but here they must be refused like the out-of-range values. errno is cleared on each turn so
    // that one refusal cannot vouch for the next.
    for (int bad : {3, 5, 8, -1}) {
        errno = 0;
        EXPECT_EQ(wendal_access(path("text").c_str(), bad), -1) << bad;
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(wendal_access(path("none").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(WendalFileTest, MkstempIsExclusivePrivateAndCloseOnExec) {
    std::set<std::string> names;
    for (int i = 0; i < 2; ++i) {
        // The call writes the chosen name into its argument, so each turn needs a fresh, writable
        // template; the set then shows that two equal templates gave two names.
        std::string t = path("WDXXXXXX");
        const int fd = wendal_mkstemp(t.data());
        ASSERT_GE(fd, 0);
        names.insert(t);
        struct stat s;
        ASSERT_EQ(fstat(fd, &s), 0);
        EXPECT_EQ(s.st_mode & 0777, 0600u);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        close(fd);
    }
    EXPECT_EQ(names.size(), 2u);
    // A template ending in a single X is too short and must be refused.
    std::string bad = path("noX");
    EXPECT_EQ(wendal_mkstemp(bad.data()), -1);
}

TEST_F(WendalFileTest, ChownIsReal) {
    write_file("f", "x");
    // An id of -1 leaves that side unchanged. An owner may set the group to one of its own, so
    // this succeeds without root.
    EXPECT_EQ(wendal_chown(path("f").c_str(), -1, static_cast<int32_t>(getegid())), 0);
    // For root the next call would succeed, so the refusal cannot be shown in this process.
    if (geteuid() == 0) GTEST_SKIP() << "root may give files away";
    errno = 0;
    EXPECT_EQ(wendal_chown(path("f").c_str(), 0, -1), -1);
    EXPECT_EQ(errno, EPERM);
    // An ordinary user's real change of owner to 0 fails with EPERM, as just shown, so a result of
    // 0 tells that this call does not pass on such a refusal.
    EXPECT_EQ(wendal_NoOp3(path("f").c_str(), 0, 0), 0);
}

// As root, the refusal is shown by a child that drops to an ordinary user.
TEST_F(WendalFileTest, ChownToRootRefusedForOrdinaryUser) {
    // mkdtemp creates the directory with mode 0700, in which the child's other user could not
    // create its file.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    const std::string f = path("mine");
    vrxtest::other_user();
    // The child creates the file itself so that it is the owner. Each exit code names the step
    // that failed: 10 for changing user, 11 for creating the file, 12 for the permitted group
    // change, 13 for the refusal; only 0 passes.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && !vrxtest::other_user_become()) _exit(10);
            const int fd = open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0) _exit(11);
            close(fd);
            if (wendal_chown(f.c_str(), -1, static_cast<int32_t>(getegid())) != 0) _exit(12);
            errno = 0;
            if (wendal_chown(f.c_str(), 0, -1) != -1 || errno != EPERM) _exit(13);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(WendalFileTest, StatRecordAndTimes) {
    write_file("f", "hello");
    // The two times differ so that swapping access and modification time would show.
    const wendal_utimbuf_t t = {1000000, 2000000};
    ASSERT_EQ(wendal_utimbuf(path("f").c_str(), &t), 0);
    wendal_stat_t st;
    ASSERT_EQ(wendal_stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(st.atime, 1000000);
    EXPECT_EQ(st.mtime, 2000000);
    EXPECT_EQ(st.blksize, 512);
    EXPECT_EQ(st.uid, geteuid());
    EXPECT_EQ(st.mode & 0777, 0644);

    const wendal_timeval_t tv[2] = {{5, 0}, {7, 0}};
    FILE* f = std::fopen(path("f").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // With a null path the file is taken from the stream. The second element of tv is the
    // modification time, so the later fstat must read 7.
    EXPECT_EQ(wendal_utime(nullptr, f, tv), 0);
    std::fclose(f);
    const int fd = open(path("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(wendal_fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.mtime, 7);

    // A time before 1970 is clamped to 0, not wrapped.
    const wendal_timeval_t old[2] = {{-100, 0}, {-100, 0}};
    ASSERT_EQ(wendal_utimes(path("f").c_str(), old), 0);
    ASSERT_EQ(wendal_stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.mtime, 0);
}

TEST_F(WendalFileTest, LinksAndReadlink) {
    write_file("t", "abc");
    // The target is stored as given, relative to the link's directory, so its length is 1 and not
    // that of a full path.
    ASSERT_EQ(symlink("t", path("l").c_str()), 0);
    // The buffer starts zeroed because the native readlink adds no terminator; the string
    // comparison below then holds whether or not the wrapper adds one.
    char buf[16] = {};
    EXPECT_EQ(wendal_readlink(path("l").c_str(), buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "t");
    errno = 0;
    EXPECT_EQ(wendal_readlink(path("t").c_str(), buf, sizeof buf), -1);
    EXPECT_EQ(errno, EINVAL);
    wendal_stat_t st;
    ASSERT_EQ(wendal_lstat(path("l").c_str(), &st), 0);
    // The mask 0xF000 keeps the file type bits, and 0xA000 is the type of a symbolic link; a call
    // that followed the link would give the regular file's type instead.
    EXPECT_EQ(st.mode & 0xF000, 0xA000);
}

TEST_F(WendalFileTest, MkdirAppliesUmask) {
    // A fixed umask makes the result independent of the caller's environment: 0777 without 022 is
    // 0755. The old mask returns before any assertion can leave the test, since the umask belongs
    // to the whole process.
    const mode_t old = umask(022);
    EXPECT_EQ(wendal_mkdir(path("d").c_str(), 0777), 0);
    umask(old);
    struct stat s;
    ASSERT_EQ(stat(path("d").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0755u);
    EXPECT_EQ(wendal_chmod(path("d").c_str(), 0700), 0);
    EXPECT_EQ(wendal_rmdir(path("d").c_str()), 0);
    EXPECT_EQ(wendal_rmdir(path("d").c_str()), -1);
}

TEST_F(WendalFileTest, TruncateAndPread) {
    write_file("f", "0123456789");
    EXPECT_EQ(wendal_truncate(path("f").c_str(), 4), 0);
    EXPECT_EQ(read_file("f"), "0123");
    const int fd = open(path("f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char b[2];
    // Two bytes are read from offset 2 of "0123", giving "23". The buffer has no terminator, so
    // the string is built with an explicit length.
    EXPECT_EQ(wendal_pread(fd, b, 2, 2), 2);
    EXPECT_EQ(std::string(b, 2), "23");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);  // the descriptor's position is untouched
    EXPECT_EQ(wendal_ftruncate(fd, 1), 0);
    close(fd);
    EXPECT_EQ(read_file("f"), "0");
    EXPECT_EQ(wendal_unlink(path("f").c_str()), 0);
    EXPECT_EQ(wendal_IsNTFS(dir_.c_str()), 1);
}

TEST(WendalFsType, OwnersAndModesByFileSystemType) {
    // The key is unsigned long because values such as 0xFF534D42 would be negative in a signed
    // 32-bit type and no longer match.
    const std::pair<unsigned long, int> cases[] = {
        {0xEF53, 1},      // ext2/3/4
        {0x58465342, 1},  // xfs
        {0x01021994, 1},  // tmpfs
        {0x6969, 1},      // nfs keeps POSIX owners
        {0x4d44, 0},      // msdos, vfat
        {0x2011BAB0, 0},  // exfat
        {0x5346544e, 0},  // ntfs
        {0x7366746e, 0},  // ntfs3
        {0x65735546, 0},  // fuse, fuseblk
        {0x517B, 0},      // smb
        {0xFF534D42, 0},  // cifs
        {0xFE534D42, 0},  // smb2
        {0x9660, 0},      // iso9660
    };
    for (auto [type, want] : cases)
        EXPECT_EQ(wendal_fs_type_has_owners(type), want) << std::hex << type;
    // A path that does not exist gives 1 as well, the same answer as for the test's own directory.
    EXPECT_EQ(wendal_IsNTFS("/nonexistent/x"), 1);
}

TEST_F(WendalFileTest, DirectoryWalk) {
    for (const char* n : {"a", "b", "c"}) write_file(n, n);
    errno = 0;
    EXPECT_EQ(wendal_opendir(path("none").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(wendal_opendir(path("a").c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);

    WendalDir* d = wendal_opendir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    // The system promises no order of entries, so the names are recorded as they come, and the
    // seek and rewind checks below compare with this record.
    std::vector<std::string> names;
    while (wendal_dirent_t* e = wendal_readdir(d)) {
        // The check runs before push_back, so the size is the index of the current entry: 0 for
        // the first, 4 for the last of five.
        EXPECT_EQ(e->d_off, static_cast<int32_t>(names.size()));
        EXPECT_EQ(e->d_reclen, 524);
        EXPECT_EQ(e->d_namlen, std::strlen(e->d_name));
        names.push_back(e->d_name);
    }
    EXPECT_EQ(names.size(), 5u);  // ".", ".." and the three files: nothing skipped
    EXPECT_EQ(wendal_telldir(d), 5);
    // Positions are entry indexes, so after a seek to 2 the next read must give the third recorded
    // name.
    wendal_seekdir(d, 2);
    wendal_dirent_t* e = wendal_readdir(d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->d_name, names[2]);
    EXPECT_EQ(e->d_off, 2);
    wendal_rewinddir(d);
    EXPECT_EQ(wendal_telldir(d), 0);
    e = wendal_readdir(d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->d_name, names[0]);
    EXPECT_EQ(wendal_closedir(d), 0);

    // Closing before any read frees the record (the sanitizer build sees leaks).
    WendalDir* unread = wendal_opendir(dir_.c_str());
    ASSERT_NE(unread, nullptr);
    EXPECT_EQ(wendal_closedir(unread), 0);
}

TEST_F(WendalFileTest, DirentCountsUtf16Units) {
    // In UTF-8 the name takes 2 + 4 = 6 bytes, while d_namlen must be 3. The ASCII names of
    // DirectoryWalk cannot tell the two counts apart.
    write_file("\xc3\xa9\xf0\x9f\x98\x80", "x");  // "é" and an emoji: 1 + 2 units
    WendalDir* d = wendal_opendir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    // Without this flag the test would pass if the walk never met the file.
    bool seen = false;
    while (wendal_dirent_t* e = wendal_readdir(d)) {
        if (e->d_name[0] == '\xc3') {
            EXPECT_EQ(e->d_namlen, 3);
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
    wendal_closedir(d);
}

}  // namespace
