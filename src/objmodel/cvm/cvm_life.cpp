// Create, derive, delete and copy parts (cvm_life.h). Each follows the
// object model's write pattern, with the checks made before the level where
// a refusal must leave nothing behind. post_create and the post-derive step
// run after the commit, so their failure deletes the committed version
// again through the full delete, whose checks may refuse it.
#define VRX_MODULE_PATH "src/cvm/cvm"
#include "objmodel/cvm/cvm_life.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "db/dbi/dbbs.h"
#include "db/dbi/dbre.h"
#include "foundation/emi/emi.h"
#include "foundation/os/env.h"
#include "foundation/value/dstr.h"
#include "objmodel/acs/acs.h"
#include "objmodel/acs/acs_check.h"
#include "objmodel/acs/acs_session.h"
#include "objmodel/am/am.h"
#include "objmodel/am/am_dflt.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/bsm/bsm.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/cvm/cvm_relate.h"
#include "objmodel/cvm/cvm_touch.h"
#include "objmodel/mgrs/mgrs.h"
#include "objmodel/mgrs/om_probe.h"

namespace {

constexpr const char* kCvtypes = "cvtypes";
// Names on this list are left out of both copies a derive makes, the default one and the one after
// the commit. Names on the clear list are left out of both too, but the post step creates them on
// the new version without bringing over a value.
constexpr const char* kNoCopy = "no_copy_on_derive";
constexpr const char* kClear = "clear_on_derive";

const char* txt(const char* s) { return s ? s : ""; }

int cancel(int32_t level) {
    Mgrs_cancel_tx(level);
    return 0;
}

void push(int32_t msg, std::initializer_list<emi_arg> args = {}) {
    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, msg, args);
}

std::string fullname(CVID cv) { return txt(Cvm_fullname(cv)); }

// The rule arguments of "cv_create": the four requested name parts.
struct CreateArgs {
    std::string parts[4];
    const char* names[5] = {"subsystem", "cvtype", "name", "version", nullptr};
    // These point into this object's own parts, so it has to stay where it was built: a copy would
    // still point at the first object's strings. The fifth slot stays nil and ends the list.
    const char* values[5] = {};
    CreateArgs(const char* s, const char* t, const char* n, const char* v)
        : parts{txt(s), txt(t), txt(n), txt(v)} {
        for (int i = 0; i < 4; ++i) values[i] = parts[i].c_str();
    }
};

// What counts is whether Env_Get answers non-nil, not what the text says. Cvm_create and
// Cvm_derive then skip their own check of the name parts; the dflt_ forms still make it, so an
// illegal name gets through only where a create or derive method takes over.
bool long_names_allowed() { return Env_Get("VRX_LONGCVS") != nullptr; }

// 7205 when the name is taken: 1 free, 0 taken or the lookup failed. A
// long name let through for a type's own method cannot be in the store,
// whose identify would refuse it.
int name_is_free(const char* s, const char* t, const char* n, const char* v) {
    if (std::strlen(txt(n)) > DBCV_NAME_MAX || std::strlen(txt(v)) > DBCV_VERSION_MAX) return 1;
    const CVID existing = Cvm_identify(s, t, n, v);
    if (existing == -1) return 0;
    if (existing != 0) {
        push(7205, {txt(s), txt(t), txt(n), txt(v)});
        return 0;
    }
    return 1;
}

// The owner of a new version; 7117 when the session has no user.
bool owner_of_new(std::string& owner) {
    owner = acs_session_user();
    if (!owner.empty()) return true;
    push(7117, {"cv_create", "No user name is set."});
    return false;
}

enum TextValue { TV_ERROR = -1, TV_UNSET = 0, TV_TEXT = 1, TV_OTHER = 2 };

// A text-valued attribute read with inheritance and methods evaluated.
int read_text_value(CVID object, const char* name, MTXID mtx, dval* v) {
    if (!Am_attr_value(object, name, mtx, 1, 1, v)) return TV_ERROR;
    if (!(v->header & dval::INIT) || dval_get_rawtype(v) == BT_VOID) return TV_UNSET;
    if (dval_get_rawtype(v) == BT_STRING && v->ptrval.pval != nullptr) return TV_TEXT;
    return TV_OTHER;
}

// The type's dflt_status set on cv: 1 done or unset, 0 failed (7206 for a
// value that is not a text).
int apply_dflt_status(CVID type, CVID cv, MTXID mtx) {
    dval v{};
    const int rc = read_text_value(type, "dflt_status", mtx, &v);
    if (rc == TV_ERROR) return 0;
    if (rc == TV_UNSET) return 1;
    if (rc == TV_OTHER) {
        push(7206);
        return 0;
    }
    return Am_attr_set_value(cv, "status", mtx, &v) ? 1 : 0;
}

char** to_list(const std::vector<std::string>& names, MTXID mtx) {
    auto out = static_cast<char**>(mtx_alloc(mtx, sizeof(char*) * (names.size() + 1)));
    if (out == nullptr) return nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
        out[i] = static_cast<char*>(mtx_alloc(mtx, names[i].size() + 1));
        if (out[i] == nullptr) return nullptr;
        std::memcpy(out[i], names[i].c_str(), names[i].size() + 1);
    }
    out[names.size()] = nullptr;
    return out;
}

std::vector<const char*> builtin_names() {
    std::vector<const char*> out;
    for (const AmBuiltinAttr& b : am_builtin_attrs()) out.push_back(b.name);
    out.push_back(nullptr);
    return out;
}

// cv's built-in and own attribute names without the built-in ones; nil on
// failure.
char** own_names(CVID cv, MTXID mtx) {
    char** names = Am_attributes(cv, mtx, 0, 0);
    if (names != nullptr) cvm_prune_names(names, builtin_names().data());
    return names;
}

// A method answering a version: 1 with the id in out, 0 (7207 when the
// answer is of another kind).
int run_cv_method(ATTRID at, const char* name, std::span<const dval> args, MTXID mtx, CVID& out) {
    dval res{};
    // Starts out void, so a method that succeeds without storing an answer fails the kind check
    // below instead of passing off an unset cell as an id.
    dval_set(&res, BT_VOID, 0, MTXID_BAD, 0);
    if (!Am_run_method(at, name, args, mtx, &res)) return 0;
    if (!(res.header & dval::INIT) || dval_get_basetype(&res) != BT_CV) {
        push(7207, {name});
        return 0;
    }
    out = res.ptrval.ival;
    return 1;
}

// A post-method on holder with the new version: 1 pass (none defined), 0
// it failed or answered FALSE.
int run_post(CVID holder, const char* name, CVID newer, MTXID mtx) {
    // Cvm_create passes the new version's type as holder, Cvm_derive the version derived from. An
    // error in the lookup counts as failure, not as no method, so the caller then deletes the
    // version it has already committed.
    const ATTRID at = Am_find_method(holder, name);
    if (am_is_err(at)) return 0;
    if (am_is_none(at)) return 1;
    AmFrame f(mtx);
    if (!f.push_int(BT_CV, newer)) return 0;
    return Am_run_bool_method(at, name, f.args(), mtx) ? 1 : 0;
}

// The type named in the model's cvtypes list, 7208 when missing (with
// the message): the type, or 0 / -1.
CVID type_or_7208(CVID model, const char* cvtype) {
    const CVID type = Cvm_type_by_name(model, kCvtypes, cvtype);
    // A -1 from the lookup goes back without 7208, since the type was not shown to be missing.
    // Callers refuse both with one test for <= 0.
    if (type == 0) push(7208);
    return type;
}

struct SiteCopy {
    std::string tag, descriptor;
    CVID type;
};

// from's sites in sibling order; false when they cannot be read.
bool read_sites(CVID from, MTXID mtx, std::vector<SiteCopy>& out) {
    om_probe probe;
    const BSID* sites = Cvm_ordered_bsites(mtx, from);
    if (probe.failed() || sites == nullptr) return false;
    for (const BSID* p = sites; *p != 0; ++p) {
        out.push_back({txt(Bsm_tag(*p)), txt(Bsm_descriptor(*p)), Bsm_type_cv(*p)});
    }
    // Asked again because txt turns a nil tag or descriptor into empty text: a read that failed
    // inside the loop would otherwise pass as a site with an empty tag.
    return !probe.failed();
}

// The first site of cv: the id, 0 none, -1 unreadable.
BSID first_site(CVID cv, MTXID mtx) {
    om_probe probe;
    const BSID* sites = Cvm_ordered_bsites(mtx, cv);
    if (probe.failed() || sites == nullptr) return -1;
    return sites[0];
}

// A project's bindings copied to the new project, the root's binding moved
// to the new project's site.
int copy_bindings(CVID from, CVID newer, MTXID mtx) {
    const BSID from_site = first_site(from, mtx);
    const BSID new_site = first_site(newer, mtx);
    if (from_site == -1 || new_site == -1) return 0;
    // With no site on one of the two there is no root binding to move, and the derive goes on
    // without copying bindings.
    if (from_site == 0 || new_site == 0) return 1;
    om_probe probe;
    const BINDREC* got = dbbs_bindings(from, 0);
    if (probe.failed() || got == nullptr) return 0;
    // The store's array is overwritten by its next call: copy it first.
    std::vector<BINDREC> list;
    for (const BINDREC* r = got; r->parent != 0; ++r) list.push_back(*r);
    for (BINDREC& r : list) {
        // Say from is 900 with first site 40 and newer is 950 with first site 77: the record on
        // site 40 becomes site 77 with parent 950. The other records keep parent and site, and the
        // search ends at the first match.
        if (r.bsite == from_site) {
            r.bsite = new_site;
            r.parent = newer;
            break;
        }
    }
    list.push_back(BINDREC{0, 0, 0, 0});
    return dbbs_put_bindings(newer, list.data()) ? 1 : 0;
}

// The relationships of one side as (source, name, target).
struct Rel {
    CVID source;
    std::string name;
    CVID target;
};

bool query_side(CVID from, CVID to, MTXID mtx, std::vector<Rel>& out) {
    om_probe probe;
    char** rows = dbre_query_relationships(from, to, nullptr, mtx);
    if (probe.failed() || rows == nullptr) return false;
    // Rows come as three texts in the order source, target, name, while Rel keeps the name in the
    // middle: 12, 15, uses becomes source 12, name uses, target 15. The loop ends at the first
    // group that is not complete.
    for (char** p = rows; p[0] && p[1] && p[2]; p += 3) {
        out.push_back({static_cast<CVID>(std::strtol(p[0], nullptr, 10)), p[2],
                       static_cast<CVID>(std::strtol(p[1], nullptr, 10))});
    }
    return true;
}

int unrelate_side(CVID from, CVID to, MTXID mtx) {
    std::vector<Rel> rels;
    // The whole side is read before the first removal, so removing does not disturb the rows being
    // walked. A failure part way leaves the earlier removals to the caller's cancel.
    if (!query_side(from, to, mtx, rels)) return 0;
    for (const Rel& r : rels) {
        if (!Cvm_unrelate(r.source, r.name.c_str(), r.target)) return 0;
    }
    return 1;
}

// The delete a failed post step asks for; its messages join the post
// step's.
CVID undo_creation(CVID cv) {
    // The level of the creation is already committed, so it can no longer be cancelled. The caller
    // gets 0 whether or not this delete goes through; a refused delete leaves the version in the
    // store.
    Cvm_delete(cv);
    return 0;
}

}  // namespace

int cvm_check_name_parts(const char* subsystem, const char* cvtype, const char* name,
                         const char* version) {
    return dbcv_valid_partname("subsystem", txt(subsystem)) &&
                   dbcv_valid_partname("cvtype", txt(cvtype)) &&
                   dbcv_valid_partname("name", txt(name)) &&
                   dbcv_valid_partname("version", txt(version))
               ? 1
               : 0;
}

void cvm_prune_names(char** list, const char* const* remove) {
    if (list == nullptr || remove == nullptr) return;
    // The write position trails behind p and moves only for names kept: a, b, c with b removed
    // ends as a, c, nil. The dropped texts are not freed here, they stay with the context that
    // holds them.
    char** out = list;
    for (char** p = list; *p; ++p) {
        bool drop = false;
        for (const char* const* r = remove; *r && !drop; ++r) drop = std::strcmp(*p, *r) == 0;
        if (!drop) *out++ = *p;
    }
    *out = nullptr;
}

char** cvm_derive_list(CVID type, const char* list, MTXID mtx) {
    std::vector<std::string> names;
    dval v{};
    om_probe probe;
    const int rc = read_text_value(type, list, mtx, &v);
    if (rc == TV_OTHER) {
        const std::string tn = txt(dbcv_name(type));
        push(7211, {tn.c_str(), list});
    } else if (rc == TV_TEXT) {
        const std::string_view text = dstr_getstr(&v);
        size_t start = 0;
        // Empty lines yield no name. For a, newline, newline, b the size is 4: the first pass
        // takes a, the second finds end equal to start at 2 and adds nothing, the third takes b
        // and sets start to 5, which ends the loop.
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            // Needed before start = end + 1: npos plus one wraps to 0, and the scan would begin
            // again at the front without end.
            if (end == std::string_view::npos) end = text.size();
            if (end > start) names.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    return to_list(names, mtx);
}

int cvm_unrelate_all(CVID cv) {
    if (cv == 0 || cv == -1) return 0;
    vrx::ScopedMtx tmp(cvm_mtx());
    if (tmp.id() == MTXID_BAD) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    // The target side first; a relationship of cv to itself is then gone
    // before the source side is read.
    if (!unrelate_side(0, cv, tmp.id()) || !unrelate_side(cv, 0, tmp.id())) return cancel(level);
    return Mgrs_commit_tx(level);
}

CVID Cvm_dflt_create(const char* subsystem, const char* cvtype, const char* name,
                     const char* version, CVID model) {
    const int32_t now = static_cast<int32_t>(dbi_now());
    // Made here without regard to VRX_LONGCVS, so a version built by the default has legal name
    // parts even when Cvm_create let others through.
    if (!cvm_check_name_parts(subsystem, cvtype, name, version)) return 0;
    if (model == 0) return 0;
    const MTXID m = cvm_mtx();
    if (m == MTXID_BAD) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    const CVID type = type_or_7208(model, cvtype);
    if (type <= 0) return cancel(level);
    std::string owner;
    if (!owner_of_new(owner)) return cancel(level);
    om_probe probe;
    const int is_asm = dbcv_is_asm(type), is_model = dbcv_is_model(type);
    if (probe.failed()) return cancel(level);
    const CVID id = dbcv_create(txt(subsystem), txt(cvtype), txt(name), txt(version), owner,
                                std::to_string(ACS_STATUS_NEW), now, is_asm, is_model, -1, type,
                                model, nullptr);
    if (id > 0) {
        am_note_new_object(id);
        cvm_note_inserted(id);
    }
    if (id <= 0 || !apply_dflt_status(type, id, m)) return cancel(level);
    Mgrs_report_event(5, BT_CV, id, BT_VOID, 0, nullptr);
    return Mgrs_commit_tx(level) ? id : 0;
}

// Runs in three stretches: name, rule and pre_create checks with no level open, then the creation
// and its audit record inside one level, then post_create after the commit. A refusal in the first
// needs no cancel, one in the second cancels the level, and one in the third deletes the version.
CVID Cvm_create(const char* subsystem, const char* cvtype, const char* name, const char* version,
                CVID model) {
    if (!long_names_allowed() && !cvm_check_name_parts(subsystem, cvtype, name, version)) return 0;
    if (model == 0) return 0;
    const MTXID m = cvm_mtx();
    if (m == MTXID_BAD) return 0;
    const CreateArgs args(subsystem, cvtype, name, version);
    AcsAuditToken token;
    // The object is 0 because no version exists yet; the rule sees the requested parts instead.
    // The token filled here goes to the audit call after the creation, so the two belong together.
    if (!Acs_chk_secur("cv_create", 0, args.names, args.values, &token)) return 0;
    if (!name_is_free(subsystem, cvtype, name, version)) return 0;
    AmFrame f(m);
    if (!f.push_string(txt(subsystem)) || !f.push_string(txt(cvtype)) ||
        !f.push_string(txt(name)) || !f.push_string(txt(version)) || !f.push_int(BT_CV, model)) {
        return 0;
    }
    CVID type = type_or_7208(model, cvtype);
    if (type <= 0 || am_run_pre_method(type, "pre_create", f.args(), m) != 1) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    // Looked up afresh inside the level: pre_create has run since the first lookup and may have
    // changed the model's cvtypes.
    type = type_or_7208(model, cvtype);
    if (type <= 0) return cancel(level);
    const ATTRID at = Am_find_method(type, "create");
    if (am_is_err(at)) return cancel(level);
    CVID id = 0;
    if (am_is_none(at)) {
        id = Cvm_dflt_create(subsystem, cvtype, name, version, model);
    } else if (!run_cv_method(at, "create", f.args(), m, id)) {
        return cancel(level);
    }
    // Not sent through cancel, which would turn a -1 from a failed lookup into a plain 0.
    if (id == 0 || id == -1) {
        Mgrs_cancel_tx(level);
        return id;
    }
    if (!Acs_audit_operation("cv_create", 0, args.names, args.values, 1, &token)) {
        return cancel(level);
    }
    if (!Mgrs_commit_tx(level)) return 0;
    // Read back from the version rather than reused, since a create method may have answered one
    // of another type than cvtype names.
    const CVID new_type = Cvm_type_cv(id);
    if (new_type == -1 || !run_post(new_type, "post_create", id, m)) return undo_creation(id);
    return id;
}

// The order of the steps matters: the version must exist before anything hangs on it, and the
// sites before the bindings, since copy_bindings moves the root binding to the new version's first
// site.
CVID Cvm_dflt_derive(CVID from, CVID model, const char* subsystem, const char* cvtype,
                     const char* name, const char* version, int successor) {
    const int32_t now = static_cast<int32_t>(dbi_now());
    if (!cvm_check_name_parts(subsystem, cvtype, name, version)) return 0;
    if (from == 0 || from == -1) return 0;
    const MTXID m = cvm_mtx();
    if (m == MTXID_BAD) return 0;
    vrx::ScopedMtx tmp(m);
    if (tmp.id() == MTXID_BAD) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    const CVID type = Cvm_type_by_name(model, kCvtypes, cvtype);
    if (type <= 0) return cancel(level);
    std::string owner;
    if (!owner_of_new(owner)) return cancel(level);
    CVID id = 0;
    {
        // These reads answer 0 or nil also on failure: only a frame tells.
        om_probe probe;
        const int is_asm = dbcv_is_asm(from), is_model = dbcv_is_model(from);
        const int is_product = dbcv_is_product(from);
        const char* rel = dbcv_release_name(from);
        const std::string release = txt(rel);
        if (probe.failed()) return cancel(level);
        id = dbcv_create(txt(subsystem), txt(cvtype), txt(name), txt(version), owner,
                         std::to_string(ACS_STATUS_NEW), now, is_asm, is_model, is_product, type,
                         model, rel ? release.c_str() : nullptr);
    }
    if (id <= 0) return cancel(level);
    am_note_new_object(id);
    cvm_note_inserted(id);
    // Sites: made last to first, each before the one made just before it.
    std::vector<SiteCopy> sites;
    if (!read_sites(from, tmp.id(), sites)) return cancel(level);
    BSID next = 0;
    for (auto it = sites.rbegin(); it != sites.rend(); ++it) {
        // With sites a, b, c: c is made with next 0, then b before c, then a before b, so the new
        // version lists them as a, b, c and its first site matches the first one of from.
        next = Bsm_create_copy(it->tag.c_str(), id, it->type, it->descriptor.c_str(), next);
        if (next <= 0) return cancel(level);
    }
    if (!Cvm_touch_modify_time(id)) return cancel(level);
    // Attributes: from's own and built-in, less the built-ins, both derive
    // lists (from's type's) and "source", which the post step brings.
    const CVID from_type = Cvm_type_cv(from);
    if (from_type == -1) return cancel(level);
    char** names = own_names(from, tmp.id());
    char** no_copy = cvm_derive_list(from_type, kNoCopy, tmp.id());
    char** clear = cvm_derive_list(from_type, kClear, tmp.id());
    if (names == nullptr || no_copy == nullptr || clear == nullptr) return cancel(level);
    // If from has a, b, c and source, with b on the no-copy list and c on the clear list, a alone
    // is left to copy.
    cvm_prune_names(names, no_copy);
    cvm_prune_names(names, clear);
    const char* source[] = {"source", nullptr};
    cvm_prune_names(names, source);
    if (!Am_dflt_attr_copy(from, names, tmp.id(), id)) return cancel(level);
    if (successor && !cvm_relate_successor(id, from)) return cancel(level);
    if (cvm_is_asm(from) && !copy_bindings(from, id, tmp.id())) return cancel(level);
    Mgrs_report_event(8, BT_CV, from, BT_CV, id, nullptr);
    return Mgrs_commit_tx(level) ? id : 0;
}

// No level spans these steps, so after a failure the earlier ones stay in place until Cvm_derive
// deletes the version.
int cvm_post_derive_attrs(CVID from, CVID newer) {
    vrx::ScopedMtx tmp(cvm_mtx());
    if (tmp.id() == MTXID_BAD) return 0;
    const CVID type = Cvm_type_cv(from);
    if (type == -1) return 0;
    if (type == 0) {
        push(7208);
        return 0;
    }
    if (!apply_dflt_status(type, newer, tmp.id())) return 0;
    char** names = own_names(from, tmp.id());
    char** no_copy = cvm_derive_list(type, kNoCopy, tmp.id());
    char** clear = cvm_derive_list(type, kClear, tmp.id());
    if (names == nullptr || no_copy == nullptr || clear == nullptr) return 0;
    cvm_prune_names(names, no_copy);
    for (char** p = clear; *p; ++p) {
        const ATTRID own = Am_find_attr(from, *p, 0);
        if (am_is_err(own)) return 0;
        // A name on the clear list that from does not have itself is passed over, so the derive
        // adds no attribute that from lacked.
        if (am_is_none(own)) continue;
        const CVID at_type = Am_attr_type_cv(from, *p, 1);
        if (at_type <= 0) {
            push(7212, {*p, fullname(from).c_str()});
            return 0;
        }
        if (!Am_attr_create(newer, *p, tmp.id(), at_type)) {
            push(7213, {*p, fullname(newer).c_str()});
            return 0;
        }
    }
    // Without this the copy below would go over the attributes just created and bring the old
    // values along. The name source is not pruned here, so this copy is the one that carries it.
    cvm_prune_names(names, clear);
    return Am_attr_copy(from, names, tmp.id(), newer) ? 1 : 0;
}

// Follows the course of Cvm_create, but the methods are looked up on from itself and not on a
// type, and the derive access to from is checked as well.
CVID Cvm_derive(CVID from, CVID model, const char* subsystem, const char* cvtype, const char* name,
                const char* version, int successor) {
    if (from == 0 || from == -1) return 0;
    const MTXID m = cvm_mtx();
    if (m == MTXID_BAD) return 0;
    if (!long_names_allowed() && !cvm_check_name_parts(subsystem, cvtype, name, version)) return 0;
    if (!name_is_free(subsystem, cvtype, name, version)) return 0;
    if (!Acs_chk_access(from, ACS_MODE_DERIVE)) return 0;
    const CreateArgs args(subsystem, cvtype, name, version);
    AcsAuditToken token;
    if (!Acs_chk_secur("cv_create", 0, args.names, args.values, &token)) return 0;
    AmFrame f(m);
    if (!f.push_int(BT_CV, from) || !f.push_int(BT_CV, model) || !f.push_string(txt(subsystem)) ||
        !f.push_string(txt(cvtype)) || !f.push_string(txt(name)) || !f.push_string(txt(version)) ||
        !f.push_int(BT_BOOLEAN, successor ? 1 : 0)) {
        return 0;
    }
    if (am_run_pre_method(from, "pre_derive", f.args(), m) != 1) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    const ATTRID at = Am_find_method(from, "derive");
    if (am_is_err(at)) return cancel(level);
    CVID id = 0;
    if (am_is_none(at)) {
        id = Cvm_dflt_derive(from, model, subsystem, cvtype, name, version, successor);
    } else if (!run_cv_method(at, "derive", f.args(), m, id)) {
        return cancel(level);
    }
    if (id == 0 || id == -1) {
        Mgrs_cancel_tx(level);
        return id;
    }
    if (!Acs_audit_operation("cv_create", 0, args.names, args.values, 1, &token)) {
        return cancel(level);
    }
    if (!Mgrs_commit_tx(level)) return 0;
    // The attributes go first so that a post_derive method finds them on the new version. If
    // either step fails the version is deleted, and a failed copy keeps post_derive from running
    // at all.
    if (!cvm_post_derive_attrs(from, id) || !run_post(from, "post_derive", id, m)) {
        return undo_creation(id);
    }
    return id;
}

int Cvm_delete(CVID cv) {
    if (cv == 0 || cv == -1) return 0;
    const MTXID m = cvm_mtx();
    if (m == MTXID_BAD) return 0;
    // With the bound at 600, id 599 is refused with 7204 and 600 goes on. Tested before a level is
    // open, so there is nothing to cancel.
    if (cv < CVM_FIRST_DELETABLE) {
        push(7204);
        return 0;
    }
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    AcsAuditToken token;
    if (!Acs_chk_access(cv, ACS_MODE_WRITE) ||
        !Acs_chk_secur("cv_delete", cv, nullptr, nullptr, &token)) {
        return cancel(level);
    }
    const ATTRID at = Am_find_method(cv, "delete");
    if (am_is_err(at)) return cancel(level);
    int ok = 0;
    if (am_is_none(at)) {
        ok = Cvm_dflt_delete(cv);
    } else {
        AmFrame f(m);
        // A delete method stands in for the whole default: attributes, sites and relationships are
        // then its business, and an answer of FALSE cancels the level.
        ok = f.push_int(BT_CV, cv) && Am_run_bool_method(at, "delete", f.args(), m);
    }
    if (!ok || !Acs_audit_operation("cv_delete", cv, nullptr, nullptr, 1, &token)) {
        return cancel(level);
    }
    return Mgrs_commit_tx(level);
}

int Cvm_dflt_delete(CVID cv) {
    if (cv == 0 || cv == -1) return 0;
    vrx::ScopedMtx tmp(cvm_mtx());
    if (tmp.id() == MTXID_BAD) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    // Asked before anything is removed, so a version the store will not let go keeps its
    // attributes and sites.
    if (!dbcv_delete_chk(cv)) return cancel(level);
    char** names = own_names(cv, tmp.id());
    if (names == nullptr) return cancel(level);
    for (char** p = names; *p; ++p) {
        if (!Am_attr_delete(cv, *p, tmp.id())) return cancel(level);
    }
    {
        om_probe probe;
        const BSID* sites = Cvm_binding_sites(tmp.id(), cv);
        if (probe.failed() || sites == nullptr) return cancel(level);
        // The ids are copied out, counted up to the closing 0, before the first Bsm_delete, so the
        // loop does not read the array while sites go away.
        const std::vector<BSID> ids(
            sites, sites + [&] {
                size_t n = 0;
                while (sites[n] != 0) ++n;
                return n;
            }());
        for (BSID bs : ids) {
            if (!Bsm_delete(bs)) return cancel(level);
        }
    }
    if (!cvm_unrelate_all(cv)) return cancel(level);
    // What the unrelate methods may have left.
    names = own_names(cv, tmp.id());
    if (names == nullptr) return cancel(level);
    for (char** p = names; *p; ++p) {
        if (!Am_dflt_attr_delete(cv, *p)) return cancel(level);
    }
    // Taken while the version still exists: the event after the delete carries the name, which can
    // no longer be read by then.
    const std::string full = fullname(cv);
    if (!dbcv_delete(cv)) return cancel(level);
    // A later version may take the id.
    Am_clear_lookup_cache();
    Mgrs_report_event(6, BT_CV, cv, BT_VOID, 0, full.c_str());
    return Mgrs_commit_tx(level);
}

int Cvm_copy_parts(CVID from, CVID to, int which) {
    if (from == 0 || from == -1 || to == 0 || to == -1) return 0;
    if (!Acs_chk_access(to, ACS_MODE_WRITE)) return 0;
    vrx::ScopedMtx tmp(cvm_mtx());
    if (tmp.id() == MTXID_BAD) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    if (which & CVM_COPY_ATTRS) {
        // The no-copy and clear lists are not consulted here, unlike in a derive; just the
        // built-in attributes are left out, so the target keeps its own.
        char** names = own_names(from, tmp.id());
        if (names == nullptr || !Am_attr_copy(from, names, tmp.id(), to)) return cancel(level);
    }
    if (which & CVM_COPY_BSITES) {
        std::vector<SiteCopy> sites;
        // The list is complete before the first site is made, so even when both ids are the same
        // version the loop does not meet its own new sites.
        if (!read_sites(from, tmp.id(), sites)) return cancel(level);
        for (const SiteCopy& s : sites) {
            if (Bsm_create(s.tag.c_str(), to, s.type, s.descriptor.c_str(), 0) <= 0) {
                return cancel(level);
            }
        }
    }
    return Mgrs_commit_tx(level);
}
