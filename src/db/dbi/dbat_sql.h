// Every fixed statement of the attribute store as statement records
// (dbi_stmt.h), prepared once per process under its name (the names end
// with the table number 0); the prepared state lives in the store's state
// (dbat_priv.h).
#pragma once

#include "db/dbi/dbi_stmt.h"

namespace dbat_sql {

inline constexpr dbstmt::Stmt binval{"dbat_binval_qid0", nullptr,
                                     "select binval from attrib where id = ?"};
// The length is computed in the database, so the value itself is not transferred. It is null when
// binval is null.
inline constexpr dbstmt::Stmt has_binval{"at_hbinval_qid0", nullptr,
                                         "select length(binval) from attrib where id = ?"};
// The eight values are bound in the order of the column list. The id and binval are not among
// them, so the database supplies the id and binval is left to its own update.
inline constexpr dbstmt::Stmt create{
    "dbat_create_qid0", nullptr,
    "insert into attrib (name, modify_time, textval, strval, intval, floatval, "
    "is_attr_of, has_attype) values (?, ?, ?, ?, ?, ?, ?, ?)"};
inline constexpr dbstmt::Stmt remove{"at_delete_qid0", nullptr, "delete from attrib where id = ?"};
inline constexpr dbstmt::Stmt atinfo{
    "atinfo_qid0", nullptr,
    "select name, modify_time, textval, is_attr_of, has_attype from attrib where "
    "id = ?"};
// Looks up by owner and name, so those two are not selected. The first column is the id here but
// the name in atinfo, so the two rows cannot be read with the same column numbers.
inline constexpr dbstmt::Stmt atinfo2{
    "atinfo2_qid0", nullptr,
    "select id, modify_time, textval, has_attype from attrib where is_attr_of "
    "= ? and name = ?"};
inline constexpr dbstmt::Stmt mtime{"dbat_mtime_qid0", nullptr,
                                    "select modify_time from attrib where id = ?"};
inline constexpr dbstmt::Stmt owner{"dbat_owner_qid0", nullptr,
                                    "select is_attr_of from attrib where id = ?"};
// The text, the time and the typed value change in one statement, so they cannot get out of step.
// The id is bound last, as in the other updates.
inline constexpr dbstmt::Stmt pval_int{
    "at_pvalint_qid0", nullptr,
    "update attrib set (textval, modify_time, intval) = (?, ?, ?) where id = ?"};
inline constexpr dbstmt::Stmt pval_float{
    "at_pvalfloat_qid0", nullptr,
    "update attrib set (textval, modify_time, floatval) = (?, ?, ?) where "
    "id = ?"};
// Leaves intval, floatval and strval as they were.
inline constexpr dbstmt::Stmt pval_gen{
    "at_pvalgen_qid0", nullptr, "update attrib set (textval, modify_time) = (?, ?) where id = ?"};
inline constexpr dbstmt::Stmt pval_str{
    "at_pvalstr_qid0", nullptr,
    "update attrib set (textval, modify_time, strval) = (?, ?, ?) where id = ?"};
// Does not touch modify_time; a caller that wants a new time needs set_mtime as well.
inline constexpr dbstmt::Stmt set_binval{"at_sbinval_qid0", nullptr,
                                         "update attrib set binval = ? where id = ?"};
inline constexpr dbstmt::Stmt set_name{"dbat_set_name_qid0", nullptr,
                                       "update attrib set name = ? where id = ?"};
inline constexpr dbstmt::Stmt set_mtime{"at_s_mtime_qid0", nullptr,
                                        "update attrib set modify_time = ? where id = ?"};
inline constexpr dbstmt::Stmt textval{"dbat_textval_qid0", nullptr,
                                      "select textval from attrib where id = ?"};

// The batch fill, built at run time from bound names.
inline constexpr dbstmt::Stmt attrvals{"atids_qid0", "atids_c0", nullptr};

}  // namespace dbat_sql
