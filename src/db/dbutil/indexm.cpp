// Index maintenance over the catalogue: resolves a name to the indexes it
// stands for and runs the per-index step of db_index for each. The two name
// lists live in a memory context of this module, opened at first use, so
// their storage is made once and reused by every later call.
#define VRX_MODULE_PATH "src/dba/indexm"
#include "db/dbutil/indexm.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/dbutil/db_index.h"
#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "foundation/mtx/mtx.h"

namespace {

// Room for 32 characters and the terminating null.
constexpr size_t kNameSize = 33;
constexpr size_t kListSlots = 42;  // 41 names at most, then the empty end

// Points at storage owned by the module's context, null until the first fill. The same buffers are
// handed to callers, so a returned list holds only until the next call that fills it.
struct NameList {
    char** ptrs = nullptr;
};

struct IndexmState {
    MTXID mtx = MTXID_BAD;
    NameList table_list;
    NameList all_list;
    void reset_for_tests() {
        // Both lists point into this context, so they are cleared together with the handle; a
        // pointer kept from before would lead into a closed context.
        if (mtx != MTXID_BAD) mtx_close(mtx);
        *this = IndexmState{};
    }
};
IndexmState g_indexm;

void err(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void bad_index_name(const char* name) {
    std::fprintf(stderr, "\nERROR: '%s' is not a supported index name\n\n", name);
    std::fflush(stderr);
}

void bad_table_name(const char* name) {
    std::fprintf(stderr, "\nERROR: '%s' is not a supported table name\n\n", name);
    std::fflush(stderr);
}

bool verbose() { return dbu_get_verbose() != 0; }

void say(const std::string& text) {
    if (!verbose()) return;
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// Null and "" count alike as no name, which resolve_index widens to the whole catalogue.
bool empty(const char* s) { return s == nullptr || *s == '\0'; }

// The indexes an index name stands for; false (reported) for an unknown one.
bool resolve_index(const char* name, std::vector<int>& ids) {
    ids.clear();
    if (empty(name)) {
        // The id array ends with 0, so 0 can never be an index id, and the test below treats 0 and
        // less as unknown.
        for (const int* p = dbinx_identify_all(); *p != 0; ++p) ids.push_back(*p);
        return true;
    }
    const int id = dbinx_identify(name);
    if (id <= 0) {
        bad_index_name(name);
        return false;
    }
    ids.push_back(id);
    return true;
}

// The indexes of a table; false (reported) for a table not in the catalogue.
bool resolve_table(const char* table, std::vector<int>& ids) {
    ids.clear();
    // Only a given name is tested against the catalogue; a null or empty one goes on to
    // dbinx_identify_by_table unchanged.
    if (!empty(table) && dbtbl_identify(table) <= 0) {
        bad_table_name(table);
        return false;
    }
    for (const int* p = dbinx_identify_by_table(table); *p != 0; ++p) ids.push_back(*p);
    return true;
}

// A failed step does not stop the loop: the remaining ids still run and the result is 0. An empty
// list gives 1.
int run_all(const std::vector<int>& ids, int (*step)(int)) {
    int ok = 1;
    for (int id : ids) {
        if (!step(id)) ok = 0;
    }
    return ok;
}

// Adds to the caller's counters without zeroing them, and either may be null. Counts of 1, 0 and 2
// for three indexes add one to missing and one to bad. The result only tells whether the checks
// themselves succeeded, so it can be 1 while indexes are missing.
int check_all(const std::vector<int>& ids, int* bad, int* missing) {
    int ok = 1;
    for (int id : ids) {
        // Starts at -1 so that a check that fails without storing a count falls into the bad
        // branch, not the missing one.
        long count = -1;
        if (!dbinx_check_existence(id, &count)) ok = 0;
        if (count == 0) {
            if (missing != nullptr) ++*missing;
        } else if (count != 1) {
            if (bad != nullptr) ++*bad;
        }
    }
    return ok;
}

// All drops come before the first create. Drop results are ignored, so an index that could not be
// dropped does not end the repair; only the creates decide the result.
int repair_all(const std::vector<int>& ids) {
    for (int id : ids) dbinx_drop(id);
    return run_all(ids, dbinx_create);
}

// The list's storage, made once in the module's context.
char** list_storage(NameList& list) {
    // The pointer is stored only after both allocations succeed, so a failed attempt leaves it
    // null and the next call tries again.
    if (list.ptrs != nullptr) return list.ptrs;
    if (g_indexm.mtx == MTXID_BAD) {
        g_indexm.mtx = mtx_open(__FILE__, __LINE__);
        if (g_indexm.mtx == MTXID_BAD) {
            err("ERROR: unable to open mtx for memory allocation\n");
            return nullptr;
        }
    }
    auto** ptrs = static_cast<char**>(mtx_alloc(g_indexm.mtx, kListSlots * sizeof(char*)));
    // One block holds all the names, cut into pieces of kNameSize bytes: ptrs[2] is names + 66.
    auto* names = static_cast<char*>(mtx_alloc(g_indexm.mtx, (kListSlots - 1) * kNameSize));
    if (ptrs == nullptr || names == nullptr) {
        if (ptrs != nullptr) mtx_free(g_indexm.mtx, ptrs);
        if (names != nullptr) mtx_free(g_indexm.mtx, names);
        err("ERROR: out of memory\n");
        return nullptr;
    }
    for (size_t i = 0; i + 1 < kListSlots; ++i) ptrs[i] = names + i * kNameSize;
    ptrs[kListSlots - 1] = nullptr;
    list.ptrs = ptrs;
    return ptrs;
}

char** fill(NameList& list, const std::vector<int>& ids) {
    char** ptrs = list_storage(list);
    if (ptrs == nullptr) return nullptr;
    size_t n = 0;
    for (int id : ids) {
        // A name longer than 32 characters is cut, not written into the next buffer.
        std::snprintf(ptrs[n], kNameSize, "%s", dbinx_name(id));
        ++n;
    }
    // An empty string marks the end, so callers stop at "" and not at a null pointer. With three
    // ids ptrs[3] becomes "", which also hides names left by a longer earlier list.
    ptrs[n][0] = '\0';
    return ptrs;
}

}  // namespace

int indexm_create_index(const char* name) {
    std::vector<int> ids;
    if (!resolve_index(name, ids)) return 0;
    return run_all(ids, dbinx_create);
}

// With a null or empty name this drops every index in the catalogue.
int indexm_drop_index(const char* name) {
    std::vector<int> ids;
    if (!resolve_index(name, ids)) return 0;
    return run_all(ids, dbinx_drop);
}

int indexm_create_table_indexes(const char* table) {
    std::vector<int> ids;
    if (!resolve_table(table, ids)) return 0;
    return run_all(ids, dbinx_create);
}

int indexm_drop_table_indexes(const char* table) {
    std::vector<int> ids;
    if (!resolve_table(table, ids)) return 0;
    return run_all(ids, dbinx_drop);
}

int indexm_create_all_indexes() { return indexm_create_index(nullptr); }

int indexm_drop_all_indexes() { return indexm_drop_index(nullptr); }

// False selects the complement, not everything: true creates 1, 9 and 13, false all the others, so
// the two calls together cover the catalogue once.
int indexm_create_id_indexes(bool id_only) {
    static constexpr int kIdIndexes[] = {1, 9, 13};
    std::vector<int> ids;
    for (const int* p = dbinx_identify_all(); *p != 0; ++p) {
        const bool is_id = *p == kIdIndexes[0] || *p == kIdIndexes[1] || *p == kIdIndexes[2];
        if (is_id == id_only) ids.push_back(*p);
    }
    return run_all(ids, dbinx_create);
}

int indexm_check_index(const char* name, int* bad, int* missing) {
    std::vector<int> ids;
    if (!resolve_index(name, ids)) return 0;
    return check_all(ids, bad, missing);
}

int indexm_check_table_indexes(const char* table, int* bad, int* missing) {
    std::vector<int> ids;
    if (!resolve_table(table, ids)) return 0;
    return check_all(ids, bad, missing);
}

int indexm_check_all_indexes(int* bad, int* missing) {
    return indexm_check_index(nullptr, bad, missing);
}

int indexm_repair_index(const char* name) {
    // Handled before the message is built, because adding a null name to a std::string is
    // undefined.
    if (empty(name)) return indexm_repair_all_indexes();
    std::vector<int> ids;
    if (!resolve_index(name, ids)) return 0;
    say(std::string("\nRepairing index ") + name + " ...\n");
    return repair_all(ids);
}

int indexm_repair_table_indexes(const char* table) {
    if (empty(table)) return indexm_repair_all_indexes();
    std::vector<int> ids;
    if (!resolve_table(table, ids)) return 0;
    say(std::string("\nRepairing indexes for the ") + table + " table ...\n");
    return repair_all(ids);
}

int indexm_repair_all_indexes() {
    std::vector<int> ids;
    // The result can be ignored, since resolving no name cannot fail.
    resolve_index(nullptr, ids);
    say("\nRepairing all indexes ...\n");
    return repair_all(ids);
}

const char* indexm_index_name(const char* name) {
    static const char kNone[] = "";
    static const char kUnknown[] = "";
    // No name returns quietly, while an unknown one is reported on standard error.
    if (empty(name)) return kNone;
    const int id = dbinx_identify(name);
    if (id <= 0) {
        bad_index_name(name);
        return kUnknown;
    }
    return dbinx_name(id);
}

// Null means an unknown table or no storage; a table without indexes gives a list whose first
// entry is "".
char** indexm_table_index_names(const char* table) {
    std::vector<int> ids;
    if (!resolve_table(table, ids)) return nullptr;
    return fill(g_indexm.table_list, ids);
}

char** indexm_all_index_names() {
    std::vector<int> ids;
    resolve_index(nullptr, ids);
    // Uses its own list, so a result of indexm_table_index_names stays intact across this call.
    return fill(g_indexm.all_list, ids);
}

void indexm::reset_for_tests() { g_indexm.reset_for_tests(); }
