// The upgrade's main flow: the version checks, the release steps (next
// sizes, the bind rebuild, the old tables), the schema steps of
// update_conv, and the final writes of the release and schema numbers.
// Nothing changes before the checks pass; then one level of the utility
// layer holds everything until the final commit.
#define VRX_MODULE_PATH "src/upgrades/vrxdb_update"
#include "tools/upgrades/vrxdb_update.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "db/dbutil/tablem.h"
#include "foundation/os/msg.h"
#include "foundation/prod/prod.h"
#include "stvclient/stv.h"
#include "stvclient/stv_codes.h"
#include "tools/upgrades/update_conv.h"

namespace {

using stv::In;

constexpr const char* kProduct = "Brenlow Ostrale Korvane";
// Rows copied by update_copy_bind in one nested level, and so also the rows behind each progress
// dot.
constexpr int kBindBatch = 10000;

bool starts(const std::string& s, const char* prefix) {
    // Only the first bytes count: '4.4.1' matches '4.4', and so would '4.40'. A string shorter
    // than the prefix does not match.
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool no_row() { return stv::status().sqlcode == stv::code::NoRow; }

// The release steps of update mode; false ends the upgrade.
bool release_steps(const std::string& rel) {
    // Each flag includes the one before, so an older release runs the later blocks too: 4.3 goes
    // through all three, 4.4.2 through the last two, 4.5 through the last one, and 5.0 through
    // none.
    const bool r43 = rel == "4.2.1" || rel == "4.3";
    const bool r44 = r43 || starts(rel, "4.4");
    const bool r45 = r44 || starts(rel, "4.5");
    if (r43) {
        update_progress("Updating tables' next size ...\n");
        // Each pair is the statement and the shorter label that its error message shows.
        static const char* const kSizes[][2] = {
            {"alter table attrib modify next size 16384", "alter table attrib"},
            {"alter table bind modify next size 8192", "alter table bind"},
            {"alter table bsite modify next size 2048", "alter table bsite"},
            {"alter table compver modify next size 1024", "alter table compver"},
            {"alter table element modify next size 512", "alter table element"},
            {"alter table product modify next size 2048", "alter table product"},
            {"alter table relate modify next size 512", "alter table relate"},
        };
        for (const auto& s : kSizes)
            if (!update_exec(s[0], s[1])) return false;
    }
    if (r44) {
        update_progress("Altering bind table...\n");
        Msg_Print(MSG_DEBUG, "Creating a new bind table...\n");
        // The new table has wa_time in addition to the six columns update_copy_bind reads from
        // bind. It is built under another name so that bind stays complete until the copied rows
        // have been counted.
        if (!update_exec("create table newbind ( has_asm integer , has_bound_bs integer , "
                         "has_child integer , has_parent integer , create_time integer , "
                         "sync_time integer , wa_time integer ) extent size 1024 next size 8192 "
                         "lock mode row",
                         "create table newbind"))
            return false;
        if (!update_copy_bind()) {
            Msg_Print(MSG_ERROR, "Failed on altering bind table...\n");
            // A cancelled upgrade rolls newbind away by itself.
            if (update_work_usable()) {
                update_progress("Dropping the new bind table for clean up...\n");
                update_exec("drop table newbind", "drop table newbind");
            }
            return false;
        }
        Msg_Print(MSG_DEBUG, "Dropping bind table...\n");
        // bind goes only after update_copy_bind has found equal row counts, and it has to go
        // before newbind can take its name.
        if (!tablem_drop("bind")) {
            Msg_Print(MSG_ERROR, "Unable to drop table bind.\n");
            return false;
        }
        Msg_Print(MSG_DEBUG, "Renaming table newbind to bind...\n");
        if (!dbtbl_rename("newbind", "bind")) {
            Msg_Print(MSG_ERROR, "Unable to rename table newbind to bind.\n");
            return false;
        }
        Msg_Print(MSG_DEBUG, "Creating three indices in the bind table...\n");
        dbu_set_verbose(1);
        // A failure here is reported but does not end the upgrade, unlike a failed drop or rename.
        if (!indexm_create_table_indexes("bind"))
            Msg_Print(MSG_ERROR, "Unable to create indices for table bind.\n");
        dbu_set_verbose(0);
        // The index is dropped and created again. Neither result is tested, so a failure shows
        // only as a printed line.
        update_drop_index_step("cv_name", "Dropping index cv_name in the compver table...\n",
                               "Unable to drop index cv_name in the compver table.\n");
        update_create_index_step("cv_name", "Creating index cv_name in the compver table...\n",
                                 "Unable to create index cv_name in the compver table.\n");
    }
    if (r45) {
        update_progress("Dropping element table...\n");
        if (!update_exec("drop table element", "drop table element")) return false;
        update_progress("Dropping product table...\n");
        if (!update_exec("drop table product", "drop table product")) return false;
        if (!update_drop_index_step("attrib_floatval",
                                    "Dropping index floatval in the attrib table...\n", ""))
            return false;
    }
    return true;
}

// The schema steps of the table, in order; false ends the upgrade.
bool schema_steps(int s, int load, const std::string& schema) {
    // s is the database's old schema number, and the tests overlap so that an old database runs
    // each later step as well. Outside load mode, 101 runs the release table, cv_cvtype, the
    // acceleration keys, cv_owner and the relate clean-up; 106 runs the task-key move, slot 7, the
    // drop of the old table, cv_owner and the clean-up; 110 runs nothing. A schema text that is no
    // number arrives as -1 and meets every 'less than' test.
    if (s < 100 && !update_rebuild_relate(load)) return false;
    if (s < 102 && !update_release_table(load, schema.c_str())) return false;
    if (s < 103 && !load) update_cvtype_index();
    if (s < 105 && !update_acc_key_schema(load)) return false;
    if (s == 105 && !update_acc_keys_105(load)) return false;
    // The order is fixed: the rows move into attrib first, and the keys are made only if that
    // succeeded.
    if (s == 106 && !(update_move_task_keys(load) && update_acc_keys_106(load))) return false;
    if (s > 103 && s < 108 && !update_drop_task_key_table(load)) return false;
    if (s < 109 && !load) {
        update_drop_index_step("cv_owner", "Dropping index cv_owner in the compver table...\n",
                               "Unable to drop index cv_owner in the compver table.\n");
        update_create_index_step("cv_owner", "Creating index cv_owner in the compver table...\n",
                                 "Unable to create index cv_owner in the compver table.\n");
    }
    if (s < 110) {
        if (load) {
            // In load mode these two indexes exist just for the duplicate removal and are dropped
            // again after it.
            update_progress("create indexes for relate.\n");
            indexm_create_index("relate_from_name");
            indexm_create_index("relate_to_name");
        }
        // A failed removal would make the unique index fail: the upgrade fails.
        if (!update_relate_duplicates()) return false;
        if (load) {
            update_progress("Drop indexes for relate.\n");
            indexm_drop_index("relate_from_name");
            indexm_drop_index("relate_to_name");
        } else {
            // Comes after the removal because the index covers the same three columns by which the
            // duplicates were found.
            update_create_index_step(
                "relate_from_to_name",
                "Creating index relate_from_to_name in the relate table...\n",
                "Unable to create index relate_from_to_name in the relate table.\n");
        }
    }
    return true;
}

}  // namespace

int update_schema_number(const char* text) {
    // A schema number has to begin with 0: '0106' gives 106, while '106', an empty text and a null
    // pointer give -1.
    if (text == nullptr || text[0] != '0') return -1;
    long n = 0;
    // Reading stops at the first character that is not a digit, so '0110a' gives 110. The cast is
    // needed because isdigit is undefined for negative char values.
    for (const char* p = text; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        n = n * 10 + (*p - '0');
        if (n > 0x7fffffff) return -1;
    }
    return static_cast<int>(n);
}

// Copies bind into newbind row by row, from a select cursor into an insert cursor, and succeeds
// only if both tables then hold the same number of rows. Any 0 makes release_steps drop newbind,
// if the work is still usable, and end the upgrade.
int update_copy_bind() {
    // Values are matched by position, so this column list must keep the order of the select below:
    // has_parent comes before has_child in both, though the create statement has them the other
    // way round. wa_time has no source column and is set to 0.
    if (!stv::prepare("put_bindings_qid",
                      "insert into newbind \t\t(has_asm, has_bound_bs, has_parent, has_child, "
                      "create_time, sync_time, wa_time) \t\tvalues (?, ?, ?, ?, ?, ?, 0)")) {
        update_sql_failed("prepare cursor");
        return 0;
    }
    if (!stv::declare("put_bindings_c", "put_bindings_qid")) {
        update_sql_failed("declare cursor");
        return 0;
    }
    if (!stv::open("put_bindings_c")) {
        update_sql_failed("open cursor put_bindings_c");
        return 0;
    }
    if (!stv::declare_static("bindcursor",
                             "select has_asm , has_bound_bs , has_parent , has_child , "
                             "create_time , sync_time from bind")) {
        update_sql_failed("declare cursor");
        return 0;
    }
    if (!stv::open("bindcursor")) {
        update_sql_failed("open cursor bindcursor");
        return 0;
    }
    int level = update_begin();
    if (level == 0) return 0;
    stv::Row row;
    long copied = 0;
    In in[6];
    for (;;) {
        if (!stv::fetch("bindcursor", row)) {
            // Only NoRow is the end of bind. Any other failed fetch cancels the level, so that a
            // partial copy is not carried on.
            if (no_row()) break;
            update_sql_failed("fetch bind_cursor");
            dbu_cancel(level);
            return 0;
        }
        // Nulls are passed on as nulls; reading them as integers would lose the difference between
        // no value and a number.
        for (int c = 0; c < 6; ++c)
            in[c] = row.is_null(c) ? In::null_of(stv::Type::Integer) : In::integer(row.integer(c));
        if (!stv::put("put_bindings_c", in)) {
            update_sql_failed("put put_bindings_c");
            dbu_cancel(level);
            return 0;
        }
        // With 25000 rows, levels end after 10000 and 20000, and the commit behind the loop takes
        // the last 5000. An empty bind, or an exact multiple, just commits an empty level there.
        if (++copied % kBindBatch == 0) {
            if (!update_commit(level)) return 0;
            update_progress(".");
            Msg_Print(MSG_DEBUG, "%ld rows have been copied from bind to newbind so far.\n",
                      copied);
            level = update_begin();
            if (level == 0) return 0;
        }
    }
    update_progress("\n");
    if (!update_commit(level)) return 0;
    if (!stv::close("bindcursor")) {
        update_sql_failed("close bind_cursor");
        return 0;
    }
    // The insert cursor is closed before the counts are taken. Its result is not tested; the
    // comparison below decides whether all rows arrived.
    stv::close("put_bindings_c");
    Msg_Print(MSG_DEBUG, "Total of %ld records created in table newbind.\n", copied);
    const long old_rows = update_count_rows("bind");
    const long new_rows = update_count_rows("newbind");
    Msg_Print(MSG_DEBUG, "There are %ld records in bind and %ld records in newbind.\n", old_rows,
              new_rows);
    if (old_rows == new_rows) return 1;
    Msg_Print(MSG_ERROR, "Total records of bind %ld does not match total records of newbind %ld.\n",
              old_rows, new_rows);
    return 0;
}

// Compares the database's schema number s with the installed one p, runs the due steps inside one
// outer level, and writes both version numbers at the end of it. Each failure after that level is
// open cancels it, which takes back the steps already done.
int update_schema(const char* database, int load_mode) {
    const std::string installed_schema = prod_GetVersion(1);
    std::string schema;
    try {
        schema = dbu_get_schema_version();
    } catch (const std::bad_alloc&) {
        Msg_Print(MSG_ERROR, "Could not allocate memory for '%s'.\n", dbu_get_schema_version());
        return 0;
    }
    const std::string installed = prod_GetVersion(0);
    Msg_Print(MSG_PLAIN, "Updating to %s schema for %s database '%s'...\n", installed.c_str(),
              kProduct, database != nullptr ? database : "");
    std::fflush(stdout);
    const std::string rel = dbu_get_dbversion_d();
    const int s = update_schema_number(schema.c_str());
    const int p = update_schema_number(installed_schema.c_str());
    // Only the installed number has to be valid, since it is the target that gets written. An
    // invalid database number is accepted: its -1 is below every p, so the database counts as
    // older than all numbered schemas.
    if (p < 0) {
        Msg_Print(MSG_ERROR,
                  "Installed schema version '%s' is not a schema number; cannot update.\n",
                  installed_schema.c_str());
        return 0;
    }
    // This only chooses the message. It has no influence on which steps run; release_steps and
    // schema_steps make their own tests.
    const bool listed = rel == "4.2.1" || rel == "4.3" || starts(rel, "4.4") ||
                        starts(rel, "4.5") || starts(rel, "5.0") || starts(rel, "5.1") ||
                        starts(rel, "6.0") || starts(rel, "6.1") || starts(rel, "6.2");
    // A newer schema than the installation's is never taken back.
    if (s > p) {
        Msg_Print(MSG_ERROR, "Schema update for database version '%s' is not supported\n",
                  rel.c_str());
        std::fflush(stderr);
        return 0;
    }
    if (listed) {
        const char* from = rel.c_str();
        if (starts(rel, "4.4")) from = "4.4";
        if (starts(rel, "4.5")) from = "4.5";
        if (starts(rel, "5.0")) from = "5.0";
        Msg_Print(MSG_PLAIN, "Updating schema from %s database.\n", from);
    } else if (s < p) {
        Msg_Print(MSG_PLAIN, "Updating schema from %s database.\n", rel.c_str());
    } else {
        // The flow goes on after this warning too: the step tests are still made and both numbers
        // are written again.
        Msg_Print(MSG_WARNING, "Schema is already updated to version '%s'.\n", schema.c_str());
    }
    std::fflush(stdout);

    // The outermost level. The begins and commits of the steps nest inside it, so their work
    // depends on the commit at the end.
    const int base = update_begin();
    if (base == 0) return 0;
    // Load mode skips the release steps altogether. Otherwise they must succeed before the schema
    // steps start, since those work on the tables in the form the release steps leave.
    const bool done = (load_mode || release_steps(rel)) && schema_steps(s, load_mode, schema);
    if (!done) {
        dbu_cancel(base);
        return 0;
    }
    Msg_Print(MSG_PLAIN, "Updating the release number to %s ...\n", installed.c_str());
    std::fflush(stdout);
    // The numbers are written after all steps and in the same level, so a failed upgrade leaves
    // the database with its old release and schema numbers.
    if (!dbu_set_dbversion(installed.c_str())) {
        Msg_Print(MSG_ERROR, "Failed to update the release number.\n");
        dbu_cancel(base);
        return 0;
    }
    Msg_Print(MSG_PLAIN, "Updating the schema version number to %s ...\n",
              installed_schema.c_str());
    std::fflush(stdout);
    if (!dbu_set_schema_version(installed_schema.c_str())) {
        Msg_Print(MSG_ERROR, "Failed to update the schema version.\n");
        dbu_cancel(base);
        return 0;
    }
    if (!update_commit(base)) {
        dbu_cancel(base);
        return 0;
    }
    // Load mode has skipped the release steps and the table rebuilds, so the database is not yet
    // in the form the normal mode leaves.
    if (load_mode)
        Msg_Print(MSG_PLAIN,
                  "Note: You must run 'vrxdb upgrade' on this database before using it.\n");
    return 1;
}

int update_schema_default(const char* database) { return update_schema(database, 0); }

// Load mode works on tables that are already in place: it moves data and fills keys, with
// temporary indexes that it drops again, and leaves out the rebuilds.
int update_schema_for_load(const char* database) { return update_schema(database, 1); }
