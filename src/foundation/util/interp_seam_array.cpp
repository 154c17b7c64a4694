// Array arguments and results of the script-call seam. Arrays of values are
// not built yet, so both directions fail until they are.
#define VRX_MODULE_PATH "src/util/interp_seam"
#include "foundation/util/interp_seam_array.h"

namespace vrx::seam {

int build_array_arg(MTXID, uint32_t, const void*, dval*) { return 0; }

int array_result_to_c(MTXID, uint32_t, const dval*, void*) { return 0; }

}  // namespace vrx::seam
