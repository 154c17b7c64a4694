// List fetches of the object store: every row's first column of a query,
// as a 0-ended id list or a nil-ended string list in the caller's memory
// context, under the fixed statement and cursor names of each helper; and
// the copy of a text column into a string.
#define VRX_MODULE_PATH "src/dbi/db_admin"
#include <cstring>
#include <string_view>

#include "db/dbi/db_admin.h"
#include "db/dbi/dbad.h"
#include "foundation/base/vrx_assert.h"

namespace {

// Capacities count entries, not bytes. The id buffer adds one slot for the ending 0, so 256 ids
// take 257 * 4 = 1028 bytes; the offset buffer has no such slot.
constexpr int kInitialIds = 256;
constexpr int kInitialStrs = 256;
constexpr size_t kInitialText = 2048;

// The statement and cursor of one helper, and the names its reports carry.
struct FetchNames {
    const char* stmt;
    const char* cursor;
    const char* fn;
    // Carried by reports of a failed close or free during cleanup, so they can be told from a
    // failure of the query itself, which carries fn.
    const char* cleanup_fn;
};
constexpr FetchNames kEntids{"qid", "entids_c", "dbad_fetch_entids", "dbad_fetch_entids_sqlerr"};
constexpr FetchNames kStrarr{"qid_strarr", "strarr_c", "dbad_fetch_strarr",
                             "dbad_fetch_strarr_sqlerr"};

// A failed close does not stop the cleanup: callers go on to free the statement whatever happens
// here.
void close_cursor(const FetchNames& n, bool report) {
    if (!stv::close(n.cursor) && report) dbad_sqlerr(n.cleanup_fn);
}

void free_stmt(const FetchNames& n, bool report) {
    if (!stv::free_statement(n.stmt) && report) dbad_sqlerr(n.cleanup_fn);
}

// Prepares, declares and opens; a failure is reported and cleaned up.
bool start_query(const FetchNames& n, const char* sql, stv::Ins in) {
    if (!stv::prepare(n.stmt, sql)) {
        dbad_sqlerr(n.fn);
        return false;
    }
    if (!stv::declare(n.cursor, n.stmt)) {
        dbad_sqlerr(n.fn);
        // The prepare above succeeded, so the statement is released before the caller answers with
        // its empty list.
        free_stmt(n, true);
        return false;
    }
    if (!stv::open(n.cursor, in)) {
        dbad_sqlerr(n.fn);
        return false;
    }
    return true;
}

// The end of the rows: close and free, each failure reported. True when
// both succeeded.
bool finish_query(const FetchNames& n) {
    // A close that fails still lets the statement be freed, but the result is false even if that
    // works, and the callers then discard the rows they read.
    if (!stv::close(n.cursor)) {
        dbad_sqlerr(n.fn);
        free_stmt(n, true);
        return false;
    }
    if (!stv::free_statement(n.stmt)) {
        dbad_sqlerr(n.fn);
        return false;
    }
    return true;
}

// A fetch that failed: reported, the cursor closed, the statement freed.
void abandon_query(const FetchNames& n) {
    // Reported first, while the failed fetch is still the latest call; the close and free below
    // are calls of their own.
    dbad_sqlerr(n.fn);
    close_cursor(n, true);
    free_stmt(n, true);
}

// Out of memory: cleaned up without a report.
void drop_query(const FetchNames& n) {
    close_cursor(n, false);
    free_stmt(n, false);
}

// A fetch returns false both at the end of the rows and on an error, and only the status tells
// them apart. Ask right after the loop, before another database call.
bool fetch_failed() { return stv::status().sqlcode != stv::code::NoRow; }

}  // namespace

int32_t* dbad_empty_idlist(MTXID mtx) {
    VRX_ASSERT(mtx != MTXID_BAD);
    auto* list = static_cast<int32_t*>(mtx_alloc(mtx, sizeof(int32_t)));
    if (list != nullptr) list[0] = 0;
    return list;
}

char** dbad_empty_strs(MTXID mtx) {
    VRX_ASSERT(mtx != MTXID_BAD);
    auto* list = static_cast<char**>(mtx_alloc(mtx, sizeof(char*)));
    if (list != nullptr) list[0] = nullptr;
    return list;
}

// Null means that memory ran out. A failed query gives an empty list, the same as a query without
// rows, so the list alone does not show the failure.
int32_t* dbad_fetch_entids(const char* sql, stv::Ins in, MTXID mtx) {
    VRX_ASSERT(mtx != MTXID_BAD);
    DBAD_CHECK_PTR(sql);
    const FetchNames& n = kEntids;
    if (!start_query(n, sql, in)) return dbad_empty_idlist(mtx);

    int cap = kInitialIds;
    auto* ids = static_cast<int32_t*>(mtx_alloc(mtx, (static_cast<size_t>(cap) + 1) * 4));
    if (ids == nullptr) {
        drop_query(n);
        return nullptr;
    }
    int count = 0;
    stv::Row row;
    while (stv::fetch(n.cursor, row)) {
        // NULL becomes -1 because 0 ends the list.
        ids[count++] = row.is_null(0) ? -1 : row.integer(0);
        // Checked after the store, so each pass starts with a free slot. The capacity goes 256,
        // 384, 576.
        if (count == cap) {
            // Grown by half, with room for the terminator.
            const int grown = cap + cap / 2;
            auto* more =
                static_cast<int32_t*>(mtx_realloc(mtx, ids, (static_cast<size_t>(grown) + 1) * 4));
            if (more == nullptr) {
                mtx_free(mtx, ids);
                drop_query(n);
                return nullptr;
            }
            ++dbi_state().fetch_grows;
            ids = more;
            cap = grown;
        }
    }
    if (fetch_failed()) {
        mtx_free(mtx, ids);
        abandon_query(n);
        return dbad_empty_idlist(mtx);
    }
    ids[count] = 0;
    // Trims the block to the ids and their terminator: three rows shrink 1028 bytes to 16. If the
    // trim fails, the larger block is kept.
    if (count < cap) {
        auto* exact =
            static_cast<int32_t*>(mtx_realloc(mtx, ids, (static_cast<size_t>(count) + 1) * 4));
        if (exact != nullptr) ids = exact;
    }
    if (!finish_query(n)) {
        mtx_free(mtx, ids);
        return dbad_empty_idlist(mtx);
    }
    return ids;
}

char** dbad_fetch_strarr(const char* sql, stv::Ins in, MTXID mtx) {
    VRX_ASSERT(mtx != MTXID_BAD);
    DBAD_CHECK_PTR(sql);
    const FetchNames& n = kStrarr;
    if (!start_query(n, sql, in)) return dbad_empty_strs(mtx);

    // Strings are kept by offset while the buffer may still move.
    size_t cap = kInitialStrs;
    size_t text_cap = kInitialText;
    auto* offs = static_cast<size_t*>(mtx_alloc(mtx, cap * sizeof(size_t)));
    auto* text = static_cast<char*>(mtx_alloc(mtx, text_cap));
    // Captures by reference, so it frees the buffers where they are now, after any growth. Unlike
    // dbad_fetch_entids, running out of memory here answers with an empty list.
    auto out_of_memory = [&]() -> char** {
        if (offs) mtx_free(mtx, offs);
        if (text) mtx_free(mtx, text);
        drop_query(n);
        return dbad_empty_strs(mtx);
    };
    if (offs == nullptr || text == nullptr) return out_of_memory();
    size_t count = 0;
    size_t used = 0;
    stv::Row row;
    while (stv::fetch(n.cursor, row)) {
        // A NULL column becomes an empty string, so the list keeps one entry per row.
        const std::string_view v = row.is_null(0) ? std::string_view() : row.bytes(0);
        if (count == cap) {
            const size_t grown = cap + cap / 2;
            auto* more = static_cast<size_t*>(mtx_realloc(mtx, offs, grown * sizeof(size_t)));
            if (more == nullptr) return out_of_memory();
            ++dbi_state().fetch_grows;
            offs = more;
            cap = grown;
        }
        // The extra byte is the terminator. With 2000 bytes used and a 3000-byte value, 5001 are
        // needed, and the size steps 2048, 3072, 4608, 6912.
        if (used + v.size() + 1 > text_cap) {
            size_t grown = text_cap;
            while (used + v.size() + 1 > grown) grown += grown / 2;
            auto* more = static_cast<char*>(mtx_realloc(mtx, text, grown));
            if (more == nullptr) return out_of_memory();
            ++dbi_state().fetch_grows;
            text = more;
            text_cap = grown;
        }
        if (!v.empty()) std::memcpy(text + used, v.data(), v.size());
        text[used + v.size()] = '\0';
        offs[count++] = used;
        used += v.size() + 1;
    }
    if (fetch_failed()) {
        mtx_free(mtx, offs);
        mtx_free(mtx, text);
        abandon_query(n);
        return dbad_empty_strs(mtx);
    }
    auto** strs = static_cast<char**>(mtx_alloc(mtx, (count + 1) * sizeof(char*)));
    if (strs == nullptr) return out_of_memory();
    // The text block no longer moves, so offsets can become pointers. All strings lie in that one
    // block and must not be freed singly.
    for (size_t i = 0; i < count; ++i) strs[i] = text + offs[i];
    strs[count] = nullptr;
    mtx_free(mtx, offs);
    offs = nullptr;
    if (!finish_query(n)) {
        mtx_free(mtx, strs);
        mtx_free(mtx, text);
        return dbad_empty_strs(mtx);
    }
    return strs;
}

// Rounds up to a multiple of 128 that is larger than len + 1: length 126 gives 128, length 127
// gives 256.
size_t dbad_blob_size(size_t len) { return ((len + 1) / 128 + 1) * 128; }

// A given str is resized and overwritten, so it must come from mtx, and the caller must use the
// returned pointer instead. A NULL column gives an empty string.
char* dbad_blob_to_str(const stv::Row* row, int col, char* str, MTXID mtx) {
    VRX_ASSERT(row != nullptr && mtx != MTXID_BAD);
    const std::string_view v = row->is_null(col) ? std::string_view() : row->bytes(col);
    const size_t size = dbad_blob_size(v.size());
    char* out = static_cast<char*>(str ? mtx_realloc(mtx, str, size) : mtx_alloc(mtx, size));
    if (out == nullptr) return nullptr;
    if (!v.empty()) std::memcpy(out, v.data(), v.size());
    out[v.size()] = '\0';
    return out;
}
