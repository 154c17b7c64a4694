// The shared helpers: assertion line, main-thread check, big-endian codec,
// exit statuses.
#define VRX_MODULE_PATH "src/util/test"
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <thread>

#include "foundation/base/byteorder.h"
#include "foundation/base/exit_status.h"
#include "foundation/base/main_thread.h"
#include "foundation/base/vrx_assert.h"

namespace {

// Pins the small helpers that other code builds on: the text of a failed assertion, the answer to
// whether the caller is on the main thread, the byte order of stored integers, and the mapping of
// results to process exit statuses. The thread checks compare the main thread, a second thread and
// a forked child. The codec and status checks are mostly tables of a value and its expected form.
TEST(VrxAssertDeathTest, PrintsLogicalPathAndAborts) {
    int x = 1;
    // The file in the message comes from VRX_MODULE_PATH, which is defined ahead of the includes,
    // so the pattern expects that logical path and leaves the line number open.
    EXPECT_DEATH(VRX_ASSERT(x == 2),
                 "^Assertion failed: x == 2, file src/util/test, line [0-9]+\n");
}

TEST(VrxAssert, PassingCheckDoesNothing) {
    int x = 2;
    VRX_ASSERT(x == 2);
    SUCCEED();
}

TEST(MainThread, OnlyTheMainThreadIsMain) {
    EXPECT_TRUE(vrx::on_main_thread());
    // Starts as true so that the check below passes only if the thread has really stored false.
    bool other = true;
    std::thread([&] { other = vrx::on_main_thread(); }).join();
    EXPECT_FALSE(other);
    // A child forked by the main thread runs on its own main thread.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status and leaves with _exit, which skips the exit
    // handlers and stdio flushing it inherited from the test process.
    if (child == 0) _exit(vrx::on_main_thread() ? 0 : 1);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    VRX_ASSERT_MAIN_THREAD();
}

#ifndef NDEBUG
TEST(MainThreadDeathTest, DebugBuildsAssertOffTheMainThread) {
    EXPECT_DEATH(std::thread([] { VRX_ASSERT_MAIN_THREAD(); }).join(),
                 "Assertion failed: ::vrx::on_main_thread\\(\\), file src/util/test, line");
}
#endif

struct Be32Case {
    uint32_t value;
    std::array<unsigned char, 4> bytes;
};

TEST(ByteOrder, Be32RoundTripsInNetworkOrder) {
    const Be32Case cases[] = {
        {0x00000000u, {0x00, 0x00, 0x00, 0x00}},
        {0x01020304u, {0x01, 0x02, 0x03, 0x04}},
        {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
        {0x80000001u, {0x80, 0x00, 0x00, 0x01}},
    };
    for (const auto& c : cases) {
        std::array<unsigned char, 4> out{};
        vrx::store_be32(out.data(), c.value);
        EXPECT_EQ(out, c.bytes) << std::hex << c.value;
        EXPECT_EQ(vrx::load_be32(c.bytes.data()), c.value);
    }
}

TEST(ByteOrder, SignedAnd16And64) {
    unsigned char b[8];
    // -2 is 0xFFFFFFFE in two's complement, so the first byte stored is 0xFF and the last is 0xFE.
    vrx::store_be32s(b, -2);
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(b[3], 0xFE);
    EXPECT_EQ(vrx::load_be32s(b), -2);
    vrx::store_be16(b, 0xA1B2);
    EXPECT_EQ(b[0], 0xA1);
    EXPECT_EQ(vrx::load_be16(b), 0xA1B2);
    vrx::store_be64(b, 0x0102030405060708ull);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[7], 0x08);
    EXPECT_EQ(vrx::load_be64(b), 0x0102030405060708ull);
}

TEST(ExitStatus, EightBitMapping) {
    // Values from 0 to 255 pass unchanged and others become 255. Without that, 256 and -256 would
    // keep only their low eight bits and read as 0, success.
    const std::pair<int, int> cases[] = {
        {0, 0}, {1, 1}, {255, 255}, {-1, 255}, {256, 255}, {-256, 255}, {1000, 255},
    };
    for (auto [in, want] : cases) EXPECT_EQ(vrx::exit_status(in), want) << in;
}

TEST(ExitStatus, CountsNeverReadAsSuccess) {
    // Positive counts stop at 125, so 126 gives 125 and 256 cannot wrap to 0; a negative count
    // gives 255.
    const std::pair<int, int> cases[] = {
        {0, 0}, {1, 1}, {125, 125}, {126, 125}, {256, 125}, {100000, 125}, {-3, 255},
    };
    for (auto [in, want] : cases) EXPECT_EQ(vrx::exit_count(in), want) << in;
}

}  // namespace
