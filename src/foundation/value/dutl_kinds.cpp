// The table of kind rows, one per base type, and the rows themselves: the
// scalar kinds (1-11), void, pointer, string, binary and generic here, the
// containers (arrays 13, tables 14, composites 16) from their modules.
#define VRX_MODULE_PATH "src/pel/dutl"
#include <climits>
#include <cstring>
#include <string>

#include "foundation/base/vrx_assert.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/bnry.h"
#include "foundation/value/cpst.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dutl_kind.h"
#include "foundation/value/dutl_priv.h"
#include "foundation/value/gnrc.h"
#include "foundation/value/sdl.h"
#include "foundation/value/tabl.h"

namespace {

using vrx::value::set_header;

// The flags that belong to the value itself and travel with it when a cell is copied or moved.
// Other header bits of the source stay behind, because set_header gets the source's header masked
// with these four.
constexpr uint32_t kValueFlags = dval::GENERIC | dval::INIT | dval::ABSP | dval::RELP;

// ---- cells without storage: the three words move as they are ----

int words_copy(int32_t, const dval* src, dval* dst) {
    // The raw type and the GENERIC flag are passed separately, so an integer held as generic
    // arrives as an integer that is still marked generic.
    set_header(dst, dval_get_rawtype(src), src->header & kValueFlags);
    dst->utlval = src->utlval;
    dst->ptrval.word = src->ptrval.word;
    return 1;
}

// The copy argument makes no difference for these kinds: there is no storage to hand over, so the
// source keeps its value either way. words_copy ignores the context it is given here.
int words_assign(dval* dst, dval* src, int) { return words_copy(MTXID_BAD, src, dst); }
int words_move(int32_t, dval* src, dval* dst) { return words_copy(MTXID_BAD, src, dst); }
// Reports success and leaves the cell unchanged, INIT flag included.
int nothing_to_free(dval*) { return 1; }

// Booleans have no order and give 0 or 2. Floats compare as floats, the remaining kinds as signed
// 32-bit integers, so -1 sorts before 1.
int scalar_compare(const dval* a, const dval* b) {
    const uint32_t bt = dval_get_basetype(a);
    if (bt == BT_BOOLEAN) return a->ptrval.ival == b->ptrval.ival ? 0 : 2;
    if (bt == BT_FLOAT) {
        const float x = a->ptrval.fval;
        const float y = b->ptrval.fval;
        // A NaN on either side makes x >= y false, so the result is -1 whichever way round the
        // pair is given. Testing x < y instead would let a NaN fall through to the next line and
        // yield 1.
        if (!(x >= y)) return -1;
        return x == y ? 0 : 1;
    }
    const int32_t x = a->ptrval.ival;
    const int32_t y = b->ptrval.ival;
    return x < y ? -1 : x == y ? 0 : 1;
}

// The case of the label letter carries the INIT flag: base type plus 0x40 gives a capital for an
// uninitialised cell, plus 0x60 a small letter. An uninitialised integer (type 1) is written "A",
// the integer 42 "a42", and an initialised void (type 17) just "q".
dstr* scalar_write(int32_t mtx, dstr* out, const dval* cell, bool) {
    const uint32_t bt = dval_get_rawtype(cell);
    char buf[48];
    size_t n = 0;
    if (!(cell->header & dval::INIT)) {
        buf[n++] = static_cast<char>(bt + 0x40);
    } else {
        buf[n++] = static_cast<char>(bt + 0x60);
        if (bt == BT_FLOAT) {
            n += static_cast<size_t>(sdl_format_double(buf + n, cell->ptrval.fval));
        } else if (bt != BT_VOID) {
            // The longest integer text is "-2147483648", 11 characters, which fits in buf together
            // with the label.
            const std::string t = std::to_string(cell->ptrval.ival);
            std::memcpy(buf + n, t.data(), t.size());
            n += t.size();
        }
    }
    return dstr_append(mtx, out, buf, static_cast<int32_t>(n));
}

// Decimal, '-' and digits, clamped to 32 bits. The reader goes on after
// the whole run of '-' and digit characters, as stored texts expect.
const char* read_decimal(const char* p, const char* end, int32_t* value) {
    // q reads the value while p stays at the start, because the last loop needs p to skip the
    // whole run. For "12-3" the value is 12, yet the returned position lies past all four
    // characters.
    const char* q = p;
    bool neg = false;
    if (q < end && *q == '-') {
        neg = true;
        ++q;
    }
    int64_t v = 0;
    while (q < end && *q >= '0' && *q <= '9') {
        // Digits stop counting once v exceeds 2^32, so v stays below 4.3e10 and a digit run of any
        // length cannot overflow 64 bits. Such a value is already beyond 32 bits and gets clamped:
        // "99999999999" ends as 2147483647.
        if (v <= INT64_C(0x100000000)) v = v * 10 + (*q - '0');
        ++q;
    }
    if (neg) v = -v;
    *value = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
    while (p < end && (*p == '-' || (*p >= '0' && *p <= '9'))) ++p;
    return p;
}

// Needs p < end on entry, since the label byte is taken without a check. The payload is cleared
// first, so an uninitialised cell and a void both end with a zero word.
const char* scalar_read(int32_t, const char* p, const char* end, dval* cell, bool, int) {
    const auto label = static_cast<unsigned char>(*p++);
    // The low five bits give the base type in either case: 'A' (0x41) and 'a' (0x61) both yield 1.
    // The comparison with 0x60 then separates uninitialised from initialised cells.
    const uint32_t bt = label & 0x1Fu;
    cell->utlval = MTXID_BAD;
    cell->ptrval.word = 0;
    if (label < 0x60) {
        set_header(cell, bt, 0);
        return p;
    }
    set_header(cell, bt, dval::INIT);
    if (bt == BT_FLOAT) {
        double v = 0.0;
        p += sdl_parse_double(p, end, &v);
        cell->ptrval.fval = sdl_narrow_float(v);
    } else if (bt != BT_VOID) {
        int32_t v = 0;
        p = read_decimal(p, end, &v);
        // Going through uint32_t stores the 32 bits without extending the sign into a wider
        // payload word: -1 becomes 0xFFFFFFFF.
        cell->ptrval.word = static_cast<uint32_t>(v);
    }
    return p;
}

int32_t cell_size(const dval*) { return DVAL_RECORD_SIZE; }

// A void carries no value, so two initialised voids are equal.
int void_compare(const dval*, const dval*) { return 0; }

// Pointer cells are the interpreter's: equal when they point at the same
// cell. They are never copied by value and have no text form.
int pointer_compare(const dval* a, const dval* b) {
    return a->ptrval.pval == b->ptrval.pval ? 0 : 2;
}
// Stands in the row's copy entry to stop such calls. Assigning or moving a pointer cell still
// works, through the plain word copies.
int pointer_copy(int32_t, const dval*, dval*) {
    VRX_ASSERT(!"pointer values are not copied");
    return 0;
}

// ---- strings and binaries ----

bool holds_record(const dval* c) { return (c->header & dval::INIT) && c->ptrval.pval != nullptr; }

// Byte order first, then length: "ab" against "abc" agrees over two bytes and gives -1 because it
// is shorter. A cell without a record counts as length 0, so it equals an empty string. Lengths
// come from the records, so NUL bytes inside a text are compared like others.
int string_compare(const dval* a, const dval* b) {
    const auto* x = static_cast<const dstr*>(a->ptrval.pval);
    const auto* y = static_cast<const dstr*>(b->ptrval.pval);
    const int32_t lx = x ? dstr_len(x) : 0;
    const int32_t ly = y ? dstr_len(y) : 0;
    const int32_t n = lx < ly ? lx : ly;
    // With n at 0 either record may be nil, so dstr_text must not be reached.
    const int c = n > 0 ? std::memcmp(dstr_text(x), dstr_text(y), static_cast<size_t>(n)) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return lx < ly ? -1 : lx == ly ? 0 : 1;
}

// The destination takes the source's words; owned storage changes owner to
// the context, and the source loses its payload pointer.
int record_move(int32_t mtx, dval* src, dval* dst) {
    // ABSP marks storage the cell owns. Without it there is nothing to re-own: the words are
    // copied and the source keeps its payload.
    void* rec = (src->header & dval::ABSP) ? src->ptrval.pval : nullptr;
    // Done before either cell is touched, so a failed move leaves both as they were. Storage
    // already in the target context needs no move.
    if (rec != nullptr && src->utlval != mtx && !mtx_move(mtx, src->utlval, rec)) return 0;
    set_header(dst, dval_get_rawtype(src), src->header & kValueFlags);
    dst->utlval = mtx;
    dst->ptrval.word = src->ptrval.word;
    // The source must let go here, or two cells would own one record and it would be freed twice.
    // Without INIT and with a zero word, a later free of the source finds no record.
    if (src->header & dval::ABSP) {
        src->ptrval.word = 0;
        src->header &= ~(dval::INIT | dval::ABSP);
    }
    return 1;
}

// The record is released in the context named by the cell's utlval, so that must be its owner.
// Zeroing the word makes a second free harmless; the INIT flag stays set.
int string_free(dval* cell) {
    if (holds_record(cell)) dstr_free(cell->utlval, static_cast<dstr*>(cell->ptrval.pval));
    cell->ptrval.word = 0;
    return 1;
}

// Follows string_free with the binary record's own release function.
int binary_free(dval* cell) {
    if (holds_record(cell)) bnry_free(cell->utlval, static_cast<bnry*>(cell->ptrval.pval));
    cell->ptrval.word = 0;
    return 1;
}

// Strings have one text form, so the raw flag is ignored here and in string_read.
dstr* string_write(int32_t mtx, dstr* out, const dval* cell, bool) {
    return dstr_to_ascii(mtx, out, cell);
}
const char* string_read(int32_t mtx, const char* p, const char* end, dval* cell, bool, int) {
    return dstr_from_ascii(mtx, p, end, cell);
}

// The raw flag must match the one given to binary_read, as the two forms have separate readers.
dstr* binary_write(int32_t mtx, dstr* out, const dval* cell, bool raw) {
    return raw ? bnry_to_ascii_raw(mtx, out, cell) : bnry_to_ascii(mtx, out, cell);
}
const char* binary_read(int32_t mtx, const char* p, const char* end, dval* cell, bool raw, int) {
    return raw ? bnry_from_ascii_raw(mtx, p, end, cell) : bnry_from_ascii(mtx, p, end, cell);
}

// ---- generics: the contained value's row does the work, the mark stays ----

int generic_move(int32_t mtx, dval* src, dval* dst) {
    // The raw type names the contained kind, so a generic string moves like a string, its record
    // changing owner. The kind must have a row in the running profile, or the assertion fires.
    const dutl_kind_ops* k = dutl_kind(dval_get_rawtype(src));
    VRX_ASSERT(k != nullptr);
    if (!k->move(mtx, src, dst)) return 0;
    // Set again after the contained kind's move, so the result is generic whatever that move did
    // with the flags.
    dst->header |= dval::GENERIC;
    return 1;
}

dstr* generic_write(int32_t mtx, dstr* out, const dval* cell, bool raw) {
    return gnrc_to_ascii(mtx, out, cell, raw);
}

const char* generic_read(int32_t mtx, const char* p, const char* end, dval* cell, bool raw,
                         int depth) {
    // 'O' is the label of an uninitialised generic (type 15 plus 0x40). It becomes a void cell
    // with the generic mark, and keeps the context as its owner.
    if (*p == 'O') {
        set_header(cell, BT_VOID, dval::GENERIC);
        cell->utlval = mtx;
        cell->ptrval.word = 0;
        return p + 1;
    }
    // The contained value follows with its own label, so "oa42" reads as the integer 42 and is
    // then marked generic. The depth grows by one for the nested value, and the mark is set only
    // if reading succeeded.
    const char* q = vrx::value::read_value(mtx, p + 1, end, cell, raw, depth + 1);
    if (q != nullptr) cell->header |= dval::GENERIC;
    return q;
}

// ---- containers ----

int array_is_subtype(const dval* cell, uint32_t sub) {
    // The sub-type of an array is the base type of its element prototype, so the test does not
    // look at the elements.
    return dval_get_basetype(dary_proto(cell)) == sub;
}
dstr* array_write(int32_t mtx, dstr* out, const dval* cell, bool raw) {
    return raw ? dary_to_ascii_raw(mtx, out, cell) : dary_to_ascii(mtx, out, cell);
}

// Two tables are never equal, whatever they hold.
int table_compare(const dval*, const dval*) { return 2; }
dstr* table_write(int32_t mtx, dstr* out, const dval* cell, bool raw) {
    return raw ? tabl_to_ascii_raw(mtx, out, cell) : tabl_to_ascii(mtx, out, cell);
}

int composite_free(dval* cell) { return cpst_free(cell, 1); }
dstr* composite_write(int32_t mtx, dstr* out, const dval* cell, bool raw) {
    return raw ? cpst_to_ascii_raw(mtx, out, cell) : cpst_to_ascii(mtx, out, cell);
}

// Rows name only what their kind does; empty entries are never called.
constexpr dutl_kind_ops kScalar{.compare = scalar_compare,
                                .copy = words_copy,
                                .assign = words_assign,
                                .move = words_move,
                                .free = nothing_to_free,
                                .data_size = cell_size,
                                .write = scalar_write,
                                .read = scalar_read};
// Differs from the scalar row only in compare. scalar_write and scalar_read have their own branch
// for void, which handles the label alone.
constexpr dutl_kind_ops kVoid{.compare = void_compare,
                              .copy = words_copy,
                              .assign = words_assign,
                              .move = words_move,
                              .free = nothing_to_free,
                              .data_size = cell_size,
                              .write = scalar_write,
                              .read = scalar_read};
// Without write and read entries, since pointer cells have no text form.
constexpr dutl_kind_ops kPointer{.compare = pointer_compare,
                                 .copy = pointer_copy,
                                 .assign = words_assign,
                                 .move = words_move,
                                 .free = nothing_to_free,
                                 .data_size = cell_size};
constexpr dutl_kind_ops kString{.compare = string_compare,
                                .copy = dstr_copy,
                                .assign = dstr_assign,
                                .move = record_move,
                                .free = string_free,
                                .dump = dstr_dump,
                                .data_size = dstr_data_size,
                                .write = string_write,
                                .read = string_read};
constexpr dutl_kind_ops kBinary{.compare = bnry_compare,
                                .copy = bnry_copy,
                                .assign = bnry_assign,
                                .move = record_move,
                                .free = binary_free,
                                .dump = bnry_dump,
                                .data_size = bnry_data_size,
                                .write = binary_write,
                                .read = binary_read};
// Compare, dump and size go by the contained kind in dutl itself.
constexpr dutl_kind_ops kGeneric{.copy = gnrc_copy,
                                 .assign = gnrc_assign,
                                 .move = generic_move,
                                 .free = gnrc_free,
                                 .write = generic_write,
                                 .read = generic_read};

// The one row that fills is_subtype.
constexpr dutl_kind_ops kArray{.compare = dary_compare,
                               .copy = dary_copy,
                               .assign = dary_assign,
                               .move = dary_move,
                               .free = dary_free,
                               .compatible = dary_compatible,
                               .is_subtype = array_is_subtype,
                               .type_suffix = vrx::value::array_type_suffix,
                               .dump = dary_dump,
                               .data_size = dary_data_size,
                               .write = array_write,
                               .read = vrx::value::read_array};
constexpr dutl_kind_ops kTable{.compare = table_compare,
                               .copy = tabl_copy,
                               .assign = tabl_assign,
                               .move = tabl_move,
                               .free = tabl_free,
                               .compatible = tabl_compatible,
                               .type_suffix = vrx::value::table_type_suffix,
                               .dump = tabl_dump,
                               .data_size = tabl_data_size,
                               .write = table_write,
                               .read = vrx::value::read_table};
// The one row with a cast entry; casts from other kinds are not handled by their rows.
constexpr dutl_kind_ops kComposite{.compare = cpst_compare,
                                   .copy = cpst_copy,
                                   .assign = cpst_assign,
                                   .move = cpst_move,
                                   .free = composite_free,
                                   .compatible = cpst_compatible,
                                   .cast = cpst_cast,
                                   .type_suffix = vrx::value::composite_type_suffix,
                                   .dump = cpst_dump,
                                   .data_size = cpst_data_size,
                                   .write = composite_write,
                                   .read = vrx::value::read_composite};

// Indexed by base type.
constexpr const dutl_kind_ops* kKinds[BT_LAST + 1] = {
    nullptr,      // 0 *bad*
    &kScalar,     // 1 integer
    &kScalar,     // 2 boolean
    &kScalar,     // 3 enum
    &kScalar,     // 4 bindsite
    &kScalar,     // 5 collector
    &kScalar,     // 6 connector
    &kScalar,     // 7 compver
    &kScalar,     // 8 processor
    &kScalar,     // 9 product
    &kScalar,     // 10 time
    &kScalar,     // 11 float
    &kString,     // 12 string
    &kArray,      // 13 array
    &kTable,      // 14 table
    &kGeneric,    // 15 generic
    &kComposite,  // 16 composite
    &kVoid,       // 17 void
    &kPointer,    // 18 pointer
    &kBinary,     // 19 binary
};

}  // namespace

// Callers must be ready for nil: type 0 has an empty row, and numbers past the table's end are
// turned away before indexing. A five-bit text label can reach 31, which is beyond the last row.
const dutl_kind_ops* dutl_kind(uint32_t bt) {
    if (bt > BT_LAST) return nullptr;
    // The tools' profile carries no table or composite kind.
    if ((bt == BT_TABLE || bt == BT_COMP) && vrx::value::tools_profile()) return nullptr;
    // The profile is asked at each lookup for a table or composite, so the answer for those two
    // kinds depends on the profile at the time of the call.
    return kKinds[bt];
}
