// Replays the security rule fuzz target over its seed corpus.
#include <gtest/gtest.h>

#include <string>

#define VRX_ACS_RULES_REPLAY
#include "../../../fuzz/acs_rules_fuzz.cpp"
#include "fixtures/corpus.h"
#include "foundation/capture/std_capture.h"

namespace {

TEST(AcsRulesReplay, SeedCorpus) {
    const auto corpus = vrx_test::read_corpus("acs_rules");
    EXPECT_GE(corpus.size(), 15u);
    for (const auto& [name, text] : corpus) {
        vrx_test::StdCapture out(1);  // audit lines of the checks
        const std::string err =
            vrx_fuzz::acs_rules_check(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        out.finish();
        EXPECT_EQ(err, "") << name;
    }
}

}  // namespace
