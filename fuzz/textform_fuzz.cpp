// Fuzz target of the value text form: every input goes to the hex and the
// raw reader, in the engine's profile and in the tools'. For every input a
// reader accepts, writing it, reading that back and writing again must give
// the same text; in the engine copies must write it too (a table's copy
// restarting its eviction rotation).
//
// Built by the fuzz preset as a libFuzzer program; the replay test includes
// this file with VRX_TEXTFORM_REPLAY defined and runs textform_check over
// the seed corpus in fuzz/corpus/textform.
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_textform_fuzz -malloc_limit_mb=64 fuzz/corpus/textform
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/base/profile.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dval.h"

namespace vrx_fuzz {

namespace {

void reset_runtime(VrxProfile profile) {
    mtx_reset_for_tests();
    emi_reset_for_tests();
    dval_state().reset_for_tests();
    dutl_state().reset_for_tests();
    vrx_set_profile(profile);
}

// The tools' profile has no generic writer: such values are read only.
bool holds_generic(const dval* c) {
    if (dval_is_generic(c)) return true;
    if (dval_get_rawtype(c) != BT_ARRAY) return false;
    if (!(c->header & dval::INIT)) return holds_generic(dary_proto(c));
    DARY* rec = dary_record(c);
    for (int32_t i = 0; i < rec->used; ++i) {
        if (holds_generic(dary_slot(rec, i))) return true;
    }
    return false;
}

bool write(int32_t m, const dval* c, bool raw, std::string* out) {
    dstr* s = raw ? dutl_dval2asc_raw(m, nullptr, c) : dutl_dval2asc(m, nullptr, c);
    if (s == nullptr) return false;
    out->assign(dstr_text(s), static_cast<size_t>(dstr_len(s)));
    return true;
}

// Reads from an exact copy of the text, so a read past its end is seen.
const char* read(int32_t m, const std::string& text, std::unique_ptr<char[]>* keep, bool raw,
                 dval* c, size_t* consumed) {
    keep->reset(new char[text.size() + 1]);
    char* b = keep->get();
    std::memcpy(b, text.data(), text.size());
    const char* r =
        raw ? dutl_asc2dval_raw(m, b, b + text.size(), c) : dutl_asc2dval(m, b, b + text.size(), c);
    if (r != nullptr) *consumed = static_cast<size_t>(r - b);
    return r;
}

std::string check_one(const std::string& input, VrxProfile profile, bool raw) {
    reset_runtime(profile);
    const int32_t m = mtx_open(__FILE__, __LINE__);
    std::unique_ptr<char[]> buf;
    dval c{};
    size_t used = 0;
    if (read(m, input, &buf, raw, &c, &used) == nullptr) return {};
    if (used == 0 || used > input.size()) return "the reader consumed " + std::to_string(used);
    const bool tools = profile == VRX_PROFILE_TOOLS;
    if (tools && holds_generic(&c)) return {};
    std::string first;
    if (!write(m, &c, raw, &first)) return "the accepted value cannot be written";
    dval back{};
    std::unique_ptr<char[]> buf2;
    size_t used2 = 0;
    if (read(m, first, &buf2, raw, &back, &used2) == nullptr || used2 != first.size()) {
        return "the written text does not read back: " + first;
    }
    std::string second;
    if (!write(m, &back, raw, &second)) return "the value read back cannot be written";
    if (second != first) return "unstable text: " + first + " then " + second;
    if (!tools) {
        // A copy writes the same text, except that a copied table starts
        // its eviction rotation afresh: copying the copy changes nothing.
        dval copy{};
        dval copy2{};
        std::string third;
        std::string fourth;
        if (!dutl_copy(m, &c, &copy) || !write(m, &copy, raw, &third) ||
            !dutl_copy(m, &copy, &copy2) || !write(m, &copy2, raw, &fourth) || fourth != third) {
            return "copies write differently: " + first + " / " + third + " / " + fourth;
        }
        if (dutl_compare(&c, &copy) != dutl_compare(&c, &back))
            return "copy and read compare apart";
        dutl_free(&copy2);
        (void)dutl_type_name(&c);
        (void)dutl_data_size(&c);
        dutl_free(&copy);
        dutl_free(&back);
    }
    dutl_free(&c);
    return {};
}

}  // namespace

// "" when every reader behaves, else what went wrong.
std::string textform_check(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (VrxProfile profile : {VRX_PROFILE_ENGINE, VRX_PROFILE_TOOLS}) {
        for (bool raw : {false, true}) {
            std::string err = check_one(input, profile, raw);
            if (!err.empty()) {
                return std::string(profile == VRX_PROFILE_TOOLS ? "tools" : "engine") +
                       (raw ? " raw: " : " hex: ") + err;
            }
        }
    }
    reset_runtime(VRX_PROFILE_ENGINE);
    return {};
}

}  // namespace vrx_fuzz

#ifndef VRX_TEXTFORM_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string err = vrx_fuzz::textform_check(data, size);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::abort();
    }
    return 0;
}
#endif
