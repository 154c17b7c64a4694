// Names and identity of component versions (cvm.h): the full name, the
// overridable objectname and displayname, identity by four-part name and by
// full name, traversals, and the check before a built-in name part changes.
// Each name built-in frees its previous string at its next call, so the
// module's process-long context does not grow with every call.
#define VRX_MODULE_PATH "src/cvm/cvm"
#include <string>
#include <string_view>

#include "db/dbi/db_compver.h"
#include "db/dbi/db_compver_query.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "objmodel/am/am.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/mgrs/om_probe.h"

namespace {

constexpr uint32_t kOwned = (dval::INIT | dval::ABSP) >> 16;

// Callers read the record right after this, so the type alone is not enough: the cell must also be
// set and its record not nil.
bool is_string(const dval* v) {
    return dval_get_rawtype(v) == BT_STRING && (v->header & dval::INIT) && v->ptrval.pval;
}

// Remembers the string record now handed out for a kind, freeing the one
// handed out before (it was valid until this call).
void keep(CvmState::Kind kind, void* record) {
    CvmState& st = cvm_state();
    void*& slot = st.last_result[kind];
    // If one call hands out record A and the next of the same kind record B, A is freed here and B
    // kept. The same record coming back must not be freed, since the caller's cell points at it. A
    // nil record frees the old one and empties the slot.
    if (slot != nullptr && slot != record) dstr_free(st.mtx, static_cast<dstr*>(slot));
    slot = record;
}

// The record of a result cell when it lives in the module context.
void* owned_record(const dval* v) {
    // A record that lives in another context is not this module's to free, so it is answered as
    // nil and does not reach a slot.
    if (is_string(v) && (v->header & dval::ABSP) && v->utlval == cvm_state().mtx) {
        return v->ptrval.pval;
    }
    return nullptr;
}

int put_string(CvmState::Kind kind, dval* result, const char* text) {
    const MTXID m = cvm_mtx();
    if (m == MTXID_BAD) return 0;
    dstr* s = dstr_create(m, text ? text : "", 0);
    if (s == nullptr) return 0;
    dval_set(result, BT_STRING, kOwned, m, 0);
    result->ptrval.pval = s;
    // Comes last, so the new record is complete before the old one goes: text may point into the
    // old one.
    keep(kind, s);
    return 1;
}

int overridable_name(CVID cv, dval* result, const char* method, CvmState::Kind kind) {
    const MTXID m = cvm_mtx();
    // Puts an empty string in result first, so the refusals that follow leave a readable cell.
    if (m == MTXID_BAD || !put_string(kind, result, "")) return 0;
    if (cv == 0) return 0;
    const CVID type = Cvm_type_cv(cv);
    if (type == -1) return 0;
    if (type == 0) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7208);
        return 0;
    }
    const ATTRID at = Am_find_method(type, method);
    if (am_is_err(at)) return 0;
    int ok;
    if (am_is_none(at)) {
        ok = put_string(kind, result, Cvm_fullname(cv));
    } else {
        AmFrame frame(m);
        frame.push_int(BT_CV, cv);
        ok = Am_run_method(at, method, frame.args(), m, result);
        // The method may have replaced the empty string put in above, even when it failed. A new
        // record in the module context takes over the slot; an answer kept elsewhere gives nil,
        // which frees the empty string and clears the slot.
        if (owned_record(result) != cvm_state().last_result[kind]) {
            keep(kind, owned_record(result));
        }
    }
    if (!ok) return 0;
    if (!is_string(result)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7207, {method});
        return 0;
    }
    return 1;
}

bool is_name_part(std::string_view attr) {
    return attr == "subsystem" || attr == "cvtype" || attr == "name" || attr == "version";
}

// The value as the message shows it.
std::string value_text(const dval* v) {
    if (is_string(v)) return dstr_getstr(v);
    const uint32_t bt = dval_get_rawtype(v);
    // Kinds in this range are printed from the integer in the cell; the rest go through a
    // conversion in a temporary context, whose text is copied to out before the context closes.
    if ((v->header & dval::INIT) && bt >= BT_INTEGER && bt <= BT_TIME) {
        return std::to_string(v->ptrval.ival);
    }
    std::string out;
    const MTXID tmp = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (tmp == MTXID_BAD) return out;
    if (dstr* s = dutl_dval2asc(tmp, nullptr, v)) out = dstr_text(s);
    mtx_close(tmp);
    return out;
}

bool valid_part(const char* attr, const dval* v) {
    if (!is_string(v)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7210, {value_text(v)});
        return false;
    }
    if (!dbcv_valid_partname(attr, dstr_getstr(v))) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7210, {value_text(v)});
        return false;
    }
    return true;
}

}  // namespace

const char* Cvm_fullname(CVID cv) { return dbcv_full_name(cv); }

int Cvm_objectname(CVID cv, dval* result) {
    return overridable_name(cv, result, "objectname", CvmState::OBJECTNAME);
}

int Cvm_displayname(CVID cv, dval* result) {
    return overridable_name(cv, result, "displayname", CvmState::DISPLAYNAME);
}

int Cvm_dflt_objectname(CVID cv, dval* result) {
    return put_string(CvmState::DFLT_OBJECTNAME, result, Cvm_fullname(cv));
}

int Cvm_dflt_displayname(CVID cv, dval* result) {
    return put_string(CvmState::DFLT_DISPLAYNAME, result, Cvm_fullname(cv));
}

CVID Cvm_identify(const char* subsystem, const char* cvtype, const char* name,
                  const char* version) {
    om_probe probe;
    const CVID id = dbcv_identify(subsystem ? subsystem : "", cvtype ? cvtype : "",
                                  name ? name : "", version ? version : "");
    // A 0 from the store could mean no such version or a failed query. The probe tells them apart:
    // 0 stays no version, -1 is the failure.
    if (probe.failed()) return -1;
    return id;
}

CVID Cvm_identify_fullname(const char* text) {
    if (text == nullptr) return 0;
    const std::string_view t(text);
    size_t cut[3];
    size_t from = 0;
    // For src/file/main.c/1 the cuts are 3, 8 and 15, which gives lengths 8-3-1 = 4 and 15-8-1 = 6
    // for the middle parts. The version is all that follows the third slash, further slashes
    // included; with fewer than three the answer is 0 without a lookup.
    for (size_t& c : cut) {
        c = t.find('/', from);
        if (c == std::string_view::npos) return 0;
        from = c + 1;
    }
    const std::string sub(t.substr(0, cut[0]));
    const std::string type(t.substr(cut[0] + 1, cut[1] - cut[0] - 1));
    const std::string name(t.substr(cut[1] + 1, cut[2] - cut[1] - 1));
    const std::string version(t.substr(cut[2] + 1));
    return Cvm_identify(sub.c_str(), type.c_str(), name.c_str(), version.c_str());
}

int Cvm_exists(CVID cv) { return cv != 0 && dbcv_exists(cv) ? 1 : 0; }

int Cvm_traverse(const char* subsystem, const char* cvtype, const char* name, const char* version) {
    const MTXID m = cvm_mtx();
    if (m == MTXID_BAD) return -1;
    return dbcv_trav_open(subsystem ? subsystem : "", cvtype ? cvtype : "", name ? name : "",
                          version ? version : "", m);
}

CVID Cvm_next(int slot) { return dbcv_trav_next(slot); }

int Cvm_check_builtin_change(CVID cv, const char* attr, dval* value) {
    const bool part = is_name_part(attr);
    if (part && !valid_part(attr, value)) return 0;
    const MTXID m = cvm_mtx();
    if (m == MTXID_BAD) return 0;
    const MTXID tmp = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (tmp == MTXID_BAD) return 0;
    mtx_link(m, tmp);
    const ATTRID at = Am_find_method(cv, "change_builtin");
    if (am_is_err(at) || am_is_none(at)) {
        mtx_close(tmp);
        // No method means the change stands with value as it is; a failed lookup refuses it.
        return am_is_none(at) ? 1 : 0;
    }
    AmFrame frame(tmp);
    int ok = frame.push_int(BT_CV, cv) && frame.push_string(attr) && frame.push_cell(value);
    if (ok) {
        // The result outlives the frame: the caller stores it.
        ok = Am_run_method(at, "change_builtin", frame.args(), m, value);
        // Unlike in overridable_name, a value that lives elsewhere leaves the slot as it is, and
        // the record kept there waits for a later call.
        if (void* rec = owned_record(value)) keep(CvmState::CHANGE_BUILTIN, rec);
    }
    mtx_close(tmp);
    if (!ok) return 0;
    if (part) {
        // The method may have changed value, so a name part is checked a second time: it still has
        // to be a string, and one the store accepts.
        if (!is_string(value)) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7207, {"change_builtin"});
            return 0;
        }
        if (!valid_part(attr, value)) return 0;
    }
    return 1;
}
