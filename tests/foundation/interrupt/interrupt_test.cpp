// Console interrupts: real signals sent to a forked child that installed the
// handlers, so the handler thread and the default actions never touch the
// test process itself.
#include "foundation/os/interrupt.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "foundation/os/msg.h"
#include "foundation/wendal/wd_proc.h"

namespace {

// Judges the interrupt handlers from outside: a forked child installs them and signals itself, and
// the parent looks at the text from a pipe and at the wait status. Inside the child a body waits
// for the interrupt flag, then returns 0 or a number that tells which check failed, since a failed
// expectation there would not reach the parent. The last test instead calls the handlers directly
// in the test process, with message output sent to a string.
const std::string kTestProg = VRX_BUILD_DIR "/bin/testprog_args";

// status is the raw value from waitpid and must be taken apart with the W macros; -1 stays if the
// wait fails.
struct ChildResult {
    std::string out;
    int status = -1;
};

// Runs body in a forked child with standard output on a pipe. A watchdog
// alarm ends a child that hangs instead of letting the test wait.
ChildResult run_in_child(const std::function<int()>& body) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Text still buffered at the fork would be copied into the child and flushed into the pipe as
    // if the body had printed it.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        close(fds[1]);
        // A child ended by the alarm counts as signalled by SIGALRM, so it fails both the exit
        // checks and the SIGHUP checks.
        alarm(20);
        int code = body();
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors copied from the test process, but
        // it does not flush stdio either, hence the flush before it.
        _exit(code);
    }
    // While the parent holds a write end, read never reports end of file and the loop below would
    // not finish.
    close(fds[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // Waiting comes after reading, because a child that fills the pipe blocks until someone
    // empties it.
    waitpid(pid, &r.status, 0);
    return r;
}

// Flushes stdio before writing directly, so that banners printed earlier keep their place in the
// output.
void say(const char* text) {
    std::fflush(stdout);
    ssize_t ignored = write(1, text, std::strlen(text));
    (void)ignored;
}

// Spins until the handler has set the flag. It has no limit of its own and relies on the child's
// alarm.
void wait_for_flag() {
    while (!interrupt_IsSet()) sched_yield();
}

TEST(Interrupt, CtrlCPrintsTheFullBannerAndTheFlagHolds) {
    ChildResult r = run_in_child([] {
        if (!interrupt_Install(interrupt_CtrlHandler)) return 10;
        if (interrupt_IsSet()) return 11;
        kill(getpid(), SIGINT);
        wait_for_flag();
        // wait_for_flag has already read the flag once, so this second read shows that reading
        // does not clear it.
        if (!interrupt_IsSet()) return 12;
        say("held\n");
        interrupt_ClearFlag();
        return interrupt_IsSet() ? 13 : 0;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(r.out, "\n*************** Caught CTRL_C_EVENT ***************\nheld\n");
}

TEST(Interrupt, HangupWithTheShortHandlerEndsTheProcessBySighup) {
    ChildResult r = run_in_child([] {
        interrupt_Install(interrupt_CtrlHandlerShort);
        // The short handler declines the hangup, so the default action kills the child inside the
        // loop and the return is not reached.
        kill(getpid(), SIGHUP);
        while (true) pause();
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
    EXPECT_EQ(WTERMSIG(r.status), SIGHUP);
    EXPECT_EQ(r.out, "");
}

TEST(Interrupt, TerminationWithTheShortHandlerIsAShutdown) {
    ChildResult r = run_in_child([] {
        interrupt_Install(interrupt_CtrlHandlerShort);
        kill(getpid(), SIGTERM);
        wait_for_flag();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(r.out, "\n************** Caught CTRL_SHUTDOWN_EVENT **************\n");
}

TEST(Interrupt, IgnoredCtrlCChangesNothingAndChildrenInheritIt) {
    ChildResult r = run_in_child([] {
        interrupt_Install(interrupt_CtrlHandler);
        interrupt_IgnoreCtrlC();
        kill(getpid(), SIGINT);
        // The ignored SIGINT sets no flag, so this second signal gives the wait something to end
        // on. A banner for the first would show up in the output.
        kill(getpid(), SIGQUIT);
        wait_for_flag();
        const char* report = wendal_exec_capture(kTestProg.c_str(), nullptr, nullptr, 0, 0);
        if (report == nullptr) return 20;
        std::string text = report;
        // An ignored signal stays ignored across exec, and the signal mask is inherited too, so
        // the program's report shows what it was handed.
        say(text.find("sigint ign\n") != std::string::npos ? "child ignores\n" : "child not\n");
        say(text.find("mask 0\n") != std::string::npos ? "mask empty\n" : "mask set\n");
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(r.out,
              "\n*************** Caught CTRL_BREAK_EVENT ***************\n"
              "child ignores\nmask empty\n");
}

TEST(Interrupt, LastInstalledHandlerIsAskedFirst) {
    ChildResult r = run_in_child([] {
        interrupt_Install(interrupt_CtrlHandler);
        interrupt_Install(interrupt_CtrlHandlerShort);
        kill(getpid(), SIGQUIT);
        wait_for_flag();
        // Without this the next wait would return at once on the old flag, before the second
        // signal was handled.
        interrupt_ClearFlag();
        // The short handler declines a close; the full one takes it.
        kill(getpid(), SIGHUP);
        wait_for_flag();
        interrupt_ClearFlag();
        // Without the full handler a close ends the process.
        interrupt_Remove(interrupt_CtrlHandler);
        kill(getpid(), SIGHUP);
        while (true) pause();
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
    EXPECT_EQ(WTERMSIG(r.status), SIGHUP);
    // The short banner has one star fewer on each side, which tells which handler answered.
    EXPECT_EQ(r.out,
              "\n************** Caught CTRL_BREAK_EVENT **************\n"
              "\n*************** Caught CTRL_CLOSE_EVENT ***************\n");
}

std::string g_sunk;
void sink(const void* text, unsigned int type) {
    g_sunk += std::to_string(type) + ":" + static_cast<const char*>(text);
}

TEST(Interrupt, HandlersCalledDirectly) {
    Msg_SetOutput(sink);
    g_sunk.clear();
    // 3 has no event name here, so the banner prints the number. A result of 1 means handled and 0
    // declined.
    EXPECT_EQ(interrupt_CtrlHandler(3), 1);
    EXPECT_EQ(interrupt_IsSet(), 1);
    interrupt_ClearFlag();
    EXPECT_EQ(interrupt_CtrlHandlerShort(CTRL_CLOSE_EVENT), 0);
    EXPECT_EQ(interrupt_CtrlHandlerShort(CTRL_LOGOFF_EVENT), 0);
    EXPECT_EQ(interrupt_IsSet(), 0);
    EXPECT_EQ(interrupt_CtrlHandler(CTRL_LOGOFF_EVENT), 1);
    interrupt_ClearFlag();
    interrupt_SetFlag();
    EXPECT_EQ(interrupt_IsSet(), 1);
    interrupt_ClearFlag();
    // The sink is shared by the whole process, so it is taken out before the text is compared.
    Msg_SetOutput(nullptr);
    EXPECT_EQ(g_sunk,
              "1:\n*************** Caught 3 ***************\n"
              "1:\n*************** Caught CTRL_LOGOFF_EVENT ***************\n");
    // The other tests install handlers only in their children, so there is nothing to remove here.
    EXPECT_EQ(interrupt_Remove(interrupt_CtrlHandler), 0);
}

}  // namespace
