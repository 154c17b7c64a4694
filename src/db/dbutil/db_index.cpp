// The index catalogue and the statements for one index. The catalogue's
// names are the only texts spliced into these statements, so they need no
// quoting beyond the literal of the existence check.
#define VRX_MODULE_PATH "esql_src/db_index"
#include "db/dbutil/db_index.h"

#include <cstring>
#include <string>

#include "db/dbutil/dbutil.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/os/msg.h"

// clang-format off
const dbinx_entry indexes[MAX_NUM_INDEXES + 1] = {
    {"", "", "", 0, 0},
    {"attrib_id", "attrib", "id", 1, 1},
    {"attrib_is_attr_of", "attrib", "is_attr_of, name", 1, 2},
    {"attrib_strval", "attrib", "name, strval", 0, 3},
    {"attrib_intval", "attrib", "intval", 0, 4},
    {"attrib_has_attype", "attrib", "has_attype", 0, 5},
    {"bind_bsasm", "bind", "has_bound_bs, has_asm", 0, 6},
    {"bind_childasm", "bind", "has_child, has_asm", 0, 7},
    {"bind_asmpar", "bind", "has_asm, has_parent", 0, 8},
    {"bsite_id", "bsite", "id", 1, 9},
    {"bsite_is_bsite_of", "bsite", "is_bsite_of", 0, 10},
    {"bsite_has_next_bs", "bsite", "has_next_bs", 0, 11},
    {"bsite_has_bstype", "bsite", "has_bstype", 0, 12},
    {"cv_id", "compver", "id", 1, 13},
    {"cv_name", "compver", "name, cvtype, subsystem, version", 1, 14},
    {"cv_cvtype", "compver", "cvtype", 0, 15},
    {"cv_super_type", "compver", "has_super_type", 0, 16},
    {"cv_has_model", "compver", "has_model", 0, 17},
    {"cv_owner", "compver", "owner, status, cvtype", 0, 18},
    {"cv_status", "compver", "status", 0, 19},
    {"cv_release", "compver", "release, is_product", 0, 20},
    {"cv_id_is_asm", "compver", "id, is_asm", 0, 21},
    {"cv_id_has_cvtype", "compver", "id, has_cvtype", 0, 22},
    {"cv_acc_key_0", "compver", "acc_key_0", 0, 23},
    {"cv_acc_key_1", "compver", "acc_key_1", 0, 24},
    {"cv_acc_key_2", "compver", "acc_key_2", 0, 25},
    {"cv_acc_key_3", "compver", "acc_key_3", 0, 26},
    {"cv_acc_key_4", "compver", "acc_key_4", 0, 27},
    {"cv_acc_key_5", "compver", "acc_key_5", 0, 28},
    {"cv_acc_key_6", "compver", "acc_key_6", 0, 29},
    {"cv_acc_key_7", "compver", "acc_key_7", 0, 30},
    {"cv_acc_key_8", "compver", "acc_key_8", 0, 31},
    {"cv_acc_key_9", "compver", "acc_key_9", 0, 32},
    {"control_id", "control", "id", 1, 33},
    {"relate_from_to_name", "relate", "from_cv, to_cv, name", 1, 34},
    {"relate_from_name", "relate", "from_cv, name, create_time", 0, 35},
    {"relate_to_name", "relate", "to_cv, name, create_time", 0, 36},
    {"release_from_id", "release", "id", 1, 37},
    {"release_from_name", "release", "name", 1, 38},
    {"acckeys_from_id", "acckeys", "acc_key", 1, 39},
    {"acckeys_name_value", "acckeys", "attr_name, attr_value", 1, 40},
    {nullptr, nullptr, nullptr, 0, 41},
};
// clang-format on

namespace {

bool verbose() { return dbu_get_verbose() != 0; }

// Turns an index number into its catalogue entry for the functions that build or run a statement.
// Zero, negative numbers and 41 fail the first assertion; the second holds the array to the rule
// that an entry's number equals its position, so a row put in out of order shows up on its first
// use.
const dbinx_entry& slot(int index_id) {
    VRX_ASSERT(index_id > 0 && index_id < MAX_NUM_INDEXES);
    const dbinx_entry& e = indexes[index_id];
    VRX_ASSERT(e.index_id == index_id);
    return e;
}

}  // namespace

// The search begins at slot 1 because slot 0 holds an empty name, not a null one, and it ends at
// the null name in slot 41. For example "bsite_id" gives 9, while "BSITE_ID" gives -1.
int dbinx_identify(const char* name) {
    if (name == nullptr || *name == '\0') return 0;
    for (int i = 1; indexes[i].index_name != nullptr; ++i) {
        if (std::strcmp(indexes[i].index_name, name) == 0) return indexes[i].index_id;
    }
    return -1;
}

const char* dbinx_name(int index_id) {
    // A bad number is tolerated here, unlike in slot(). Leaving out 41 keeps the null name of the
    // end entry from reaching a caller.
    if (index_id < 1 || index_id >= MAX_NUM_INDEXES) return "";
    return indexes[index_id].index_name;
}

const int* dbinx_identify_all() {
    // The 41 places are just enough for the 40 indexes and the closing 0, so MAX_NUM_INDEXES has
    // to grow together with the catalogue.
    static int ids[MAX_NUM_INDEXES];
    int n = 0;
    for (int i = 1; indexes[i].index_name != nullptr; ++i) ids[n++] = indexes[i].index_id;
    ids[n] = 0;
    return ids;
}

const int* dbinx_identify_by_table(const char* table) {
    // This array is separate from the one in dbinx_identify_all, so a caller may hold both lists
    // at once. The table "control" gives 33 and then 0; an unknown table gives the closing 0
    // alone.
    static int ids[MAX_NUM_INDEXES];
    const bool all = table == nullptr || *table == '\0';
    int n = 0;
    for (int i = 1; indexes[i].index_name != nullptr; ++i) {
        if (all || std::strcmp(indexes[i].table_name, table) == 0) ids[n++] = indexes[i].index_id;
    }
    ids[n] = 0;
    return ids;
}

std::string dbinx_create_text(int index_id) {
    const dbinx_entry& e = slot(index_id);
    std::string sql = "create ";
    // A plain index leaves two blanks in the text, which SQL ignores: index 9 gives "create unique
    // index bsite_id on bsite (id)", index 10 gives "create  index bsite_is_bsite_of on bsite
    // (is_bsite_of)".
    sql += e.unique ? "unique" : "";
    sql += " index ";
    sql += e.index_name;
    sql += " on ";
    sql += e.table_name;
    sql += " (";
    sql += e.columns;
    sql += ')';
    return sql;
}

int dbinx_create(int index_id) {
    const dbinx_entry& e = slot(index_id);
    if (verbose()) Msg_Print(MSG_PLAIN, "Creating index %s ...\n", e.index_name);
    const std::string sql = dbinx_create_text(index_id);
    if (!dbu_exec(sql.c_str())) {
        // dbu_exec has already printed the server's codes; this second message adds the statement
        // that was refused.
        Msg_Print(MSG_ERROR, "Failed to create index - %s: %s\n", e.index_name, sql.c_str());
        return 0;
    }
    return 1;
}

int dbinx_drop(int index_id) {
    const dbinx_entry& e = slot(index_id);
    if (verbose()) Msg_Print(MSG_PLAIN, "Dropping index %s ...\n", e.index_name);
    const std::string sql = std::string("drop index ") + e.index_name;
    // No message is added here, because dbu_exec reports a refused drop itself.
    return dbu_exec(sql.c_str());
}

int dbinx_check_existence(int index_id, long* count) {
    const dbinx_entry& e = slot(index_id);
    if (verbose()) Msg_Print(MSG_PLAIN, "Checking index %s ...\n", e.index_name);
    const std::string sql =
        std::string("select count(*) from sysindices where idxname='") + e.index_name + "'";
    const long n = dbu_fetch_long_val(sql.c_str());
    // The count is stored before it is judged: 0 and 1 both return 1, so only the count tells the
    // caller whether the index is there.
    if (count != nullptr) *count = n;
    if (n == 1) return 1;
    if (n == 0) {
        Msg_Print(MSG_WARNING, "Index %s does NOT exist!\n", e.index_name);
        return 1;
    }
    // A failed query leaves n at -1 and passes this test without a message, since dbu_fetch_long
    // has reported it already.
    if (n > 1) Msg_Print(MSG_ERROR, "Index %s corrupted!\n", e.index_name);
    return 0;
}
