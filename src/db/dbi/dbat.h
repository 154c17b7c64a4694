// Attributes of component versions in the object store (table attrib) and
// the attribute cache in front of it.
//
// Values are C strings; a returned text is valid until the next call of the
// operation that returned it, or, when it points into the cache, until the
// next call that changes the cache. Writes need an open object-store
// transaction. SQL failures push one frame through dbad_sqlerr and the
// operation returns its failure value (null, 0, false, the null ATTRID, the
// empty list, the empty binary value).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/mtx/mtx.h"

typedef int32_t CVID;

// An attribute: its row id and its storage table (always 0, attrib).
struct ATTRID {
    int32_t id;
    int32_t table;
};
inline bool operator==(ATTRID a, ATTRID b) { return a.id == b.id && a.table == b.table; }
inline constexpr ATTRID ATTRID_NULL{0, 0};

// One cached attribute.
struct ATINFO {
    int32_t valid;      // 1 holds an attribute, 0 free or dropped
    int32_t permanent;  // added in permanent mode
    int32_t id;
    int32_t table;
    char name[33];
    char value[64];  // the text value when shorter than 64 bytes, else ""
    int32_t modify_time;
    CVID owner;  // is_attr_of
    CVID type;   // has_attype
};

// Value kinds at creation.
enum DBAT_KIND { DBAT_FLOAT = 0, DBAT_TEXT = 1, DBAT_INT = 2, DBAT_STRING = 3 };

ATTRID dbat_create(CVID owner, std::string_view name, CVID type, int kind,
                   std::string_view textval, std::string_view strval, int32_t intval,
                   double floatval);
int dbat_delete(ATTRID at);
ATTRID dbat_identify(CVID owner, std::string_view name);
const char* dbat_textval(ATTRID at);
int32_t dbat_mod_time(ATTRID at);
CVID dbat_owner(ATTRID at);
CVID dbat_type(ATTRID at);

// A binary value: a 4-byte big-endian length, then that many bytes. The
// result is never null (the empty value has length 0) and is valid until
// the next call.
const unsigned char* dbat_binval(ATTRID at);
bool dbat_has_binval(ATTRID at);
// value holds the length prefix and at least that many bytes.
int dbat_set_binval(ATTRID at, std::span<const unsigned char> value);

int dbat_put_val_int(ATTRID at, std::string_view textval, int32_t modify_time, int32_t value);
int dbat_put_val_float(ATTRID at, std::string_view textval, int32_t modify_time, double value);
int dbat_put_val_gen(ATTRID at, std::string_view textval, int32_t modify_time);
int dbat_put_val_str(ATTRID at, std::string_view textval, int32_t modify_time,
                     std::string_view value);
int dbat_set_name(ATTRID at, std::string_view name);
int dbat_set_modtime(ATTRID at, int32_t modify_time);

// Names of the owner's attributes (of that type when type is not 0), a
// null-terminated array in the context; the empty list on failure.
char** dbat_get_attrs(CVID owner, CVID type, MTXID mtx);
// Caches the named attributes of the owner with one query.
int dbat_cache_attrvals(MTXID mtx, CVID owner, const char* const* names);
bool dbat_valid_name(std::string_view name);
// Extra characters of an attribute name besides letters, digits and non-ASCII.
inline constexpr std::string_view DBAT_NAME_EXTRA = "!&=^~@#_.+-:";
inline constexpr int DBAT_NAME_MAX = 32;

// Three strings per permanent record, null-terminated, in the context.
char** dbat_get_perm_cache(MTXID mtx);
bool dbat_set_perm_cache(const char* const* list);

// Cache maintenance.
int dbat_cache_alloc();
void dbat_cache_drop(ATTRID at);
void dbat_cache_clear();
void dbat_cache_print();
// A cached record by ATTRID, with no database read (tests, diagnostics).
const ATINFO* dbat_cache_find(ATTRID at);
int dbat_cache_capacity();
int dbat_cache_perm_end();

void dbat_reset_for_tests();
