// UTF-8 file calls: the byte-order-mark skip, close-on-exec opens, the
// current directory and the creation mode of open.
#include "foundation/os/utf8file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fixtures/tempdir.h"

namespace {

// Runs the UTF-8 file calls on real files under dir_, which the base fixture supplies. Most stream
// tests follow one path: make puts exact bytes on disk, a utf8_ call opens them, and rest drains
// the stream, so the comparison shows where the open left the read position. Where the bytes on
// disk matter, utf8_fopen_raw reads them with the mark still in place. The other tests ask the
// kernel directly, through fcntl, fstat and getcwd, what a call did.
class Utf8FileTest : public testdir::TempDirTest {
  protected:
    // Goes through plain fopen in binary mode, so the content reaches the disk unchanged and does
    // not depend on the calls under test. An ASSERT_ macro cannot stand here, because it returns
    // no value.
    std::string make(const std::string& name, const std::string& content) {
        const std::string p = dir_ + "/" + name;
        FILE* f = std::fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        return p;
    }
    // Reads from the current position to the end and does not rewind. c is an int so that a 0xFF
    // byte stays distinct from EOF.
    static std::string rest(FILE* f) {
        std::string s;
        int c;
        while ((c = std::fgetc(f)) != EOF) s += static_cast<char>(c);
        return s;
    }
};

TEST_F(Utf8FileTest, ByteOrderMarkSkippedOnRead) {
    const std::string p = make("bom.txt", "\xEF\xBB\xBFhello");
    for (const char* mode : {"r", "a+", "rb"}) {
        FILE* f = utf8_fopen(p.c_str(), mode);
        ASSERT_NE(f, nullptr) << mode;
        EXPECT_EQ(rest(f), "hello") << mode;
        std::fclose(f);
    }
    FILE* raw = utf8_fopen_raw(p.c_str(), "r");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(rest(raw), "\xEF\xBB\xBFhello");
    std::fclose(raw);

    FILE* w = utf8_fopen(p.c_str(), "r+");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(rest(w), "hello");
    std::fclose(w);
}

TEST_F(Utf8FileTest, ShortFileReadFromStart) {
    const std::string p = make("two", "ab");
    FILE* f = utf8_fopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rest(f), "ab");
    std::fclose(f);
    // Two bytes match the mark and the third does not, so all three must still be delivered.
    const std::string q = make("almost", "\xEF\xBBx");
    f = utf8_fopen(q.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rest(f), "\xEF\xBBx");
    std::fclose(f);
}

TEST_F(Utf8FileTest, AppendModeStillWritesAtEnd) {
    const std::string p = make("log",
                               "\xEF\xBB\xBF"
                               "one\n");
    FILE* f = utf8_fopen(p.c_str(), "a+");
    ASSERT_NE(f, nullptr);
    // Skipping the mark moves only the read position. In append mode the text lands at the end,
    // after the 7 bytes already there.
    std::fputs("two\n", f);
    std::fclose(f);
    f = utf8_fopen_raw(p.c_str(), "rb");
    EXPECT_EQ(rest(f),
              "\xEF\xBB\xBF"
              "one\ntwo\n");
    std::fclose(f);
}

TEST_F(Utf8FileTest, PipeDeliversEverything) {
    // A pipe cannot seek, so bytes taken for the mark check cannot be fetched again by rewinding.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    // With a write end still open, rest would wait forever instead of meeting the end of the file.
    close(fds[1]);
    FILE* f = utf8_fdopen(fds[0], "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rest(f), "abc");
    std::fclose(f);
}

// A descriptor already moved into the file is read from where it stands:
// the mark check never rewinds it to the start.
TEST_F(Utf8FileTest, FdopenPartWayReadsFromThere) {
    // From offset 1 only the last two bytes of the mark remain. That is not a whole mark, so they
    // are delivered.
    const struct {
        const char* content;
        off_t at;
        const char* want;
    } cases[] = {
        {"abcdef", 2, "cdef"},
        {"\xEF\xBB\xBF"
         "abc",
         3, "abc"},
        {"\xEF\xBB\xBF"
         "abc",
         1,
         "\xBB\xBF"
         "abc"},
        {"\xEF\xBB\xBF"
         "abc",
         0, "abc"},
        {"abcdef", 0, "abcdef"},
    };
    for (const auto& c : cases) {
        const std::string p = make("part", c.content);
        const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, c.at, SEEK_SET), c.at);
        FILE* f = utf8_fdopen(fd, "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(rest(f), c.want) << c.content << " at " << c.at;
        std::fclose(f);
    }
}

TEST_F(Utf8FileTest, OpensAreCloseOnExec) {
    const std::string p = make("f", "x");
    FILE* f = utf8_fopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    // The flag belongs to a descriptor, so the reopened stream needs it again. The call takes f
    // over, and only g is closed.
    FILE* g = utf8_freopen(p.c_str(), "r", f);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(fcntl(fileno(g), F_GETFD) & FD_CLOEXEC);
    std::fclose(g);
    const int fd = utf8_open(p.c_str(), O_RDONLY, -1);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    const int c = utf8_creat((dir_ + "/c").c_str(), 0600);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(fcntl(c, F_GETFD) & FD_CLOEXEC);
    close(c);
}

TEST_F(Utf8FileTest, OpenWithoutModeCreatesWithUmask) {
    const mode_t old = umask(027);
    const int fd = utf8_open((dir_ + "/new").c_str(), O_CREAT | O_WRONLY, -1);
    // The umask is process-wide, so it goes back before an assertion can leave the test.
    umask(old);
    ASSERT_GE(fd, 0);
    struct stat s;
    ASSERT_EQ(fstat(fd, &s), 0);
    // With mode -1 the file gets 0666 less the umask: 0666 & ~027 = 0640.
    EXPECT_EQ(s.st_mode & 0777, 0640u);
    close(fd);
    const int t = utf8_open(dir_.c_str(), O_TMPFILE | O_RDWR, -1);
    if (t >= 0) {  // not every file system has O_TMPFILE
        ASSERT_EQ(fstat(t, &s), 0);
        EXPECT_NE(s.st_mode & 0600, 0u);
        close(t);
    }
}

TEST_F(Utf8FileTest, GetcwdBuffers) {
    char* here = utf8_getcwd(nullptr, 1024);
    ASSERT_NE(here, nullptr);
    char native[4096];
    ASSERT_NE(getcwd(native, sizeof native), nullptr);
    EXPECT_STREQ(here, native);
    utf8_free(here);

    // strlen leaves out the terminator, so len is one byte short and len + 1 fits exactly.
    const size_t len = std::strlen(native);
    errno = 0;
    EXPECT_EQ(utf8_getcwd(nullptr, len), nullptr);  // no room for the terminator
    EXPECT_EQ(errno, ERANGE);
    char exact[4096];
    EXPECT_EQ(utf8_getcwd(exact, len + 1), exact);
    EXPECT_EQ(utf8_getdcwd(3, exact, len + 1), exact);
    EXPECT_STREQ(exact, native);
}

TEST_F(Utf8FileTest, LinksAndDirectories) {
    const std::string p = make("t", "abc");
    EXPECT_EQ(utf8_symlink("t", (dir_ + "/s").c_str()), 0);
    EXPECT_EQ(utf8_link(p.c_str(), (dir_ + "/h").c_str()), 0);
    char buf[8] = {};
    EXPECT_EQ(utf8_readlink((dir_ + "/s").c_str(), buf, sizeof buf), 1);
    wendal_stat_t st;
    ASSERT_EQ(utf8_stat((dir_ + "/h").c_str(), &st), 0);
    // The names t and h share one inode; the symbolic link s does not count.
    EXPECT_EQ(st.nlink, 2);
    ASSERT_EQ(utf8_mkdir((dir_ + "/d").c_str(), 0700), 0);
    WendalDir* d = utf8_opendir((dir_ + "/d").c_str());
    ASSERT_NE(d, nullptr);
    int n = 0;
    while (utf8_readdir(d) != nullptr) ++n;
    // An empty directory still yields "." and "..".
    EXPECT_EQ(n, 2);
    EXPECT_EQ(utf8_closedir(d), 0);
    EXPECT_EQ(utf8_rename(p.c_str(), (dir_ + "/d/t").c_str()), 0);
    // rmdir needs an empty directory, so the moved file goes first. Its data lives on under h.
    EXPECT_EQ(utf8_unlink((dir_ + "/d/t").c_str()), 0);
    EXPECT_EQ(utf8_rmdir((dir_ + "/d").c_str()), 0);
    EXPECT_EQ(utf8_access((dir_ + "/h").c_str(), 4), 0);
}

}  // namespace
