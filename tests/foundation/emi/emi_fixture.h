// Fixture for the error-stack tests: a clean stack, no FILELINE, the
// engine profile, and helpers that capture standard error.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/base/profile.h"
#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"

class EmiTest : public ::testing::Test {
  protected:
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }

    static void clean() {
        unsetenv("FILELINE");
        vrx_profile_reset_for_tests();
        emi_reset_for_tests();
    }

    // Flushes with the tag and returns what reached standard error.
    static std::string flush(int tag, int* result = nullptr) {
        vrx_test::StdCapture err(2);
        int r = emi_flush(tag);
        if (result != nullptr) *result = r;
        return err.finish();
    }

    // A catalogue message formatted into a heap string.
    static std::string get(int32_t msgno, std::initializer_list<emi_arg> args = {}) {
        char* text = nullptr;
        if (emi_get(&text, 0, msgno, args) == nullptr) return "<none>";
        std::string out(text);
        std::free(text);
        return out;
    }

    static void push(int32_t msgno, std::initializer_list<emi_arg> args = {}, int sev = 2) {
        emi_push(sev, "src/test/emi", 10, 0, msgno, args);
    }
};
