// Replays the interpreter fuzz target over its seed corpus (the example
// listings' images, bare and in archives), over every instruction of the
// operands and calls listings with its opcode byte set to each of 0-70 and
// its address-mode byte to each of 0x00-0x7F, and over every prefix of two
// images. Nothing may crash or trip a sanitizer, and each failed call must
// leave a message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#define VRX_INTERP_REPLAY
#include "../../../fuzz/interp_fuzz.cpp"
#include "fixtures/corpus.h"
#include "fixtures/pel/golden_t.h"
#include "fixtures/pel_asm.h"
#include "pel/obj/inst.h"

namespace {

std::string check(const std::string& b) {
    return vrx_fuzz::interp_check(reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

// The bare library that the assembler makes of a listing.
std::string assembled(const std::string& listing) {
    const std::string mem = std::string(MFIL_MEMPREFIX) + "replay_src";
    std::string diag;
    EXPECT_TRUE(vrxtest::pel_assemble_file(vrxtest::pel_fixture_dir() + "/" + listing, mem, &diag))
        << diag;
    MFIL* r = mfil_open(mem.c_str(), "rb");
    if (r == nullptr) return {};
    const unsigned char* bulk = mfil_get_bulk(r);
    const uint32_t n =
        (uint32_t{bulk[0]} << 24) | (uint32_t{bulk[1]} << 16) | (uint32_t{bulk[2]} << 8) | bulk[3];
    std::string bytes(reinterpret_cast<const char*>(bulk + 4), n);
    mfil_close(r);
    mfil_globals().reset_for_tests();
    return bytes;
}

// Where the code segment's records start in the library: the records as
// the disk holds them, found in the file.
size_t code_offset(const std::string& lib, int32_t* count) {
    const std::string mem = std::string(MFIL_MEMPREFIX) + "replay_code";
    *count = 0;
    if (!mfil_put_bulk(mem.c_str(), lib.data(), static_cast<int32_t>(lib.size()))) return 0;
    const MTXID m = mtx_open(__FILE__, __LINE__);
    size_t at = std::string::npos;
    if (OLIB* l = olib_open(m, mem.c_str())) {
        MFIL* s = nullptr;
        if (olib_next(l, &s) != nullptr) {
            if (OIMG* img = Oimg_read(m, s, 1)) {
                const OSEG* code = img->dir[OSID_INST].seg;
                std::string disk(static_cast<size_t>(code->used) * INST_SIZE, '\0');
                for (int32_t k = 0; k < code->used; ++k)
                    inst_to_net(code->data + static_cast<size_t>(k) * code->elsize,
                                reinterpret_cast<unsigned char*>(&disk[k * INST_SIZE]));
                at = lib.find(disk);
                *count = code->used;
            }
            olib_close(l);
        }
    }
    mtx_reset_for_tests();
    mfil_globals().reset_for_tests();
    emi_reset_for_tests();
    return at;
}

TEST(InterpReplay, SeedCorpus) {
    const auto corpus = vrx_test::read_corpus("interp");
    for (const auto& [name, bytes] : corpus) EXPECT_EQ(check(bytes), "") << name;
    EXPECT_GE(corpus.size(), 20u);
}

TEST(InterpReplay, OpcodeAndModeBytesOfEveryInstruction) {
    for (const char* listing : {"operands.pasm", "calls.pasm"}) {
        SCOPED_TRACE(listing);
        const std::string lib = assembled(listing);
        int32_t n = 0;
        const size_t at = code_offset(lib, &n);
        ASSERT_NE(at, std::string::npos);
        ASSERT_GT(n, 0);
        for (int32_t k = 0; k < n; ++k) {
            const size_t rec = at + static_cast<size_t>(k) * INST_SIZE;
            for (int op = 0; op <= 70; ++op) {
                std::string b = lib;
                b[rec] = static_cast<char>(op);
                EXPECT_EQ(check(b), "") << "instruction " << k << " opcode " << op;
            }
            for (int mode = 0; mode <= 0x7F; ++mode) {
                std::string b = lib;
                b[rec + 2] = static_cast<char>(mode);
                EXPECT_EQ(check(b), "") << "instruction " << k << " mode " << mode;
            }
        }
    }
}

TEST(InterpReplay, EveryPrefixOfTwoImages) {
    const std::string golden(reinterpret_cast<const char*>(vrx_test::kGoldenT),
                             vrx_test::kGoldenTSize);
    const std::string calls = assembled("calls.pasm");
    for (const std::string* img : {&golden, &calls})
        for (size_t n = 0; n <= img->size(); ++n) EXPECT_EQ(check(img->substr(0, n)), "") << n;
}

}  // namespace
