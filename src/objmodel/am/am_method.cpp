// Type methods: argument frames, running a method (its module found,
// loaded from the stored object code or compiled on first use), compiling
// and storing the object code in one unit of work, the pieces of the
// override pattern, and the reader of configuration texts.
//
// Modules loaded or compiled while work is open are remembered, so that a
// rollback can drop them: their attribute rows, and so their numbers, may
// be gone and handed to new attributes.
#define VRX_MODULE_PATH "src/am/am_private"
#include <algorithm>
#include <cstring>

#include "db/dbi/dbt.h"
#include "foundation/base/byteorder.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "objmodel/am/am.h"
#include "objmodel/am/am_loader.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/mgrs/mgrs.h"
#include "objmodel/mgrs/om_probe.h"

namespace {

constexpr uint32_t kInit = dval::INIT >> 16;
constexpr uint32_t kOwned = (dval::INIT | dval::ABSP) >> 16;

// The stored code as a span (prefix included); empty when there is none.
std::span<const unsigned char> stored_code(ATTRID at) {
    const unsigned char* code = dbat_binval(at);
    if (code == nullptr) return {};
    const uint32_t len = vrx::load_be32(code);
    return {code, static_cast<size_t>(len) + 4};
}

void note_loaded(ATTRID at) {
    AmState& st = am_state();
    const int32_t n = at.id;
    if (std::find(st.loaded.begin(), st.loaded.end(), n) == st.loaded.end()) {
        st.loaded.push_back(n);
    }
    if (dbt_intransac() &&
        std::find(st.loaded_in_tx.begin(), st.loaded_in_tx.end(), n) == st.loaded_in_tx.end()) {
        st.loaded_in_tx.push_back(n);
    }
}

int32_t load_stored(MTXID mtx, ATTRID at, std::span<const unsigned char> code) {
    const int32_t obj = am_loader().load_code(mtx, code, at);
    if (obj != -1) note_loaded(at);
    return obj;
}

// Compiles the attribute's source and stores the object code; obj or -1.
int32_t compile_and_store(ATTRID at, MTXID mtx) {
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return -1;
    const char* text = dbat_textval(at);
    dval src{};
    if (text == nullptr || *text == '\0' || dutl_asc2dval(mtx, text, &src) == nullptr) {
        Mgrs_cancel_tx(level);
        return -1;
    }
    if (dval_get_rawtype(&src) != BT_STRING || !(src.header & dval::INIT) ||
        src.ptrval.pval == nullptr) {
        if (src.header & dval::INIT) dutl_free(&src);
        Mgrs_cancel_tx(level);
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 13704);
        return -1;
    }
    const int32_t obj = am_loader().compile(mtx, dstr_getstr(&src), at);
    VRX_ASSERT(dutl_free(&src));
    if (obj == -1) {
        Mgrs_cancel_tx(level);
        return -1;
    }
    note_loaded(at);
    const std::span<const unsigned char> code = am_loader().module_code(obj);
    // Only code whose length prefix matches its bytes reaches the store.
    if (code.size() < 4 || vrx::load_be32(code.data()) != code.size() - 4 ||
        !dbat_set_binval(at, code)) {
        Mgrs_cancel_tx(level);
        return -1;
    }
    return Mgrs_commit_tx(level) ? obj : -1;
}

}  // namespace

// ---- frames ----

int AmFrame::push_int(uint32_t bt, int32_t v) {
    if (n_ >= INTERP_MAXARGS) return 0;
    dval_set(&cells_[static_cast<size_t>(n_++)], bt, kInit, MTXID_BAD, static_cast<uint32_t>(v));
    return 1;
}

int AmFrame::push_gnrc_int(uint32_t bt, int32_t v) {
    if (!push_int(bt, v)) return 0;
    dval_set_generic(&cells_[static_cast<size_t>(n_ - 1)], 1);
    return 1;
}

int AmFrame::push_string(const char* text) {
    if (n_ >= INTERP_MAXARGS || mtx_ == MTXID_BAD) return 0;
    dstr* s = dstr_create(mtx_, text ? text : "", 0);
    if (s == nullptr) return 0;
    dval& c = cells_[static_cast<size_t>(n_++)];
    dval_set(&c, BT_STRING, kOwned, mtx_, 0);
    c.ptrval.pval = s;
    return 1;
}

int AmFrame::push_cell(const dval* v) {
    if (n_ >= INTERP_MAXARGS || v == nullptr) return 0;
    dval_copy(v, &cells_[static_cast<size_t>(n_++)]);
    return 1;
}

// ---- running ----

int32_t am_compile_method(ATTRID at, int force, MTXID mtx) {
    if (!force) {
        const int32_t obj = am_loader().find_module(at, dbat_mod_time(at));
        if (obj != -1) return obj;
        const std::span<const unsigned char> code = stored_code(at);
        if (code.size() > 4) return load_stored(mtx, at, code);
    }
    return compile_and_store(at, mtx);
}

int Am_run_method(ATTRID at, const char* name, std::span<const dval> args, MTXID mtx,
                  dval* result) {
    VRX_ASSERT(name != nullptr);
    int32_t obj = am_loader().find_module(at, dbat_mod_time(at));
    if (obj == -1) {
        const std::span<const unsigned char> code = stored_code(at);
        if (code.size() <= 4) {
            obj = compile_and_store(at, mtx);
            if (obj == -1) {
                emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 13703, {name});
                return 0;
            }
        } else {
            obj = load_stored(mtx, at, code);
            if (obj == -1) return 0;
        }
    }
    return am_loader().call(mtx, obj, name, args, result) ? 1 : 0;
}

int Am_run_bool_method(ATTRID at, const char* name, std::span<const dval> args, MTXID mtx) {
    dval res{};
    dval_set(&res, BT_VOID, 0, MTXID_BAD, 0);
    if (!Am_run_method(at, name, args, mtx, &res)) return 0;
    if (dval_get_rawtype(&res) != BT_BOOLEAN || !(res.header & dval::INIT)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 13505, {name});
        return 0;
    }
    return res.ptrval.ival != 0;
}

// ---- the override pattern ----

int am_run_pre_method(CVID type, const char* name, std::span<const dval> args, MTXID mtx) {
    const ATTRID m = Am_find_method(type, name);
    if (am_is_err(m)) return -1;
    if (am_is_none(m)) return 1;
    return Am_run_bool_method(m, name, args, mtx) ? 1 : 0;
}

int am_run_method_or_default(CVID type, const char* name, std::span<const dval> args, MTXID mtx,
                             dval* result, const std::function<int()>& dflt) {
    const ATTRID m = Am_find_method(type, name);
    if (am_is_err(m)) return 0;
    if (am_is_none(m)) return dflt() ? 1 : 0;
    return Am_run_method(m, name, args, mtx, result);
}

void am_run_post_method(CVID type, const char* name, std::span<const dval> args, MTXID mtx) {
    const ATTRID m = Am_find_method(type, name);
    if (am_is_err(m) || am_is_none(m)) return;
    dval res{};
    dval_set(&res, BT_VOID, 0, MTXID_BAD, 0);
    Am_run_method(m, name, args, mtx, &res);
}

// ---- configuration texts ----

int am_config_text(CVID object, const char* name, int inherit, std::string& out) {
    out.clear();
    const MTXID tmp = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (tmp == MTXID_BAD) return AM_CFG_ERROR;
    dval v{};
    int rc;
    // The checked read: access, the rule attr_value and the type's method.
    if (!Am_attr_value(object, name, tmp, inherit, 0, &v)) {
        rc = AM_CFG_ERROR;
    } else if (!(v.header & dval::INIT) || dval_get_rawtype(&v) == BT_VOID) {
        rc = AM_CFG_UNSET;
    } else if (dval_get_rawtype(&v) == BT_STRING && v.ptrval.pval != nullptr) {
        out = dstr_getstr(&v);
        rc = AM_CFG_TEXT;
    } else {
        rc = AM_CFG_OTHER;
    }
    mtx_close(tmp);
    return rc;
}
