// The remembered type methods of the binding-site manager (bsm.h): the
// type last met and its bind, pre_rebind, rebind and post_rebind methods.
// They are forgotten with the attribute lookup cache, so a method added to
// or removed from the type is seen at the next use.
#include "objmodel/am/am.h"
#include "objmodel/bsm/bsm.h"

void BsmState::reset_for_tests() {
    mtx = MTXID_BAD;
    methods = BsmTypeMethods{};
    unbinding_orphans = false;
    rebind_unbinding = false;
    member_mtx = MTXID_BAD;
    cachefiles = nullptr;
    keywords.clear();
    expansion.clear();
}

BsmState& bsm_state() {
    static BsmState s;
    return s;
}

MTXID bsm_mtx() {
    BsmState& st = bsm_state();
    if (st.mtx == MTXID_BAD) st.mtx = mtx_open("src/bsm/bsm", __LINE__);
    return st.mtx;
}

int bsm_cache_type_methods(CVID type) {
    BsmState& st = bsm_state();
    if (type != 0 && st.methods.type == type) return 1;
    st.methods = BsmTypeMethods{};
    if (type == 0 || type == -1) return 0;
    BsmTypeMethods m;
    m.type = type;
    ATTRID* slots[] = {&m.bind, &m.pre_rebind, &m.rebind, &m.post_rebind};
    const char* names[] = {"bind", "pre_rebind", "rebind", "post_rebind"};
    for (size_t i = 0; i < 4; ++i) {
        *slots[i] = Am_find_method(type, names[i]);
        if (am_is_err(*slots[i])) return 0;
    }
    st.methods = m;
    return 1;
}

const BsmTypeMethods& bsm_type_methods() { return bsm_state().methods; }

void Bsm_uncache_type_methods() { bsm_state().methods = BsmTypeMethods{}; }
