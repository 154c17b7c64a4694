// The lists a binding site's type computes from its descriptor (bsm.h):
// the descriptor pattern subsystem/cvtype/name/version, the labels and the
// candidate versions, each the type's method when it defines one, else the
// default. The candidates query takes the parts as values and patterns,
// never as statement text.
#define VRX_MODULE_PATH "src/bsm/bsm"
#include <cstring>

#include "db/dbi/db_compver_query.h"
#include "db/dbi/dbbs.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dary.h"
#include "foundation/value/dutl.h"
#include "objmodel/am/am.h"
#include "objmodel/bsm/bsm.h"
#include "objmodel/mgrs/om_probe.h"

namespace {

bool is_array_of(const dval* v, uint32_t bt) {
    return (v->header & dval::INIT) && dval_get_rawtype(v) == BT_ARRAY && dary_elem_bt(v) == bt;
}

// The type's method with (bs) into result, else the default; then the
// result's kind checked (7800 naming the method).
int computed_list(MTXID mtx, BSID bs, CVID type, const char* method, uint32_t elem, dval* result,
                  int (*dflt)(MTXID, BSID, dval*)) {
    const ATTRID at = type > 0 ? Am_find_method(type, method) : ATTRID_NULL;
    if (am_is_err(at)) return 0;
    if (am_is_none(at)) {
        if (!dflt(mtx, bs, result)) return 0;
    } else {
        AmFrame f(mtx);
        if (!f.push_int(BT_BSITE, bs) || !Am_run_method(at, method, f.args(), mtx, result)) {
            return 0;
        }
    }
    if (!is_array_of(result, elem)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7800, {method});
        return 0;
    }
    return 1;
}

// The type, -1 when it cannot be read.
CVID type_of(BSID bs) {
    om_probe probe;
    const CVID type = dbbs_type(bs);
    return probe.failed() ? -1 : type;
}

}  // namespace

char** bsm_descriptor_pattern(MTXID mtx, BSID bs) {
    auto* words = static_cast<char**>(mtx_alloc(mtx, 5 * sizeof(char*)));
    if (words == nullptr) return nullptr;
    for (int i = 0; i < 5; ++i) words[i] = nullptr;
    const char* desc = bs == 0 || bs == -1 ? "" : dbbs_descriptor(bs);
    if (desc == nullptr || *desc == '\0') return words;
    const size_t len = std::strlen(desc);
    // The copy, then one byte for the empty text of missing parts.
    auto* copy = static_cast<char*>(mtx_alloc(mtx, len + 2));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, desc, len + 1);
    char* empty = copy + len + 1;
    *empty = '\0';
    char* p = copy;
    for (int i = 0; i < 4; ++i) {
        if (p == nullptr) {
            words[i] = empty;
            continue;
        }
        words[i] = p;
        char* slash = i < 3 ? std::strchr(p, '/') : nullptr;
        if (slash != nullptr) *slash = '\0';
        p = slash ? slash + 1 : nullptr;
    }
    return words;
}

int Bsm_labels(MTXID mtx, BSID bs, dval* result) {
    if (mtx == MTXID_BAD || bs == -1) return 0;
    const CVID type = bs == 0 ? 0 : type_of(bs);
    if (type == -1) return 0;
    return computed_list(mtx, bs, type, "labels", BT_STRING, result, bsm_dflt_labels);
}

int bsm_dflt_labels(MTXID mtx, BSID bs, dval* result) {
    const char* none[] = {nullptr};
    if (bs == 0) return dutl_array_from_strings(mtx, none, result);
    char** words = bsm_descriptor_pattern(mtx, bs);
    if (words == nullptr) return 0;
    return dutl_array_from_strings(mtx, words, result);
}

int Bsm_candidates(MTXID mtx, BSID bs, dval* result) {
    if (mtx == MTXID_BAD || bs == 0 || bs == -1) return 0;
    const CVID type = type_of(bs);
    if (type <= 0) return 0;
    return computed_list(mtx, bs, type, "candidates", BT_CV, result, Bsm_dflt_candidates);
}

int Bsm_dflt_candidates(MTXID mtx, BSID bs, dval* result) {
    const uint32_t none[] = {0};
    if (bs == -1) return 0;
    if (bs == 0) return dutl_array_from_scalars(mtx, none, BT_CV, result);
    const MTXID tmp = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (tmp == MTXID_BAD) return 0;
    char** words = bsm_descriptor_pattern(tmp, bs);
    int rc = 0;
    if (words != nullptr) {
        const char* parts[4];
        for (int i = 0; i < 4; ++i) {
            parts[i] = words[i] == nullptr || *words[i] == '\0' ? "*" : words[i];
        }
        om_probe probe;
        const CVID* ids = dbcv_query_by_name(parts[0], parts[1], parts[2], parts[3], tmp);
        if (!probe.failed() && ids != nullptr) {
            rc =
                dutl_array_from_scalars(mtx, reinterpret_cast<const uint32_t*>(ids), BT_CV, result);
        }
    }
    mtx_close(tmp);
    return rc;
}
