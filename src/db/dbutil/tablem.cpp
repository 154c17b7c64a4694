// The table list helpers over the table catalogue: each operation looks the
// name up first (a name outside the catalogue never reaches a statement),
// then runs the catalogue's statements. The display list lives in one
// memory context opened at first use and kept for the life of the process.
#define VRX_MODULE_PATH "src/dba/tablem"
#include "db/dbutil/tablem.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/msg.h"

namespace {

// Bytes for one name in the display list, terminator included: a catalogue name longer than 32
// characters is cut there.
constexpr std::size_t kNameSize = 33;
constexpr std::size_t kWorkNameSize = 100;

// What the display list keeps between calls. The pointer array is allocated in the memory context,
// while the text it points to lives in names, inside this object. Both have one entry more than
// there are tables, for the empty name at the end.
struct TablemState {
    MTXID mtx = MTXID_BAD;
    char** list = nullptr;
    char names[DBTBL_NUM_TABLES + 1][kNameSize] = {};
};
TablemState g_tablem;

void err(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void unsupported(const char* name) {
    std::fprintf(stderr, "\nERROR: '%s' is not a supported table name\n\n", name);
    std::fflush(stderr);
}

// The table's number, or 0 after the unsupported-name message.
int lookup(const char* name) {
    // A positive number means a known table. A null name is passed on as it is and made "" just
    // for the message, since "%s" must not get a null pointer.
    const int id = dbtbl_identify(name);
    if (id > 0) return id;
    unsupported(name != nullptr ? name : "");
    return 0;
}

// The work table of a failed repair step goes again.
void drop_work(const char* work) {
    if (dbtbl_drop(work)) return;
    std::fprintf(stderr, "ERROR: unable to drop the temp table %s\n", work);
    err("ERROR: please manually drop the table for clean up\n");
}

// Rebuilds one table in an order that keeps the rows in at least one table: the original is
// dropped after the full copy exists. A failed copy or drop removes the work table again; from the
// rename on, it is the one holding the rows.
int repair_one(const char* name) {
    const int id = lookup(name);
    if (id == 0) return 0;
    char work[kWorkNameSize];
    // The name comes from the catalogue, not from the caller's spelling; a table "abc" is rebuilt
    // through "newabc".
    std::snprintf(work, sizeof work, "new%s", dbtbl_name(id));
    if (dbu_get_verbose()) {
        std::printf("\nRepairing table %s ...\n", dbtbl_name(id));
        std::fflush(stdout);
    }
    if (!dbtbl_create(id, work)) {
        std::fprintf(stderr, "ERROR: unable to create tmp table %s\n", work);
        return 0;
    }
    if (!dbtbl_copy_all(dbtbl_name(id), work)) {
        std::fprintf(stderr, "ERROR: unable to copy from %s to %s table\n", dbtbl_name(id), work);
        drop_work(work);
        return 0;
    }
    // The name must not be empty here, because tablem_drop takes an empty name as every table.
    if (!tablem_drop(dbtbl_name(id))) {
        std::fprintf(stderr, "ERROR: unable to drop table %s\n", dbtbl_name(id));
        drop_work(work);
        return 0;
    }
    // The work table stays when this fails: the original is gone, so dropping it would lose the
    // rows. The operator is told to rename it by hand.
    if (!dbtbl_rename(work, dbtbl_name(id))) {
        std::fprintf(stderr, "ERROR: unable to rename table from %s to %s\n", work, dbtbl_name(id));
        err("ERROR: please manually rename it\n");
        return 0;
    }
    // Indexes are made after the rename, since they are asked for under the table's final name.
    if (!indexm_create_table_indexes(dbtbl_name(id))) {
        std::fprintf(stderr, "ERROR: unable to create indexes for the %s table\n", dbtbl_name(id));
        return 0;
    }
    // The repair counts as done whatever comes of the statistics.
    dbu_update_statistics(0);
    return 1;
}

bool empty(const char* name) { return name == nullptr || *name == '\0'; }

}  // namespace

int tablem_create(const char* name) {
    if (empty(name)) return tablem_create_all();
    // An unknown name ends here with 0, its message already written by lookup.
    const int id = lookup(name);
    if (id == 0) return 0;
    if (!dbtbl_create_std(id)) {
        std::fprintf(stderr, "ERROR: unable to define table %s\n", dbtbl_name(id));
        return 0;
    }
    // The result is that of the indexes: 0 can also mean that the table exists but its indexes
    // failed.
    return indexm_create_table_indexes(dbtbl_name(id));
}

int tablem_create_all() {
    int ok = 1;
    // The catalogue's list of numbers ends with a 0, which is no table's number.
    for (const int* id = dbtbl_identify_all(); *id != 0; ++id) {
        if (!dbtbl_create_std(*id)) {
            std::fprintf(stderr, "ERROR: unable to define table %s\n", dbtbl_name(*id));
            ok = 0;
        }
    }
    return ok;
}

int tablem_drop(const char* name) {
    if (empty(name)) return tablem_drop_all();
    const int id = lookup(name);
    if (id == 0) return 0;
    return dbtbl_drop_std(id);
}

int tablem_drop_all() {
    int ok = 1;
    // A failed drop makes the result 0, but the remaining tables are still tried.
    for (const int* id = dbtbl_identify_all(); *id != 0; ++id)
        if (!dbtbl_drop_std(*id)) ok = 0;
    return ok;
}

int tablem_repair(const char* name) {
    if (empty(name)) return tablem_repair_all();
    return repair_one(name);
}

int tablem_repair_all() {
    // Taken at once: the repair of one table refills the catalogue's list.
    int ids[DBTBL_NUM_TABLES + 1];
    int n = 0;
    for (const int* id = dbtbl_identify_all(); *id != 0; ++id) ids[n++] = *id;
    int ok = 1;
    for (int i = 0; i < n; ++i)
        if (!repair_one(dbtbl_name(ids[i]))) ok = 0;
    return ok;
}

const char* tablem_table_name(const char* name) {
    if (empty(name)) return "";
    const int id = lookup(name);
    return id == 0 ? "" : dbtbl_name(id);
}

// The returned array belongs to this module and the next call overwrites its names. The last entry
// points to an empty string and is not a null pointer, so a caller stops at the first empty name.
char** tablem_show_all() {
    TablemState& s = g_tablem;
    if (s.mtx == MTXID_BAD) {
        s.mtx = mtx_open("src\\dba\\tablem.c", 29);
        if (s.mtx == MTXID_BAD) {
            err("ERROR: unable to open mtx for memory allocation\n");
            return nullptr;
        }
    }
    // Allocated at the first call and used again afterwards. After a failure list stays null, so
    // the next call tries again.
    if (s.list == nullptr) {
        s.list = static_cast<char**>(mtx_alloc(s.mtx, sizeof(char*) * (DBTBL_NUM_TABLES + 1)));
        if (s.list == nullptr) {
            err("ERROR: out of memory\n");
            return nullptr;
        }
    }
    int n = 0;
    // The bound on n leaves the last slot free for the empty name even when the list is full.
    for (const int* id = dbtbl_identify_all(); *id != 0 && n < DBTBL_NUM_TABLES; ++id, ++n) {
        std::snprintf(s.names[n], kNameSize, "%s", dbtbl_name(*id));
        s.list[n] = s.names[n];
    }
    s.names[n][0] = '\0';
    s.list[n] = s.names[n];
    return s.list;
}

// Asks the catalogue directly and not through lookup, so an unknown name gives 0 without a
// message.
int tablem_is_table(const char* name) { return dbtbl_identify(name) > 0 ? 1 : 0; }

namespace tablem {
void reset_for_tests() {
    // Closed before the state is cleared, as the handle would otherwise be lost. A list handed out
    // earlier must not be used after this.
    if (g_tablem.mtx != MTXID_BAD) mtx_close(g_tablem.mtx);
    g_tablem = TablemState{};
}
}  // namespace tablem
