// The conversions of the schema upgrade: table rebuilds into the current
// layout, attributes moved into compver columns and the release table,
// index replacements, the acceleration keys, the task-key move and the
// duplicate removals. Batches and id windows stay as the server's log
// would want them, but each is a nested level of the upgrade's one
// transaction. Rows whose owner is NULL are skipped, never taken as the end.
#define VRX_MODULE_PATH "src/upgrades/vrxdb_update"
#include "tools/upgrades/update_conv.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/dbutil/db_index.h"
#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "db/dbutil/tablem.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/msg.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dval.h"
#include "stvclient/stv.h"
#include "stvclient/stv_codes.h"
#include "tools/rebuild/dbu_acckeys.h"

namespace {

using stv::In;

// Rows handled per nested level in the row loops: batch_point ends one level and opens the next
// each time the count reaches a multiple of this.
constexpr int kBatch = 100;
// Widths of the id ranges given to id_windows. They count ids, not rows, so a range with gaps in
// its ids touches fewer rows than its width.
constexpr long kRemoveWindow = 100;
constexpr long kTaskWindow = 1000;
// A strval of exactly this many bytes may be a cut value, so update_release_table then tries
// textval through long_text.
constexpr std::size_t kStrvalWidth = 64;
constexpr std::size_t kReleaseWidth = 250;

void flush() { std::fflush(stdout); }

// Reads the status of the latest statement, so it must be asked right after the fetch or execute
// in question, before another statement replaces the status.
bool no_row() { return stv::status().sqlcode == stv::code::NoRow; }

// False means either the end of the rows or an error, and only the error prints its message here.
// A caller must therefore test no_row() straight after its loop, or a broken read would pass for a
// complete one.
bool fetch(const char* cursor, stv::Row& row, const char* label) {
    if (stv::fetch(cursor, row)) return true;
    if (!no_row()) update_sql_failed(label);
    return false;
}

// Callers pass the count after raising it, so rows 100, 200 and so on each close a level. If the
// commit fails, level keeps its old value and the caller cancels it; if the new begin fails, level
// is 0 and cancel() has nothing to undo.
bool batch_point(int count, int& level) {
    if (count % kBatch != 0) return true;
    if (!update_commit(level)) return false;
    update_progress(".");
    level = update_begin();
    return level != 0;
}

// The failed level goes; the rollback of the whole upgrade follows.
int cancel(int level) {
    // Level 0 means that no level is open. The fixed result 0 lets a failing step write 'return
    // cancel(level)', which also reads as false in a bool function.
    if (level != 0) dbu_cancel(level);
    return 0;
}

// One removal or move per id window [w, w + size), w up to the maximum id.
bool id_windows(long max, long size, const std::function<bool(long, long)>& window) {
    // The windows are half open, so an id on a border belongs to one window only: with max 250 and
    // size 100 they are [0, 100), [100, 200) and [200, 300), and id 100 falls in the second. A
    // negative max runs no window and counts as success.
    for (long w = 0; max >= 0 && w <= max; w += size) {
        const int level = update_begin();
        if (level == 0) return false;
        if (!window(w, w + size)) return cancel(level);
        if (!update_commit(level)) return false;
        update_progress(".");
    }
    return true;
}

// The full value of a release name whose strval is the 64-byte cut: the
// parsed textval, cut to the release table's 250 bytes. False keeps strval.
bool long_text(const stv::Row& row, int col, std::string& out) {
    // Without a textval there is nothing better than the strval the caller already holds, so out
    // stays untouched.
    if (row.is_null(col)) return false;
    const std::string text(row.bytes(col));
    const MTXID m = mtx_open(__FILE__, __LINE__);
    if (m == MTXID_BAD) return false;
    dval cell{};
    // The order of the tests matters: the pointer is looked at only after the text has parsed, the
    // value is known to be a string and its INIT flag is set.
    bool ok = dutl_asc2dval(m, text.c_str(), &cell) != nullptr &&
              dval_get_basetype(&cell) == BT_STRING && (cell.header & dval::INIT) != 0 &&
              cell.ptrval.pval != nullptr;
    // The text is copied into out before mtx_close ends the memory transaction the value was
    // parsed in. A name of 300 bytes leaves with 250, one of 80 bytes leaves whole.
    if (ok) out = std::string(dstr_getstr(&cell)).substr(0, kReleaseWidth);
    mtx_close(m);
    return ok;
}

// Builds the table anew beside the old one and then swaps them: a table called relate is created
// as newrelate, filled from relate, and takes the name relate once the old table is dropped.
// Indexes come last, on the final name. A failed create or copy leaves the old table in place.
int rebuild(int table_id, const char* const* columns, bool relate) {
    const char* name = dbtbl_name(table_id);
    const std::string work = std::string("new") + name;
    Msg_Print(MSG_PLAIN, "Altering %s table...\n", name);
    flush();
    dbu_set_verbose(1);
    if (!dbtbl_create(table_id, work.c_str())) return 0;
    // An empty source has nothing to copy.
    if (update_count_rows(name) != 0 && !dbtbl_copy(name, work.c_str(), columns)) {
        update_drop_new_table(work.c_str());
        return 0;
    }
    // The drop has to come first, because the rename needs the old name to be free. By now the
    // copy has succeeded, so the old rows are no longer needed.
    if (!tablem_drop(name) || !dbtbl_rename(work.c_str(), name)) return 0;
    if (relate) {
        // The unique index waits for the duplicate removal.
        if (!indexm_create_index("relate_from_name") || !indexm_create_index("relate_to_name"))
            return 0;
    } else if (!indexm_create_table_indexes(name)) {
        return 0;
    }
    dbu_set_verbose(0);
    return 1;
}

}  // namespace

// --- shared helpers ----------------------------------------------------------------

void update_sql_failed(const char* label) {
    // Both numbers come from stv::status(), so this has to be called before any further statement
    // runs, clean-up included.
    Msg_Print(MSG_ERROR, "%s failed (%d)\n", label, stv::status().sqlcode);
    Msg_Print(MSG_ERROR, "ISAM (%d)\n", stv::status().second);
}

int update_exec(const char* sql, const char* label) {
    if (stv::execute_immediate(sql)) return 1;
    update_sql_failed(label);
    return 0;
}

int update_begin() {
    const int level = dbu_start();
    if (level == 0) update_sql_failed("begin work");
    return level;
}

int update_commit(int level) {
    if (dbu_commit(level)) return 1;
    update_sql_failed("commit work");
    return 0;
}

// Finds out by trying: it opens a level and commits it at once. It calls dbu_start directly
// instead of update_begin, so a refusal prints no 'begin work' error; here 0 is an answer, not a
// failure.
int update_work_usable() {
    const int level = dbu_start();
    if (level == 0) return 0;
    dbu_commit(level);
    return 1;
}

long update_index_count(const char* index) {
    stv::Row row;
    const In in[] = {In::varchar(index)};
    if (!stv::select_one("select count(*) from sysindices where idxname = ?", in, row)) return -1;
    return row.integer(0);
}

int update_drop_index_step(const char* index, const char* progress, const char* failure) {
    update_progress(progress);
    // Only a sure 0 skips the drop. When the catalogue cannot be read the count is -1, and the
    // drop is tried so that its own result decides.
    if (update_index_count(index) == 0) return 1;
    // An index with a positive dbinx_identify result goes through indexm_drop_index; for others
    // the drop statement is built from the name, and the same text serves as its error label.
    const bool ok = dbinx_identify(index) > 0
                        ? indexm_drop_index(index) != 0
                        : update_exec((std::string("drop index ") + index).c_str(),
                                      (std::string("drop index ") + index).c_str()) != 0;
    if (ok) return 1;
    Msg_Print(MSG_ERROR, "%s", failure);
    return 0;
}

int update_create_index_step(const char* index, const char* progress, const char* failure) {
    update_progress(progress);
    // The mirror of the drop step: only a count above 0 skips the work, so an unreadable catalogue
    // (-1) still leads to an attempt to create the index.
    if (update_index_count(index) > 0) return 1;
    if (indexm_create_index(index)) return 1;
    Msg_Print(MSG_ERROR, "%s", failure);
    return 0;
}

void update_progress(const char* text) {
    // The text goes through '%s', so a percent sign in it is printed and not read as a format.
    Msg_Print(MSG_PLAIN, "%s", text);
    flush();
}

long update_count_rows(const char* table) {
    // A table name cannot be a bound parameter and is joined into the SQL text, so
    // dbtbl_check_name has to accept it first.
    if (!dbtbl_check_name(table)) return -1;
    return dbu_fetch_long_val((std::string("select count(*) from ") + table).c_str());
}

// --- the conversions -----------------------------------------------------------------

int update_rebuild_table(int table_id, const char* const* columns) {
    return rebuild(table_id, columns, false);
}

int update_drop_new_table(const char* table) {
    // A cancelled upgrade rolls the table away by itself.
    if (!update_work_usable()) return 0;
    Msg_Print(MSG_PLAIN, "Dropping the %s table for clean up...\n", table);
    flush();
    // The drop gets a level of its own, opened only after the probe above has shown that the work
    // still takes one.
    const int level = dbu_start();
    if (level == 0) return 0;
    // The name must pass dbtbl_check_name before it becomes part of the statement; a refused name
    // takes the same path as a failed drop, with the level cancelled and 0 returned.
    if (dbtbl_check_name(table) && dbu_exec((std::string("drop table ") + table + ";").c_str())) {
        dbu_commit(level);
        std::fprintf(stderr, "'%s' table deleted.\n", table);
        std::fflush(stderr);
        return 1;
    }
    dbu_cancel(level);
    std::fprintf(stderr, "Error: Can not drop '%s' table.\n", table);
    std::fflush(stderr);
    return 0;
}

int update_rebuild_relate(int load_mode) {
    // Load mode leaves relate as it is. In the other mode the rebuilt table gets just its two
    // plain indexes here, and schema_steps adds relate_from_to_name after update_relate_duplicates
    // has run.
    if (load_mode) return 1;
    static const char* const kColumns[] = {"name", "from_cv", "to_cv", "create_time=0", nullptr};
    return rebuild(DBTBL_RELATE, kColumns, true);
}

// One list for both load-mode loops of update_release_table, so the indexes dropped at its end
// belong to the same tables as those created at its start.
constexpr const char* kReleaseStepTables[] = {"attrib", "compver", "release"};

// Moves two attributes out of attrib. is_product goes straight into its compver column; 'release'
// becomes one row per distinct name in the release table, with compver.release holding that row's
// id. The attribute rows are deleted last, once both values have been copied. Load mode works on
// the existing tables under temporary indexes instead of rebuilding compver and creating release.
int update_release_table(int load_mode, const char* /*schema*/) {
    if (load_mode) {
        update_progress("This operation might take awhile, please be patient!\n");
        update_progress("Creating indices for update ...\n");
        // Only the tables this step reads: relate's unique index would fail
        // on duplicate relations, which the dedupe removes only later.
        for (const char* t : kReleaseStepTables) indexm_create_table_indexes(t);
    } else {
        // is_product and release are missing from this list because the old compver has no such
        // columns to copy; the updates below fill them. The null pointer ends the list.
        static const char* const kColumns[] = {
            "id",         "status",    "create_time",    "modify_time", "owner",   "is_asm",
            "is_model",   "subsystem", "cvtype",         "name",        "version", "ui_info",
            "has_cvtype", "has_model", "has_super_type", nullptr};
        if (!update_rebuild_table(DBTBL_COMPVER, kColumns)) return 0;
    }
    dbu_update_statistics(0);

    update_progress("Copying 'is_product' attribute to compver table...\n");
    // This cursor is read across the commits of batch_point. That works because those end only
    // nested levels; a real commit would close a cursor declared without hold.
    if (!stv::declare_static("at_p_cursor",
                             "select is_attr_of , intval from attrib where name = 'is_product' "
                             "for read only") ||
        !stv::open("at_p_cursor")) {
        update_sql_failed("open at_p_cursor");
        return 0;
    }
    int level = update_begin();
    if (level == 0) return 0;
    stv::Row row;
    int count = 0;
    while (fetch("at_p_cursor", row, "fetch at_p_cursor")) {
        if (row.is_null(0)) continue;
        // A missing intval is bound as a typed null, so is_product becomes null as well and does
        // not turn into a number. The order follows the question marks: new value first, then the
        // compver id.
        const In in[] = {
            row.is_null(1) ? In::null_of(stv::Type::Integer) : In::integer(row.integer(1)),
            In::integer(row.integer(0))};
        if (!stv::execute_static("update compver set is_product = ? where id = ?", in)) {
            update_sql_failed("update compver");
            return cancel(level);
        }
        if (!batch_point(++count, level)) return cancel(level);
    }
    // A read error must not pass for the end of the attributes, since the rows not yet copied
    // would be deleted further down. fetch has already printed the error.
    if (!no_row()) return cancel(level);
    stv::close("at_p_cursor");
    if (!update_commit(level)) return 0;
    update_progress(" Done\n");

    update_progress("Copying 'release' attribute to release table...\n");
    level = update_begin();
    if (level == 0) return 0;
    // Nulls become '' before the names are read, so an attribute without a value and one with an
    // empty value end up under the same release name.
    if (!update_exec("update attrib set strval = '' where name = 'release' and strval is null",
                     "fix 'release' attribute"))
        return cancel(level);
    if (!update_commit(level)) return 0;
    // Used for failures from the creation of release up to the point where compver is filled.
    // After undo(0) no level was cancelled and the new table can be dropped by hand; after a real
    // level is cancelled, update_drop_new_table sees that the work is lost and leaves the table to
    // the rollback. In load mode the release table was there before this step, so it stays.
    auto undo = [&](int open_level) {
        cancel(open_level);
        if (!load_mode) update_drop_new_table("release");
        return 0;
    };
    if (!load_mode && !dbtbl_create_std(DBTBL_RELEASE)) return undo(0);
    // The names come from strval, or from the parsed textval where strval
    // is the 64-byte cut, so the release table holds the full names.
    std::vector<std::pair<int32_t, std::string>> owners;
    // The set reduces the names to distinct ones: three components with release '1.0' give three
    // entries in owners but one name here, and so one insert into release.
    std::set<std::string> names;
    if (!stv::declare_static("at_r_cursor",
                             "select is_attr_of , strval , textval from attrib where name = "
                             "'release' for read only") ||
        !stv::open("at_r_cursor")) {
        update_sql_failed("open at_r_cursor");
        return undo(0);
    }
    while (fetch("at_r_cursor", row, "fetch at_r_cursor")) {
        std::string name(row.bytes(1));
        // Exactly 64 bytes means cut or just full, which cannot be told apart from strval alone.
        // An 80-byte name is replaced by its full text, a true 64-byte name is parsed to itself,
        // and if long_text fails the strval is used.
        if (name.size() == kStrvalWidth) long_text(row, 2, name);
        // The name is kept even when the attribute has no owner, so it still gets a row in
        // release; only the compver update is left out for it.
        names.insert(name);
        if (!row.is_null(0)) owners.emplace_back(row.integer(0), name);
    }
    if (!no_row()) return undo(0);
    stv::close("at_r_cursor");
    level = update_begin();
    if (level == 0) return undo(0);
    for (const std::string& name : names) {
        // Only the name is given. The row's id is not read back here, which is why the compver
        // update below finds it again by name.
        const In in[] = {In::varchar(name)};
        if (!stv::execute_static("insert into release ( name ) values ( ? )", in)) {
            update_sql_failed("copy 'release' attribute");
            return undo(level);
        }
    }
    // The lookup below compares with '=', which never matches a null, so a name stored as null is
    // turned into '' first. Finding no such row is fine.
    if (!stv::execute_immediate("update release set name = '' where name is null") && !no_row()) {
        update_sql_failed("copy 'release' attribute");
        return undo(level);
    }
    if (!update_commit(level)) return undo(0);

    update_progress("Updating compver table 'release' value...\n");
    level = update_begin();
    if (level == 0) return undo(0);
    count = 0;
    for (const auto& [id, name] : owners) {
        bool ok;
        // The empty name is written into the statement as a literal and not bound, matching the
        // form the update above gives such rows in release.
        if (!name.empty()) {
            const In in[] = {In::varchar(name), In::integer(id)};
            ok = stv::execute_static(
                "update compver set release = ( select release . id from release where release . "
                "name = ? ) where id = ?",
                in);
        } else {
            const In in[] = {In::integer(id)};
            ok = stv::execute_static(
                "update compver set release = ( select release . id from release where release . "
                "name = '' ) where id = ?",
                in);
        }
        if (!ok) {
            update_sql_failed("update compver");
            return undo(level);
        }
        if (!batch_point(++count, level)) return undo(level);
    }
    if (!update_commit(level)) return undo(0);
    update_progress(" Done\n");

    long max = -1;
    // One maximum serves both removals, since deleting rows cannot raise it. From here on a
    // failure returns 0 without undo: update_schema cancels the outermost level, and that takes
    // back the release table with everything else.
    if (!dbu_fetch_long("select max ( id ) from attrib", &max)) {
        update_sql_failed("get maximum attrib_id");
        return 0;
    }
    // What one attribute's removal needs: the progress line, a delete with the lower and upper id
    // bound in that order, and the label for an error.
    struct Removal {
        const char* progress;
        const char* sql;
        const char* label;
    };
    static const Removal kRemovals[] = {
        {"Removing 'release' attribute from attrib table...\n",
         "delete from attrib where attrib . name = 'release' and id >= ? and id < ?",
         "remove 'release' attribute from attrib"},
        {"Removing 'is_product' attribute from attrib table...\n",
         "delete from attrib where attrib . name = 'is_product' and id >= ? and id < ?",
         "remove 'is_product' attribute from attrib"},
    };
    for (const Removal& r : kRemovals) {
        update_progress(r.progress);
        const bool ok = id_windows(max, kRemoveWindow, [&](long from, long to) {
            const In in[] = {In::integer(static_cast<int32_t>(from)),
                             In::integer(static_cast<int32_t>(to))};
            // A window without a matching row reports NoRow, which is a normal result here, as
            // most attributes may have other names.
            if (stv::execute_static(r.sql, in) || no_row()) return true;
            update_sql_failed(r.label);
            return false;
        });
        if (!ok) return 0;
        update_progress(" Done\n");
    }

    if (load_mode) {
        update_progress("Dropping the indicies ...\n");
        for (const char* t : kReleaseStepTables) indexm_drop_table_indexes(t);
        return 1;
    }
    // The release indexes are built after the rows are in, and the statistics are refreshed after
    // that, so that they cover the filled table and its indexes.
    if (!indexm_create_table_indexes("release")) return 0;
    dbu_update_statistics(0);
    return 1;
}

// Both halves only report their failures and the result is 1 on every path, so a missing cv_cvtype
// does not end the upgrade; the user is asked to create it afterwards.
int update_cvtype_index() {
    update_progress("Dropping index cv_has_cvtype in the compver table...\n");
    if (update_index_count("cv_has_cvtype") != 0 &&
        !stv::execute_immediate("drop index cv_has_cvtype")) {
        Msg_Print(MSG_ERROR, "Unable to drop index cv_has_cvtye in the compver table (%d)\n",
                  stv::status().sqlcode);
        Msg_Print(MSG_ERROR, "ISAM (%d)\n", stv::status().second);
    }
    update_progress("Creating index cv_cvtype in the compver table...\n");
    if (update_index_count("cv_cvtype") > 0) return 1;
    if (!indexm_create_index("cv_cvtype")) {
        Msg_Print(MSG_ERROR, "Unable to create index cv_cvtype in the compver table.\n");
        update_progress(
            "Please create the index cv_cvtype in the compver table after the upgrade.\n");
    }
    return 1;
}

int update_acc_key_schema(int load_mode) {
    if (load_mode) {
        update_progress("This operation might take awhile, please be patient!\n");
        update_progress("Creating indices for update ...\n");
        if (!indexm_create_table_indexes("attrib") || !indexm_create_table_indexes("compver"))
            return 0;
    } else {
        // Unlike the list in update_release_table, this one names is_product and release: by this
        // step compver has both columns, and leaving them out would lose their values in the
        // rebuild.
        static const char* const kColumns[] = {
            "id",       "status",    "create_time", "modify_time", "owner",          "is_asm",
            "is_model", "subsystem", "cvtype",      "name",        "version",        "is_product",
            "ui_info",  "release",   "has_cvtype",  "has_model",   "has_super_type", nullptr};
        if (!update_rebuild_table(DBTBL_COMPVER, kColumns)) return 0;
        if (!dbtbl_create_std(DBTBL_ACCKEYS)) return 0;
    }
    dbu_update_statistics(0);
    // Duplicate release names are merged before release_from_name is dropped and created again
    // below, so the new index is built over the merged rows.
    update_release_duplicates();
    // Every slot, case_preserved_name's included.
    for (int slot = 0; slot <= dbu_get_max_acckeys(); ++slot) {
        if (!update_acc_keys_for_attr(dbu_get_acc_key_name(slot), slot)) {
            if (!load_mode && update_work_usable()) dbtbl_drop_std(DBTBL_ACCKEYS);
            return 0;
        }
    }
    if (load_mode) {
        update_progress("Dropping the indicies ...\n");
        // Both drops run before either result is looked at; joined directly with &&, a failure on
        // attrib would leave the compver indexes undropped.
        const int a = indexm_drop_table_indexes("attrib");
        const int c = indexm_drop_table_indexes("compver");
        return a && c;
    }
    if (!update_drop_index_step("release_from_name",
                                "Dropping index release_from_name in the release table...\n",
                                "Unable to drop index release_from_name in the release table.\n") ||
        !update_create_index_step("release_from_name",
                                  "Creating index release_from_name in the release table...\n",
                                  "Unable to create index release_from_name in the release "
                                  "table.\n") ||
        !indexm_create_table_indexes("acckeys"))
        return 0;
    dbu_update_statistics(0);
    return 1;
}

// Merges release rows that share a name. The outer cursor gives each name found more than once,
// the inner one is opened with that name and gives its ids; the first id fetched stays and the
// others are folded into it. With ids 4, 9 and 12 fetched in that order, compver rows pointing at
// 9 or 12 now point at 4, and rows 9 and 12 are deleted.
int update_release_duplicates() {
    update_progress("Checking release table...");
    if (!stv::prepare("duplicate_release_q",
                      "select name, count(*) from release group by name having count(*)>1") ||
        !stv::declare("duplicate_release_c", "duplicate_release_q") ||
        !stv::prepare("release_id_q", "select id from release where name = ?") ||
        !stv::declare("release_id_c", "release_id_q")) {
        update_sql_failed("prepare duplicate_release_q");
        return 0;
    }
    if (!stv::open("duplicate_release_c")) {
        update_sql_failed("open duplicate_release_c");
        return 0;
    }
    stv::Row dup, idrow;
    while (fetch("duplicate_release_c", dup, "fetch duplicate_release_c")) {
        const std::string name(dup.bytes(0));
        Msg_Print(MSG_PLAIN, "There are %d records in release have the same name (%s)... ",
                  dup.integer(1), name.c_str());
        flush();
        const In by_name[] = {In::varchar(name)};
        if (!stv::open("release_id_c", by_name)) {
            update_sql_failed("open release_id_c");
            return 0;
        }
        bool first = true;
        int32_t kept = 0;
        while (fetch("release_id_c", idrow, "fetch release_id_c")) {
            // The query has no order, so which id is kept is not fixed. It does not matter,
            // because the rows agree in name and all references move to the one kept.
            if (first) {
                kept = idrow.integer(0);
                first = false;
                continue;
            }
            const In repoint[] = {In::integer(kept), In::integer(idrow.integer(0))};
            // References move before the delete below, so no compver is left pointing at a removed
            // id. A release row no compver uses gives NoRow, which is accepted.
            if (!stv::execute_static("update compver set release = ? where release = ?", repoint) &&
                !no_row()) {
                update_sql_failed("update compver");
                return 0;
            }
            const In gone[] = {In::integer(idrow.integer(0))};
            if (!stv::execute_static("delete from release where id = ?", gone)) {
                update_sql_failed("delete from release");
                return 0;
            }
        }
        if (!no_row()) return 0;
        // Closed so that the next duplicate name can open the same cursor with its own value.
        stv::close("release_id_c");
        update_progress("Fixed\n");
    }
    if (!no_row()) return 0;
    stv::close("duplicate_release_c");
    update_progress(" Done\n");
    return 1;
}

int update_acc_keys_for_attr(const char* name, int slot) { return dbu_create_acc_keys(name, slot); }

int update_acc_keys_105(int /*load_mode*/) {
    // Only schema 105 comes here; for older ones the loop in update_acc_key_schema fills the
    // slots. The second slot is not tried if the first fails.
    return update_acc_keys_for_attr("completed_in", 5) && update_acc_keys_for_attr("crstatus", 6);
}

// Copies the rows of automatic_task_key into attrib in windows of 1000 ids: a maximum of 2500
// takes three inserts. The source rows stay where they are until update_drop_task_key_table drops
// the table.
int update_move_task_keys(int /*load_mode*/) {
    update_progress("Copying attribute from automatic_task_key table to attrib...\n");
    // A database (or a dump) without the table has nothing to move.
    long tables = -1;
    if (!dbu_fetch_long("select count ( * ) from systables where tabname = 'automatic_task_key'",
                        &tables)) {
        update_sql_failed("count automatic_task_key");
        return 0;
    }
    long rows = 0;
    // The rows are counted only if the catalogue knows the table, since a select on a missing
    // table would fail and end the upgrade.
    if (tables > 0 && !dbu_fetch_long("select count ( * ) from automatic_task_key", &rows)) {
        update_sql_failed("count automatic_task_key");
        return 0;
    }
    if (tables <= 0 || rows <= 0) {
        update_progress("No records in table automatic_task_key to move.\n");
        return 1;
    }
    long max = -1;
    // At least one row exists at this point, so the maximum is taken over a table that is not
    // empty.
    if (!dbu_fetch_long("select max ( id ) from automatic_task_key", &max)) {
        update_sql_failed("get maximum id from automatic_task_key");
        return 0;
    }
    const bool ok = id_windows(max, kTaskWindow, [](long from, long to) {
        char sql[512];
        // The old id selects the window but is not in the column list, so a moved row does not
        // carry it into attrib. The text with two full-length numbers fits well within the buffer.
        std::snprintf(sql, sizeof sql,
                      "insert into attrib (name, modify_time, textval, strval, intval, floatval, "
                      "is_attr_of,\t\t\thas_attype) select name, modify_time, textval, strval, "
                      "intval, floatval,\t\t\tis_attr_of, has_attype from automatic_task_key "
                      "where id >= %ld and id < %ld",
                      from, to);
        if (stv::execute_immediate(sql) || no_row()) return true;
        update_sql_failed("insert records");
        return false;
    });
    if (!ok) return 0;
    update_progress(" Done\n");
    return 1;
}

int update_acc_keys_106(int /*load_mode*/) {
    // Runs after update_move_task_keys has succeeded, so the moved rows are already in attrib when
    // this slot is made.
    return update_acc_keys_for_attr("automatic_task_key", 7);
}

int update_drop_task_key_table(int load_mode) {
    if (load_mode) return 1;
    if (!update_exec("drop table automatic_task_key", "drop table automatic_task_key")) return 0;
    update_progress("Successfully drop table automatic_task_key.\n");
    return 1;
}

// Leaves one row for each from_cv, to_cv and name that occurs more than once, with the newest
// create_time of the group. It does not pick a survivor: the whole group is deleted and one fresh
// row inserted.
int update_relate_duplicates() {
    update_progress("Checking relate table...");
    // The temporary index covers the three columns that the grouping, the time lookup and the
    // delete all use. It is dropped at the end; on a failure the rollback removes it.
    if (!dbu_exec("create index tmp_relate on relate (from_cv, to_cv, name)")) return 0;
    if (!stv::prepare("duplicate_relate_q",
                      "select from_cv, to_cv, name, count(*) from relate group by from_cv, to_cv, "
                      "name having count(*)>1") ||
        !stv::declare("duplicate_relate_c", "duplicate_relate_q") ||
        !stv::prepare("relate_time_q",
                      "select create_time from relate where from_cv = ? and to_cv = ? and name = "
                      "?") ||
        !stv::declare("relate_time_c", "relate_time_q")) {
        update_sql_failed("prepare duplicate_relate_q");
        return 0;
    }
    if (!stv::open("duplicate_relate_c")) {
        update_sql_failed("open duplicate_relate_c");
        return 0;
    }
    stv::Row dup, t;
    while (fetch("duplicate_relate_c", dup, "fetch duplicate_relate_c")) {
        const int32_t from = dup.integer(0), to = dup.integer(1);
        const std::string name(dup.bytes(2));
        Msg_Print(MSG_PLAIN,
                  "There are %d records in relate have the same from_cv (%d) to_cv (%d) name "
                  "(%s)... ",
                  dup.integer(3), from, to, name.c_str());
        flush();
        const In triple[] = {In::integer(from), In::integer(to), In::varchar(name)};
        if (!stv::open("relate_time_c", triple)) {
            update_sql_failed("open relate_time_c");
            return 0;
        }
        // Starting at 0 gives a group whose times are all null a create_time of 0. Times of 100,
        // null and 250 give 250.
        int32_t newest = 0;
        while (fetch("relate_time_c", t, "fetch relate_time_c"))
            if (!t.is_null(0) && t.integer(0) > newest) newest = t.integer(0);
        // This has to be settled before the delete: after a broken read, newest could be too low,
        // and the rows holding the right time would be gone.
        if (!no_row()) return 0;
        if (!stv::execute_static("delete from relate where from_cv = ? and to_cv = ? and name = ?",
                                 triple)) {
            update_sql_failed("delete from relate");
            return 0;
        }
        const In row[] = {In::integer(from), In::integer(to), In::varchar(name),
                          In::integer(newest)};
        if (!stv::execute_static("insert into relate ( from_cv , to_cv , name , create_time ) "
                                 "values ( ? , ? , ? , ? )",
                                 row)) {
            update_sql_failed("insert into relate");
            return 0;
        }
        // The same cursor is opened again for the next group, so it must be closed first.
        if (!stv::close("relate_time_c")) {
            update_sql_failed("close relate_time_c");
            return 0;
        }
        update_progress("Fixed\n");
    }
    if (!no_row()) return 0;
    stv::close("duplicate_relate_c");
    // Reached only when every group has been handled; schema_steps creates relate_from_to_name
    // after this returns 1.
    if (!dbu_exec("drop index tmp_relate")) return 0;
    update_progress(" Done\n");
    return 1;
}
