// The one core header for the object store's internals: what every store
// stands on beside its public header. The statement record with its
// prepare-once and trace helpers (dbi_stmt.h), the ring-plus-permanent
// cache (dbi_ring_cache.h), the failure reporter and lock retry (dbad.h),
// transactions (dbt.h), the process-wide state (db_admin.h), and the small
// text helpers of the fixed-size cache records.
#pragma once

#include <cstddef>
#include <string_view>

#include "db/dbi/db_admin.h"
#include "db/dbi/dbad.h"
#include "db/dbi/dbi_ring_cache.h"
#include "db/dbi/dbi_stmt.h"
#include "db/dbi/dbs.h"
#include "db/dbi/dbt.h"
#include "stvclient/stv.h"
#include "stvclient/stv_codes.h"

// Copies text into a fixed field, cut to the field's width less one.
template <size_t N>
inline void dbi_copy_field(char (&dst)[N], std::string_view src) {
    size_t n = src.size() < N - 1 ? src.size() : N - 1;
    src.copy(dst, n);
    dst[n] = '\0';
}

// A text column as stored: one trailing zero byte dropped.
inline std::string_view dbi_text_column(std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    return bytes;
}

// The client's answer was "no row".
inline bool dbi_no_row() { return stv::status().sqlcode == stv::code::NoRow; }
