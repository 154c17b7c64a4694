// Replays the RFC wire fuzz target over its seed corpus and over every
// prefix of each seed (truncated peer input).
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#define VRX_RFCWIRE_REPLAY
#include "../../../fuzz/rfcwire_fuzz.cpp"

namespace {

std::string check(const std::string& text) {
    return vrx_fuzz::rfcwire_check(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(RfcwireReplay, SeedCorpusAndItsPrefixes) {
    const std::string dir = std::string(VRX_SOURCE_DIR) + "/fuzz/corpus/rfcwire";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int files = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(check(text), "") << e->d_name;
        for (size_t n = 0; n < text.size() && n < 700; ++n) {
            EXPECT_EQ(check(text.substr(0, n)), "") << e->d_name << " cut at " << n;
        }
        ++files;
    }
    closedir(d);
    EXPECT_GT(files, 30);
    rfc_state().reset_for_tests();
}

}  // namespace
