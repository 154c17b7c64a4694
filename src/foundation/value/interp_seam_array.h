// The array halves of the script-call seam: an array argument built from a
// C list, and an array result turned into a C list. Internal to the seam.
#pragma once

#include <cstdint>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"

namespace vrx::seam {

// Builds an initialised array of elem_bt (1-12) in mtx from a C list (words
// ended by 0, floats ended by 0.0, texts ended by nil) into *cell; 0 when it
// cannot be built.
int build_array_arg(MTXID mtx, uint32_t elem_bt, const void* list, dval* cell);

// Converts an array result with elements of elem_bt into a C list in mtx
// stored through out (int32_t**, float** or char***); 0 when an element has
// another base type or memory runs out.
int array_result_to_c(MTXID mtx, uint32_t elem_bt, const dval* array, void* out);

}  // namespace vrx::seam
