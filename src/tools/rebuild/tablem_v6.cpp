// The tools' table repair over the table utilities. A table is rebuilt
// through the work table "new<name>": copy, drop, rename, indexes, low
// statistics. acckeys is made anew instead, with its two indexes before the
// key build (the builder's look-ups use them, and the unique one is how
// engines see a concurrent insert), then every slot is built.
//
// Every step of one table runs inside one level of the utility layer (the
// copy's windows nest in it), so a failure rolls back to the table as it
// was, and a killed process leaves only uncommitted work.
#define VRX_MODULE_PATH "src/dba/tablem"
#include "tools/rebuild/tablem_v6.h"

#include <cstdio>
#include <string>

#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "db/dbutil/tablem.h"
#include "tools/rebuild/dbu_acckeys.h"

namespace {

template <typename... Args>
void err(const char* format, Args... args) {
    std::fprintf(stderr, format, args...);
    std::fflush(stderr);
}

bool rebuild_acckeys(const char* table) {
    if (!tablem_drop(table)) err("WARNING: unable to drop table %s\n", table);
    if (!dbtbl_create_std(DBTBL_ACCKEYS)) {
        err("ERROR: unable to create %s table %s\n", table, dbu_current_name());
        return false;
    }
    if (!indexm_create_table_indexes(table)) {
        err("ERROR: unable to create indexes for the %s table\n", table);
        return false;
    }
    for (int k = 0; k <= dbu_get_max_acckeys(); ++k) {
        const char* attr = dbu_get_acc_key_name(k);
        if (!dbu_create_acc_keys(attr, k)) {
            err("ERROR: unable to create acc key for %s attribute.\n", attr);
            return false;
        }
    }
    return true;
}

bool rebuild(int id, const char* table) {
    const std::string work = std::string("new") + table;
    if (dbu_get_verbose()) {
        std::printf("\nRepairing table %s ...\n", table);
        std::fflush(stdout);
    }
    if (!dbtbl_create(id, work.c_str())) {
        err("ERROR: unable to create tmp table %s\n", work.c_str());
        return false;
    }
    // The rollback takes the work table away again: no clean-up drop.
    if (!dbtbl_copy_all(table, work.c_str())) {
        err("ERROR: unable to copy from %s to %s table\n", table, work.c_str());
        return false;
    }
    if (!tablem_drop(table)) {
        err("ERROR: unable to drop table %s\n", table);
        return false;
    }
    if (!dbtbl_rename(work.c_str(), table)) {
        err("ERROR: unable to rename table from %s to %s\n", work.c_str(), table);
        return false;
    }
    if (!indexm_create_table_indexes(table)) {
        err("ERROR: unable to create indexes for the %s table\n", table);
        return false;
    }
    return true;
}

int repair_one(const char* name) {
    const dbtbl_entry* t = dbtbl_identify_from_name(name);
    if (t == nullptr) {
        err("\nERROR: '%s' is not a supported table name\n\n", name);
        return 0;
    }
    const int level = dbu_start();
    if (level == 0) return 0;
    const bool ok = t->table_id == DBTBL_ACCKEYS ? rebuild_acckeys(t->table_name)
                                                 : rebuild(t->table_id, t->table_name);
    if (!ok) {
        dbu_cancel(level);
        return 0;
    }
    // Statistics only guide the planner: their failure is no failed repair.
    dbu_update_statistics(0);
    return dbu_commit(level) ? 1 : 0;
}

}  // namespace

int tablem_repair_v6(const char* name) {
    if (name != nullptr && *name != '\0') return repair_one(name);
    int ok = 1;
    for (const dbtbl_entry* t = dbtbl_tables; t->table_name != nullptr; ++t)
        if (!repair_one(t->table_name)) ok = 0;
    return ok;
}
