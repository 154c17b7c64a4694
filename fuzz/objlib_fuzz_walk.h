// What the object-file fuzz targets share: the runtime's state made new
// around each input, and the walk over the input as a library in a memory
// file, member by member (at most 64, so one input stays bounded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/mfil.h"
#include "foundation/value/dval.h"
#include "pel/obj/oimg.h"
#include "pel/obj/olib.h"
#include "pel/obj/oseg.h"

namespace vrx_fuzz::objlib {

inline void reset_runtime() {
    mfil_globals().reset_for_tests();
    mtx_reset_for_tests();
    emi_reset_for_tests();
    dval_state().reset_for_tests();
    oimg_state().reset_for_tests();
    oseg_state().reset_for_tests();
}

// check(MTXID, MFIL*) -> "" or what went wrong with that member. The first
// failure's text, "" when every member behaves.
template <class Check>
std::string each_member(const char* mfil_name, const uint8_t* data, size_t size, Check check) {
    reset_runtime();
    std::string err;
    if (size <= 0x7FFFFFF && mfil_put_bulk(mfil_name, data, static_cast<int32_t>(size))) {
        const MTXID m = mtx_open(__FILE__, __LINE__);
        if (OLIB* lib = olib_open(m, mfil_name)) {
            MFIL* s = nullptr;
            int members = 0;
            while (olib_next(lib, &s) != nullptr) {
                if (err.empty()) err = check(m, s);
                if (++members == 64) {
                    olib_close(lib);
                    break;
                }
            }
        }
    }
    reset_runtime();
    return err;
}

}  // namespace vrx_fuzz::objlib
