// The script value cell and its field accessors, the interpreter's ten
// temporary cells, the indented one-cell dump and the pointer-tracking hooks
// that the containers call before element storage moves or goes away.
//
// A cell is 16 bytes in memory: header, owner context id, 8-byte payload.
// It never leaves the process as it is: files and peers see the text form
// (dutl_dval2asc), compiled images their own 12-byte cell records.
#pragma once

#include <cstdint>
#include <cstdio>

// Base types: the numbers are part of the text form and of compiled images.
enum : uint32_t {
    BT_BAD = 0,
    BT_INTEGER = 1,
    BT_BOOLEAN = 2,
    BT_ENUM = 3,
    BT_BSITE = 4,
    BT_COLLECTOR = 5,
    BT_CONNECTOR = 6,
    BT_CV = 7,
    BT_PROCESSOR = 8,
    BT_PRODUCT = 9,
    BT_TIME = 10,
    BT_FLOAT = 11,
    BT_STRING = 12,
    BT_ARRAY = 13,
    BT_TABLE = 14,
    BT_GENERIC = 15,
    BT_COMP = 16,
    BT_VOID = 17,
    BT_POINTER = 18,
    BT_BINARY = 19,
    BT_LAST = 19,
};

struct dval {
    // Header bits.
    static constexpr uint32_t BT_SHIFT = 24;
    static constexpr uint32_t BT_MASK = 0xFF000000u;
    static constexpr uint32_t GENERIC = 0x00800000u;     // bit 23: held as generic
    static constexpr uint32_t INIT = 0x00010000u;        // holds a value
    static constexpr uint32_t ABSP = 0x00020000u;        // payload points to owned storage
    static constexpr uint32_t RELP = 0x00040000u;        // payload counts cells to inline storage
    static constexpr uint32_t SINX = 0x00080000u;        // interpreter's segment-index flag
    static constexpr uint32_t RESERVED = 0x00700000u;    // bits 20-22, cleared on every write
    static constexpr uint32_t FLAGS_MASK = 0x007F0000u;  // the 7-bit flag field
    static constexpr uint32_t SLOT_MASK = 0x0000FFFFu;   // the holding slot's bits

    uint32_t header;
    int32_t utlval;  // owner memory context of the payload; MTXID_BAD for none
    union {
        int32_t ival;   // integral kinds, boolean, time, ids (upper half zero)
        float fval;     // float (upper half zero)
        void* pval;     // string, binary and container records, pointer targets
        int32_t rel;    // RELP: cells from this cell to the inline storage
        uint64_t word;  // the whole payload
    } ptrval;
};
static_assert(sizeof(dval) == 16, "the value cell is 16 bytes");

// Interpreter temporaries.
inline constexpr int MAX_TMP_DVALS = 10;

// Size of one cell record of a compiled image (the on-disk form), and the
// per-cell constant of the storage estimates that scripts read.
inline constexpr int32_t DVAL_RECORD_SIZE = 12;

// ---- field readers and writers (each writer returns 1) ----
// The base type: 15 for a cell held as generic, else the top byte.
uint32_t dval_get_basetype(const dval* c);
uint32_t dval_get_rawtype(const dval* c);
uint32_t dval_get_flags(const dval* c);  // the 7-bit flag field (bits 16-22) as 0-127
int32_t dval_get_utlval(const dval* c);
uint64_t dval_get_ptrval(const dval* c);
int dval_is_generic(const dval* c);

int dval_set_basetype(dval* c, uint32_t bt);  // 15 stores void marked generic
int dval_set_rawtype(dval* c, uint32_t bt);
int dval_set_generic(dval* c, int on);
int dval_set_flags(dval* c, uint32_t flags7);
int dval_set_utlval(dval* c, int32_t utlval);  // must not be negative
int dval_set_ptrval(dval* c, uint64_t payload);

// Sets every field; bits 0-15 become zero.
int dval_set(dval* c, uint32_t bt, uint32_t flags7, int32_t utlval, uint64_t payload);
// Copies one cell or n cells as they are (both must be non-nil).
int dval_copy(const dval* src, dval* dst);
int dval_copy_n(const dval* src, dval* dst, int n);
// The cell at index i of a cell array.
inline dval* dval_index(dval* cells, int i) { return cells + i; }
inline const dval* dval_index(const dval* cells, int i) { return cells + i; }

// A new cell allocated in the context, bits 0-15 zero, base type 15 stored as
// an unassigned generic; nil on allocation failure.
dval* dval_create(int32_t mtx, uint32_t bt, uint32_t flags7, int32_t utlval, uint64_t payload);

// Copies the cell into the next free temporary and returns it. Taking an
// eleventh without a reset is a programming error.
dval* dval_tmp(const dval* c);
void dval_tmp_reset();

// "INIT ", "ABSP ", "RELP ", "SINX " for the flags set, or "(none)"; shared
// buffer valid until the next call.
const char* dval_flags_text(const dval* c);

// One indented line describing the cell (address, kind, owner and its
// parent, flags, payload). Returns 1.
int dval_dump_indent(const dval* c, int indent, FILE* stream);

// ---- pointer tracking ----
// The interpreter keeps pointer values into container storage valid. The
// containers call these before element storage moves or is released; the
// interpreter installs its own functions. Addresses are byte addresses and
// both ends of a range are included.
struct dval_pointer_hooks {
    int (*track)();
    int (*move)(const void* old_first, const void* old_last, const void* new_first);
    int (*invalidate)(const void* first, const void* last);
};
// Installs a hook table (copied); nil restores the defaults (tracking on,
// moving and invalidating do nothing and succeed).
void dval_set_pointer_hooks(const dval_pointer_hooks* hooks);
int dval_track_pointers();
int dval_move_pointers(const void* old_first, const void* old_last, const void* new_first);
int dval_invalidate_pointers(const void* first, const void* last);

// Process-wide state of the cell module.
struct DvalState {
    dval tmp[MAX_TMP_DVALS];
    int nexttmp = 0;
    dval_pointer_hooks hooks{};
    char flags_text[32] = {};
    void reset_for_tests();
};
DvalState& dval_state();
