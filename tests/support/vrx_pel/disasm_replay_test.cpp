// Replays the disassembler fuzz target over its committed corpus
// (fuzz/corpus/disasm), each input whole and cut short, so both CI builds
// run every input the fuzzer kept; among them images whose function
// symbols have no code in the image.
#include <gtest/gtest.h>

#include <string>

#define VRX_DISASM_REPLAY
#include "../../../fuzz/disasm_fuzz.cpp"
#include "fixtures/corpus.h"

namespace {

TEST(DisasmReplay, CorpusWholeAndCut) {
    const auto corpus = vrx_test::read_corpus("disasm");
    EXPECT_GE(corpus.size(), 13u);
    vrx_fuzz::disasm_impl::g_images = 0;
    for (const auto& [name, bytes] : corpus) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        EXPECT_EQ(vrx_fuzz::disasm_check(p, bytes.size()), "") << name;
        for (size_t n : {bytes.size() / 2, bytes.size() > 0 ? bytes.size() - 1 : 0})
            EXPECT_EQ(vrx_fuzz::disasm_check(p, n), "") << name << " cut at " << n;
    }
    EXPECT_GT(vrx_fuzz::disasm_impl::g_images, 0u) << "no image got through";
}

}  // namespace
