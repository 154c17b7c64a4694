// Inside the binding-site store: its process-wide state, the statements as
// data, and the pure helpers (list order, descriptor normalisation) that
// the tests drive without a database.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/dbi/dbbs.h"
#include "db/dbi/dbi_core.h"

// The prepared statements of the store.

namespace dbbs_sql {
// clang-format off
inline constexpr dbstmt::Stmt kCreate{"dbbs_create_qid", nullptr,
    "insert into bsite (is_bsite_of, has_bstype, tag, has_next_bs) values (?, ?, ?, ?)"};
inline constexpr dbstmt::Stmt kQCreate{"dbbs_qcreate_qid", nullptr,
    "insert into bsite (is_bsite_of, has_bstype, tag, has_next_bs, info) values (?, ?, ?, ?, ?)"};
inline constexpr dbstmt::Stmt kDelete{"dbbs_delete_qid", nullptr, "delete from bsite where id = ?"};
inline constexpr dbstmt::Stmt kNext{"dbbs_next_qid", nullptr, "select has_next_bs from bsite where id = ?"};
inline constexpr dbstmt::Stmt kLast{"dbbs_last_qid", nullptr,
    "select id from bsite where is_bsite_of = ? and has_next_bs < 0"};
inline constexpr dbstmt::Stmt kOwner{"dbbs_owner_qid", nullptr, "select is_bsite_of from bsite where id = ?"};
inline constexpr dbstmt::Stmt kTag{"dbbs_tag_qid", nullptr, "select tag from bsite where id = ?"};
inline constexpr dbstmt::Stmt kDescriptor{"bs_descriptor_qid", nullptr, "select info from bsite where id = ?"};
inline constexpr dbstmt::Stmt kUiInfo{"dbbs_ui_info_qid", nullptr, "select ui_info from bsite where id = ?"};
inline constexpr dbstmt::Stmt kSetTag{"dbbs_set_tag_qid", nullptr, "update bsite set tag = ? where id = ?"};
inline constexpr dbstmt::Stmt kSetDescriptor{"bs_set_des_qid", nullptr, "update bsite set info = ? where id = ?"};
inline constexpr dbstmt::Stmt kSetUiInfo{"bs_s_ui_info_qid", nullptr, "update bsite set ui_info = ? where id = ?"};
inline constexpr dbstmt::Stmt kBsites{"bsite_qid", "bsite_c",
    "select id, info, has_bstype from bsite where is_bsite_of = ?"};
inline constexpr dbstmt::Stmt kCvBsites{"cvbs_qid", "cvbs_c",
    "select id, tag, info, ui_info, has_bstype, has_next_bs from bsite where is_bsite_of = ?"};
inline constexpr dbstmt::Stmt kQuery{"bs_qid", "bs_c",
    "select id, tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs from bsite where info matches ?"};
inline constexpr dbstmt::Stmt kBsinfo{"bsinfo_qid", nullptr,
    "select tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs from bsite where id = ?"};

// Statement texts run directly (the list maintenance and the predecessor).
inline constexpr const char* kReadNext = "select has_next_bs from bsite where id = ?";
inline constexpr const char* kWriteNext = "update bsite set has_next_bs = ? where id = ?";
inline constexpr const char* kLastNotSelf =
    "select id from bsite where is_bsite_of = ? and has_next_bs < 0 and id != ?";
inline constexpr const char* kPointsToNotSelf =
    "select id from bsite where is_bsite_of = ? and has_next_bs = ? and id != ?";
inline constexpr const char* kPointsTo = "select id from bsite where has_next_bs = ?";
inline constexpr const char* kAnyLast = "select id from bsite where has_next_bs < 0";
inline constexpr const char* kBoundAsms = "select has_asm from bind where has_bound_bs = ?";

inline constexpr dbstmt::Stmt kBind{"dbbs_bind_qid", nullptr,
    "insert into bind (has_asm, has_bound_bs, has_parent, has_child, create_time, sync_time, wa_time) "
    "values (?, ?, ?, ?, ?, 0, 0)"};
inline constexpr dbstmt::Stmt kUnbind{"dbbs_unbind_qid", nullptr,
    "delete from bind where has_asm = ? and has_bound_bs = ?"};
inline constexpr dbstmt::Stmt kUpdateChild{"bs_u_b_child_qid", nullptr,
    "update bind set has_child = ?, create_time = ?, sync_time = 0 where has_asm = ? and has_bound_bs = ?"};
inline constexpr dbstmt::Stmt kUpdateParent{"bs_u_b_parent_qid", nullptr,
    "update bind set has_parent = ?, has_bound_bs = ?, create_time = ? where has_asm = ? and has_bound_bs = ?"};
inline constexpr dbstmt::Stmt kIsBound{"dbbs_is_bound_qid", nullptr,
    "select count ( * ) from bind where has_asm = ? and has_bound_bs = ?"};
inline constexpr dbstmt::Stmt kBindings{"bindings_qid", "bindings_c",
    "select has_bound_bs, has_parent, has_child, create_time from bind where has_asm = ?"};
inline constexpr dbstmt::Stmt kCvBindings{"bindings_cv_qid", "bindings_cv_c",
    "select has_bound_bs, has_child, create_time from bind where has_asm = ? and has_parent = ?"};
inline constexpr dbstmt::Stmt kSubChildren{"cv_children_qid", "cv_children_c",
    "select has_bound_bs, has_child, create_time from bind where has_asm = ? and has_parent = ?"};
inline constexpr dbstmt::Stmt kSubParents{"cv_parent_qid", "cv_parent_c",
    "select has_bound_bs, has_parent, create_time from bind where has_asm = ? and has_child = ?"};
inline constexpr dbstmt::Stmt kPutBindings{"put_bindings_qid", "put_bindings_c",
    "insert into bind (has_asm, has_bound_bs, has_parent, has_child, create_time, sync_time, wa_time) "
    "values (?, ?, ?, ?, ?, 0, 0)"};
inline constexpr dbstmt::Stmt kGetBindTime{"bs_g_bind_time_qid", nullptr,
    "select create_time from bind where has_asm = ? and has_bound_bs = ?"};
inline constexpr dbstmt::Stmt kSetBindTime{"bs_s_bind_time_qid", nullptr,
    "update bind set create_time = ? where has_asm = ? and has_bound_bs = ?"};
inline constexpr dbstmt::Stmt kGetSyncTime{"bs_g_sync_time_qid", nullptr,
    "select sync_time from bind where has_asm = ? and has_bound_bs = ?"};
inline constexpr dbstmt::Stmt kSetSyncTime{"bs_s_sync_time_qid", nullptr,
    "update bind set sync_time = ? where has_asm = ? and has_bound_bs = ?"};
inline constexpr dbstmt::Stmt kGetWaTime{"bs_g_wa_time_qid", nullptr,
    "select wa_time from bind where has_asm = ? and has_bound_bs = ?"};
inline constexpr dbstmt::Stmt kSetWaTime{"bs_s_wa_time_qid", nullptr,
    "update bind set wa_time = ? where has_asm = ? and has_bound_bs = ?"};
// clang-format on
}  // namespace dbbs_sql

struct DbbsState {
    MTXID mtx = MTXID_BAD;       // ui_info strings; opened on first use
    MTXID bind_mtx = MTXID_BAD;  // the dbbs_bindings array
    MTXID type_mtx = MTXID_BAD;  // dbbs_bsites_by_cvtype, replaced per call
    BSINFO cache[DBBS_CACHE_SIZE] = {};
    int fill = 0;
    bool hooks_registered = false;
    BINDREC* bindings = nullptr;
    int bindings_cap = 0;
    std::string text;  // texts not served from a cache record
    dbstmt::Prepared prepared;

    void reset_for_tests();
};
DbbsState& dbbs_state();

// Prepares (and declares) a statement of the table once; reports as fn.
bool dbbs_ready(const dbstmt::Stmt& s, const char* fn);

// The cache ring: fills the next record (null texts are "", a null next a
// fresh marker); drops the records of one site.
BSINFO* dbbs_cache_fill(BSID id, const stv::Row& row, int tag_col, int info_col, int ui_col,
                        CVID owner, CVID type, int next_col);
void dbbs_cache_drop(BSID site);

// n ids in list order from (id, next) pairs in the order read: the first
// site nobody names, then each site's next. A list that breaks the
// invariant (cycle, several heads, a next outside the list) still gives
// every id once, never one from outside.
std::vector<BSID> dbbs_list_order(const std::vector<std::pair<BSID, int32_t>>& sites);

// Fields one and two, "/", the third field in the database's case mode,
// and whatever follows the third field as given. False when a field is
// missing or longer than 255 bytes.
bool dbbs_normalise_descriptor(std::string& descriptor);
