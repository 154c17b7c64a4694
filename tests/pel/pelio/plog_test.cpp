// The personal log file: stamped lines and prints move from the standard
// streams into an owner-only file that is never reached through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/util/pelio_log.h"
#include "pel/ccall/ccall_handles.h"
#include "pel/lib/pelio_plog.h"
#include "pelio_fixture.h"

using namespace pelt;

namespace {

time_t fixed_clock() { return 86400 * 365; }  // 01/01/1971 00:00:00 UTC

class PelioPlog : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::string(VRX_BUILD_DIR) + "/tmp/pelio_plog_" + std::to_string(getpid());
        ::mkdir(dir_.c_str(), 0700);
        pelio_set_clock(&fixed_clock);
    }
    void TearDown() override {
        pelio_plog_reset_for_tests();
        pelio_reset_for_tests();
        ccall_streams_reset_for_tests();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_;
};

TEST_F(PelioPlog, StandardStreamsGoToTheFileStampedInUtc) {
    const std::string log = dir_ + "/one.log";
    shim("pelio:Pelio_set_personal_logfile", {S(log.c_str())});
    testing::internal::CaptureStdout();
    shim("pelio:Pelio_log_message", {I(2), S("first\nsecond\n")});
    shim("pelio:Pelio_print", {S("plain\n")});
    shim("pelio:Pelio_log_message", {I(3), S("")});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(slurp(log), "01/01/1971 00:00:00 GMT first\n01/01/1971 00:00:00 GMT second\nplain\n");

    // A stream the script opened keeps its output, with local stamps.
    const std::string other = dir_ + "/other.txt";
    const int h = shim("pelio:Pelio_fopen", {S(other.c_str()), S("w")}).num();
    shim("pelio:Pelio_log_message", {I(h), S("x")});
    shim("pelio:Pelio_fclose", {I(h)});
    EXPECT_EQ(slurp(other), std::string(pelio_timestamp(1)) + "x");

    // A second file closes the first; later lines go to the second.
    const std::string two = dir_ + "/two.log";
    shim("pelio:Pelio_set_personal_logfile", {S(two.c_str())});
    shim("pelio:Pelio_print", {S("later\n")});
    EXPECT_EQ(slurp(two), "later\n");
    EXPECT_EQ(slurp(log).find("later"), std::string::npos);
}

TEST_F(PelioPlog, OwnerOnlyFileAndNoLinks) {
    const mode_t old = ::umask(0);
    const std::string log = dir_ + "/mode.log";
    shim("pelio:Pelio_set_personal_logfile", {S(log.c_str())});
    shim("pelio:Pelio_print", {S("m\n")});
    ::umask(old);
    struct stat sb {};
    ASSERT_EQ(::stat(log.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    const std::string target = dir_ + "/target";
    std::ofstream(target) << "";
    const std::string link = dir_ + "/link.log";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    shim("pelio:Pelio_set_personal_logfile", {S(link.c_str())});
    testing::internal::CaptureStdout();
    shim("pelio:Pelio_print", {S("kept\n")});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kept\n");
    EXPECT_EQ(slurp(target), "");

    // A FIFO at the path is refused without waiting for a reader.
    const std::string fifo = dir_ + "/fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    shim("pelio:Pelio_set_personal_logfile", {S(fifo.c_str())});
    testing::internal::CaptureStdout();
    shim("pelio:Pelio_print", {S("stays\n")});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "stays\n");

    // An empty path never opens anything.
    shim("pelio:Pelio_set_personal_logfile", {S("")});
    testing::internal::CaptureStdout();
    shim("pelio:Pelio_print", {S("out\n")});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "out\n");
}

TEST_F(PelioPlog, RelativePathSurvivesChdir) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    shim("pelio:Pelio_set_personal_logfile", {S("rel.log")});
    ASSERT_EQ(::chdir("/"), 0);
    shim("pelio:Pelio_print", {S("here\n")});
    // Stamped lines from C code take the same route, as the trace does.
    Pelio_log_message(stderr, "trace line\n");
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(slurp(dir_ + "/rel.log"), "here\n01/01/1971 00:00:00 GMT trace line\n");
}

}  // namespace
