// 64-bit file status: the missing file, a sparse file beyond 4 GiB, the
// 32-bit record's refusal, and the inode against the native call.
#include "foundation/os/f64.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "fixtures/tempdir.h"
#include "foundation/wendal/wd_file.h"

namespace {

using F64Test = testdir::TempDirTest;

TEST_F(F64Test, MissingFile) {
    const std::string p = dir_ + "/none";
    EXPECT_EQ(f64_filesize(p.c_str()), -1);
    f64_stat_t st;
    // Cleared first, so a leftover ENOENT cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(f64_stat(p.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(F64Test, SparseFileBeyond4GiB) {
    const std::string p = dir_ + "/big";
    const int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 5368709120 bytes, above the 4294967296 that 32 bits can count. The shift needs the 64-bit
    // operand, since a plain int would overflow.
    const int64_t five_gib = int64_t{5} << 30;
    // Extends the file with a hole, so the test needs hardly any disk space.
    ASSERT_EQ(ftruncate(fd, five_gib), 0);
    close(fd);

    EXPECT_EQ(f64_filesize(p.c_str()), five_gib);
    f64_stat_t st;
    ASSERT_EQ(f64_stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.size, five_gib);
    EXPECT_EQ(st.blksize, 512);
    EXPECT_EQ(st.mode & 0xF000, 0x8000);

    struct stat native;
    ASSERT_EQ(stat(p.c_str(), &native), 0);
    EXPECT_EQ(st.ino, static_cast<uint64_t>(native.st_ino));
    EXPECT_EQ(st.uid, native.st_uid);
    EXPECT_EQ(st.mtime, native.st_mtime);

    wendal_stat_t small;
    errno = 0;
    // The size does not fit the 32-bit record, and the call fails with EOVERFLOW instead of
    // returning a truncated number.
    EXPECT_EQ(wendal_stat(p.c_str(), &small), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_EQ(f64_stat(p.c_str(), nullptr), 0);
}

TEST_F(F64Test, LstatSeesTheLink) {
    const std::string target = dir_ + "/t";
    const std::string link = dir_ + "/l";
    const int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    // The relative target is resolved from the link's own directory, not from the working
    // directory.
    ASSERT_EQ(symlink("t", link.c_str()), 0);
    f64_stat_t st;
    ASSERT_EQ(f64_lstat(link.c_str(), &st), 0);
    EXPECT_EQ(st.mode & 0xF000, 0xA000);
    ASSERT_EQ(f64_stat(link.c_str(), &st), 0);
    // Three bytes are the target's contents. The link itself would measure one, the length of its
    // path "t".
    EXPECT_EQ(st.size, 3);
    FILE* f = f64_fopen(link.c_str(), "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
}

}  // namespace
