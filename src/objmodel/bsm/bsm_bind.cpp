// Bindings (bsm.h): bind and unbind at one site, the rebind that carries
// the old child's bindings over to the new child's matching sites, the
// removal of bindings no longer reachable from the project's root, the
// rebind as a scheduler job (bsm_jobs.h) and the times kept per binding.
// Every binding change in a model project empties the type-name cache,
// since a model's type lists are bindings there.
#define VRX_MODULE_PATH "src/bsm/bsm"
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/db_compver_struct.h"
#include "db/dbi/dbbs.h"
#include "foundation/emi/emi.h"
#include "objmodel/acs/acs.h"
#include "objmodel/acs/acs_check.h"
#include "objmodel/am/am.h"
#include "objmodel/bsm/bsm.h"
#include "objmodel/bsm/bsm_jobs.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/cvm/cvm_touch.h"
#include "objmodel/mgrs/mgrs.h"
#include "objmodel/mgrs/om_probe.h"

namespace {

// Sets a module flag for a scope and puts back its previous value.
class FlagScope {
  public:
    explicit FlagScope(bool& f) : f_(f), old_(f) { f_ = true; }
    ~FlagScope() { f_ = old_; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

  private:
    bool& f_;
    // Keeping the previous value lets scopes nest: when the flag was already set on entry, the
    // inner scope leaves it set for the outer one.
    bool old_;
};

// A memory context that lives as long as the scope, so every return path closes it. Opening can
// fail, so callers test get() against MTXID_BAD before they allocate in it. Lists read into it are
// gone once the object goes out of scope.
class TmpMtx {
  public:
    TmpMtx() : m_(mtx_open(VRX_MODULE_PATH, __LINE__)) {}
    ~TmpMtx() {
        if (m_ != MTXID_BAD) mtx_close(m_);
    }
    TmpMtx(const TmpMtx&) = delete;
    TmpMtx& operator=(const TmpMtx&) = delete;
    MTXID get() const { return m_; }

  private:
    MTXID m_;
};

// Answers 0 for an id that names no site and -1 when the read failed; the probe tells a failed
// read from a real answer. Callers that need an owner refuse anything <= 0.
CVID owner_of(BSID bs) {
    if (bs == 0 || bs == -1) return 0;
    om_probe probe;
    const CVID owner = dbbs_owner(bs);
    return probe.failed() ? -1 : owner;
}

// The probe turns a failed read into -1, so callers can tell it from 0, a site with nothing bound.
CVID bound_child(BSID bs, CVID project) {
    om_probe probe;
    const CVID c = dbbs_bound_child(bs, project);
    return probe.failed() ? -1 : c;
}

// Answers 0 so that a failing step inside a level can undo and report in one statement, return
// cancel(level).
int cancel(int32_t level) {
    Mgrs_cancel_tx(level);
    return 0;
}

// A model's type lists are its bindings: their names are read again.
void binding_changed(CVID project) {
    if (dbcv_is_model(project)) cvm_state().type_names.clear();
}

// The parts in order with colons between them: {12, 40, 0, 7} gives "12:40:0:7". Zeros are written
// out, so a part's position in the text is fixed.
std::string join(std::initializer_list<int32_t> parts) {
    std::string s;
    for (int32_t p : parts) {
        if (!s.empty()) s += ':';
        s += std::to_string(p);
    }
    return s;
}

// The text's order is site, child, replaced child, parent, which is not the order of the
// parameters. An unbind at site 12 of owner 7 sends "12:0:0:7".
void bsm_bind_event(CVID project, CVID parent, BSID bs, CVID child, CVID replaced) {
    Mgrs_report_event(11, BT_CV, project, BT_VOID, 0, join({bs, child, replaced, parent}).c_str());
}

// The project checks of bind and the asynchronous rebind: a project
// outside the built-in model, and with a child a site whose owner is the
// project or a member of it. 1 go on, 0 refused.
int project_checks(BSID bs, CVID project, CVID child) {
    if (!dbcv_is_asm(project)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7804);
        return 0;
    }
    const char* sub = dbcv_subsystem(project);
    if (sub != nullptr && std::string_view(sub) == "QV") {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7807);
        return 0;
    }
    // Child 0 skips the owner test, so an unbind is not refused here when the site's owner has
    // left the project.
    if (child != 0) {
        const CVID owner = owner_of(bs);
        if (owner <= 0) return 0;
        if (owner != project && !dbcv_is_member(owner, project)) return 0;
    }
    return 1;
}

// Fixes the argument order that a type's bind, pre_rebind, rebind and post_rebind methods receive.
// ok becomes 0 at the first push that fails, and the caller must then not run the method.
void push_frame(AmFrame& f, BSID bs, CVID project, CVID child, int& ok) {
    ok = f.push_int(BT_BSITE, bs) && f.push_int(BT_CV, project) && f.push_int(BT_CV, child);
}

// Access and rule checks apply when a child is given; child 0 goes straight to the type's method
// or the default. The token, when there is one, is filled by the rule check and handed back for
// the caller's audit. This function opens no level and writes no audit itself.
int bind_method(BSID bs, CVID project, CVID child, AcsAuditToken* token) {
    if (bs == 0 || project == 0 || child == -1) return 0;
    const MTXID m = bsm_mtx();
    if (m == MTXID_BAD) return 0;
    if (child != 0) {
        if (owner_of(bs) <= 0) return 0;
        if (!Acs_chk_access(child, ACS_MODE_BIND)) return 0;
        if (!Acs_chk_secur("bsite_bind", project, nullptr, nullptr, token)) return 0;
        const CVID now = bound_child(bs, project);
        if (now == -1) return 0;
        // Binding the child that is already there succeeds without running the type's method, so
        // no bind event is sent from here.
        if (now == child) return 1;
    }
    const CVID type = dbbs_type(bs);
    if (type <= 0 || !bsm_cache_type_methods(type)) return 0;
    // The id is copied out because the cache remembers one type at a time: a method that touches a
    // site of another type can replace what is remembered.
    const ATTRID at = bsm_type_methods().bind;
    if (am_is_none(at)) return Bsm_dflt_bind(bs, project, child);
    AmFrame f(m);
    int ok = 0;
    push_frame(f, bs, project, child, ok);
    return ok ? Am_run_bool_method(at, "bind", f.args(), m) : 0;
}

// Anything but an initialised boolean counts as false, including a null cell, a cell left void and
// a nonzero integer.
bool is_true(const dval* r) {
    return r != nullptr && dval_get_rawtype(r) == BT_BOOLEAN && (r->header & dval::INIT) &&
           r->ptrval.ival != 0;
}

// dval_set takes the INIT flag shifted down by 16 bits, while tests on the header use it
// unshifted.
void set_bool(int32_t job, int v) {
    dval c{};
    dval_set(&c, BT_BOOLEAN, dval::INIT >> 16, MTXID_BAD, v ? 1u : 0u);
    pellib_set_result(job, &c);
}

// Runs a pre_rebind or post_rebind method: the job it answered, 0 failed
// (7800 when it answered no integer).
int32_t run_job_method(ATTRID at, const char* name, BSID bs, CVID project, CVID child) {
    const MTXID m = bsm_mtx();
    if (m == MTXID_BAD) return 0;
    AmFrame f(m);
    int ok = 0;
    push_frame(f, bs, project, child, ok);
    if (!ok) return 0;
    dval res{};
    // The cell starts as an uninitialised void, so a method that returns without setting a result
    // fails the integer test below. An answer of integer 0 passes that test but reads as failure
    // to the callers, as no job has the id 0.
    dval_set(&res, BT_VOID, 0, MTXID_BAD, 0);
    if (!Am_run_method(at, name, f.args(), m, &res)) return 0;
    if (dval_get_rawtype(&res) != BT_INTEGER || !(res.header & dval::INIT)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7800, {name});
        return 0;
    }
    return res.ptrval.ival;
}

// The data an asynchronous rebind's monitors carry.
struct RebindJob {
    BSID bs;
    CVID project, child;
    int32_t job;
    CVID owner;
    AcsAuditToken owner_bind, project_bind, modify;
};

// Last step of an asynchronous rebind. It settles the job's result on both paths, since whoever
// waits for the job learns of success or failure from that result alone. The audits are joined
// with &= rather than &&, so a failed one does not keep the later ones from being written.
void rebind_complete(RebindJob d) {
    if (!Cvm_touch_modify_time(d.project)) return set_bool(d.job, 0);
    int ok = 1;
    if (d.owner != d.project) {
        ok &= Acs_audit_operation("bsite_bind", d.owner, nullptr, nullptr, 1, &d.owner_bind);
        ok &= Acs_audit_operation("bsite_bind", d.project, nullptr, nullptr, 1, &d.project_bind);
    } else {
        // With the project as its own owner the start made a single bsite_bind check and stored it
        // in owner_bind; project_bind was not filled.
        ok &= Acs_audit_operation("bsite_bind", d.project, nullptr, nullptr, 1, &d.owner_bind);
    }
    ok &= Acs_audit_operation("cv_modify", d.project, nullptr, nullptr, 1, &d.modify);
    set_bool(d.job, ok);
}

// Entered from the pre_rebind job's monitor, or directly with a true cell when the type has no
// such method. The caller already holds d.job, or is about to, so a failure here is told by
// setting the job false and not by a return value.
void rebind_continue(RebindJob d, const dval* pre) {
    if (!is_true(pre)) return set_bool(d.job, 0);
    const CVID type = dbbs_type(d.bs);
    if (type <= 0 || !bsm_cache_type_methods(type)) return set_bool(d.job, 0);
    // A full copy, not the reference: the rebind below can reach sites of other types and change
    // what is remembered, and post_rebind is read after it.
    const BsmTypeMethods methods = bsm_type_methods();
    int ok = 0;
    if (am_is_none(methods.rebind)) {
        ok = Bsm_dflt_rebind(d.bs, d.project, d.child);
    } else {
        const MTXID m = bsm_mtx();
        AmFrame f(m);
        push_frame(f, d.bs, d.project, d.child, ok);
        ok = ok && Am_run_bool_method(methods.rebind, "rebind", f.args(), m);
    }
    if (!ok) return set_bool(d.job, 0);
    if (am_is_none(methods.post_rebind)) return rebind_complete(d);
    const int32_t post =
        run_job_method(methods.post_rebind, "post_rebind", d.bs, d.project, d.child);
    if (post == 0) return set_bool(d.job, 0);
    // When the monitor cannot be set, the continuation will not run, so the job is settled as
    // false here instead.
    if (!pellib_set_monitor(post, [d](const dval*) { rebind_complete(d); })) set_bool(d.job, 0);
}

// The records of one parent start here (end when none).
size_t first_of(const std::vector<BINDREC>& recs, CVID parent) {
    // A binary search, so the records must be sorted by parent. With parents 3, 3, 7 it gives 2
    // for parent 7, but also 2 for the absent 5, and 3 (the end) for 9. Callers therefore compare
    // the parent of the record they land on.
    auto it = std::lower_bound(recs.begin(), recs.end(), parent,
                               [](const BINDREC& r, CVID p) { return r.parent < p; });
    return static_cast<size_t>(it - recs.begin());
}

}  // namespace

int Bsm_bind(BSID bs, CVID project, CVID child) {
    if (bsm_mtx() == MTXID_BAD) return 0;
    if (!project_checks(bs, project, child)) return 0;
    AcsAuditToken modify, bind;
    // The checks come before the level is opened, so a refusal has nothing to cancel. Their tokens
    // are kept for the audits after the bind.
    if (!Acs_chk_access(project, ACS_MODE_WRITE) ||
        !Acs_chk_secur("cv_modify", project, nullptr, nullptr, &modify)) {
        return 0;
    }
    // One level over the bind, the touch and the audits: a late failure
    // takes the binding and its event with it.
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    // The || chain fixes the order: bind, modify time, then the two audits, stopping at the first
    // failure. The bind must come first, because its rule check fills the token the first audit
    // uses.
    if (!bind_method(bs, project, child, &bind) || !Cvm_touch_modify_time(project) ||
        !Acs_audit_operation("bsite_bind", project, nullptr, nullptr, 1, &bind) ||
        !Acs_audit_operation("cv_modify", project, nullptr, nullptr, 1, &modify)) {
        return cancel(level);
    }
    return Mgrs_commit_tx(level);
}

// The bind step without the project's write check, modify time or audits; those belong to
// Bsm_bind. The orphan sweep calls it with child 0 so that a type's own bind method also sees
// those unbinds.
int bsm_bind_method(BSID bs, CVID project, CVID child) {
    return bind_method(bs, project, child, nullptr);
}

int Bsm_dflt_bind(BSID bs, CVID project, CVID child) {
    if (bs == 0 || bs == -1 || project == 0 || child == -1) return 0;
    if (child == 0) return bsm_unbind_in_context(bs, project);
    const CVID owner = owner_of(bs);
    if (owner <= 0) return 0;
    // A child for which dbcv_is_asm holds cannot be bound at a site of the project itself;
    // Bsm_dflt_rebind repeats the test because it is also reached without passing here.
    if (owner == project && dbcv_is_asm(child)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7803);
        return 0;
    }
    // An occupied site goes to the rebind, which carries over the old child's bindings. The rebind
    // hands a free site back to this function, so the two do not call each other in a circle.
    if (dbbs_is_bound(bs, project)) return Bsm_dflt_rebind(bs, project, child);
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    if (!dbbs_bind(bs, project, owner, child)) return cancel(level);
    bsm_bind_event(project, owner, bs, child, 0);
    binding_changed(project);
    return Mgrs_commit_tx(level);
}

// Supplies the short-lived context that the parent and child lists are read into.
int bsm_unbind_in_context(BSID bs, CVID project) {
    TmpMtx tmp;
    if (tmp.get() == MTXID_BAD) return 0;
    return bsm_unbind(bs, project, tmp.get());
}

int bsm_unbind(BSID bs, CVID project, MTXID mtx) {
    BsmState& st = bsm_state();
    // With either flag set, an orphan sweep or a rebind is at work and looks after orphans itself;
    // searching again for every site it unbinds would repeat the whole walk.
    if (!st.unbinding_orphans && !st.rebind_unbinding) {
        const CVID child = bound_child(bs, project);
        // A free site counts as success, without an event.
        if (child == 0) return 1;
        if (child == -1) return 0;
        if (!dbcv_is_asm(child)) {
            om_probe probe;
            const CVID* parents = dbcv_parents(child, project, mtx);
            const CVID* children = dbcv_children(child, project, mtx);
            if (probe.failed() || parents == nullptr || children == nullptr) return 0;
            // The lists end in 0. Parents {7, 0} mean this binding is the child's one link, so its
            // children may be cut off; with {7, 9, 0} the child stays bound elsewhere and no
            // search is made. The sweep must run before dbbs_unbind below, because it looks for
            // this site's own record and fails with 14800 when it is missing.
            if (parents[0] != 0 && parents[1] == 0 && children[0] != 0 &&
                !bsm_unbind_orphans(bs, project, nullptr)) {
                return 0;
            }
        }
    }
    const CVID owner = owner_of(bs);
    if (owner == -1) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    if (!dbbs_unbind(bs, project)) return cancel(level);
    bsm_bind_event(project, owner, bs, 0, 0);
    binding_changed(project);
    return Mgrs_commit_tx(level);
}

// Marks the records that the walk reaches, then unbinds the unmarked ones. The list must end with
// a record whose parent is 0 and be sorted by parent, since first_of searches it by halves.
int bsm_unbind_orphans(BSID bs, CVID project, const BINDREC* list) {
    if (list == nullptr) {
        om_probe probe;
        list = dbbs_bindings(project, 1);
        if (list == nullptr || probe.failed()) return 0;
    }
    // A copy: the store's array is reused by the next read.
    std::vector<BINDREC> recs;
    for (const BINDREC* r = list; r->parent != 0; ++r) recs.push_back(*r);
    const size_t n = recs.size();
    std::vector<char> gone(n, 0), reached(n, 0);

    const size_t root = first_of(recs, project);
    // n stands for not found. An owner that cannot be read leaves it so, and the test below then
    // refuses.
    size_t own = n;
    if (bs != 0) {
        const CVID owner = owner_of(bs);
        for (size_t i = owner > 0 ? first_of(recs, owner) : n; i < n && recs[i].parent == owner;
             ++i) {
            if (recs[i].bsite == bs) own = i;
        }
    }
    // Without a root or the site's own record nothing can be marked.
    if (root >= n || recs[root].parent != project || (bs != 0 && own == n)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14800);
        return 0;
    }
    // The binding is still in the store at this point; marking it gone makes the walk act as if it
    // had been removed.
    if (own < n) gone[own] = 1;

    // Depth first over the children, each record visited once, so cycles
    // end.
    std::vector<size_t> stack;
    if (!gone[root]) stack.push_back(root);
    while (!stack.empty()) {
        const size_t i = stack.back();
        stack.pop_back();
        // A record is marked when popped, not when pushed, so one reachable by two ways can be on
        // the stack twice. This test drops the second copy.
        if (reached[i]) continue;
        reached[i] = 1;
        const CVID c = recs[i].child;
        if (c == 0) continue;
        for (size_t k = first_of(recs, c); k < n && recs[k].parent == c; ++k) {
            if (!reached[k] && !gone[k]) stack.push_back(k);
        }
    }

    // The unbinds below can come back through bsm_unbind; the flag keeps them from starting a
    // sweep of their own.
    FlagScope flag(bsm_state().unbinding_orphans);
    bool first = true;
    for (size_t i = 0; i < n; ++i) {
        // The site's own record is skipped because the caller, bsm_unbind, removes that binding
        // itself afterwards.
        if (reached[i] || gone[i] || recs[i].child == 0) continue;
        if (!bsm_bind_method(recs[i].bsite, project, 0)) {
            // A refusal at the first orphan, with a site given, stops the sweep before it has gone
            // on to the others. After that, or with bs 0, a refusal by the type's method is passed
            // over and the binding is taken out directly.
            if (first && bs != 0) return 0;
            TmpMtx tmp;
            if (tmp.get() != MTXID_BAD) bsm_unbind(recs[i].bsite, project, tmp.get());
        }
        first = false;
    }
    return 1;
}

// Replaces the child o at site s by n. A site of o and a site of n match when type and descriptor
// are equal. Say o has sites 21 and 22, and 21 matches n's free site 31: the binding at 21 moves
// to 31 and the one at 22 is unbound. Unbinding, moving and replacing share one level.
int Bsm_dflt_rebind(BSID s, CVID p, CVID n) {
    if (s == 0 || s == -1 || p == 0 || n == -1) return 0;
    if (n == 0) return bsm_unbind_in_context(s, p);
    const CVID o = bound_child(s, p);
    if (o == -1) return 0;
    if (o == n) return 1;
    if (o == 0) return Bsm_dflt_bind(s, p, n);
    const CVID owner = owner_of(s);
    if (owner <= 0) return 0;
    if (owner == p && dbcv_is_asm(n)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7803);
        return 0;
    }
    TmpMtx tmp;
    if (tmp.get() == MTXID_BAD) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;

    // Each of N's sites serves at most one of O's, in O's order.
    om_probe probe;
    // These lists live in tmp, and the match list below keeps pointers into ns, so tmp has to stay
    // open to the end of the function.
    const BSREC* os = dbbs_bsites(tmp.get(), o);
    const BSREC* ns = dbbs_bsites(tmp.get(), n);
    const BINDREC* sub = dbbs_subtree_bindings(tmp.get(), p, o);
    if (os == nullptr || ns == nullptr || sub == nullptr || probe.failed()) return cancel(level);
    std::vector<const BSREC*> nlist;
    for (const BSREC* r = ns; r->id != 0; ++r) nlist.push_back(r);
    std::vector<char> used(nlist.size(), 0);
    std::vector<std::pair<BSID, BSID>> match;
    for (const BSREC* r = os; r->id != 0; ++r) {
        BSID m = 0;
        for (size_t j = 0; j < nlist.size() && m == 0; ++j) {
            // A site of n is used up by its first match. Two sites of o with the same type and
            // descriptor therefore take two different sites of n, in list order, and a third finds
            // none and gets 0.
            if (!used[j] && nlist[j]->type == r->type &&
                std::string_view(nlist[j]->descriptor) == r->descriptor) {
                used[j] = 1;
                m = nlist[j]->id;
            }
        }
        match.emplace_back(r->id, m);
    }
    auto match_of = [&](BSID site) {
        for (const auto& [a, b] : match) {
            if (a == site) return b;
        }
        return BSID{0};
    };
    std::vector<BINDREC> recs;
    // Copied because the first pass changes records: it sets child to 0 on those it has unbound.
    for (const BINDREC* r = sub; r->parent != 0; ++r) recs.push_back(*r);

    // The event text begins with site, new child, old child and owner; the passes add three
    // numbers per binding. For site 5, new child 9, old child 8 and owner 7, with 22 unbound and
    // child 40 moved from 21 to 31, it reads "5:9:8:7:22:0:0:21:31:40".
    std::string text = join({s, n, o, owner});
    // First pass: what cannot move is unbound by jobs.
    std::vector<int32_t> jobs;
    bool started_all = true, orphans = false;
    for (BINDREC& r : recs) {
        if (r.parent != o) continue;
        const BSID m = match_of(r.bsite);
        // A binding can stay for the second pass if its matching site exists and is free. A
        // matching site already bound in this project keeps its own child, and the old binding is
        // unbound.
        if (m != 0 && !dbbs_is_bound(m, p)) continue;
        int32_t job = 0;
        {
            // Keeps an unbind made while the job is started from searching for orphans; one sweep
            // after the commit covers them together.
            FlagScope flag(bsm_state().rebind_unbinding);
            job = Bsm_rebind_async(r.bsite, p, 0);
        }
        if (job == 0) {
            started_all = false;
            break;
        }
        jobs.push_back(job);
        // Marks the record as dealt with, so the second pass does not try to move a binding that
        // is being removed.
        r.child = 0;
        orphans = true;
        text += ":" + join({r.bsite, 0, 0});
    }
    // Jobs already started are waited for even when another could not
    // start, so their unbinds go with the cancel.
    if (!jobs.empty()) {
        // Sized once, before the pointers into it are taken; growing it later would leave them
        // dangling. It is also sized before the closing 0 joins jobs, so there is one cell per
        // real job.
        std::vector<dval> cells(jobs.size());
        std::vector<dval*> ptrs;
        for (dval& c : cells) {
            dval_set(&c, BT_VOID, 0, MTXID_BAD, 0);
            ptrs.push_back(&c);
        }
        ptrs.push_back(nullptr);
        jobs.push_back(0);
        if (!pellib_wait_jobs(jobs.data(), ptrs.data())) return cancel(level);
        for (const dval& c : cells) {
            // A job that ended without a boolean result leaves its cell void, which counts as
            // failure and undoes the rebind.
            if (!is_true(&c)) return cancel(level);
        }
    }
    if (!started_all) return cancel(level);

    // Second pass: the rest move under N.
    for (const BINDREC& r : recs) {
        if (r.parent != o || r.child == 0) continue;
        const BSID m = match_of(r.bsite);
        if (m == 0 || dbbs_is_bound(m, p)) continue;
        if (!dbbs_update_binding_parent(p, r.bsite, n, m, r.create_time)) return cancel(level);
        text += ":" + join({r.bsite, m, r.child});
    }
    Mgrs_report_event(11, BT_CV, p, BT_VOID, 0, text.c_str());
    // Third pass: N takes O's place wherever O is bound.
    for (const BINDREC& r : recs) {
        if (r.child != o) continue;
        if (!dbbs_update_binding_child(p, r.bsite, n)) return cancel(level);
        // Site s is already described by the event above; the other places where o was bound get
        // an event each, naming o as the replaced child.
        if (r.bsite != s) bsm_bind_event(p, r.parent, r.bsite, n, o);
    }
    binding_changed(p);
    if (!Mgrs_commit_tx(level)) return 0;
    // Runs after the commit, when the moved bindings hang under n and are no longer taken for
    // orphans. The rebind stands even if this fails: 7806 is pushed and the answer is still 1.
    if (orphans && !bsm_unbind_orphans(0, p, nullptr)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7806);
    }
    return 1;
}

// Makes the checks, then starts the chain pre_rebind, rebind, post_rebind, completion. A 0 means
// it was refused or could not start; a failure further on shows in the job's result, so a nonzero
// id is no proof of success.
int32_t Bsm_rebind_async(BSID s, CVID p, CVID n) {
    if (bsm_mtx() == MTXID_BAD || n == -1) return 0;
    if (!project_checks(s, p, n)) return 0;
    RebindJob d{s, p, n, 0, 0, {}, {}, {}};
    if (!Acs_chk_access(p, ACS_MODE_WRITE) ||
        !Acs_chk_secur("cv_modify", p, nullptr, nullptr, &d.modify)) {
        return 0;
    }
    if (s == 0 || s == -1 || p == 0) return 0;
    d.owner = owner_of(s);
    if (d.owner <= 0) return 0;
    if (n != 0) {
        if (!Acs_chk_access(n, ACS_MODE_BIND)) return 0;
        // The owner's rules, as asked, and the project's too: a rebind is a
        // bind of the project.
        if (!Acs_chk_secur("bsite_bind", d.owner, nullptr, nullptr, &d.owner_bind)) return 0;
        if (d.owner != p && !Acs_chk_secur("bsite_bind", p, nullptr, nullptr, &d.project_bind)) {
            return 0;
        }
        const CVID now = bound_child(s, p);
        if (now == -1) return 0;
        // Nothing to change: the caller gets a job already set to true, so it can wait as for any
        // other. No type method runs, and neither modify time nor audit is written.
        if (now == n) {
            const int32_t j = pellib_create_pseudo_job();
            if (j != 0) set_bool(j, 1);
            return j;
        }
    }
    const CVID type = dbbs_type(s);
    if (type <= 0 || !bsm_cache_type_methods(type)) return 0;
    const ATTRID pre = bsm_type_methods().pre_rebind;
    if (am_is_none(pre)) {
        d.job = pellib_create_pseudo_job();
        if (d.job == 0) return 0;
        dval yes{};
        dval_set(&yes, BT_BOOLEAN, dval::INIT >> 16, MTXID_BAD, 1);
        // Without pre_rebind the chain runs inside this call, and the job may have its result
        // before its id is returned. A post_rebind method puts the end off until its own job is
        // done.
        rebind_continue(d, &yes);
        return d.job;
    }
    const int32_t pre_job = run_job_method(pre, "pre_rebind", s, p, n);
    if (pre_job == 0) return 0;
    // Created before the monitor is set, because the lambda copies d and must carry the job's id
    // with it.
    d.job = pellib_create_pseudo_job();
    if (d.job == 0) return 0;
    if (!pellib_set_monitor(pre_job, [d](const dval* r) { rebind_continue(d, r); })) return 0;
    return d.job;
}

int Bsm_rebind(BSID bs, CVID project, CVID child) {
    const int32_t job = Bsm_rebind_async(bs, project, child);
    if (job == 0) return 0;
    dval res{};
    dval_set(&res, BT_VOID, 0, MTXID_BAD, 0);
    // The return value is not needed: if the wait fails or no result arrives, the cell is still
    // void and the test below answers 0.
    pellib_wait_job(job, &res);
    return dval_get_rawtype(&res) == BT_BOOLEAN && (res.header & dval::INIT) && res.ptrval.ival;
}

CVID Bsm_binding(BSID bs, CVID project) {
    if (bs == -1) return -1;
    return bound_child(bs, project);
}

// An id of -1 answers 0 here, where Bsm_binding passes the error on as -1.
int Bsm_is_bound(BSID bs, CVID project) { return bs == -1 ? 0 : dbbs_is_bound(bs, project); }

namespace {
int time_cell(dval* result, int32_t t) {
    // The cast keeps the bits of a negative answer: -1 is stored as 0xFFFFFFFF and reads back as
    // -1 when taken as signed. As the return value is 1 in any case, callers must look at the time
    // itself to notice a failure.
    dval_set(result, BT_TIME, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(t));
    return 1;
}
}  // namespace

int Bsm_get_bind_time(BSID bs, CVID project, dval* result) {
    return time_cell(result, dbbs_get_bind_time(bs, project));
}
int Bsm_get_sync_time(BSID bs, CVID project, dval* result) {
    return time_cell(result, dbbs_get_sync_time(bs, project));
}
int Bsm_get_wa_time(BSID bs, CVID project, dval* result) {
    return time_cell(result, dbbs_get_wa_time(bs, project));
}
int Bsm_set_bind_time(BSID bs, CVID project, int32_t t) {
    return dbbs_set_bind_time(bs, project, t);
}
int Bsm_set_sync_time(BSID bs, CVID project, int32_t t) {
    return dbbs_set_sync_time(bs, project, t);
}
int Bsm_set_wa_time(BSID bs, CVID project, int32_t t) {
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    // The level is closed on both paths, by the cancel here or by the commit below, whose result
    // is the answer.
    if (!dbbs_set_wa_time(bs, project, t)) return cancel(level);
    return Mgrs_commit_tx(level);
}
