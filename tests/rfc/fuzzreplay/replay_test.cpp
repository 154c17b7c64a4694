// Replays the RFC socket, frame and settings fuzz targets over their
// committed corpora (fuzz/corpus/<target>), each input whole and cut short,
// so both CI builds run every input the fuzzers kept.
#include <gtest/gtest.h>

#include <string>

#define VRX_RFCSTREAM_REPLAY
#define VRX_RFCUDP_REPLAY
#define VRX_ESDFRAME_REPLAY
#define VRX_JAVAPIPE_REPLAY
#define VRX_SOCKS_REPLAY
#define VRX_RFCCFG_REPLAY
#include "../../../fuzz/esdframe_fuzz.cpp"
#include "../../../fuzz/javapipe_fuzz.cpp"
#include "../../../fuzz/rfccfg_fuzz.cpp"
#include "../../../fuzz/rfcstream_fuzz.cpp"
#include "../../../fuzz/rfcudp_fuzz.cpp"
#include "../../../fuzz/socks_fuzz.cpp"
#include "fixtures/corpus.h"

namespace {

using Check = std::string (*)(const uint8_t*, size_t);

struct Target {
    const char* corpus;
    Check check;
    size_t min_inputs;
    size_t* hits;  // what the target got through: a harness that reaches nothing fails
};

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, CorpusWholeAndCut) {
    const Target& t = GetParam();
    const auto corpus = vrx_test::read_corpus(t.corpus);
    EXPECT_GE(corpus.size(), t.min_inputs) << "fuzz/corpus/" << t.corpus;
    *t.hits = 0;
    for (const auto& [name, bytes] : corpus) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        EXPECT_EQ(t.check(p, bytes.size()), "") << name;
        // Cut inputs: a peer or a file that ends early.
        for (size_t n : {bytes.size() / 2, bytes.size() > 0 ? bytes.size() - 1 : 0}) {
            EXPECT_EQ(t.check(p, n), "") << name << " cut at " << n;
        }
    }
    EXPECT_GT(*t.hits, 0u) << "nothing got through";
}

INSTANTIATE_TEST_SUITE_P(
    Rfc, FuzzReplay,
    ::testing::Values(
        Target{"rfcstream", vrx_fuzz::rfcstream_check, 8, &vrx_fuzz::rfcstream_impl::g_hits},
        Target{"rfcudp", vrx_fuzz::rfcudp_check, 8, &vrx_fuzz::rfcudp_impl::g_hits},
        Target{"esdframe", vrx_fuzz::esdframe_check, 8, &vrx_fuzz::esdframe_impl::g_hits},
        Target{"javapipe", vrx_fuzz::javapipe_check, 6, &vrx_fuzz::javapipe_impl::g_hits},
        Target{"socks", vrx_fuzz::socks_check, 6, &vrx_fuzz::socks_impl::g_hits},
        Target{"rfccfg", vrx_fuzz::rfccfg_check, 8, &vrx_fuzz::rfccfg_impl::g_hits}),
    [](const ::testing::TestParamInfo<Target>& i) { return std::string(i.param.corpus); });

}  // namespace
