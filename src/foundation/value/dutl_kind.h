// The per-kind half of the value operations, one row per base type. The
// dispatch in dutl checks the rules common to all kinds (uninitialised
// cells, generic marks, casts between kinds) and then calls the row of the
// cell's kind. Container kinds plug their rows into the table in
// dutl_kinds.cpp; until a row exists its kind cannot be read, and
// dispatching on it is a programming error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct dval;
struct dstr;

struct dutl_kind_ops {
    // Both cells initialised and of this kind.
    int (*compare)(const dval* a, const dval* b) = nullptr;
    int (*copy)(int32_t mtx, const dval* src, dval* dst) = nullptr;
    int (*assign)(dval* dst, dval* src, int copy) = nullptr;
    int (*move)(int32_t mtx, dval* src, dval* dst) = nullptr;
    // Only called for initialised cells.
    int (*free)(dval* cell) = nullptr;
    // Same base type; compares the shapes (nil: always compatible).
    int (*compatible)(const dval* a, const dval* b) = nullptr;
    // The sub-type test of dutl_is_type (nil: no sub-type to test).
    int (*is_subtype)(const dval* cell, uint32_t sub) = nullptr;
    // Casts from this kind that its own row handles (composites), else nil.
    dval* (*cast)(int32_t mtx, dval* src, const dval* dsttype, int copy) = nullptr;
    // Appends what follows the base-type name, e.g. "(integer)".
    void (*type_suffix)(const dval* cell, std::string& out) = nullptr;
    // Prints the contents after the cell's own line.
    int (*dump)(const dval* cell, int indent, FILE* stream) = nullptr;
    int32_t (*data_size)(const dval* cell) = nullptr;
    // Text form: the writer appends label and content; the reader starts at
    // the label (p < end), depth counts the enclosing values.
    dstr* (*write)(int32_t mtx, dstr* out, const dval* cell, bool raw) = nullptr;
    const char* (*read)(int32_t mtx, const char* p, const char* end, dval* cell, bool raw,
                        int depth) = nullptr;
};

// The row of a base type, or nil when the kind is absent (not yet built, or
// not part of the running profile).
const dutl_kind_ops* dutl_kind(uint32_t bt);

namespace vrx::value {
// Appends a cell's type description; nested cells held as generic read
// "generic". For container rows describing their elements.
void append_type_name(const dval* cell, std::string& out, bool outer);
}  // namespace vrx::value
