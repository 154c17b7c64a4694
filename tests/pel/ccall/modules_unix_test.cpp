// The unix rows: descriptors limited to what Unix_open made, bounded reads,
// links, groups, the signal table and kill.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fixtures/prod_fixture.h"
#include "foundation/wendal/wd_signal.h"
#include "pel/ccall/CCG_unix.h"
#include "shim_fixture.h"

namespace {
using cctest::I;
using cctest::S;
using cctest::shim;

// Exercises the unix rows on real files, links, groups and processes, comparing each answer and
// errno with what the system itself reports. Descriptors are the shared state: a row accepts a
// descriptor that Unix_open handed out until Unix_close takes it back, and refuses others with
// EBADF. TearDown resets the module, so nothing a failed test left open carries over. The signal
// test needs no directory and stands outside the fixture; it resets the signal handlers itself.
class UnixRows : public ::testing::Test {
  protected:
    void TearDown() override { unix_reset_for_tests(); }
    vrxtest::ProdTempDir d;
};

TEST_F(UnixRows, ReadStopsAtNulAndReusesItsBuffer) {
    const std::string f = d / "data";
    {
        std::ofstream out(f, std::ios::binary);
        // The length is given because the text contains a NUL. The first read takes these five
        // bytes but its text stops at "ab"; the later reads begin beyond the NUL, among the z
        // characters.
        out.write("ab\0cd", 5);
        out << std::string(6000, 'z');
    }
    const int fd = shim("unix:Unix_open", {S(f.c_str()), I(0), I(0)}).num();
    ASSERT_GE(fd, 0);
    // Close-on-exec keeps the descriptor out of programs started later.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(shim("unix:Unix_read", {I(fd), I(5)}).text(), "ab");
    const cctest::Shim big = shim("unix:Unix_read", {I(fd), I(5000)});
    // Checked before the next read, because the row returns a pointer to a buffer it reuses: the
    // smaller read below overwrites this text at the same address.
    EXPECT_EQ(big.text().size(), 5000u);
    const cctest::Shim small = shim("unix:Unix_read", {I(fd), I(10)});
    EXPECT_EQ(small.text(), std::string(10, 'z'));
    EXPECT_EQ(small.r.v.p, big.r.v.p);
    const cctest::Shim neg = shim("unix:Unix_read", {I(fd), I(-1)});
    EXPECT_EQ(neg.text(), "");
    EXPECT_EQ(neg.err, EINVAL);
    EXPECT_EQ(shim("unix:Unix_close", {I(fd)}).num(), 1);
    // The first close took the descriptor off the module's list, so the second finds nothing to
    // close and answers 0.
    EXPECT_EQ(shim("unix:Unix_close", {I(fd)}).num(), 0);
}

TEST_F(UnixRows, OpenFlagsAreTheWindowsNumbers) {
    const std::string f = d / "new";
    // In the Windows numbering 0x101 is create (0x100) plus write-only (1). The value 0x40 tried
    // below is the create flag on Linux, and the row refuses it with EINVAL.
    const int fd = shim("unix:Unix_open", {S(f.c_str()), I(0x101), I(0600)}).num();
    ASSERT_GE(fd, 0);
    // The result is a success flag, not a byte count: "hi" gives 1, and an empty text gives 0.
    EXPECT_EQ(shim("unix:Unix_write", {I(fd), S("")}).num(), 0);
    EXPECT_EQ(shim("unix:Unix_write", {I(fd), S("hi")}).num(), 1);
    EXPECT_EQ(shim("unix:Unix_close", {I(fd)}).num(), 1);
    std::ifstream in(f);
    std::string got;
    in >> got;
    EXPECT_EQ(got, "hi");
    const cctest::Shim bad = shim("unix:Unix_open", {S(f.c_str()), I(0x40), I(0)});
    EXPECT_EQ(bad.num(), -1);
    EXPECT_EQ(bad.err, EINVAL);
}

TEST_F(UnixRows, ForeignDescriptorsAreLeftAlone) {
    const std::string f = d / "mine";
    const int own = open(f.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(own, 0);
    ASSERT_EQ(write(own, "abc", 3), 3);
    // Goes back to the start so that the read after the loop sees "abc" if no row has read from,
    // written to or closed the descriptor.
    lseek(own, 0, SEEK_SET);
    struct Case {
        const char* text;
        std::vector<cctest::Arg> args;
    } cases[] = {
        {"unix:Unix_read", {I(own), I(3)}},
        {"unix:Unix_write", {I(own), S("zz")}},
        {"unix:Unix_close", {I(own)}},
        {"unix:Unix_close", {I(2)}},
    };
    for (const Case& c : cases) {
        const cctest::Shim r = shim(c.text, c.args);
        EXPECT_EQ(r.err, EBADF) << c.text;
        // text() is "" for a result that is not a string, so the second half decides for those: an
        // integer result must be 0, while a string result just has to be empty.
        EXPECT_TRUE(r.text().empty() && (r.r.code == CCT_STRING || r.num() == 0)) << c.text;
    }
    char buf[4] = {};
    EXPECT_EQ(read(own, buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_NE(fcntl(2, F_GETFD), -1);
    close(own);
}

TEST_F(UnixRows, UnlinkLinksAndModes) {
    const std::string out = d / "outside";
    std::ofstream(out) << "keep";
    ASSERT_EQ(mkdir((d / "t").c_str(), 0700), 0);
    std::ofstream(d / "t/f") << "x";
    // The link points outside the directory. Unix_unlink removes the whole directory with the link
    // in it, and the target must survive.
    ASSERT_EQ(symlink(out.c_str(), (d / "t/l").c_str()), 0);
    EXPECT_EQ(shim("unix:Unix_unlink", {S((d / "t").c_str())}).num(), 1);
    EXPECT_EQ(access((d / "t").c_str(), F_OK), -1);
    EXPECT_EQ(access(out.c_str(), F_OK), 0);

    // Success is 0 here but 1 for Unix_chmod below, so the two results cannot be tested alike.
    EXPECT_EQ(shim("unix:Unix_chgrp", {S(out.c_str()), I(static_cast<int32_t>(getegid()))}).num(),
              0);
    EXPECT_EQ(shim("unix:Unix_chmod", {S(out.c_str()), I(0640)}).num(), 1);
    EXPECT_EQ(shim("unix:Unix_lstat", {S(out.c_str())}).num() & 0777, 0640);

    // A link target may be longer than the row can return; 1100 characters give "" and
    // ENAMETOOLONG, not a shortened path.
    const std::string target(1100, 'a');
    ASSERT_EQ(symlink(target.c_str(), (d / "long").c_str()), 0);
    const cctest::Shim r = shim("unix:Unix_readlink", {S((d / "long").c_str())});
    EXPECT_EQ(r.text(), "");
    EXPECT_EQ(r.err, ENAMETOOLONG);
    ASSERT_EQ(symlink("short", (d / "s").c_str()), 0);
    EXPECT_EQ(shim("unix:Unix_readlink", {S((d / "s").c_str())}).text(), "short");
}

TEST_F(UnixRows, Groups) {
    const group* g = getgrgid(getegid());
    ASSERT_NE(g, nullptr);
    // Copied at once because getgrgid returns storage that a later group lookup may overwrite.
    const std::string name = g->gr_name;
    EXPECT_EQ(shim("unix:Unix_groupid", {S(name.c_str())}).num(), static_cast<int32_t>(getegid()));
    EXPECT_EQ(shim("unix:Unix_groupid", {S("vrx_no_such_group_x")}).num(), -1);
    EXPECT_EQ(shim("unix:Unix_ingroup", {S(name.c_str())}).num(), 1);
    EXPECT_EQ(shim("unix:Unix_ingroup", {S("vrx_no_such_group_x")}).num(), 0);
}

int g_seen = 0;
void count_25(int) { ++g_seen; }

TEST(UnixSignals, TableAndKill) {
    EXPECT_EQ(unix_sig_to_wendal(20), 23);
    // Numbers with no counterpart give -1, whether they look like ordinary signals (17) or not (0,
    // 40, -3).
    for (int s : {17, 0, 40, -3}) EXPECT_EQ(unix_sig_to_wendal(s), -1) << s;

    g_seen = 0;
    // The handler is registered under 25 while the row sends 30, so it runs only if the two
    // numberings are matched up. The count is read after wendal_DeliverSignals, which runs the
    // handlers for signals that have arrived.
    wendal_signal(25, WendalSigFn(count_25));
    EXPECT_EQ(shim("unix:Unix_kill", {I(static_cast<int32_t>(getpid())), I(30)}).num(), 0);
    wendal_DeliverSignals();
    EXPECT_EQ(g_seen, 1);
    wendal::signal_reset_for_tests();

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // pause returns after a handled signal, so the loop keeps the child alive until a signal
        // ends it.
        for (;;) pause();
    }
    EXPECT_EQ(shim("unix:Unix_kill", {I(child), I(15)}).num(), 0);
    int ws = 0;
    ASSERT_EQ(waitpid(child, &ws, 0), child);
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM);

    // Process 1 is refused with EPERM even though the signal number is one the row accepts.
    const cctest::Shim r = shim("unix:Unix_kill", {I(1), I(15)});
    EXPECT_EQ(r.num(), -1);
    EXPECT_EQ(r.err, EPERM);
}

}  // namespace
