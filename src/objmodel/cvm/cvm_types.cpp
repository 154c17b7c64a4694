// Models and types of component versions (cvm.h): the stored type and
// model, the meta types, the type lists of a model with the type-name
// cache, the super-type step of attribute inheritance, the typing writes
// and the structure queries; and the module's state with its cache mends.
//
// The type-name cache never remembers an error, and the store hooks empty
// it after lost work (ids of rolled-back types come back as new objects)
// and forget the meta types after another database is opened.
#define VRX_MODULE_PATH "src/cvm/cvm"
#include <unordered_set>

#include "db/dbi/db_compver.h"
#include "db/dbi/db_compver_struct.h"
#include "db/dbi/dbt.h"
#include "foundation/emi/emi.h"
#include "objmodel/am/am.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/mgrs/mgrs.h"
#include "objmodel/mgrs/om_probe.h"

namespace {

// Answers what type, model and super type a version has, and changes them. The single-id reads go
// through probed, so 0 means none and -1 an error. Cvm_super_type gives the inheritance step from
// a version to its type and on through stored super types, telling types apart by their meta type.
// Cvm_type_by_name finds a type in a model's list; both typing writes rest on it and clear the
// lookup cache before they commit. One CvmState holds the memory context, meta types, type names
// and inserted versions, and the store hooks empty parts of it.
constexpr const char* kMetaNames[3] = {"attype", "bstype", "cvtype"};
// Runs parallel to kMetaNames: a type whose meta type has index 2, cvtype, is looked up in
// cvtypes.
constexpr const char* kTypeLists[3] = {"attypes", "bstypes", "cvtypes"};
constexpr int kMaxSteps = 256;

// An id read through the store, -1 when it pushed a frame.
template <typename F>
CVID probed(F read) {
    om_probe probe;
    const CVID id = read();
    return probe.failed() ? -1 : id;
}

int known_meta_types() {
    CvmState& st = cvm_state();
    if (st.meta_known) return 1;
    // Filled locally and stored when all three are found, so a failure leaves meta_known false and
    // the next call tries again.
    std::array<CVID, 3> ids{};
    for (int i = 0; i < 3; ++i) {
        ids[static_cast<size_t>(i)] = Cvm_identify("QV", "cvtype", kMetaNames[i], "1");
        if (ids[static_cast<size_t>(i)] == -1) return 0;
        if (ids[static_cast<size_t>(i)] == 0) {
            emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 7201);
            return 0;
        }
    }
    st.meta = ids;
    st.meta_known = true;
    return 1;
}

CVID* empty_list(MTXID mtx) {
    auto* l = static_cast<CVID*>(mtx_alloc(mtx, sizeof(CVID)));
    if (l) *l = 0;
    return l;
}

}  // namespace

void CvmState::reset_for_tests() {
    mtx = MTXID_BAD;
    meta_known = false;
    meta = {};
    type_names.clear();
    last_result = {};
    inserted.clear();
}

CvmState& cvm_state() {
    static CvmState s;
    return s;
}

MTXID cvm_mtx() {
    CvmState& st = cvm_state();
    // Opened on first use and then kept, so temporary lists made in it need freeing, as
    // cvm_inherit_is_asm does. A failed open is tried again on the next call.
    if (st.mtx == MTXID_BAD) st.mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
    return st.mtx;
}

void cvm_on_work_rolled_back() {
    cvm_state().type_names.clear();
    cvm_state().inserted.clear();
}

// The type names stay, as their ids are now committed; a rollback drops them.
void cvm_on_work_committed() { cvm_state().inserted.clear(); }

void cvm_note_inserted(CVID cv) {
    // Outside a transaction nothing is noted, since no commit or rollback would come to empty the
    // set.
    if (cv > 0 && dbt_intransac()) cvm_state().inserted.insert(cv);
}

int cvm_inserted_in_work(CVID cv) {
    const CvmState& st = cvm_state();
    return !st.inserted.empty() && dbt_intransac() && st.inserted.count(cv) ? 1 : 0;
}

void cvm_on_another_database() {
    CvmState& st = cvm_state();
    st.type_names.clear();
    st.inserted.clear();
    st.meta_known = false;
    st.meta = {};
}

int cvm_is_asm(CVID cv) { return cv == 0 ? 0 : dbcv_is_asm(cv); }
int cvm_is_model(CVID cv) { return cv == 0 ? 0 : dbcv_is_model(cv); }

CVID Cvm_type_cv(CVID cv) {
    if (cv == 0) return 0;
    return probed([&] { return dbcv_type(cv); });
}

const char* cvm_type_name(CVID cv) {
    const CVID t = Cvm_type_cv(cv);
    return t > 0 ? dbcv_name(t) : nullptr;
}

CVID Cvm_model(CVID cv) {
    if (cv == 0) return 0;
    return probed([&] { return dbcv_model(cv); });
}

CVID Cvm_asm_root(CVID project) {
    if (project == 0) return 0;
    return probed([&] { return dbcv_asm_root(project); });
}

CVID Cvm_child_by_name(CVID parent, CVID project, const char* name) {
    return probed([&] { return dbcv_child_by_name(parent, project, name); });
}

CVID cvm_stored_super_type(CVID cv) {
    if (cv == 0) return 0;
    return probed([&] { return dbcv_supertype(cv); });
}

int cvm_meta_type_index(CVID cv) {
    // -1 also stands for meta types that cannot be found, so cvm_is_meta_type answers 0 then.
    if (cv == 0 || !known_meta_types()) return -1;
    for (int i = 0; i < 3; ++i) {
        if (cvm_state().meta[static_cast<size_t>(i)] == cv) return i;
    }
    return -1;
}

int cvm_is_meta_type(CVID cv) { return cvm_meta_type_index(cv) >= 0 ? 1 : 0; }

CVID Cvm_super_type(CVID cv) {
    if (cv == 0 || cvm_is_meta_type(cv)) return 0;
    const CVID type = Cvm_type_cv(cv);
    if (type <= 0) return -1;
    // A type goes to its stored super type, anything else to its type. Version 50 of type 20,
    // whose super type is 10, climbs 50, 20, 10; with none stored for 10 the next answer is 0.
    const CVID cand = cvm_is_meta_type(type) ? cvm_stored_super_type(cv) : type;
    // A type stored as its own super type ends the chain here; otherwise a walk would stay on it
    // forever.
    return cand == cv ? 0 : cand;
}

CVID Cvm_type_by_name(CVID model, const char* list, const char* name) {
    if (model == 0) return 0;
    CvmState& st = cvm_state();
    std::string key = std::string(name ? name : "") + "/" + (list ? list : "");
    auto it = st.type_names.find(key);
    // The model is kept in the entry and not in the key, so asking for csrc/cvtypes in another
    // model misses and, once found there, overwrites the entry.
    if (it != st.type_names.end() && it->second.model == model && it->second.type != 0) {
        return it->second.type;
    }
    const CVID root = Cvm_asm_root(model);
    if (root <= 0) return root;
    const CVID lst = Cvm_child_by_name(root, model, list);
    if (lst <= 0) return lst;
    const CVID type = Cvm_child_by_name(lst, model, name);
    // An error is not an answer to remember, nor is none.
    if (type > 0) st.type_names[std::move(key)] = {model, type};
    return type;
}

CVID* Cvm_model_types(MTXID mtx, CVID model, const char* list) {
    // No model gives an empty list; null is left for failures.
    if (model == 0) return empty_list(mtx);
    if (!cvm_is_asm(model)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7209);
        return nullptr;
    }
    if (!cvm_is_model(model)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7202);
        return nullptr;
    }
    const CVID root = Cvm_asm_root(model);
    if (root <= 0) return nullptr;
    CVID lst = Cvm_child_by_name(root, model, list);
    if (lst == -1) return nullptr;
    om_probe probe;
    CVID* kids = dbcv_children(lst, model, mtx);
    return probe.failed() ? nullptr : kids;
}

int Cvm_set_cvtype(CVID cv, const char* cvtype) {
    const CVID model = Cvm_model(cv);
    if (model == -1) return 0;
    // Looked up before the level opens, so the error exits here have nothing to cancel. Without a
    // model the answer is 0 and message 7208 follows.
    const CVID t = Cvm_type_by_name(model, "cvtypes", cvtype);
    if (t == -1) return 0;
    if (t == 0) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7208);
        return 0;
    }
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    if (!dbcv_set_type(cv, t)) {
        Mgrs_cancel_tx(level);
        return 0;
    }
    // Every inherited answer may walk through cv.
    Am_clear_lookup_cache();
    return Mgrs_commit_tx(level);
}

int Cvm_set_super_type(CVID type, const char* super_name) {
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    auto fail = [&] {
        Mgrs_cancel_tx(level);
        return 0;
    };
    const CVID meta = Cvm_type_cv(type);
    if (meta == -1) return fail();
    const int pos = cvm_meta_type_index(meta);
    if (pos < 0) {
        Mgrs_cancel_tx(level);
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7203);
        return 0;
    }
    // Stays 0 for a null or empty name, which clears the super type and, through
    // cvm_inherit_is_asm, the asm flag.
    CVID super = 0;
    if (super_name != nullptr && *super_name != '\0') {
        const CVID model = Cvm_model(type);
        if (model == -1) return fail();
        super = Cvm_type_by_name(model, kTypeLists[pos], super_name);
        if (super == -1) return fail();
        if (super == 0) {
            Mgrs_cancel_tx(level);
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7200);
            return 0;
        }
        // Refuse a chain that leads back, or that loops above (a cycle
        // written beside this check): nothing stored, no message.
        std::unordered_set<CVID> seen{super};
        // Climbs from the wanted super type; 0 or a self link is the normal end. For type 5 and
        // super 8, a stored chain 8, 6, 5 meets type and fails; 8, 6, 7, 6 fails on the second 6,
        // as does a chain of more than 256 types.
        for (CVID x = super;;) {
            const CVID next = cvm_stored_super_type(x);
            if (next == -1 || next == type) return fail();
            if (next == 0 || next == x) break;
            if (!seen.insert(next).second || static_cast<int>(seen.size()) > kMaxSteps) {
                return fail();
            }
            x = next;
        }
    }
    if (!dbcv_set_supertype(type, super) || !cvm_inherit_is_asm(type, super)) return fail();
    Am_clear_lookup_cache();
    return Mgrs_commit_tx(level);
}

// Brings the asm flag of type into line with super_type, then does the same for its subtypes. A
// type that already matches ends the recursion, so nothing below it is looked at.
int cvm_inherit_is_asm(CVID type, CVID super_type) {
    const int wanted = super_type ? (cvm_is_asm(super_type) ? 1 : 0) : 0;
    if ((cvm_is_asm(type) ? 1 : 0) == wanted) return 1;
    if (!dbcv_set_is_asm(type, wanted)) return 0;
    Mgrs_report_event(3, BT_CV, type, BT_VOID, 0, "is_asm");
    const MTXID m = cvm_mtx();
    if (m == MTXID_BAD) return 0;
    om_probe probe;
    CVID* subs = dbcv_subtypes(type, m);
    if (probe.failed() || subs == nullptr) {
        if (subs) mtx_free(m, subs);
        return 0;
    }
    int ok = 1;
    // The first failure stops the loop, yet the list is still freed; the 0 travels up to
    // Cvm_set_super_type, which cancels the level.
    for (CVID* p = subs; ok && *p; ++p) ok = cvm_inherit_is_asm(*p, type);
    mtx_free(m, subs);
    return ok;
}

// These pass the ids on unchecked and hand back the store's answer as it is; mtx moves from first
// to last argument.
CVID* Cvm_asm_children(MTXID mtx, CVID cv) { return dbcv_member_asms(cv, mtx); }
CVID* Cvm_asm_members(MTXID mtx, CVID cv) { return dbcv_asm_members(cv, mtx); }
CVID* Cvm_asm_parents(MTXID mtx, CVID cv) { return dbcv_using_asms(cv, mtx); }
CVID* Cvm_children(MTXID mtx, CVID cv, CVID project) { return dbcv_children(cv, project, mtx); }
CVID* Cvm_parents(MTXID mtx, CVID cv, CVID project) { return dbcv_parents(cv, project, mtx); }
BSID* Cvm_binding_sites(MTXID mtx, CVID cv) { return dbcv_bsites(cv, mtx); }
BSID* Cvm_ordered_bsites(MTXID mtx, CVID cv) { return dbcv_bsites_in_order(cv, mtx); }
BSID* Cvm_bound_bsites(MTXID mtx, CVID cv, CVID project) {
    return dbcv_bound_bsites(cv, project, mtx);
}
BSID* Cvm_tagged_bsites(MTXID mtx, CVID cv, const char* tag) {
    return dbcv_bsites_by_tag(cv, tag, mtx);
}
