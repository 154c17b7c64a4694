// Replays the RFC wire fuzz target over its seed corpus and over every
// prefix of each seed (truncated peer input).
#include <gtest/gtest.h>

#include <string>

#define VRX_RFCWIRE_REPLAY
#include "../../../fuzz/rfcwire_fuzz.cpp"
#include "fixtures/corpus.h"

namespace {

std::string check(const std::string& text) {
    return vrx_fuzz::rfcwire_check(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(RfcwireReplay, SeedCorpusAndItsPrefixes) {
    const auto corpus = vrx_test::read_corpus("rfcwire");
    for (const auto& [name, text] : corpus) {
        EXPECT_EQ(check(text), "") << name;
        for (size_t n = 0; n < text.size() && n < 700; ++n) {
            EXPECT_EQ(check(text.substr(0, n)), "") << name << " cut at " << n;
        }
    }
    EXPECT_GT(corpus.size(), 30u);
    rfc_state().reset_for_tests();
}

}  // namespace
