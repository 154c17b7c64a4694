// Statement helpers of every store. Each statement is prepared once per process under its fixed
// name; the client keeps the text across reconnects and prepares it again for a new connection by
// itself.
#define VRX_MODULE_PATH "src/dbi/dbbs"
#include "db/dbi/dbi_stmt.h"

#include <cstring>

#include "db/dbi/db_admin.h"
#include "db/dbi/dbad.h"

namespace dbstmt {

// The name enters done only after both prepare and declare succeed, so a failed call is tried
// again next time. Later calls are matched by name alone; their sql and cursor are not compared.
bool once(Prepared& done, const char* stmt, const char* sql, const char* cursor, const char* fn) {
    if (done.find(stmt) != done.end()) return true;
    if (!stv::prepare(stmt, sql)) {
        dbad_sqlerr(fn);
        return false;
    }
    if (cursor != nullptr && !stv::declare(cursor, stmt)) {
        dbad_sqlerr(fn);
        // The prepared statement is given back because the next attempt prepares the same name
        // again. The error is reported first, while the client's status still describes the failed
        // declare.
        stv::free_statement(stmt);
        return false;
    }
    done.emplace(stmt);
    return true;
}

// Values replace the question marks from left to right: "id = ? and tag = ?" with 7 and null gives
// "id = 7 and tag = NULL". Marks beyond the last value stay as they are.
std::string fill(std::string_view sql, stv::Ins in, Shown shown) {
    std::string out;
    out.reserve(sql.size() + 16 * in.size());
    size_t k = 0;
    for (char c : sql) {
        if (c != '?' || k >= in.size()) {
            out += c;
            continue;
        }
        const stv::In& v = in[k++];
        if (v.null) {
            out += "NULL";
        } else if (v.type == stv::Type::Integer) {
            out += std::to_string(v.i);
        } else if (v.type == stv::Type::Float) {
            out += std::to_string(v.f);
        } else {
            std::string_view text = v.bytes;
            // The trace calls pass the result on as a C string, so a zero byte kept here would cut
            // off the rest of the statement.
            if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
            if (shown == Shown::Quoted) out += '\'';
            out.append(text);
            if (shown == Shown::Quoted) out += '\'';
        }
    }
    return out;
}

std::string printed(const Stmt& st, stv::Ins in) {
    const std::string_view sql = st.sql ? st.sql : "";
    if (st.shown != Shown::Names || st.vars == nullptr) return fill(sql, in, st.shown);
    std::string out;
    size_t k = 0;
    for (char c : sql) {
        // The names end with a null. Once k reaches it, k stops moving and the remaining question
        // marks are copied unchanged.
        if (c == '?' && st.vars[k] != nullptr)
            out += st.vars[k++];
        else
            out += c;
    }
    return out;
}

void trace(const char* fn, std::string_view sql, stv::Ins in) {
    // Checked before the text is built, so a disabled trace costs no formatting.
    if (!dbi_state().trace) return;
    dbad_trace(fn, fill(sql, in).c_str());
}

void trace(const char* fn, const Stmt& st, stv::Ins in) {
    if (!dbi_state().trace) return;
    dbad_trace(fn, printed(st, in).c_str());
}

// A missing row is an ordinary answer and goes unreported; only other failures reach dbad_sqlerr.
One select_into(const char* stmt, stv::Ins in, stv::Row& row, const char* fn) {
    if (stv::execute_into(stmt, in, row)) return One::Row;
    if (stv::status().sqlcode == stv::code::NoRow) return One::NoRow;
    dbad_sqlerr(fn);
    return One::Failed;
}

// Reads an already opened cursor to its end and closes it on every path. No rows give an array
// holding just the terminating 0, while null means failure.
int32_t* fetch_ids(const char* cursor, MTXID mtx, const char* fn) {
    size_t cap = 256;
    // The extra element is room for the terminator, kept through each growth (256, 384, 576 ids),
    // so the final write needs no check.
    auto* ids = static_cast<int32_t*>(mtx_alloc(mtx, (cap + 1) * sizeof(int32_t)));
    if (ids == nullptr) {
        stv::close(cursor);
        return nullptr;
    }
    size_t n = 0;
    stv::Row row;
    while (stv::fetch(cursor, row)) {
        if (n == cap) {
            const size_t grown = cap + cap / 2;
            auto* more =
                static_cast<int32_t*>(mtx_realloc(mtx, ids, (grown + 1) * sizeof(int32_t)));
            if (more == nullptr) {
                mtx_free(mtx, ids);
                stv::close(cursor);
                return nullptr;
            }
            ids = more;
            cap = grown;
        }
        // A null id is stored as -1 because 0 would end the list early for the reader.
        ids[n++] = row.is_null(0) ? -1 : row.integer(0);
    }
    // The loop stops on an error as well as at the end of the rows, and only the status tells them
    // apart; a partial list is discarded.
    if (stv::status().sqlcode != stv::code::NoRow) {
        dbad_sqlerr(fn);
        mtx_free(mtx, ids);
        stv::close(cursor);
        return nullptr;
    }
    ids[n] = 0;
    if (n < cap) {
        auto* exact = static_cast<int32_t*>(mtx_realloc(mtx, ids, (n + 1) * sizeof(int32_t)));
        // If shrinking fails, the larger block is still valid and is returned instead.
        if (exact != nullptr) ids = exact;
    }
    if (!stv::close(cursor)) {
        dbad_sqlerr(fn);
        mtx_free(mtx, ids);
        return nullptr;
    }
    return ids;
}

int32_t* id_list(MTXID mtx, const int32_t* ids, size_t n) {
    auto* out = static_cast<int32_t*>(mtx_alloc(mtx, (n + 1) * sizeof(int32_t)));
    if (out == nullptr) return nullptr;
    // With n at 0, ids may be null, which memcpy does not allow even for zero bytes.
    if (n > 0) std::memcpy(out, ids, n * sizeof(int32_t));
    out[n] = 0;
    return out;
}

}  // namespace dbstmt
