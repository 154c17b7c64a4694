// Shared pieces of the object-file tests: a clean runtime per test, byte
// builders for records and segments, and the golden image built through
// the record creators.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "fixtures/pel/golden_t.h"
#include "fixtures/tempdir.h"
#include "foundation/base/byteorder.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/mfil.h"
#include "foundation/value/dval.h"
#include "pel/obj/dsym.h"
#include "pel/obj/dvalseg.h"
#include "pel/obj/fsym.h"
#include "pel/obj/ilst.h"
#include "pel/obj/inst.h"
#include "pel/obj/link.h"
#include "pel/obj/msym.h"
#include "pel/obj/oimg.h"
#include "pel/obj/olib.h"
#include "pel/obj/oseg.h"
#include "pel/obj/sref.h"
#include "pel/obj/tspc.h"
#include "pel/obj/tsym.h"

namespace objtest {

using Bytes = std::string;

inline Bytes golden() {
    return Bytes(reinterpret_cast<const char*>(vrx_test::kGoldenT), vrx_test::kGoldenTSize);
}

// Each word becomes four bytes, high byte first whatever the host order: be({1, 2}) gives 00 00 00
// 01 00 00 00 02.
inline Bytes be(std::initializer_list<uint32_t> words) {
    Bytes b;
    for (uint32_t w : words) {
        unsigned char p[4];
        vrx::store_be32(p, w);
        b.append(reinterpret_cast<char*>(p), 4);
    }
    return b;
}

// Reads four bytes without a bounds check, so off + 4 must not exceed b.size().
inline uint32_t word_at(const Bytes& b, size_t off) {
    return vrx::load_be32(reinterpret_cast<const unsigned char*>(b.data()) + off);
}

// Overwrites four bytes in place and does not grow the string; the bound of word_at applies here
// too.
inline void put_word(Bytes* b, size_t off, uint32_t v) {
    vrx::store_be32(reinterpret_cast<unsigned char*>(b->data()) + off, v);
}

// Seven words, 28 bytes. The size is that of one record on file, not of the host structure, and
// the count is not compared with the records that the caller appends.
inline Bytes seg_header(int32_t id, int32_t size, int32_t count) {
    return be({0, static_cast<uint32_t>(id), static_cast<uint32_t>(size), 0,
               static_cast<uint32_t>(count), 0, OSEG_SIGNATURE});
}

// Golden segment offsets from "OIMG", ids 1-11.
inline const int32_t kGoldenOffsets[12] = {0,   206, 254, 282, 334, 362,
                                           406, 453, 485, 525, 569, 597};

class ObjTest : public testdir::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        reset();
        // Opened after the reset, so the context belongs to the state the test starts with.
        m_ = mtx_open(__FILE__, __LINE__);
    }
    void TearDown() override {
        reset();
        TempDirTest::TearDown();
    }
    static void reset() {
        mfil_globals().reset_for_tests();
        mtx_reset_for_tests();
        emi_reset_for_tests();
        dval_state().reset_for_tests();
        oimg_state().reset_for_tests();
        oseg_state().reset_for_tests();
    }
    // A memory file holding the bytes; its name.
    std::string memfile(const Bytes& b, const char* name = "$_754_$lib") {
        EXPECT_EQ(mfil_put_bulk(name, b.data(), static_cast<int32_t>(b.size())), 1);
        return name;
    }
    // Uses a file name apart from memfile's default; closing the stream is left to the caller.
    MFIL* memstream(const Bytes& b) { return mfil_open(memfile(b, "$_754_$s").c_str(), "rb"); }
    // The text a dump function writes.
    template <typename F>
    static std::string capture(F f) {
        char* buf = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&buf, &len);
        f(out);
        // open_memstream settles buf and len at the close, so the string is built after it; the
        // buffer then has to be freed here.
        std::fclose(out);
        std::string s(buf, len);
        std::free(buf);
        return s;
    }

    // Module "t" through the record creators.
    OIMG* build_golden() {
        OIMG* img = oimg_create(m_, "t");
        // Indexed by segment id, 1 to 11, so slot 0 stays null.
        OSEG* segs[12] = {};
        for (int32_t s = OSID_MIN; s <= OSID_MAX; ++s)
            segs[s] = oseg_create(m_, s, oseg_host_size(s));
        // A reference holds the segment id in its high 16 bits and the index in the low 16:
        // 0x60002 is offset 2 of the strings, "f", and 0x6000C is offset 12, "t.pasm". Changing
        // the string bytes below shifts these numbers.
        oseg_append(segs[OSID_MSYM], msym_new(m_, 0x60000, 0x70000, 0x70000, 0x70000, 0x70000), 1);
        oseg_append(segs[OSID_FSYM],
                    fsym_new(m_, 0xC6, 0x60002, 0x50000, 0x90000, 0x70000, 0x70000), 1);
        oseg_append(segs[OSID_TSPC], tspc_new(m_, 1, 0x60004, 0x70000, 0x80000), 1);
        // The 19 bytes include the literal's own final NUL, which ends "t.pasm".
        oseg_append(segs[OSID_STRINGS], "t\0f\0integer\0t.pasm", 19);
        // This terminator is ilst(0), so the 0x70000 references above name an empty list.
        ilst_append(segs[OSID_ILST], -1);
        oseg_append(segs[OSID_DVAL], dval_create(m_, BT_INTEGER, 0, MTXID_BAD, 0), 1);
        oseg_append(segs[OSID_INST], inst_new(m_, 1, 0, 0x10, 1, 7), 1);
        oseg_append(segs[OSID_INST], inst_new(m_, 53, 0, 0x20, 0, 0), 1);
        oseg_append(segs[OSID_SREF], sref_new(m_, 0x6000C, 4, 0), 1);
        oseg_append(segs[OSID_SREF], sref_new(m_, 0x6000C, 5, 1), 1);
        for (int32_t s = OSID_MIN; s <= OSID_MAX; ++s) EXPECT_EQ(oimg_addseg(img, segs[s]), 1);
        return img;
    }

    MTXID m_ = MTXID_BAD;
};

}  // namespace objtest
