// Array arguments and results of the script-call seam, over the value
// library's conversions between arrays and plain C lists. A result is
// converted only when its elements have the kind asked for.
#define VRX_MODULE_PATH "src/util/interp_seam"
#include "foundation/value/interp_seam_array.h"

#include <cstring>
#include <vector>

#include "foundation/base/vrx_assert.h"
#include "foundation/value/dary.h"
#include "foundation/value/dutl.h"

namespace vrx::seam {

int build_array_arg(MTXID mtx, uint32_t elem_bt, const void* list, dval* cell) {
    if (elem_bt == BT_STRING) {
        return dutl_array_from_strings(mtx, static_cast<const char* const*>(list), cell);
    }
    if (elem_bt == BT_FLOAT) {
        // The list ends at 0.0 (either sign); the array takes the bits.
        std::vector<uint32_t> words;
        for (const float* f = static_cast<const float*>(list); f != nullptr && *f != 0.0f; ++f) {
            uint32_t w;
            std::memcpy(&w, f, sizeof w);
            words.push_back(w);
        }
        words.push_back(0);
        return dutl_array_from_scalars(mtx, words.data(), BT_FLOAT, cell);
    }
    VRX_ASSERT(elem_bt >= BT_INTEGER && elem_bt <= BT_TIME);
    // Words ended by 0: the same bits as uint32_t.
    std::vector<uint32_t> words;
    for (const int32_t* w = static_cast<const int32_t*>(list); w != nullptr && *w != 0; ++w) {
        words.push_back(static_cast<uint32_t>(*w));
    }
    words.push_back(0);
    return dutl_array_from_scalars(mtx, words.data(), elem_bt, cell);
}

int array_result_to_c(MTXID mtx, uint32_t elem_bt, const dval* array, void* out) {
    if (dary_elem_bt(array) != elem_bt) return 0;
    if (elem_bt == BT_STRING) {
        char** list = dutl_array_to_strings(mtx, array, nullptr);
        if (list == nullptr) return 0;
        *static_cast<char***>(out) = list;
        return 1;
    }
    if (elem_bt == BT_FLOAT) {
        float* list = dutl_array_to_floats(mtx, array, nullptr);
        if (list == nullptr) return 0;
        *static_cast<float**>(out) = list;
        return 1;
    }
    uint32_t* words = dutl_array_to_scalars(mtx, array, nullptr);
    if (words == nullptr) return 0;
    *static_cast<int32_t**>(out) = reinterpret_cast<int32_t*>(words);
    return 1;
}

}  // namespace vrx::seam
