// Every statement of the component-version store, in one place, as
// statement records (dbi_stmt.h): the prepared state lives in the store's
// state (db_compver_priv.h). Values are
// always host variables; the only text spliced in at run time is an
// acceleration-key slot number (0..8 from the utility layer's table).
#pragma once

#include <string>
#include <string_view>

#include "db/dbi/dbi_stmt.h"

namespace dbcv_sql {

using dbstmt::Shown;
using dbstmt::Stmt;

// ---- prepared once per process ----
inline constexpr Stmt identify{"cv_qid", nullptr,
                               "select id from compver where subsystem = ? and cvtype = ? and "
                               "name = ? and version = ?",
                               Shown::Bare};
// Traced with the names of its host variables.
inline constexpr const char* create_vars[] = {
    ":subs",       ":cvtype",    ":name",        ":ver",        ":owner",
    ":status",     ":cre_time",  ":cre_time",    ":is_asm",     ":is_model",
    ":is_product", ":type_cvid", ":model_asmid", ":release_id", nullptr};
inline constexpr Stmt create{
    "dbcv_create_qid", nullptr,
    "insert into compver (subsystem, cvtype, name, version, owner, status, "
    "create_time, modify_time, is_asm, is_model, is_product, has_cvtype, "
    "has_model, release) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    Shown::Names, create_vars};
inline constexpr Stmt cvinfo{"cvinfo_qid", nullptr,
                             "select status, create_time, modify_time, owner, is_asm, is_model, "
                             "subsystem, cvtype, name, version, release, is_product, has_cvtype, "
                             "has_model, has_super_type from compver where id = ?",
                             Shown::Bare};
inline constexpr Stmt relid{"cv_relid_qid", nullptr, "select id from release where name = ?",
                            Shown::Bare};
inline constexpr Stmt relid_empty{"cv_relid_qe", nullptr, "select id from release where name = ''",
                                  Shown::Bare};
inline constexpr Stmt release_name{"cv_release_qid", nullptr,
                                   "select name from release where id = ?", Shown::Bare};
inline constexpr Stmt acckey_value{"acc_nekey_qid", "acc_nekey_qid_c",
                                   "select acc_key from acckeys where attr_name = ? and attr_value "
                                   "= ?",
                                   Shown::Bare};
inline constexpr Stmt acckey_empty{"acc_ekey_qid", "acc_ekey_qid_c",
                                   "select acc_key from acckeys where attr_name = ? and attr_value "
                                   "is null",
                                   Shown::Bare};

// ---- run from their text ----
inline constexpr Stmt remove{nullptr, nullptr, "delete from compver where id = ?", Shown::Bare};
inline constexpr Stmt ui_info{nullptr, nullptr, "select ui_info from compver where id = ?",
                              Shown::Bare};
inline constexpr Stmt create_time{nullptr, nullptr, "select create_time from compver where id = ?",
                                  Shown::Bare};
inline constexpr Stmt modify_time{nullptr, nullptr, "select modify_time from compver where id = ?",
                                  Shown::Bare};
inline constexpr Stmt is_product{nullptr, nullptr, "select is_product from compver where id = ?",
                                 Shown::Bare};
inline constexpr Stmt model{nullptr, nullptr, "select has_model from compver where id = ?",
                            Shown::Bare};

// One update of one column by id, run from its text; the operation's name
// ("dbcv_set_" and the column word) goes with the call.
#define DBCV_SETTER(word, column)     \
    inline constexpr Stmt set_##word{ \
        nullptr, nullptr, "update compver set " column " = ? where id = ?", Shown::Bare};
DBCV_SETTER(status, "status")
DBCV_SETTER(create_time, "create_time")
DBCV_SETTER(modify_time, "modify_time")
DBCV_SETTER(owner, "owner")
DBCV_SETTER(is_asm, "is_asm")
DBCV_SETTER(subsystem, "subsystem")
DBCV_SETTER(cvtype, "cvtype")
DBCV_SETTER(name, "name")
DBCV_SETTER(version, "version")
DBCV_SETTER(is_product, "is_product")
DBCV_SETTER(type, "has_cvtype")
DBCV_SETTER(supertype, "has_super_type")
DBCV_SETTER(release, "release")
DBCV_SETTER(ui_info, "ui_info")
#undef DBCV_SETTER

// The reference check before a delete, in its order, with the message of
// the first count above 0. Row 3 is the type check (two statements).
struct RefCheck {
    const char* sql;
    int32_t msgno;
};
inline constexpr RefCheck delete_checks[] = {
    {"select count ( * ) from attrib where has_attype = ?", 14603},
    {"select count ( * ) from bsite where has_bstype = ?", 14604},
    {nullptr, 14605},
    {"select count ( * ) from compver where has_super_type = ?", 14608},
    {"select count ( * ) from compver where has_model = ?", 14606},
    {"select count ( * ) from bind where has_asm = ?", 14601},
    {"select count ( * ) from bind where has_child = ?", 14602},
    {"select count ( * ) from relate where from_cv = ? and name = 'successor'", 14607},
};
inline constexpr const char* delete_check_type_row =
    "select cvtype , name from compver where id = ?";
inline constexpr const char* delete_check_type_use =
    "select count ( * ) from compver where cvtype = ?";

// Releases.
inline constexpr const char* release_cleanup =
    "delete from release where id not in ( select unique ( release ) from compver where release "
    "is not null )";
inline constexpr const char* release_insert = "insert into release ( name ) values ( ? )";
inline constexpr const char* release_insert_empty = "insert into release ( name ) values ( '' )";

// Acceleration keys. The slot (0..8, checked by the caller) names the column.
inline constexpr const char* acckey_insert =
    "insert into acckeys ( attr_name , attr_value ) values ( ? , ? )";
inline std::string acckey_remove(int slot) {
    return "update compver set acc_key_" + std::to_string(slot) + " = NULL where id = ?";
}
inline std::string acckey_update(int slot) {
    return "update compver set acc_key_" + std::to_string(slot) + " = ? where id = ?";
}
// Prepared per call from the slot's text and freed after it.
inline constexpr Stmt acckey_remove_stmt{"remove_acc_key", nullptr, nullptr};
inline constexpr Stmt acckey_update_stmt{"update_acc_key", nullptr, nullptr};

// Control row 5, the saved permanent cache's state.
inline constexpr const char* perm_state_get = "select info from control where id = ?";
inline constexpr const char* perm_state_insert =
    "insert into control ( id , nextid , info ) values ( ? , 0 , ? )";
inline constexpr const char* perm_state_set = "update control set info = ? where id = ?";

}  // namespace dbcv_sql
