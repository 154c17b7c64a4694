// Statement helpers shared by the binding-site, project-structure,
// query and relationship stores: prepare-once under a fixed name (with its
// cursor), the trace line with the values filled in, singleton reads and
// the id-list fill from an open cursor.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "foundation/mtx/mtx.h"
#include "stvclient/stv.h"

namespace dbstmt {

// The statements a module has prepared (by statement name).
using Prepared = std::set<std::string, std::less<>>;

// A statement of a store: its fixed name, its cursor (or null) and its text.
struct Stmt {
    const char* name;
    const char* cursor;
    const char* sql;
};

// Prepares sql under stmt and declares cursor (when given) unless done;
// false after reporting the failure as fn.
bool once(Prepared& done, const char* stmt, const char* sql, const char* cursor, const char* fn);
inline bool once(Prepared& done, const Stmt& st, const char* fn) {
    return once(done, st.name, st.sql, st.cursor, fn);
}

// The statement with each '?' replaced by its value (texts quoted).
std::string fill(std::string_view sql, stv::Ins in);
// With the trace switch on: "<fn> <statement with values>\n".
void trace(const char* fn, std::string_view sql, stv::Ins in);

enum class One { Row, NoRow, Failed };
// Executes a prepared singleton select; Failed is reported as fn.
One select_into(const char* stmt, stv::Ins in, stv::Row& row, const char* fn);

// Fetches the first column of every row of an open cursor into a 0-ended
// list in mtx (256 entries, grown by half, cut to size; -1 for NULL) and
// closes the cursor. Null after a reported failure (fn) or when memory ran
// out; the cursor is closed either way.
int32_t* fetch_ids(const char* cursor, MTXID mtx, const char* fn);

// A 0-ended id list in mtx from a vector (null when memory ran out).
int32_t* id_list(MTXID mtx, const int32_t* ids, size_t n);

}  // namespace dbstmt
