// The attribute manager's core: attribute lookup along the inheritance
// chain with its 512-slot cache, the attribute value types and the
// resolution of any attribute type to one of them, the built-in attribute
// table, type methods (found, compiled on demand through the method-loader
// seam, run), the pieces of the override pattern and the reader of
// configuration texts.
//
// ATTRIDs: all ones is an error (a message was pushed), zero is none.
//
// Usage (an operation X with a pre-method, method or default, post-method):
//     int pre = am_run_pre_method(type, "pre_X", frame.args(), mtx);
//     if (pre <= 0) return 0;           // -1 error, 0 the method said no
//     ... start a transaction ...
//     int ok = am_run_method_or_default(type, "X", frame.args(), mtx, &res,
//                                       [&] { return dflt_X(...); });
//     ... commit ...
//     am_run_post_method(type, "post_X", frame.args(), mtx);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/dbi/dbat.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"
#include "foundation/value/interp_seam.h"

typedef int32_t CVID;
typedef int32_t ENTID;

inline constexpr ATTRID AM_ATTRID_ERR{-1, -1};
inline bool am_is_err(ATTRID a) { return a == AM_ATTRID_ERR; }
inline bool am_is_none(ATTRID a) { return a == ATTRID_NULL; }

// ---- attribute lookup ----
ATTRID Am_find_attr(CVID object, const char* name, int inherit);
// A method of that name on the type or its chain; none for a data attribute.
ATTRID Am_find_method(CVID type, const char* name);
// Empties the lookup cache.
void Am_clear_lookup_cache();
// Forgets the lookups of one attribute name on every object: creating an
// attribute of that name or setting its value changes only those answers
// (a delete, a rename and a change of type or super type empty the cache).
void am_forget_lookups_of(std::string_view name);
// A version just inserted in the open work: the lookups met on its id
// before are forgotten, and until an attribute is written on it or the
// outermost level ends, it is known to have no attributes of its own, so
// lookups and name lists of it ask the store nothing. While that level is
// open no other process can write to it.
void am_note_new_object(CVID object);
// 1 while object is known to have no attributes of its own.
int am_has_no_own_attrs(CVID object);
// Own attribute names of object (dbat_get_attrs), none for a new one.
char** am_own_attr_names(CVID object, ENTID filter, MTXID mtx);

inline constexpr int AM_LOOKUP_SLOTS = 512;
struct AmLookupSlot {
    ATTRID result{};
    CVID owner = 0;
    int inherit = 0;
    std::string name;
    bool live = true;  // false once forgotten; the slot is reused in turn
};

// ---- value types ----
struct AmValueType {
    const char* name;
    uint32_t base_type;
    int dependency;
    int is_protected;
    int is_method;
    int edit_type;
};
inline constexpr int AM_NUM_VALUE_TYPES = 8;

struct AmBuiltinAttr {
    const char* name;
    int index;
    int read_only;
    const char* value_type;
};
inline constexpr int AM_NUM_BUILTINS = 12;

// The row of the attribute type's value type (following super_type), or
// nil after pushing a message (13700, 13701, 13702, 13706, or the store's).
const AmValueType* am_value_type(ENTID type);
// The row when type is one of the eight base attribute type objects (no
// walk); nil otherwise or when the initialisation fails.
const AmValueType* am_value_type_direct(ENTID type);
// The tables, in their fixed order.
std::span<const AmValueType> am_value_types();
std::span<const AmBuiltinAttr> am_builtin_attrs();
// The attribute type object of value type row i / of built-in row i; 0
// until the initialisation succeeded.
ENTID am_value_type_id(int i);
ENTID am_builtin_type_id(int i);
// 1 when the value types and built-ins are known (looked up once).
int am_init_value_types();
// The attribute's type object behind the context guard: -1 on error.
ENTID am_attr_type(ATTRID at);

// ---- argument frames ----
// At most INTERP_MAXARGS cells; strings are copied into the frame's
// context. A push that does not fit or cannot be copied fails (0).
class AmFrame {
  public:
    explicit AmFrame(MTXID mtx) : mtx_(mtx) {}
    int push_int(uint32_t bt, int32_t v);
    int push_gnrc_int(uint32_t bt, int32_t v);
    int push_string(const char* text);
    int push_cell(const dval* v);  // payload shared
    std::span<const dval> args() const { return {cells_.data(), static_cast<size_t>(n_)}; }
    int size() const { return n_; }

  private:
    MTXID mtx_;
    std::array<dval, INTERP_MAXARGS> cells_{};
    int n_ = 0;
};

// ---- methods ----
int Am_run_method(ATTRID at, const char* name, std::span<const dval> args, MTXID mtx, dval* result);
// The boolean result (non-zero TRUE); 0 on failure or a non-boolean (13505).
int Am_run_bool_method(ATTRID at, const char* name, std::span<const dval> args, MTXID mtx);
// Compiles (force, or when no stored code) and loads; object id or -1.
int32_t am_compile_method(ATTRID at, int force, MTXID mtx);

// ---- the override pattern, in pieces ----
// 1 go on (no pre-method, or it answered TRUE); 0 it answered FALSE or
// failed to run; -1 the lookup failed.
int am_run_pre_method(CVID type, const char* name, std::span<const dval> args, MTXID mtx);
// The type's method of that name if it defines one, else the default. 1/0.
int am_run_method_or_default(CVID type, const char* name, std::span<const dval> args, MTXID mtx,
                             dval* result, const std::function<int()>& dflt);
// Runs the post-method if there is one; its result is ignored.
void am_run_post_method(CVID type, const char* name, std::span<const dval> args, MTXID mtx);

// ---- configuration texts ----
enum AmConfigResult { AM_CFG_ERROR = -1, AM_CFG_UNSET = 0, AM_CFG_TEXT = 1, AM_CFG_OTHER = 2 };
// Reads a text-valued setting kept as an attribute (the value's text form
// parsed): the text in out, unset (no attribute, no value, void), a value
// of another kind, or an error (pushed).
int am_config_text(CVID object, const char* name, int inherit, std::string& out);

// The attribute manager's context (opened on first use; MTXID_BAD).
MTXID am_mtx();

// ---- cache mends, called from the object model's store hooks ----
void am_on_work_rolled_back();
void am_on_another_database();
// Called after an outermost commit: modules loaded in that work stay.
void am_on_work_committed();

// Process-wide state of the module.
struct AmState {
    MTXID mtx = MTXID_BAD;
    std::array<AmLookupSlot, AM_LOOKUP_SLOTS> slots;
    int fill = 0;
    int next_victim = 0;
    bool types_known = false;
    bool types_busy = false;
    std::array<ENTID, AM_NUM_VALUE_TYPES> type_ids{};
    std::array<ENTID, AM_NUM_BUILTINS> builtin_ids{};
    std::vector<int32_t> loaded;           // attr numbers of modules loaded or compiled
    std::vector<int32_t> loaded_in_tx;     // those loaded while work was open
    std::vector<CVID> copy_dests;          // destinations of the copies running
    std::vector<ENTID> flag_reads;         // types whose is_protected/is_dependency is being read
    std::unordered_set<CVID> new_objects;  // inserted in the open work, no attribute yet
    // Where each live slot's key stands, so a lookup need not scan them.
    struct SlotKey {
        CVID owner;
        int inherit;
        std::string_view name;  // the slot's own text, or the caller's for a find
        bool operator==(const SlotKey&) const = default;
    };
    struct SlotKeyHash {
        size_t operator()(const SlotKey& k) const noexcept;
    };
    std::unordered_map<SlotKey, int, SlotKeyHash> slot_index;
    void reset_for_tests();
};
AmState& am_state();
