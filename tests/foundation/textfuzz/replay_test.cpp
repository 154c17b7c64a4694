// Replays the text-form fuzz target over its seed corpus and over the
// shared text cases, in both profiles and both forms: every accepted text
// must write, read back and write again unchanged.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define VRX_TEXTFORM_REPLAY
#include "../../../fuzz/textform_fuzz.cpp"
#include "foundation/value/text_cases.h"

namespace {

std::string check(const std::string& text) {
    return vrx_fuzz::textform_check(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(TextformReplay, SeedCorpus) {
    const std::string dir = std::string(VRX_SOURCE_DIR) + "/fuzz/corpus/textform";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int files = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(check(text), "") << e->d_name;
        ++files;
    }
    closedir(d);
    EXPECT_GT(files, 100);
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
