// Replays the script I/O text fuzz target over its seed corpus and over
// every prefix of each seed (texts cut anywhere).
#include <gtest/gtest.h>

#include <string>

#define VRX_PELIO_TEXT_REPLAY
#include "../../../fuzz/pelio_text_fuzz.cpp"
#include "fixtures/corpus.h"

namespace {

std::string check(const std::string& text) {
    return vrx_fuzz::pelio_text_check(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(PelioTextReplay, SeedCorpusAndPrefixes) {
    const auto corpus = vrx_test::read_corpus("pelio_text");
    ASSERT_GE(corpus.size(), 10u);
    for (const auto& [name, text] : corpus) {
        for (size_t n = 0; n <= text.size(); ++n)
            EXPECT_EQ(check(text.substr(0, n)), "") << name << " cut at " << n;
    }
}

}  // namespace
