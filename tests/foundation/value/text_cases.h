// Texts shared by the text-form tests and the replay of the text-form fuzz
// target: the examples that read back to themselves, and the inputs the
// readers must refuse (with their message, or quietly in the tools'
// profile).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vrx_test {

using namespace std::string_literals;

struct TextCase {
    std::string text;
    int32_t msg;  // the message on top of the error stack; 0: none
    bool raw;
};

// Texts that read whole and write back the same, hex (raw = false) or raw.
inline const std::vector<TextCase>& text_round_trips() {
    static const std::vector<TextCase> cases = {
        {"a42", 0, false},
        {"A", 0, false},
        {"l3,ab'B", 0, false},
        {"oa3", 0, false},
        {"s2,01AB", 0, false},
        {"oL", 0, false},
        {"q", 0, false},
        {"m3,1Aa5a7", 0, false},
        {"m1,1A", 0, false},
        {"p2a1l1,x", 0, false},
        {"p5a1p2a1a2", 0, false},
        {"MA", 0, false},
        {"MMA", 0, false},
        {"NAL", 0, false},
        {"NMAp2AL", 0, false},
        {"Mp2AL", 0, false},
        {"m3,4p2ASp2a1s2,01ABp2a2s0,", 0, false},
        {"m3,4p2ASp2a1s2,\x01\xABp2a2s0,"s, 0, true},
        {"n5,2l3,defm3,1Aa1a2m3,1Ll1,xl1,y", 0, false},
        {"n5,2s1,FFm3,1Aa1a2m3,1Ss2,0102s0,", 0, false},
        {"n5,2s1,\xFFm3,1Aa1a2m3,1Ss2,\x01\x02s0,"s, 0, true},
        {"n0,-1Qm1,1Am1,1L", 0, false},
        {"om3,4p2ALp2a1l1,xp2a2l0,", 0, false},
        {"om2,4p2ASp2a1s1,\x00"s, 0, true},
        {"m2,1Ooa1", 0, false},
        {"m3,1MAm2,1Aa1m1,1A", 0, false},
        {"m2,1NALn0,-1Qm2,1Aa1m2,1Ll0,", 0, false},
        {"p10a1n0,-1Qm1,1Am1,1Lp5l1,zp2AAm1,1A", 0, false},
        {"m2,1l3,prol1,a", 0, false},
        {"Nk1e+00e5", 0, false},
        {"p2k1e+00e-12", 0, false},
        {"p5p2a1k0.5e+00e5", 0, false},
        {"p2k1.000000020040877e+20e5", 0, false},
        {"p2k1.#QNANe5", 0, false},
        {"m3,1Ook1oe5", 0, false},
    };
    return cases;
}

// Texts every reader refuses, each with its message (in the engine).
inline const std::vector<TextCase>& text_rejections() {
    static const std::vector<TextCase> cases = {
        // labels and scalars
        {"R", 5300, false},
        {"r5", 5300, false},
        {"!", 5300, false},
        {"", 5300, false},
        {"1", 5300, false},
        {"T", 5300, false},
        {"t", 5300, false},
        {"@", 5300, false},
        {"`", 5300, false},
        {"\0"s, 5300, false},
        {"\x81", 5300, false},
        {"M", 5300, false},
        {"N", 5300, false},
        {"n0,-1", 5300, false},
        {"P", 4902, false},
        {"o", 5300, false},
        {"oR", 5300, false},
        {"l3", 5400, false},
        {"l5,ab", 5400, false},
        {"l", 5400, false},
        {"lx", 5400, false},
        {"l2,a'", 5400, false},
        {"l1,`", 5400, false},
        {"l99999999999,", 5400, false},
        {"s1,0G", 5400, false},
        {"s2,01A", 5400, false},
        {"s1", 5400, false},
        {"s-1,", 5400, false},
        {"s2147483647,", 5400, false},
        {"s3,\x01\x02"s, 5400, true},
        // arrays: numbers, room, slot sizes, element kinds
        {"m", 4404, false},
        {"mx", 4404, false},
        {"m3", 4404, false},
        {"m3,", 4404, false},
        {"m3,x", 4404, false},
        {"m-1,1A", 4404, false},
        {"m0,1A", 4404, false},
        {"m2,0AA", 4404, false},
        {"m1,1000A", 4404, false},
        {"m2,2AA", 4404, false},
        {"m2,5p2AAp2a1a2", 4404, false},
        {"m2,4p2AAp3a1a2a3", 4404, false},
        {"m2,4p2AAa1", 4404, false},
        {"m2,4p2AAa1a1a1a1", 4404, false},
        {"m2,4AAAA", 4404, false},
        {"m3,1Aa1l1,x", 4404, false},
        {"m2,1La1", 4404, false},
        {"m2,1Oa1", 4404, false},
        {"m2,1MAML", 4404, false},
        {"m2,4p2ALp2a1a2", 4404, false},
        {"m99,1A", 4404, false},
        {"m2147483647,1A", 4404, false},
        {"m5,999A", 4404, false},
        {"m3,1Aa1", 5300, false},
        {"m2,4p2AAp2a1", 5300, false},
        // composites: sizes and room
        {"p", 4902, false},
        {"px", 4902, false},
        {"p-1", 4902, false},
        {"p998" + std::string(997, 'A'), 4902, false},
        {"p3a1", 4902, false},
        {"p2a1", 5300, false},
        {"p2a1p0", 4902, false},
        {"p5a1p9a1a1a1a1", 4902, false},
        {"p4a1p9", 4902, false},
        {"op", 4902, false},
        // tables: numbers, arrays, counts, keys, default
        {"n", 4504, false},
        {"nx", 4504, false},
        {"n5", 4504, false},
        {"n5,", 4504, false},
        {"n5,x", 4504, false},
        {"n5,-", 4504, false},
        {"n5,-2Qm1,1Am1,1L", 4504, false},
        {"n0,-1Q", 4504, false},
        {"n0,-1Qa1m1,1A", 4504, false},
        {"n0,-1Qm1,1Aa1", 4504, false},
        {"n0,-1Qm1,1A", 4504, false},
        {"n0,-1Qm2,1Aa1m1,1L", 4504, false},
        {"n0,-1Qm3,1Aa1a1m3,1Ll1,xl1,y", 4504, false},
        {"n0,-1a5m1,1Am1,1L", 4504, false},
        {"n0,-1Qm3,1Ss1,\x01s1,\x01m3,1Aa1a2"s, 4504, true},
        {"NA", 5300, false},
    };
    return cases;
}

// Texts the tools' profile refuses quietly: no message, nil.
inline const std::vector<TextCase>& tools_refusals() {
    static const std::vector<TextCase> cases = {
        {"n0,-1Qm1,1Am1,1L", 0, false},
        {"NAL", 0, false},
        {"p2a1l1,x", 0, false},
        {"P", 0, false},
        {"m2,4p2AAp2a1a2", 0, false},
        {"m2,2AA", 0, false},
        {"m2,1NALNAL", 0, false},
        {"Mp2AA", 0, false},
        {"oa1", 0, true},
        {"m2,1Ooa1", 0, true},
    };
    return cases;
}

}  // namespace vrx_test
