// The handle table and the stream table on it: handles are non-zero, a
// closed or forged handle is refused, the close action runs once, and the
// standard streams have fixed handles that are never closed through it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "fixtures/prod_fixture.h"
#include "pel/ccall/ccall_handles.h"

namespace {

int g_closed = 0;
void count_close(int&) { ++g_closed; }

TEST(Handles, StaleAndForgedHandlesAreRefused) {
    g_closed = 0;
    CCallHandles<int> t(count_close);
    const int32_t a = t.add(10);
    const int32_t b = t.add(20);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    EXPECT_NE(a, b);
    ASSERT_NE(t.get(a), nullptr);
    EXPECT_EQ(*t.get(a), 10);
    EXPECT_EQ(t.close(a), 1);
    EXPECT_EQ(g_closed, 1);
    EXPECT_EQ(t.get(a), nullptr);
    EXPECT_EQ(t.close(a), 0);
    EXPECT_EQ(g_closed, 1);
    const int32_t c = t.add(30);  // reuses a's slot under a new generation
    EXPECT_NE(c, a);
    EXPECT_EQ(t.get(a), nullptr);
    EXPECT_EQ(*t.get(c), 30);
    for (int32_t forged : {0, -1, 1, 2, 0x7fff0001, b + 1}) EXPECT_EQ(t.get(forged), nullptr);
    t.clear();
    EXPECT_EQ(g_closed, 3);
    EXPECT_EQ(t.get(b), nullptr);
}

TEST(Handles, StreamTable) {
    EXPECT_EQ(ccall_stream_get(CCALL_STDIN), stdin);
    EXPECT_EQ(ccall_stream_get(CCALL_STDOUT), stdout);
    EXPECT_EQ(ccall_stream_get(CCALL_STDERR), stderr);
    errno = 0;
    EXPECT_EQ(ccall_stream_close(CCALL_STDERR), EOF);
    EXPECT_EQ(errno, EBADF);

    vrxtest::ProdTempDir d;
    FILE* fp = std::fopen((d / "s").c_str(), "w");
    ASSERT_NE(fp, nullptr);
    const int32_t h = ccall_stream_add(fp);
    ASSERT_GT(h, CCALL_STDERR);
    EXPECT_EQ(ccall_stream_get(h), fp);
    EXPECT_EQ(ccall_stream_close(h), 0);
    EXPECT_EQ(ccall_stream_get(h), nullptr);
    EXPECT_EQ(ccall_stream_close(h), EOF);
    ccall_streams_reset_for_tests();
}

}  // namespace
