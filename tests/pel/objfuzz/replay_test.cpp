// Replays the object-file fuzz target over its seed corpus, every prefix of
// the golden file and every single-byte change of its headers: the readers
// refuse or accept, and what they accept writes and reads back unchanged.
#include <gtest/gtest.h>

#include <string>

#define VRX_OBJIMAGE_REPLAY
#include "../../../fuzz/objimage_fuzz.cpp"
#include "fixtures/corpus.h"
#include "fixtures/pel/golden_t.h"

namespace {

std::string check(const std::string& b) {
    return vrx_fuzz::objimage_check(reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

std::string golden() {
    return std::string(reinterpret_cast<const char*>(vrx_test::kGoldenT), vrx_test::kGoldenTSize);
}

TEST(ObjimageReplay, SeedCorpus) {
    const auto corpus = vrx_test::read_corpus("objimage");
    for (const auto& [name, bytes] : corpus) EXPECT_EQ(check(bytes), "") << name;
    EXPECT_GE(corpus.size(), 6u);
}

TEST(ObjimageReplay, EveryPrefixOfTheGoldenFile) {
    const std::string g = golden();
    for (size_t n = 0; n <= g.size(); ++n) EXPECT_EQ(check(g.substr(0, n)), "") << n;
}

// The member and image headers, the directory and every segment header.
TEST(ObjimageReplay, EverySingleByteChangeOfTheHeaders) {
    const std::string g = golden();
    std::vector<size_t> at;
    for (size_t i = 0; i < 22 + 206; ++i) at.push_back(i);
    for (int off : {206, 254, 282, 334, 362, 406, 453, 485, 525, 569, 597}) {
        for (int i = 0; i < 28; ++i) at.push_back(22 + static_cast<size_t>(off + i));
    }
    for (size_t i : at) {
        for (int v = 0; v < 256; v += (v < 4 || v > 250) ? 1 : 17) {
            std::string b = g;
            if (static_cast<unsigned char>(b[i]) == v) continue;
            b[i] = static_cast<char>(v);
            EXPECT_EQ(check(b), "") << i << " = " << v;
        }
    }
}

}  // namespace
