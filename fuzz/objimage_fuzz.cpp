// Fuzz target of the object-file readers: the input is a library in a
// memory file. Every member is read lazily segment by segment and at once;
// each accepted image is looked up in, dumped, written and read back, and
// must give the same bytes and the same dump again.
//
// Built by the fuzz preset as a libFuzzer program; the replay test includes
// this file with VRX_OBJIMAGE_REPLAY defined and runs objimage_check over
// the seed corpus in fuzz/corpus/objimage.
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_objimage_fuzz -malloc_limit_mb=256 fuzz/corpus/objimage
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
#include "pel/obj/dsym.h"
#include "pel/obj/fsym.h"
#include "pel/obj/inst.h"
#include "pel/obj/oimg.h"
#include "pel/obj/olib.h"
#include "pel/obj/oseg.h"
#include "pel/obj/sref.h"

namespace vrx_fuzz {

namespace {

std::string dump_text(const OIMG* img) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    oimg_dump(img, out);
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Every lookup on every name and reference the records hold.
void lookups(const OIMG* img) {
    const OSEG* strings = img->dir[OSID_STRINGS].seg;
    const OSEG* fsyms = img->dir[OSID_FSYM].seg;
    const OSEG* dsyms = img->dir[OSID_DSYM].seg;
    for (int32_t i = 0; i < fsyms->used; ++i) {
        const FSYM* f = reinterpret_cast<const FSYM*>(fsyms->data) + i;
        if (const char* n = oseg_name(strings, f->name)) {
            (void)fsym_find(fsyms, strings, n, 0);
            (void)fsym_find(fsyms, strings, n, 1);
            (void)dsym_find(dsyms, strings, n);
        }
        (void)fsym_by_inst(fsyms, f->inst);
        (void)oseg_elem_ref(img->dir[OSID_INST].seg, f->inst);
        (void)oseg_elem_ref(img->dir[OSID_TSPC].seg, f->tspec);
        (void)oseg_elem_ref(img->dir[OSID_ILST].seg, f->flst);
    }
    const OSEG* code = img->dir[OSID_INST].seg;
    SREF* last = nullptr;
    for (int32_t i = 0; i < code->used; ++i) (void)sref_find(img->dir[OSID_SREF].seg, i, &last);
}

std::string check_member(MTXID m, MFIL* s) {
    const int64_t pos = mfil_tell(s);
    OIMG* lazy = Oimg_read(m, s, 0);
    if (lazy != nullptr) {
        for (int32_t id = OSID_MIN; id <= OSID_MAX; ++id)
            (void)Oimg_readseg(MTXID_BAD, lazy, s, id);
        oimg_free(lazy);
    }
    if (!mfil_seek(s, pos, 0)) return {};
    OIMG* img = Oimg_read(m, s, 1);
    if (img == nullptr) return {};
    lookups(img);
    const std::string dump = dump_text(img);
    std::vector<unsigned char> first;
    if (!oimg_encode(img, &first)) return "an accepted image cannot be written";
    if (!mfil_put_bulk("$_754_$fuzzback", first.data(), static_cast<int32_t>(first.size())))
        return "cannot store the written image";
    MFIL* back = mfil_open("$_754_$fuzzback", "rb");
    OIMG* again = Oimg_read(m, back, 1);
    mfil_close(back);
    if (again == nullptr) return "the written image does not read back";
    std::vector<unsigned char> second;
    if (!oimg_encode(again, &second) || second != first) return "the image writes differently";
    if (dump_text(again) != dump) return "the image reads back to other records";
    oimg_free(again);
    oimg_free(img);
    return {};
}

}  // namespace

// "" when the readers behave, else what went wrong.
std::string objimage_check(const uint8_t* data, size_t size) {
    return objlib::each_member("$_754_$fuzzlib", data, size, check_member);
}

}  // namespace vrx_fuzz

#ifndef VRX_OBJIMAGE_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string err = vrx_fuzz::objimage_check(data, size);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::abort();
    }
    return 0;
}
#endif
