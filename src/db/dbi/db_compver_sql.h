// Every statement of the component-version store, in one place. Values are
// always host variables; the only text spliced in at run time is an
// acceleration-key slot number (0..8 from the utility layer's table).
#pragma once

#include <string>
#include <string_view>

#include "db/dbi/db_compver_priv.h"

namespace dbcv_sql {

// ---- prepared once per process ----
inline DbStmt identify{"cv_qid",
                       "select id from compver where subsystem = ? and cvtype = ? and name = ? "
                       "and version = ?"};
inline DbStmt create{"dbcv_create_qid",
                     "insert into compver (subsystem, cvtype, name, version, owner, status, "
                     "create_time, modify_time, is_asm, is_model, is_product, has_cvtype, "
                     "has_model, release) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"};
inline DbStmt cvinfo{"cvinfo_qid",
                     "select status, create_time, modify_time, owner, is_asm, is_model, "
                     "subsystem, cvtype, name, version, release, is_product, has_cvtype, "
                     "has_model, has_super_type from compver where id = ?"};
inline DbStmt relid{"cv_relid_qid", "select id from release where name = ?"};
inline DbStmt relid_empty{"cv_relid_qe", "select id from release where name = ''"};
inline DbStmt release_name{"cv_release_qid", "select name from release where id = ?"};
inline DbStmt acckey_value{"acc_nekey_qid",
                           "select acc_key from acckeys where attr_name = ? and attr_value = ?"};
inline DbStmt acckey_empty{"acc_ekey_qid",
                           "select acc_key from acckeys where attr_name = ? and attr_value is "
                           "null"};
inline DbStmt* const all[] = {&identify,    &create,       &cvinfo,       &relid,
                              &relid_empty, &release_name, &acckey_value, &acckey_empty};
inline constexpr const char* acckey_value_cursor = "acc_nekey_qid_c";
inline constexpr const char* acckey_empty_cursor = "acc_ekey_qid_c";

// ---- run from their text ----
inline constexpr const char* remove = "delete from compver where id = ?";
inline constexpr const char* ui_info = "select ui_info from compver where id = ?";
inline constexpr const char* create_time = "select create_time from compver where id = ?";
inline constexpr const char* modify_time = "select modify_time from compver where id = ?";
inline constexpr const char* is_product = "select is_product from compver where id = ?";
inline constexpr const char* model = "select has_model from compver where id = ?";
inline constexpr const char* type = "select has_cvtype from compver where id = ?";
inline constexpr const char* supertype = "select has_super_type from compver where id = ?";

// One update of one column by id; `function` names it in failure reports.
struct Setter {
    const char* function;
    const char* sql;
};
inline constexpr Setter set_status{"dbcv_set_status", "update compver set status = ? where id = ?"};
inline constexpr Setter set_create_time{"dbcv_set_create_time",
                                        "update compver set create_time = ? where id = ?"};
inline constexpr Setter set_modify_time{"dbcv_set_modify_time",
                                        "update compver set modify_time = ? where id = ?"};
inline constexpr Setter set_owner{"dbcv_set_owner", "update compver set owner = ? where id = ?"};
inline constexpr Setter set_is_asm{"dbcv_set_is_asm", "update compver set is_asm = ? where id = ?"};
inline constexpr Setter set_subsystem{"dbcv_set_subsystem",
                                      "update compver set subsystem = ? where id = ?"};
inline constexpr Setter set_cvtype{"dbcv_set_cvtype", "update compver set cvtype = ? where id = ?"};
inline constexpr Setter set_name{"dbcv_set_name", "update compver set name = ? where id = ?"};
inline constexpr Setter set_version{"dbcv_set_version",
                                    "update compver set version = ? where id = ?"};
inline constexpr Setter set_is_product{"dbcv_set_is_product",
                                       "update compver set is_product = ? where id = ?"};
inline constexpr Setter set_type{"dbcv_set_type", "update compver set has_cvtype = ? where id = ?"};
inline constexpr Setter set_supertype{"dbcv_set_supertype",
                                      "update compver set has_super_type = ? where id = ?"};
inline constexpr Setter set_release{"dbcv_set_release",
                                    "update compver set release = ? where id = ?"};
inline constexpr Setter set_ui_info{"dbcv_set_ui_info",
                                    "update compver set ui_info = ? where id = ?"};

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
inline constexpr const char* delete_check_type_row = "select cvtype , name from compver where id = ?";
inline constexpr const char* delete_check_type_use = "select count ( * ) from compver where cvtype = ?";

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
inline constexpr const char* acckey_remove_stmt = "remove_acc_key";
inline constexpr const char* acckey_update_stmt = "update_acc_key";

// Control row 5, the saved permanent cache's state.
inline constexpr const char* perm_state_get = "select info from control where id = ?";
inline constexpr const char* perm_state_insert =
    "insert into control ( id , nextid , info ) values ( ? , 0 , ? )";
inline constexpr const char* perm_state_set = "update control set info = ? where id = ?";

// A statement's trace form: its text with the last "?" replaced by the id.
inline std::string with_id(std::string_view sql, int32_t id) {
    std::string s(sql);
    size_t q = s.rfind('?');
    if (q != std::string::npos) s.replace(q, 1, std::to_string(id));
    return s;
}

}  // namespace dbcv_sql
