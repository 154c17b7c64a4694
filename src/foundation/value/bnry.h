// Binary records: growable byte buffers with an explicit length (any bytes,
// NUL included) in a memory context, the payload of binary values; and the
// binary halves of the value operations and of both text forms.
//
// Every byte of capacity is zero when it comes into being (create, clear and
// every growth), so widening the length never shows old heap contents.
#pragma once

#include <cstdint>
#include <cstdio>

struct dval;
struct dstr;

struct bnry {
    int32_t capacity;  // bytes of data space, at least 8
    int32_t length;    // bytes in use
    unsigned char data[];
};

// ---- records ----
bnry* bnry_create(int32_t mtx, const void* bytes, int32_t len);
int bnry_free(int32_t mtx, bnry* b);
int bnry_clear(bnry* b);
bnry* bnry_reserve(int32_t mtx, bnry* b, int32_t capacity);
bnry* bnry_append(int32_t mtx, bnry* b, const void* bytes, int32_t len);
bnry* bnry_set(int32_t mtx, bnry* b, const void* bytes, int32_t len);
bnry* bnry_append_bnry(int32_t mtx, bnry* b, const bnry* other);
bnry* bnry_set_bnry(int32_t mtx, bnry* b, const bnry* other);
bnry* bnry_dup(int32_t mtx, const bnry* b);
// Appends the source cell's data to the destination cell (an uninitialised
// destination first becomes an empty binary in its owner context).
int bnry_concat(dval* dst, const dval* src);
// Byte range from start (0 or more) of len bytes (-1: to the end), clamped.
bnry* bnry_slice(int32_t mtx, const bnry* b, int32_t start, int32_t len);
int bnry_truncate(bnry* b, int32_t len);
int bnry_set_len(bnry* b, int32_t len);
unsigned char* bnry_data(bnry* b);
const unsigned char* bnry_data(const bnry* b);
int32_t bnry_len(const bnry* b);
// The data of a binary cell holding a record (a programming error otherwise).
unsigned char* bnry_getdata(const dval* cell);
// Two upper-case hex digits per data byte appended to the string record
// (created in the context when nil).
dstr* bnry_hex_append(int32_t mtx, dstr* s, const dval* cell);
// A new binary decoded from the text's hex digit pairs (an odd last digit is
// ignored; other characters are not rejected).
bnry* bnry_from_hex(int32_t mtx, const dstr* s);

// ---- value halves ----
int bnry_copy(int32_t mtx, const dval* src, dval* dst);
int bnry_assign(dval* dst, dval* src, int copy);
int bnry_compare(const dval* a, const dval* b);
int bnry_dump(const dval* cell, int indent, FILE* stream);
int32_t bnry_data_size(const dval* cell);

// ---- text forms ----
// Writers: out nil makes a new record in the context. Readers: nil with
// 5400 on a bad, short or missing text (the cell then an uninitialised void).
dstr* bnry_to_ascii(int32_t mtx, dstr* out, const dval* cell);
dstr* bnry_to_ascii_raw(int32_t mtx, dstr* out, const dval* cell);
const char* bnry_from_ascii(int32_t mtx, const char* p, const char* end, dval* cell);
const char* bnry_from_ascii_raw(int32_t mtx, const char* p, const char* end, dval* cell);
