// Queries over many component versions: the shared query read that fetches
// whole compver rows and feeds the object-version cache (with its fallback
// to dirty read after a deadlock), rows by four-part pattern, rows of a
// script's query text, loading a list of ids with one statement, the
// step-by-step traversals of scripts, and lists of distinct project names,
// versions and instance numbers.
//
// A part holding '*' or '?' is compared with MATCHES, any other non-empty
// part with '='; an empty part or "*" is not compared. Every value and
// pattern is bound. Query texts that come from scripts must be one
// read-only SELECT: the whole statement built around them is checked by
// the client each time a new text is prepared, and a refused text gives
// the empty list with the refusal on the error stack.
//
// Results live in a context of each operation's own, closed at its next
// call: copy what you keep.
//
// Usage:
//     CVID* ids = dbcv_query_by_name("QV", "file", "*.c", "*", mtx);
//     int slot = dbcv_trav_open("QV", "file", "*", "*", mtx);
//     for (CVID id; (id = dbcv_trav_next(slot)) != 0;) ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/mtx/mtx.h"
#include "stvclient/stv.h"

typedef int32_t CVID;

inline constexpr int DBCV_MAX_TRAVERSALS = 20;

// The rows of "select unique <compver columns> from " + text with the
// given values; the first of them (as many as the cache's ring held) go
// into the object-version cache. The empty list on failure.
CVID* dbcv_fetch_cvinfo_query(MTXID mtx, stv::Ins params, const char* text);
CVID* dbcv_query_by_name(const char* subsystem, const char* cvtype, const char* name,
                         const char* version, MTXID mtx);
// text must contain "from "; what precedes it is ignored.
CVID* dbcv_query_cvs(const char* text);
int dbcv_cache_cvs(const CVID* ids);

int dbcv_trav_open(const char* subsystem, const char* cvtype, const char* name, const char* version,
                   MTXID mtx);
CVID dbcv_trav_next(int slot);
int dbcv_trav_close(int slot);

char** dbcv_get_uniq_projnames(const char* owner, const char* status);
char** dbcv_get_uniq_versions(const char* subsystem, const char* cvtype, const char* name,
                              const char* owner, const char* status);
int32_t dbcv_get_max_instance(const char* cvtype, const char* name, const char* prefix);
// Triples (id, name less its cvtype prefix, attribute text) of the rows
// the subquery selects; the empty string list on failure.
char** dbcv_pts_browse_query(const char* subquery, const char* cvtype, const char* atname);

// ---- text builders (pure) ----
// The table list and conditions of dbcv_query_by_name (" compver where
// ..."), with the parts as values in order. Name and version are taken
// in the case mode as given (the caller converts copies).
struct DbcvQueryText {
    std::string text;
    std::vector<std::string> values;
};
DbcvQueryText dbcv_query_text_by_name(const char* subsystem, const char* cvtype, const char* name,
                                      const char* version);
// The largest instance number among subsystems (a prefix is skipped when
// present; the rest must be a whole decimal number), 0 when none.
int32_t dbcv_max_instance_of(const char* const* subsystems, const char* prefix);
// The name less as many bytes as the cvtype is long; "" when it is shorter.
std::string_view dbcv_strip_cvtype(std::string_view name, std::string_view cvtype);

// ---- shared with the structure queries ----
// The module's context (opened on first use) and its empty string list.
MTXID dbcv_query_module_mtx();
char** dbcv_module_empty_strs();

void dbcv_query_reset_for_tests();
