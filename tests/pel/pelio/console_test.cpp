// Console input through the rows: standard input replaced by a pipe, a
// file or a pseudo-terminal, with the between-polls seam standing in for
// the requests the engine serves meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "pel/lib/pelio_console.h"
#include "pelio_fixture.h"

using namespace pelt;

namespace {

// The seam takes a plain function pointer, which a lambda with captures cannot become, so
// serve_hook forwards to whatever the test has put here. Calling an empty std::function would
// throw, hence the check.
std::function<void()> g_serve;
void serve_hook() {
    if (g_serve) g_serve();
}

// Puts a descriptor on 0 for one test and restores the real one after.
class StdinSwap : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = ::dup(0);
        ASSERT_GE(saved_, 0);
        pelio_console_set_serve(&serve_hook);
    }
    void TearDown() override {
        // Cleared first, because the lambdas refer to locals of a test body that has already
        // ended.
        g_serve = nullptr;
        pelio_console_reset_for_tests();
        ::dup2(saved_, 0);
        ::close(saved_);
        if (writer_ >= 0) ::close(writer_);
    }
    // Once p[0] is copied onto 0 and closed, descriptor 0 is the pipe's one read end and writer_
    // its one write end.
    void use_pipe() {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::dup2(p[0], 0);
        ::close(p[0]);
        writer_ = p[1];
    }
    void feed(const std::string& s) const {
        ASSERT_EQ(::write(writer_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // With the write end closed the reader gets end of file after the bytes still in the pipe. The
    // -1 keeps TearDown from closing the number again.
    void end_input() {
        ::close(writer_);
        writer_ = -1;
    }
    int saved_ = -1;
    int writer_ = -1;
};

// Handle 1 is standard input for these rows; 2 is refused with EINVAL in a test below.
std::string fgetsnb(int h = 1) { return text(shim("pelio:Pelio_fgetsnb", {I(h)})); }

using PelioConsolePipe = StdinSwap;

TEST_F(PelioConsolePipe, LineArrivesAcrossServedRequests) {
    use_pipe();
    feed("ab");
    int passes = 0;
    // "ab" has no line end, so the read keeps serving between polls until the third pass supplies
    // the rest.
    g_serve = [&] {
        if (++passes == 3) feed("c\n");
    };
    EXPECT_EQ(fgetsnb(), "abc\n");
    EXPECT_GE(passes, 3);
}

TEST_F(PelioConsolePipe, LongInputSplitsAt1023AndEndGivesTheRest) {
    use_pipe();
    // 3000 bytes without a line end come back as 1023 + 1023 + 954. They fit the pipe's buffer, so
    // the write does not block although nobody reads yet.
    feed(std::string(3000, 'x'));
    end_input();
    EXPECT_EQ(fgetsnb().size(), 1023u);
    EXPECT_EQ(fgetsnb().size(), 1023u);
    EXPECT_EQ(fgetsnb().size(), 954u);
    EXPECT_EQ(fgetsnb(), "");
}

TEST_F(PelioConsolePipe, OtherReadsSeeWhatTheReadLeft) {
    use_pipe();
    // All three pieces are in the pipe before the first read, so whatever that read takes beyond
    // "one\n" must remain available to the other two rows.
    feed("one\ntwo\nthree");
    end_input();
    EXPECT_EQ(fgetsnb(), "one\n");
    EXPECT_EQ(text(shim("pelio:Pelio_fgets", {I(1)})), "two\n");
    EXPECT_EQ(text(shim("pelio:Pelio_fread", {I(1), I(100)})), "three");
}

TEST_F(PelioConsolePipe, InterruptBusyAndOtherStreams) {
    use_pipe();
    g_serve = [] { shim("pelio:Pelio_interrupt_fgetsnb"); };
    EXPECT_EQ(fgetsnb(), "");

    // A read started while one waits ends at once; the outer one goes on.
    std::string inner;
    int inner_err = 0;
    g_serve = [&] {
        // Runs the nested read once: afterwards inner holds at least the "|", so later passes
        // return here. The line for the outer read is fed after the nested one has ended, which
        // shows that the nested read did not wait for input.
        if (!inner.empty() || inner_err != 0) return;
        auto r = shim("pelio:Pelio_fgetsnb", {I(1)});
        inner = text(r) + "|";
        inner_err = r.err;
        feed("outer\n");
    };
    EXPECT_EQ(fgetsnb(), "outer\n");
    EXPECT_EQ(inner, "|");
    EXPECT_EQ(inner_err, EBUSY);

    g_serve = nullptr;
    auto other = shim("pelio:Pelio_fgetsnb", {I(2)});
    EXPECT_EQ(text(other), "");
    EXPECT_EQ(other.err, EINVAL);
}

TEST_F(PelioConsolePipe, FilesEmptyAndOneLine) {
    const std::string p =
        std::string(VRX_BUILD_DIR) + "/tmp/pelio_console_" + std::to_string(getpid());
    // An empty file gives end of file at once, and the other line holds a two-byte UTF-8 character
    // that must come through unchanged.
    for (const std::string& content : {std::string(), std::string("caf\xc3\xa9\n")}) {
        {
            FILE* f = std::fopen(p.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
        const int fd = ::open(p.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ::dup2(fd, 0);
        ::close(fd);
        EXPECT_EQ(fgetsnb(), content);
        // The second file must not meet state left from the first; the hook is then set again, as
        // in SetUp.
        pelio_console_reset_for_tests();
        pelio_console_set_serve(&serve_hook);
    }
    ::unlink(p.c_str());
}

class PelioConsoleTty : public StdinSwap {
  protected:
    void SetUp() override {
        StdinSwap::SetUp();
        // TearDown still runs after a skip; master_ is then -1, so it leaves out the terminal
        // checks.
        if (::access("/dev/ptmx", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/ptmx";
        int slave = -1;
        ASSERT_EQ(::openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
        ::dup2(slave, 0);
        ::close(slave);
        ASSERT_EQ(::tcgetattr(0, &before_), 0);
    }
    void TearDown() override {
        if (master_ >= 0) {
            // Compared while the slave is still on descriptor 0 and the master is open: the base
            // TearDown puts the real standard input back.
            termios after{};
            if (::tcgetattr(0, &after) == 0) {
                EXPECT_EQ(after.c_lflag, before_.c_lflag);
                EXPECT_EQ(std::memcmp(after.c_cc, before_.c_cc, sizeof after.c_cc), 0);
            }
        }
        StdinSwap::TearDown();
        if (master_ >= 0) ::close(master_);
    }
    void type(const std::string& s) const {
        ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // Types the keys on the first served pass, then reads the line.
    std::string read_typed(const char* row, const std::string& keys, std::string* echoed) {
        // The keys go out once, on the first pass, when the read is already under way; further
        // passes type nothing.
        bool typed = false;
        g_serve = [&] {
            if (!typed) type(keys);
            typed = true;
        };
        // Catches what the read itself prints. An echo made by the terminal would go to the master
        // instead.
        testing::internal::CaptureStdout();
        std::string r = text(shim(row, {I(1)}));
        *echoed = testing::internal::GetCapturedStdout();
        return r;
    }
    // -1 while no terminal is open, or after a test has hung it up.
    int master_ = -1;
    termios before_{};
};

TEST_F(PelioConsoleTty, KeysEditTheLine) {
    std::string echoed;
    // DEL and backspace each remove one character, hello to hell to hel, and each echoes back,
    // blank, back. The return key arrives as a newline.
    EXPECT_EQ(read_typed("pelio:Pelio_fgetsnb", "hello\x7f\x08\r", &echoed), "hel\n");
    EXPECT_EQ(echoed, "hello\b \b\b \b\n");
    // One DEL removes both bytes of the character, leaving an empty line; after it, Ctrl-D on an
    // empty line ends the input.
    EXPECT_EQ(read_typed("pelio:Pelio_fgetsnb", "\xc3\xa9\x7f\r", &echoed), "\n");
    EXPECT_EQ(read_typed("pelio:Pelio_fgetsnb", "\x04", &echoed), "");

    shim("pelio:Pelio_echo_off", {I(1)});
    EXPECT_EQ(read_typed("pelio:Pelio_fgetsnb", "abc\r", &echoed), "abc\n");
    EXPECT_EQ(echoed, "");
}

TEST_F(PelioConsoleTty, PasswordNeverEchoesAndStopsAtItsLimit) {
    std::string echoed;
    EXPECT_EQ(read_typed("pelio:Pelio_fgetpassword", "secret\r", &echoed), "secret\n");
    EXPECT_EQ(echoed, "");
    // The limit is 1022 characters plus the newline. The read ends there without a return key, and
    // "rest\r" stays for the next read, which needs no new keys.
    const std::string keys(1022, 'p');
    EXPECT_EQ(read_typed("pelio:Pelio_fgetpassword", keys + "rest\r", &echoed), keys + "\n");
    EXPECT_EQ(read_typed("pelio:Pelio_fgetsnb", "", &echoed), "rest\n");
}

TEST_F(PelioConsoleTty, InterruptAndHangUp) {
    g_serve = [] { shim("pelio:Pelio_interrupt_fgetsnb"); };
    EXPECT_EQ(fgetsnb(), "");
    // Closes the master while the read waits. Setting -1 stops a later pass and TearDown from
    // closing it twice, and skips the comparison of a terminal that is gone.
    g_serve = [&] {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    };
    EXPECT_EQ(fgetsnb(), "");
}

}  // namespace
