// Every fixed statement of the attribute store, prepared once per process
// under its name (the names end with the table number 0).
#pragma once

#include "db/dbi/db_compver_priv.h"

namespace dbat_sql {

inline DbStmt binval{"dbat_binval_qid0", "select binval from attrib where id = ?"};
inline DbStmt has_binval{"at_hbinval_qid0", "select length(binval) from attrib where id = ?"};
inline DbStmt create{"dbat_create_qid0",
                     "insert into attrib (name, modify_time, textval, strval, intval, floatval, "
                     "is_attr_of, has_attype) values (?, ?, ?, ?, ?, ?, ?, ?)"};
inline DbStmt remove{"at_delete_qid0", "delete from attrib where id = ?"};
inline DbStmt atinfo{"atinfo_qid0",
                     "select name, modify_time, textval, is_attr_of, has_attype from attrib where "
                     "id = ?"};
inline DbStmt atinfo2{"atinfo2_qid0",
                      "select id, modify_time, textval, has_attype from attrib where is_attr_of "
                      "= ? and name = ?"};
inline DbStmt mtime{"dbat_mtime_qid0", "select modify_time from attrib where id = ?"};
inline DbStmt owner{"dbat_owner_qid0", "select is_attr_of from attrib where id = ?"};
inline DbStmt pval_int{"at_pvalint_qid0",
                       "update attrib set (textval, modify_time, intval) = (?, ?, ?) where id = ?"};
inline DbStmt pval_float{"at_pvalfloat_qid0",
                         "update attrib set (textval, modify_time, floatval) = (?, ?, ?) where "
                         "id = ?"};
inline DbStmt pval_gen{"at_pvalgen_qid0",
                       "update attrib set (textval, modify_time) = (?, ?) where id = ?"};
inline DbStmt pval_str{"at_pvalstr_qid0",
                       "update attrib set (textval, modify_time, strval) = (?, ?, ?) where id = ?"};
inline DbStmt set_binval{"at_sbinval_qid0", "update attrib set binval = ? where id = ?"};
inline DbStmt set_name{"dbat_set_name_qid0", "update attrib set name = ? where id = ?"};
inline DbStmt set_mtime{"at_s_mtime_qid0", "update attrib set modify_time = ? where id = ?"};
inline DbStmt textval{"dbat_textval_qid0", "select textval from attrib where id = ?"};

inline DbStmt* const all[] = {&binval,   &has_binval, &create,     &remove,   &atinfo,
                              &atinfo2,  &mtime,      &owner,      &pval_int, &pval_float,
                              &pval_gen, &pval_str,   &set_binval, &set_name, &set_mtime,
                              &textval};

// The batch fill, built at run time from bound names.
inline constexpr const char* attrvals_stmt = "atids_qid0";
inline constexpr const char* attrvals_cursor = "atids_c0";

}  // namespace dbat_sql
