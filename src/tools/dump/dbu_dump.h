// The dump text: the line-oriented 8-bit text that carries a database from
// the dump writer to the loader. This module is the only code that writes or
// parses it, so both ends agree byte for byte.
//
// Writer operations append to a checked 64 KiB buffer over standard output
// (or a string, for tests); reader operations take one byte at a time from
// the module's own 64 KiB buffer over standard input (or a memory span, for
// tests and fuzzing). Every CR of the input is dropped before anything else.
//
// Nothing here ends the program. A write that fails prints "Unable to
// write, aborting\n", bad input prints "Illegal data in input stream,
// aborting\n" (both type 3, once); the module is then failed, every later
// operation fails at once and the program exits with 1.
//
// Writer operations return 1 or 0. Reader operations return as described,
// 0 or -1 on failure; dbu_dump_failed() tells a failure from a null form.
// Every length read is 1 to 10 digits and at most 2^31-1; a field is never
// cut: one longer than the caller's limit is illegal data.
//
// The section layouts of every release are data (dbu_dump_sections()); the
// record reader and writer work over that table only.
//
// Single-threaded: the record counter, the header value, the push-back
// byte and the buffers are process-wide state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int DBU_DUMP_EOF = -1;
inline constexpr std::size_t DBU_DUMP_BUFSIZE = 65536;
// The loader's field limit: texts, binaries and copied fields.
inline constexpr std::size_t DBU_DUMP_FIELD_MAX = 2000000;

// --- where the text goes and comes from ------------------------------------
void dbu_dump_set_output_fd(int fd);  // default 1
// Tests: append to a string (null: back to the descriptor).
void dbu_dump_set_output_string(std::string* out);
// Writes out what the buffer holds; 1, or 0 after a failed write.
int dbu_dump_flush();

void dbu_dump_set_input_fd(int fd);  // default 0
// Tests and fuzzing: read these bytes, which must outlive the reading.
void dbu_dump_set_input_memory(const void* data, std::size_t size);

// 1 once a write failed, bad input was met or memory ran out.
int dbu_dump_failed();

// --- writer -----------------------------------------------------------------
int dbu_dump_put_version(const char* value);
int dbu_dump_put_platform(const char* value);
int dbu_dump_put_schema(const char* value);
int dbu_dump_put_table(const char* name);   // record counter to 0
int dbu_dump_put_tblend(const char* name);  // "%d records.\n" (type 1)
int dbu_dump_put_rs();
int dbu_dump_put_re();  // counts; "." (type 1) every 1000 records
// Decimal texts the caller formatted ("%d", "%f"); null writes the null form.
int dbu_dump_put_int(const char* text);
int dbu_dump_put_float(const char* text);
// Removes every LF and CR in place (warning type 2 naming the new value).
int dbu_dump_put_string(char* text);
// `count` bytes, byte 0 included; null writes "tn".
int dbu_dump_put_text(const char* bytes, std::size_t count);
// A string of `count` bytes that need not end in NUL; LF and CR are left
// out as dbu_dump_put_string removes them.
int dbu_dump_put_string_n(const char* text, std::size_t count);
// A stored binary value: a 4-byte big-endian length, then the bytes;
// `stored_size` is the size of that whole form. Null or 0 bytes write "bn";
// a length word beyond the stored bytes is refused.
int dbu_dump_put_binary(const unsigned char* value, std::size_t stored_size);
int dbu_dump_put_escaped(const void* bytes, std::size_t count);
int dbu_dump_put_digits(const void* bytes, std::size_t count);

// --- reader -----------------------------------------------------------------
// The next byte that is not CR, or DBU_DUMP_EOF.
int dbu_dump_getc();
// One byte of push-back; pushing back DBU_DUMP_EOF is harmless.
void dbu_dump_ungetc(int c);
int dbu_dump_expect(int c);
int dbu_dump_expect_string(const char* text);
// The value of a header line (at most 256 characters, the rest of the line
// left unread), valid until the next call; null when the line does not
// begin with the keyword and the separator (0: none), or on failure.
const char* dbu_dump_get_keyword_line(const char* keyword, int separator);
const char* dbu_dump_get_version();
const char* dbu_dump_get_platform();
const char* dbu_dump_get_schema();
int dbu_dump_get_table(const char* name);   // record counter to 0
int dbu_dump_get_tblend(const char* name);  // name and count not compared
// 1 a record starts, 0 the section ends, -1 failure.
int dbu_dump_get_rs();
int dbu_dump_get_re();
// kind 'i', 'f' or 's': 1 with the text NUL-terminated in the buffer of
// `size` bytes, 0 for the null form (buffer untouched), -1 failure.
int dbu_dump_get_field(int kind, char* buffer, std::size_t size);
int dbu_dump_get_int(char* buffer, std::size_t size);
int dbu_dump_get_float(char* buffer, std::size_t size);
int dbu_dump_get_string(char* buffer, std::size_t size);
// A text field into a malloc'ed buffer (*buffer may be null) of *size bytes,
// both updated as it grows; `limit` is the longest text accepted. Returns
// the length with the text NUL-terminated, 0 for "tn" (buffer untouched),
// -1 on failure; *is_null tells "tn" from an empty text.
int32_t dbu_dump_get_text(char** buffer, std::size_t* size, int* is_null, std::size_t limit);
// A binary field the same way: the buffer receives the 4-byte big-endian
// length word and the bytes; "bn" stores a length word of 0.
int32_t dbu_dump_get_binary(unsigned char** buffer, std::size_t* size, int* is_null,
                            std::size_t limit);
// Bodies of a known count into a buffer of count + 1 (text, NUL added) or
// count (binary) bytes; 1 or 0.
int dbu_dump_get_escaped(char* buffer, std::size_t count);
int dbu_dump_get_digits(unsigned char* buffer, std::size_t count);

// A field's whole text as int32 or double (exponents accepted); anything
// else is illegal data. 1 or 0.
int dbu_dump_parse_int(const char* text, int32_t* out);
int dbu_dump_parse_float(const char* text, double* out);

// --- section layouts ----------------------------------------------------------
// When a section or a field is in a dump, decided by the header.
enum DbuWhen : uint8_t {
    DBU_ALWAYS,
    DBU_NOT_40_EXACT,   // absent when the version is exactly "4.0" or "4.0.1"
    DBU_NOT_40_TO_44,   // absent when the version begins with 4.0 to 4.4
    DBU_ONLY_40_TO_45,  // the old sections: version begins with 4.0 to 4.5
    DBU_SCHEMA_100,     // schema number 100 or more
    DBU_SCHEMA_102,
    DBU_SCHEMA_105,
};

// How the writer fills a field from its column.
enum DbuPut : uint8_t {
    DBU_PUT_PLAIN,     // never the null form: a NULL integer writes 0, a NULL string ""
    DBU_PUT_NULLABLE,  // the null form for NULL
    DBU_PUT_NEG_NULL,  // the null form for NULL or a negative value
};

// What the loader makes of a field.
enum DbuLoad : uint8_t {
    DBU_LOAD_NONE,     // a discarded section's field
    DBU_LOAD_INT,      // NULL for the null form or when the dump has none
    DBU_LOAD_INT_0,    // 0 when the dump has none
    DBU_LOAD_INT_NOW,  // the load's start time when the dump has none
    DBU_LOAD_NEXT_BS,  // a null form draws a negative successor
    DBU_LOAD_FLOAT,
    DBU_LOAD_BINARY,   // the stored form: length word and bytes
    DBU_LOAD_VARCHAR,  // empty stays empty
    DBU_LOAD_VARCHAR_EMPTY_NULL,
    DBU_LOAD_TEXT_ZERO,        // the bytes and one closing zero byte, NULL for the null form
    DBU_LOAD_TEXT,             // the bytes as given
    DBU_LOAD_TEXT_ZERO_EMPTY,  // as TEXT_ZERO, but the null form loads the empty text
};

// One column of a section: the whole description the writer's select, the
// loader's insert and both ends' field forms are made from.
struct DbuField {
    const char* column;  // "" where the old sections name none
    char kind;           // 'i', 'f', 's', 't' (text) or 'b' (binary)
    DbuWhen when;
    DbuPut put;
    DbuLoad load;
};

struct DbuSection {
    const char* table;
    std::span<const DbuField> fields;
    DbuWhen when;
    bool discarded;           // read and thrown away by the loader
    const char* dump_stmt;    // the writer's prepared select; "" a static cursor
    const char* dump_cursor;  // "" the writer writes the section empty
    const char* load_stmt;    // the loader's insert
};

// The most fields a section has.
inline constexpr std::size_t DBU_DUMP_MAX_FIELDS = 27;

// The ten sections in dump order.
std::span<const DbuSection> dbu_dump_sections();

struct DbuHeader {
    bool has_version = false, has_platform = false, has_schema = false;
    std::string version, platform, schema;
    bool operator==(const DbuHeader&) const = default;
};

// The schema's number: its text read as a decimal when it begins with '0',
// else (or when missing) -1.
int32_t dbu_dump_schema_number(const DbuHeader& header);
bool dbu_dump_present(DbuWhen when, const DbuHeader& header);

// One field of a record; ints and floats keep their text.
struct DbuValue {
    enum State : uint8_t { ABSENT, NUL, SET } state = ABSENT;
    std::string bytes;  // binary: the bytes without the length word
    bool operator==(const DbuValue&) const = default;
};
using DbuRecord = std::vector<DbuValue>;  // one per field of the section

// One field as the loader takes it: numbers parsed once; `bytes` views the
// reader's own buffer of that field, valid until the next record: the
// number's text, the string, the text with a NUL behind it, or the stored
// binary form (the length word and the bytes).
struct DbuCell {
    DbuValue::State state = DbuValue::ABSENT;
    int32_t i = 0;
    double f = 0.0;
    std::string_view bytes;
};

// 1 a record (one cell per field of the section: ABSENT where the header
// leaves it out), 0 the section's end, -1 failure.
int dbu_dump_read_cells(const DbuSection& section, const DbuHeader& header, std::span<DbuCell> out);
// The same as owned values, for a whole dump in memory.
int dbu_dump_read_record(const DbuSection& section, const DbuHeader& header, DbuRecord* out);
int dbu_dump_write_record(const DbuSection& section, const DbuHeader& header,
                          const DbuRecord& record);

// The header lines: 1 read, 0 no version line (nothing printed: the caller
// reports it), -1 failure.
int dbu_dump_read_header(DbuHeader* out);

// A whole dump in memory: the header and the records of each section the
// header selects (in dbu_dump_sections() order; empty for the others).
struct DbuDump {
    DbuHeader header;
    std::vector<std::vector<DbuRecord>> sections;
    bool operator==(const DbuDump&) const = default;
};
// 1 read, 0 no version line (nothing printed: the caller reports it),
// -1 failure. Reads nothing after the last section it expects.
int dbu_dump_read_dump(DbuDump* out);
// Writes the header lines that are present and every selected section.
int dbu_dump_write_dump(const DbuDump& dump);

namespace dbu_dump {
// Test hook: the allocator behind text and binary buffers (null: realloc).
using Realloc_t = void* (*)(void*, std::size_t);
void set_realloc(Realloc_t fn);
// Back to a fresh module: standard input and output, nothing failed.
void reset_for_tests();
}  // namespace dbu_dump
