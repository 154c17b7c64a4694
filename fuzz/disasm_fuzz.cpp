// Fuzz target of the listing disassembler: the input is a library in a
// memory file. Every image the reader accepts is disassembled in both
// forms, reading only inside the image. The declaration form, when it is
// chosen, must assemble back to the image's own bytes; so must the record
// form whenever it assembles at all (a module name that is no name of the
// listing language, say, cannot be written in it).
//
// Built by the fuzz preset as a libFuzzer program; the replay test includes
// this file with VRX_DISASM_REPLAY defined and runs disasm_check over the
// seed corpus in fuzz/corpus/disasm.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz_disasm_fuzz
//   build/fuzz/fuzz/fuzz_disasm_fuzz -malloc_limit_mb=512 fuzz/corpus/disasm
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/mfil.h"
#include "foundation/value/dval.h"
#include "objlib_fuzz_walk.h"
#include "pel/obj/oimg.h"
#include "pel/obj/olib.h"
#include "pel/obj/oseg.h"
#include "pelasm/pelasm.h"

namespace vrx_fuzz {

namespace disasm_impl {

inline size_t g_images = 0;  // images disassembled: a harness that reaches none fails

inline std::vector<unsigned char> bytes_of(OIMG* img) {
    std::vector<unsigned char> b;
    if (!oimg_encode(img, &b)) b.clear();
    return b;
}

// "" when the listing assembles back to want (or, unless it must, not at all).
inline std::string back_to(MTXID m, const std::string& listing, const char* name,
                           const std::vector<unsigned char>& want, const char* form, bool must) {
    const pelasm::Result r = pelasm::assemble_text(m, listing, name, pelasm::Options());
    if (r.image == nullptr)
        return must ? std::string("the ") + form + " does not assemble" : std::string();
    if (bytes_of(r.image) != want) return std::string("the ") + form + " assembles to other bytes";
    return {};
}

inline std::string check_member(MTXID m, MFIL* s) {
    OIMG* img = Oimg_read(m, s, 1);
    if (img == nullptr) return {};
    ++g_images;
    const std::vector<unsigned char> want = bytes_of(img);
    if (want.empty()) return {};
    std::string err;
    const std::string listing = pelasm::disassemble(img, false);
    if (listing.find(", record form\n") == std::string::npos)
        err = back_to(m, listing, img->name, want, "declaration form", true);
    if (err.empty())
        err = back_to(m, pelasm::disassemble_records(img), img->name, want, "record form", false);
    oimg_free(img);
    return err;
}

}  // namespace disasm_impl

// "" when the disassembler behaves, else what went wrong.
inline std::string disasm_check(const uint8_t* data, size_t size) {
    return objlib::each_member("$_754_$disasmlib", data, size, disasm_impl::check_member);
}

}  // namespace vrx_fuzz

#ifndef VRX_DISASM_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string err = vrx_fuzz::disasm_check(data, size);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::abort();
    }
    return 0;
}
#endif
