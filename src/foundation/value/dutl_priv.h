// Shared internals of the value modules: the error push, the run-time
// profile test, and the depth-counted text-form reader that container
// readers call back into. Not for use outside src/foundation/value.
#pragma once

#include <cstdint>

#include "foundation/value/dval.h"

struct dstr;

namespace vrx::value {

// Pushes a value-library message at severity 2 with no arguments.
void push_error(const char* path, int line, int msgno);

// True in the reduced profile of the tools and vrxdb.
bool tools_profile();

// Nesting limit of the text-form reader, shared by every kind.
inline constexpr int kMaxTextDepth = 64;

// Reads one value at p (before end) into cell; depth counts the enclosing
// values. Hex or raw binaries.
const char* read_value(int32_t mtx, const char* p, const char* end, dval* cell, bool raw,
                       int depth);
// Appends one value's text form.
dstr* write_value(int32_t mtx, dstr* out, const dval* cell, bool raw);

// Rewrites a cell's header keeping its slot bits. The reserved bits and the
// interpreter's SINX are cleared: value operations never set them.
inline void set_header(dval* c, uint32_t bt_raw, uint32_t flags) {
    constexpr uint32_t kKept = dval::GENERIC | dval::INIT | dval::ABSP | dval::RELP;
    c->header = (bt_raw << dval::BT_SHIFT) | (flags & kKept) | (c->header & dval::SLOT_MASK);
}

// Reads a run of decimal digits clamped to int32; nil when none.
const char* read_count(const char* p, const char* end, int32_t* value);

}  // namespace vrx::value
