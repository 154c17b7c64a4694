// String records: growable, NUL-terminated byte buffers in a memory context,
// the payload of string values and the engine's general text builder; and
// the string halves of the value operations and of the text form.
//
// Every operation that can grow a record may move it and returns the record
// to use from then on; the old address must not be used again.
#pragma once

#include <cstdint>
#include <cstdio>

struct dval;

struct dstr {
    int32_t capacity;  // bytes of text space, terminator included; at least 8
    int32_t used;      // text length plus the terminator
    char text[];       // NUL-terminated, then unused capacity
};

// ---- records ----
// New record holding len bytes of text (len 0: up to the NUL; nil text: the
// empty text) with capacity max(len + 1, 8); nil on failure.
dstr* dstr_create(int32_t mtx, const char* text, int32_t len);
int dstr_free(int32_t mtx, dstr* s);
int dstr_clear(dstr* s);
// Appends len bytes (0: up to the NUL); the record grown to exactly the room
// needed; nil on failure (the record is then unchanged).
dstr* dstr_append(int32_t mtx, dstr* s, const char* text, int32_t len);
dstr* dstr_append_char(int32_t mtx, dstr* s, char c);
dstr* dstr_set(int32_t mtx, dstr* s, const char* text, int32_t len);
dstr* dstr_append_dstr(int32_t mtx, dstr* s, const dstr* other);
dstr* dstr_dup(int32_t mtx, const dstr* s);
const char* dstr_text(const dstr* s);
char* dstr_text(dstr* s);
int32_t dstr_len(const dstr* s);
// Characters and the active code page's byte length of the text.
int32_t dstr_nchars(const dstr* s);
int32_t dstr_locallen(const dstr* s);
// Byte range and character range (length -1: to the end), clamped.
dstr* dstr_substr(int32_t mtx, const dstr* s, int32_t start, int32_t len);
dstr* dstr_substr_chars(int32_t mtx, const dstr* s, int32_t start, int32_t len);
// 1 and the text cut when it ends with the suffix (len 0: up to the NUL).
int dstr_strip_suffix(dstr* s, const char* suffix, int32_t len);
// The text of a string cell holding a record (a programming error otherwise).
const char* dstr_getstr(const dval* cell);

// ---- value halves ----
// Deep copy of a string cell into the context; the destination keeps its
// slot bits.
int dstr_copy(int32_t mtx, const dval* src, dval* dst);
// Assignment into an existing string cell, keeping its owner; copying, or
// taking the source's record over (the source loses it).
int dstr_assign(dval* dst, dval* src, int copy);
int dstr_dump(const dval* cell, int indent, FILE* stream);
int32_t dstr_data_size(const dval* cell);

// ---- text form ----
// Appends the label and content of a string cell (out nil: a new record in
// the context).
dstr* dstr_to_ascii(int32_t mtx, dstr* out, const dval* cell);
// Reads a string value whose label is at p; nil with message 5400 on a bad,
// short or missing text (the cell then an uninitialised void).
const char* dstr_from_ascii(int32_t mtx, const char* p, const char* end, dval* cell);
