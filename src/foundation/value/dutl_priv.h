// Shared internals of the value modules: the error push, the run-time
// profile test, and the depth-counted text-form reader that container
// readers call back into. Not for use outside src/foundation/value.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/value/dval.h"

struct dstr;

namespace vrx::value {

// Pushes a value-library message with no arguments (severity 2 unless given).
void push_error(const char* path, int line, int msgno, int sev = 2);

// True in the reduced profile of the tools and vrxdb.
bool tools_profile();

// Nesting limit of the text-form reader, shared by every kind.
inline constexpr int kMaxTextDepth = 64;

// Reads one value at p (before end) into cell; depth counts the enclosing
// values. Hex or raw binaries.
const char* read_value(int32_t mtx, const char* p, const char* end, dval* cell, bool raw,
                       int depth);
// The readers' public entry: depth 0, and on failure the cell becomes an
// uninitialised void (keeping its slot bits).
const char* read_top(int32_t mtx, const char* p, const char* end, dval* cell, bool raw);
// What a failed public read does: what was allocated stays with the
// context, the cell becomes an uninitialised void; nil.
const char* read_failed(dval* cell);
// Appends one value's text form.
dstr* write_value(int32_t mtx, dstr* out, const dval* cell, bool raw);
// Appends the value that follows prev (nil: none) within a container's text.
dstr* write_next(int32_t mtx, dstr* out, const dval* prev, const dval* cell, bool raw);

// One kind's writer (out is a record) and reader (the label at p, p < end),
// as the kind rows hold them.
using KindWriter = dstr* (*)(int32_t mtx, dstr* out, const dval* cell, bool raw);
using KindReader = const char* (*)(int32_t mtx, const char* p, const char* end, dval* cell,
                                   bool raw, int depth);
// The public kind writers and readers over those: a nil out is created in
// the context; a nil or empty text pushes msgno; a failed read leaves the
// cell as read_top does.
dstr* write_kind(KindWriter writer, int32_t mtx, dstr* out, const dval* cell, bool raw);
const char* read_kind(KindReader reader, int msgno, int32_t mtx, const char* p, const char* end,
                      dval* cell, bool raw);

// Rewrites a cell's header keeping its slot bits. The reserved bits and the
// interpreter's SINX are cleared: value operations never set them.
inline void set_header(dval* c, uint32_t bt_raw, uint32_t flags) {
    constexpr uint32_t kKept = dval::GENERIC | dval::INIT | dval::ABSP | dval::RELP;
    c->header = (bt_raw << dval::BT_SHIFT) | (flags & kKept) | (c->header & dval::SLOT_MASK);
}

// Reads a run of decimal digits clamped to int32; nil when none.
const char* read_count(const char* p, const char* end, int32_t* value);

// ---- shared by the containers ----

// Kinds whose cells may own storage: string, array, table, generic, binary
// (and every cell held as generic).
bool storage_kind(const dval* c);
// The cell holds storage of its own now (INIT and ABSP).
inline bool holds_storage(const dval* c) {
    return (c->header & (dval::INIT | dval::ABSP)) == (dval::INIT | dval::ABSP);
}
// Turns a cell whose payload it must not free (a shared or half-made copy)
// into an uninitialised value of its kind.
void make_uninitialised(dval* c);

// Pointer hooks over runs of cells: n cells moved from old_first to
// new_first; n cells about to go away, with the element storage of the
// containers they hold.
void note_moved(const dval* old_first, int64_t n, const dval* new_first);
void note_moved_addr(uintptr_t old_first, int64_t n, const dval* new_first);
void note_gone(const dval* first, int64_t n);

// True when ctx is inner or lies below it in the context tree.
bool context_within(int32_t ctx, int32_t inner);

// While set, the writers accept generic values in every profile: interning
// and table keys need their texts in the tools' profile too.
class KeyWriting {
  public:
    KeyWriting();
    ~KeyWriting();
    KeyWriting(const KeyWriting&) = delete;
    KeyWriting& operator=(const KeyWriting&) = delete;

  private:
    bool saved_;
};
bool writing_key();

// Composite texts read into cells laid out inline: the number of cells the
// composite text at p takes (header and body), false when the number after
// the label is missing or outside 0 to 997 (nothing pushed).
bool peek_composite_cells(const char* p, const char* end, int32_t* cells);
// Reads a composite text into room cells at cells (header, then body); 4902
// when it does not fit or is malformed.
const char* read_composite_inline(int32_t mtx, const char* p, const char* end, dval* cells,
                                  int32_t room, bool raw, int depth);

// Copy and move of a container: an uninitialised source gives dst its
// prototype (ABSP and the generic mark kept), owned by the context. False,
// and nothing done, when the source is initialised.
bool pass_prototype(int32_t mtx, const dval* src, dval* dst);
// Assignment of an uninitialised container: dst's old value goes (through
// free_value) and dst takes the source's prototype, owned by owner, with
// the generic mark keep. False, and nothing done, when src is initialised.
bool assign_prototype(dval* dst, const dval* src, int32_t owner, uint32_t keep,
                      int (*free_value)(dval*));

// The kinds' writers and readers, for their rows (KindWriter, KindReader),
// and the containers' type-name suffixes.
dstr* write_string(int32_t mtx, dstr* out, const dval* cell, bool raw);
const char* read_string(int32_t mtx, const char* p, const char* end, dval* cell, bool raw,
                        int depth);
dstr* write_binary(int32_t mtx, dstr* out, const dval* cell, bool raw);
const char* read_binary(int32_t mtx, const char* p, const char* end, dval* cell, bool raw,
                        int depth);
dstr* write_generic(int32_t mtx, dstr* out, const dval* cell, bool raw);
const char* read_generic(int32_t mtx, const char* p, const char* end, dval* cell, bool raw,
                         int depth);
dstr* write_array(int32_t mtx, dstr* out, const dval* cell, bool raw);
const char* read_array(int32_t mtx, const char* p, const char* end, dval* cell, bool raw,
                       int depth);
dstr* write_table(int32_t mtx, dstr* out, const dval* cell, bool raw);
const char* read_table(int32_t mtx, const char* p, const char* end, dval* cell, bool raw,
                       int depth);
dstr* write_composite(int32_t mtx, dstr* out, const dval* cell, bool raw);
const char* read_composite(int32_t mtx, const char* p, const char* end, dval* cell, bool raw,
                           int depth);
void array_type_suffix(const dval* cell, std::string& out);
void table_type_suffix(const dval* cell, std::string& out);
void composite_type_suffix(const dval* cell, std::string& out);

}  // namespace vrx::value
