// Replays the dump fuzz target over its seed corpus, over every cut of the
// corpus dumps and over hostile snippets: every accepted dump must write,
// read back to the same records and write again unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#define VRX_DUMP_REPLAY
#include "../../../fuzz/dump_fuzz.cpp"
#include "fixtures/corpus.h"

namespace {

std::string check(const std::string& text) {
    return vrx_fuzz::dump_check(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::vector<std::pair<std::string, std::string>> corpus() { return vrx_test::read_corpus("dump"); }

TEST(DumpReplay, SeedCorpus) {
    const auto files = corpus();
    EXPECT_GE(files.size(), 10u);
    for (const auto& [name, text] : files) EXPECT_EQ(check(text), "") << name;
}

TEST(DumpReplay, EveryCutOfTheCorpus) {
    for (const auto& [name, text] : corpus()) {
        for (size_t n = 0; n < text.size(); ++n)
            EXPECT_EQ(check(text.substr(0, n)), "") << name << " " << n;
    }
}

// The loader's own path runs in the replay: the loadable seed goes in whole,
// and every cut of it is refused as text, never loaded.
TEST(DumpReplay, TheLoaderTakesTheLoadableSeedAndNoCutOfIt) {
    std::string text;
    for (const auto& [name, t] : corpus())
        if (name == "loadable.dump") text = t;
    ASSERT_FALSE(text.empty());
    Msg_SetOutput(vrx_fuzz::silent);
    bool illegal = true;
    EXPECT_EQ(vrx_fuzz::dump_load(text, &illegal), 1);
    EXPECT_FALSE(illegal);
    for (size_t n = 0; n < text.size(); n += 7) {
        EXPECT_EQ(vrx_fuzz::dump_load(text.substr(0, n), &illegal), 0) << n;
        // A cut inside the version line is a missing line, not bad text.
        if (n > text.find('\n')) {
            EXPECT_TRUE(illegal) << n;
        }
    }
    Msg_SetOutput(nullptr);
}

TEST(DumpReplay, HostileSnippets) {
    const std::string head = "version 5.0.1\nplatform WINDOWS_NT\nschemaversion 0110\n";
    for (const std::string& s : {
             head + "table attrib\nrs\ni:1\ns:x\ni:2\ntx2147483647\n",
             head + "table attrib\nrs\ni:1\ns:x\ni:2\ntx99999999999\n",
             head + "table attrib\nrs\ni:1\ns:x\ni:2\ntx1\n\\a\nte\n",
             head + "table attrib\nrs\ni:1\ns:x\ni:2\ntn\nbi1\nZZ\nbe\n",
             head + "table attrib\nrs\ni:99999999999\n",
             head + "table attrib\nrs\nf:1e999\n",
             head + "table attrib\nxx\n",
             head + "table attri\n",
             std::string("version \0\n", 10),
             "version " + std::string(400, 'v') + "\n",
         })
        EXPECT_EQ(check(s), "") << s.substr(0, 120);
}

}  // namespace
