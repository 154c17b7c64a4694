// The statement record of every store and the helpers on it: prepare-once
// under a fixed name (with its cursor), the trace line rendered from the
// statement's own text and values, singleton reads and the id-list fill
// from an open cursor.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "foundation/mtx/mtx.h"
#include "stvclient/stv.h"

namespace dbstmt {

// The statements and cursors a store has prepared and declared (by name).
// Each store keeps one in its process-wide state.
using Prepared = std::set<std::string, std::less<>>;

// How a trace line shows a statement: texts in quotes, texts bare, or (for
// a statement whose printed form names its host variables) the names.
enum class Shown : uint8_t { Quoted, Bare, Names };

// A statement of a store: its fixed name (null when run from its text), its
// cursor (or null), its text (null when built at run time), and how its
// trace line shows it; `vars` holds one host-variable name per '?' for
// Shown::Names.
struct Stmt {
    const char* name;
    const char* cursor;
    const char* sql;
    Shown shown = Shown::Quoted;
    const char* const* vars = nullptr;
};

// Prepares sql under stmt and declares cursor (when given) unless done;
// false after reporting the failure as fn.
bool once(Prepared& done, const char* stmt, const char* sql, const char* cursor, const char* fn);
inline bool once(Prepared& done, const Stmt& st, const char* fn) {
    return once(done, st.name, st.sql, st.cursor, fn);
}

// The statement with each '?' replaced by its value (texts quoted unless
// shown bare; a text's stored terminating zero byte is not shown).
std::string fill(std::string_view sql, stv::Ins in, Shown shown = Shown::Quoted);
// The statement's printed form: its text with the values, or with the
// names of its host variables.
std::string printed(const Stmt& st, stv::Ins in);
// With the trace switch on: "<fn> <statement with values>\n".
void trace(const char* fn, std::string_view sql, stv::Ins in);
void trace(const char* fn, const Stmt& st, stv::Ins in);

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
