// Running out of memory in C++ code at C-style boundaries: the boundary
// takes the memory contexts' report and answers its failure value with
// ENOMEM, and no std::bad_alloc leaves it. The program replaces the C++
// heap so that the next requests can be made to fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/env.h"
#include "foundation/os/path.h"

namespace {
int g_fail_new = 0;
}  // namespace

// Kept out of line: inlined, the compiler would pair malloc with delete.
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (g_fail_new > 0) {
        --g_fail_new;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Boundary {
    const char* name;
    const char* (*call)();
};

const char* kLong = "a/relative/name/long/enough/to/need/the/heap";

const Boundary kBoundaries[] = {
    {"Env_Expand", [] { return Env_Expand(kLong); }},
    {"Path_MakeAbsolute", [] { return Path_MakeAbsolute(kLong); }},
    {"Path_Expand", [] { return Path_Expand(kLong); }},
};

TEST(OutOfMemory, TextBoundariesReportAndFail) {
    for (const Boundary& b : kBoundaries) {
        SCOPED_TRACE(b.name);
        emi_reset_for_tests();
        ASSERT_NE(b.call(), nullptr);  // works with memory to spare
        std::string err;
        const char* got;
        {
            vrx_test::StdCapture cap(2);
            g_fail_new = 1;
            errno = 0;
            got = b.call();
            g_fail_new = 0;
            err = cap.finish();
        }
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(errno, ENOMEM);
        // Straight to standard error, then message 101 from the stack.
        EXPECT_EQ(err, "Out of memory\nOut of memory\n");
        EXPECT_TRUE(emi_empty(0));
    }
}

TEST(OutOfMemory, TheBoundaryHelperPassesResultsThrough) {
    EXPECT_EQ(vrx::oom_boundary(-1, [] { return 7; }), 7);
    vrx_test::StdCapture cap(2);
    EXPECT_EQ(vrx::oom_boundary(-1, []() -> int { throw std::bad_alloc(); }), -1);
    EXPECT_EQ(cap.finish(), "Out of memory\nOut of memory\n");
}

}  // namespace
