// Replays the text-form fuzz target over its seed corpus and over the
// shared text cases, in both profiles and both forms: every accepted text
// must write, read back and write again unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#define VRX_TEXTFORM_REPLAY
#include "../../../fuzz/textform_fuzz.cpp"
#include "fixtures/corpus.h"
#include "foundation/value/text_cases.h"

namespace {

std::string check(const std::string& text) {
    return vrx_fuzz::textform_check(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(TextformReplay, SeedCorpus) {
    const auto corpus = vrx_test::read_corpus("textform");
    for (const auto& [name, text] : corpus) EXPECT_EQ(check(text), "") << name;
    EXPECT_GT(corpus.size(), 100u);
}

TEST(TextformReplay, SharedCases) {
    for (const auto* list : {&vrx_test::text_round_trips(), &vrx_test::text_rejections(),
                             &vrx_test::tools_refusals()}) {
        for (const auto& c : *list) EXPECT_EQ(check(c.text), "") << c.text;
    }
}

// Every prefix of the accepted texts: truncated peer input.
TEST(TextformReplay, TruncatedTexts) {
    for (const auto& c : vrx_test::text_round_trips()) {
        for (size_t n = 0; n < c.text.size(); ++n) {
            EXPECT_EQ(check(c.text.substr(0, n)), "") << c.text.substr(0, n);
        }
    }
}

}  // namespace
