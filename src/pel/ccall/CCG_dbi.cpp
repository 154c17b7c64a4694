// The dbi module: thin shims over the object store and the object model
// that check their pointer arguments and forward. Two do work of their
// own: the join and split of the permanent caches (one list with a marker
// line between the attribute and the object-version records), and the
// binding-site query, which runs in a context of the module's that each
// query replaces.
#include "pel/ccall/CCG_dbi.h"

#include <cstring>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/db_compver_query.h"
#include "db/dbi/db_compver_struct.h"
#include "db/dbi/dbad.h"
#include "db/dbi/dbat.h"
#include "db/dbi/dbbs.h"
#include "db/dbi/dbre.h"
#include "db/dbi/dbs.h"
#include "db/dbi/dbt.h"
#include "db/dbutil/dbutil.h"
#include "objmodel/bsm/bsm_member.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/mgrs/mgrs.h"

namespace {
// Carries script calls to the store and the object model, holding between calls only this state. A
// shim checks its pointers, forwards, and wraps a returned list without copying it. Lists made in
// the two contexts here live until the next call of the same kind: joining the permanent caches
// clears cache_mtx, and a binding-site query closes query_mtx and opens another. That query must
// succeed before its three getters have anything to give, which query_ok records. Commit and
// cancel pass through the managers, so that events are delivered or dropped with the work they
// belong to.
struct DbiState {
    MTXID cache_mtx = MTXID_BAD;  // the joined permanent-cache list
    MTXID query_mtx = MTXID_BAD;  // the last binding-site query
    bool query_ok = false;        // the getters answer only after a success
};
DbiState& st() {
    static DbiState s;
    return s;
}

// Lists made of nothing but their terminator. The getters hand these out instead of null, so a
// caller can walk the answer without a special case.
const int32_t kNoIds[1] = {0};
const char* const kNoTexts[1] = {nullptr};

// The bridge never passes nil; a nil here is a fault of C code.
#define CHECK_PTR(p) ((p) != nullptr ? static_cast<void>(0) : dbad_nil_pointer("CCG_dbi", __LINE__))

// Only the pointer is wrapped; the memory still belongs to whatever produced the list.
CCallIntList ids(const int32_t* p) { return {p}; }
CCallStrList texts(char** p) { return {p}; }
}  // namespace

// The handles are forgotten, not closed: after a memory reset they no longer name anything that
// could be closed.
void ccg_dbi_reset_for_tests() { st() = DbiState{}; }

namespace dbi {
int32_t Dbi_init(const char* path) {
    CHECK_PTR(path);
    return dbad_init(path);
}
int32_t Dbi_open(const char* path) {
    CHECK_PTR(path);
    return dbs_open(path);
}
int32_t Dbi_close() { return dbs_close(); }
int32_t Dbi_cancel_tx(int32_t level) { return Mgrs_cancel_tx(level); }
int32_t Dbi_commit_tx(int32_t level) { return Mgrs_commit_tx(level); }
// Equal to Mgrs_start_tx, which does nothing but call dbt_start, so the levels it returns fit the
// managers' commit and cancel above.
int32_t Dbi_start_tx() { return dbt_start(); }
CCallIntList Dbi_query_cvs(const char* query) {
    CHECK_PTR(query);
    return ids(dbcv_query_cvs(query));
}
CCallIntList Dbi_query_subprojs(int32_t project) { return ids(dbcv_query_subprojs(project)); }
int32_t Dbi_cache_cvs(CCallIntArray list) {
    CHECK_PTR(list.data);
    // The count stays behind, so the end of the list has to be recognisable in the data itself.
    return dbcv_cache_cvs(list.data);
}
CCallStrList Dbi_query_relationships(int32_t from, int32_t to, const char* name) {
    CHECK_PTR(name);
    return texts(dbre_query_relationships(from, to, name, MTXID_BAD));
}
const char* Dbi_platform() { return ::Dbi_platform(); }
// The leading :: is needed. Without it the name would resolve to this shim, which would call
// itself without end.
void Dbi_uncache() { ::Dbi_uncache(); }
const char* Dbi_version() { return dbad_get_dbversion(); }
void Dbi_set_perm_cache_mode(int32_t on) { dbs_set_perm_cache_mode(on != 0); }

// The attribute records, the marker, the object-version records.
CCallStrList Dbi_get_perm_cache() {
    DbiState& s = st();
    if (s.cache_mtx == MTXID_BAD) {
        s.cache_mtx = mtx_open(__FILE__, __LINE__);
        if (s.cache_mtx == MTXID_BAD) return texts(nullptr);
    } else {
        // Clearing frees the list returned by the previous call, so a caller must have finished
        // with that one before asking again.
        mtx_clear(s.cache_mtx);
    }
    char** at = dbat_get_perm_cache(s.cache_mtx);
    char** cv = dbcv_get_perm_cache(s.cache_mtx);
    // Both halves are required; with one missing there is no partial answer.
    if (at == nullptr || cv == nullptr) return texts(nullptr);
    size_t na = 0, nc = 0;
    while (at[na] != nullptr) ++na;
    while (cv[nc] != nullptr) ++nc;
    // Grows the attribute list in place of building a third one; the 2 extra slots are for the
    // marker and the closing null. With 2 attribute and 3 version records that makes 7 slots:
    // records in 0 and 1, the marker in 2, records in 3 to 5, null in 6.
    auto** all = static_cast<char**>(mtx_realloc(s.cache_mtx, at, (na + nc + 2) * sizeof(char*)));
    if (all == nullptr) return texts(nullptr);
    // This entry points at a constant, unlike its neighbours, so the list's texts must not be
    // written to. The cast only satisfies the element type.
    all[na] = const_cast<char*>(DBI_PERM_CACHE_MARKER);
    // Pointers are copied, not texts. The version records stay valid because they were requested
    // in the same context as the joined list.
    for (size_t k = 0; k < nc; ++k) all[na + 1 + k] = cv[k];
    all[na + 1 + nc] = nullptr;
    return texts(all);
}

// Without a marker the whole list goes to the attribute cache and the
// answer is 0: the object-version cache is left as it is.
int32_t Dbi_set_perm_cache(CCallStrArray list) {
    // Reverses the join above: the entries before the first marker go to the attribute cache and
    // those after it to the object-version cache.
    CHECK_PTR(list.data);
    std::vector<const char*> at;
    size_t k = 0;
    for (; list.data[k] != nullptr; ++k) {
        if (std::strcmp(list.data[k], DBI_PERM_CACHE_MARKER) == 0) break;
        at.push_back(list.data[k]);
    }
    // In the incoming list the attribute part ends at the marker, not at a null, so the copy needs
    // a terminator of its own.
    at.push_back(nullptr);
    // The loop stops either on the marker or on the closing null; a non-null entry at k tells
    // which.
    const bool marker = list.data[k] != nullptr;
    // The attribute cache is set first, marker or not. If it refuses its records, the version
    // records are not tried.
    if (!dbat_set_perm_cache(at.data()) || !marker) return 0;
    // Starts just past the marker and relies on the list's own closing null. A marker in last
    // place therefore passes on an empty list.
    return dbcv_set_perm_cache(list.data + k + 1);
}

int32_t Dbi_db_perm_cache_state() { return dbs_perm_cache_state(); }
// The store writes the state inside open work; a script may call this
// outside any, so it then gets a level of its own.
int32_t Dbi_set_db_perm_cache_state(int32_t state) {
    // Inside open work the change joins that work and stands or falls with it.
    if (dbt_intransac()) return dbs_set_perm_cache_state(state);
    const int32_t level = dbt_start();
    if (level == 0) return 0;
    if (!dbs_set_perm_cache_state(state)) {
        // The level opened here must not outlive a failed write, or later calls would find
        // themselves inside work that nobody closes.
        dbt_cancel(level);
        return 0;
    }
    // Uses the store's commit directly, so the managers' calls to repevent are not made for this
    // level.
    return dbt_commit(level);
}
CCallStrList Dbi_pts_browse_query(const char* subquery, const char* cvtype, const char* atname) {
    CHECK_PTR(subquery);
    CHECK_PTR(cvtype);
    CHECK_PTR(atname);
    return texts(dbcv_pts_browse_query(subquery, cvtype, atname));
}
int32_t Dbi_valid_cv_partname(const char* part, const char* value) {
    CHECK_PTR(part);
    CHECK_PTR(value);
    return dbcv_valid_partname(part, value);
}
int32_t Dbi_valid_cv_partname_quiet(const char* part, const char* value) {
    CHECK_PTR(part);
    CHECK_PTR(value);
    return dbcv_valid_partname_quiet(part, value);
}
int32_t Dbi_valid_attr_name(const char* name) {
    CHECK_PTR(name);
    return dbat_valid_name(name) ? 1 : 0;
}
CCallIntList Dbi_bsites_by_cvtype(const char* cvtype) {
    CHECK_PTR(cvtype);
    return ids(dbbs_bsites_by_cvtype(cvtype));
}
// Scripts name the parent first, the store the project.
CCallStrList Dbi_children_bindtime_ary(int32_t parent, int32_t project) {
    return texts(dbcv_children_bindtime_ary(project, parent));
}
CCallIntList Dbi_children_bs_count_ary(int32_t parent, int32_t project) {
    return ids(dbcv_children_bs_count_ary(project, parent));
}
CCallStrList Dbi_get_project_member_info(int32_t project, const char* link_base,
                                         CCallStrArray names, CCallStrArray links,
                                         CCallStrArray sources) {
    CHECK_PTR(link_base);
    CHECK_PTR(names.data);
    CHECK_PTR(links.data);
    CHECK_PTR(sources.data);
    // Only the pointers go on, not the counts, so all three arrays must carry their own
    // terminators.
    return texts(Bsm_project_member_info(project, link_base, names.data, links.data, sources.data));
}
CCallStrList Dbi_get_project_member_info_bs(int32_t project, const char* link_base,
                                            CCallStrArray names, CCallStrArray links,
                                            CCallStrArray sources) {
    CHECK_PTR(link_base);
    CHECK_PTR(names.data);
    CHECK_PTR(links.data);
    CHECK_PTR(sources.data);
    return texts(
        Bsm_project_member_info_bs(project, link_base, names.data, links.data, sources.data));
}
// The project number has no effect: nothing of it is passed on, so every project gets the same
// answer.
CCallStrList Dbi_get_project_cachefile_info(int32_t) { return texts(Bsm_project_cachefile_info()); }
CCallStrList Dbi_get_uniq_projnames(const char* owner, const char* status) {
    CHECK_PTR(owner);
    CHECK_PTR(status);
    return texts(dbcv_get_uniq_projnames(owner, status));
}
CCallStrList Dbi_get_uniq_versions(const char* subsystem, const char* cvtype, const char* name,
                                   const char* owner, const char* status) {
    CHECK_PTR(subsystem);
    CHECK_PTR(cvtype);
    CHECK_PTR(name);
    CHECK_PTR(owner);
    CHECK_PTR(status);
    return texts(dbcv_get_uniq_versions(subsystem, cvtype, name, owner, status));
}
int32_t Dbi_get_max_instance(const char* cvtype, const char* name, const char* prefix) {
    CHECK_PTR(cvtype);
    CHECK_PTR(name);
    CHECK_PTR(prefix);
    return dbcv_get_max_instance(cvtype, name, prefix);
}
int32_t Dbi_child_by_name(int32_t parent, int32_t project, const char* name) {
    CHECK_PTR(name);
    return Cvm_child_by_name(parent, project, name);
}

// The previous query's lists go with its context, so the getters answer
// empty lists until a query succeeds again.
int32_t Dbi_bsites_bindings_attrs_query(int32_t project, int32_t parent, CCallStrArray names) {
    CHECK_PTR(names.data);
    DbiState& s = st();
    // Withdrawn before anything can fail, so each early return below leaves the getters on their
    // empty lists.
    s.query_ok = false;
    if (s.query_mtx != MTXID_BAD) mtx_close(s.query_mtx);
    // The result overwrites the closed handle even when the open fails. The next query then sees
    // MTXID_BAD and does not close the old context a second time.
    s.query_mtx = mtx_open(__FILE__, __LINE__);
    if (s.query_mtx == MTXID_BAD) return 0;
    // The context stays open after a failed query; the next query closes it.
    if (!dbcv_bsites_bindings_attrs(project, parent, names.data, s.query_mtx)) return 0;
    s.query_ok = true;
    return 1;
}
CCallIntList Dbi_bsites_bindings_attrs_getcvs() {
    // The store's getter is asked only after a success, since the lists of an earlier query went
    // with its context.
    return ids(st().query_ok ? ::Dbi_bsites_bindings_attrs_getcvs() : kNoIds);
}
CCallIntList Dbi_bsites_bindings_attrs_getbsites() {
    return ids(st().query_ok ? ::Dbi_bsites_bindings_attrs_getbsites() : kNoIds);
}
CCallStrList Dbi_bsites_bindings_attrs_getattrs() {
    // Written with braces because texts() takes a char** and would not accept the constant empty
    // list.
    return {st().query_ok ? ::Dbi_bsites_bindings_attrs_getattrs() : kNoTexts};
}

int32_t Dbi_get_release_id(const char* name) {
    CHECK_PTR(name);
    return dbcv_get_release_id(name);
}
int32_t Dbi_get_acc_key(const char* attr_name, const char* value) {
    CHECK_PTR(attr_name);
    CHECK_PTR(value);
    return dbcv_get_acc_key(attr_name, value);
}
int32_t Dbi_get_max_acckeys() { return dbu_get_max_acckeys(); }
const char* Dbi_get_acc_key_name(int32_t slot) { return dbu_get_acc_key_name(slot); }
int32_t Dbi_set_local_dbid(const char* dbid) {
    CHECK_PTR(dbid);
    return dbcv_set_local_dbid(dbid);
}
}  // namespace dbi

// One name serves as the script's name and as the shim's. The dbi:: prefix picks the shim even
// where a global function has the same name.
#define DROW(name) CCROW("dbi", name, &dbi::name)
// A shim can be reached through this table only if it has a row here, and CCROW_END has to remain
// the last entry.
const CCALL_ENTRY ccg_dbi_rows[] = {
    DROW(Dbi_init),
    DROW(Dbi_open),
    DROW(Dbi_close),
    DROW(Dbi_cancel_tx),
    DROW(Dbi_commit_tx),
    DROW(Dbi_start_tx),
    DROW(Dbi_query_cvs),
    DROW(Dbi_query_subprojs),
    DROW(Dbi_cache_cvs),
    DROW(Dbi_query_relationships),
    DROW(Dbi_platform),
    DROW(Dbi_uncache),
    DROW(Dbi_version),
    DROW(Dbi_set_perm_cache_mode),
    DROW(Dbi_get_perm_cache),
    DROW(Dbi_set_perm_cache),
    DROW(Dbi_db_perm_cache_state),
    DROW(Dbi_set_db_perm_cache_state),
    DROW(Dbi_pts_browse_query),
    DROW(Dbi_valid_cv_partname),
    DROW(Dbi_valid_cv_partname_quiet),
    DROW(Dbi_valid_attr_name),
    DROW(Dbi_bsites_by_cvtype),
    DROW(Dbi_children_bindtime_ary),
    DROW(Dbi_children_bs_count_ary),
    DROW(Dbi_get_project_member_info),
    DROW(Dbi_get_project_member_info_bs),
    DROW(Dbi_get_project_cachefile_info),
    DROW(Dbi_get_uniq_projnames),
    DROW(Dbi_get_uniq_versions),
    DROW(Dbi_get_max_instance),
    DROW(Dbi_child_by_name),
    DROW(Dbi_bsites_bindings_attrs_query),
    DROW(Dbi_bsites_bindings_attrs_getcvs),
    DROW(Dbi_bsites_bindings_attrs_getbsites),
    DROW(Dbi_bsites_bindings_attrs_getattrs),
    DROW(Dbi_get_release_id),
    DROW(Dbi_get_acc_key),
    DROW(Dbi_get_max_acckeys),
    DROW(Dbi_get_acc_key_name),
    DROW(Dbi_set_local_dbid),
    CCROW_END,
};
