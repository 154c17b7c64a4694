// Cvm_attribute_values: one query loads the named attributes into the
// attribute cache, then each is read with Am_attr_value (evaluation off)
// into the next element of an array of generics.
#define VRX_MODULE_PATH "src/cvm/cvm"
#include "objmodel/cvm/cvm_attrvals.h"

#include "db/dbi/dbat.h"
#include "foundation/value/dary.h"
#include "foundation/value/dutl.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/mgrs/om_probe.h"

// Element i of the result answers names[i], so positions hold even for attributes without a value.
// Returns 0 when the load, the array, the scratch context or a copy fails.
int Cvm_attribute_values(MTXID mtx, CVID cv, int inherit, const char* const* names, dval* result) {
    int32_t n = 0;
    while (names != nullptr && names[n] != nullptr) ++n;
    if (!dbat_cache_attrvals(mtx, cv, names)) return 0;
    const uint32_t none[] = {0};
    if (!dutl_array_from_scalars(mtx, none, BT_GENERIC, result)) return 0;
    const MTXID tmp = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (tmp == MTXID_BAD) return 0;
    int ok = 1;
    for (int32_t i = 0; ok && i < n; ++i) {
        const char* name = names[i];
        int inh = inherit ? 1 : 0;
        // A leading "!" turns inheritance off for this name alone: with inherit 1, "!owner" is
        // read as "owner" with inh 0.
        if (name[0] == '!') {
            ++name;
            inh = 0;
        }
        dval* e = dary_elem(result, i, 1);
        if (e == nullptr) {
            ok = 0;
            break;
        }
        const MTXID em = dary_elem_mtx(result);
        dval v{};
        // A failed read and a void value both end as a void element; neither fails the call.
        if (Am_attr_value(cv, name, tmp, inh, 0, &v) && dval_get_rawtype(&v) != BT_VOID) {
            dval_set_generic(&v, 0);
            // v was read using tmp, which closes below, so the element gets its own copy in the
            // array's element context.
            if (!dutl_copy(em, &v, e)) ok = 0;
        } else {
            dval_set(e, BT_VOID, 0, MTXID_BAD, 0);
        }
        dval_set_generic(e, 1);
    }
    mtx_close(tmp);
    return ok;
}
