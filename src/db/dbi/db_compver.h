// Component versions in the object store: single rows of `compver` by id or
// by four-part name, the name rules, the object-version cache with its
// permanent part, releases and acceleration keys.
//
// Reads go through the cache (CVINFO records, valid until their slot is
// reused: copy what you keep). Every write needs an open object-store
// transaction (dbt_intransac()); a write that fails leaves the cache alone.
// Results are C-style: ids with 0 for none, 1/0 for success, texts that are
// null for a missing row. SQL failures push one frame through dbad_sqlerr.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/mtx/mtx.h"

typedef int32_t CVID;

// One release look-up entry; id -1 while the entry is empty.
struct RELENTRY {
    int32_t id;
    char name[251];  // release.name is varchar(250): whole names fit
};

// One cached component version (the compver columns the store reads).
// Texts longer than a field are cut to the field's width less one.
struct CVINFO {
    int32_t valid;      // 1 holds a record, 0 empty or dropped
    int32_t permanent;  // permanent mode when the record was stored
    CVID id;
    char status[33];
    int32_t create_time;
    int32_t modify_time;
    char owner[33];
    int32_t is_asm;
    int32_t is_model;
    char subsystem[49];
    char cvtype[17];
    char name[156];
    char version[33];
    int32_t release_id;       // 0 when the column is NULL
    RELENTRY* release_entry;  // entry found for release_id, or null
    int32_t is_product;       // -1 when the column is NULL
    CVID type;                // has_cvtype
    CVID model;               // has_model
    CVID super_type;          // has_super_type, 0 when NULL
};

// Longest name parts in bytes.
inline constexpr int DBCV_SUBSYSTEM_MAX = 48;
inline constexpr int DBCV_CVTYPE_MAX = 16;
inline constexpr int DBCV_NAME_MAX = 155;
inline constexpr int DBCV_VERSION_MAX = 32;

// ---- identification, creation, deletion ----
CVID dbcv_identify(std::string_view subsystem, std::string_view cvtype, std::string_view name,
                   std::string_view version);
// release: a release name or null (column NULL). is_product -1 stores NULL.
CVID dbcv_create(std::string_view subsystem, std::string_view cvtype, std::string_view name,
                 std::string_view version, std::string_view owner, std::string_view status,
                 int32_t create_time, int is_asm, int is_model, int is_product, CVID type,
                 CVID model, const char* release);
int dbcv_delete(CVID id);
int dbcv_delete_chk(CVID id);
bool dbcv_exists(CVID id);

// ---- reads ----
const char* dbcv_status(CVID id);
const char* dbcv_owner(CVID id);
const char* dbcv_subsystem(CVID id);
const char* dbcv_cvtype(CVID id);
const char* dbcv_name(CVID id);
const char* dbcv_version(CVID id);
int dbcv_is_asm(CVID id);
int dbcv_is_model(CVID id);
// "subsystem/cvtype/name/version" in one buffer, valid until the next call.
const char* dbcv_full_name(CVID id);
const char* dbcv_release_name(CVID id);
int32_t dbcv_create_time(CVID id);
int32_t dbcv_modify_time(CVID id);
int dbcv_is_product(CVID id);  // -1 missing row or NULL, 0 on a failure
CVID dbcv_model(CVID id);
CVID dbcv_type(CVID id);
CVID dbcv_supertype(CVID id);
// Always read from the database; valid until the next call. "" for NULL.
const char* dbcv_ui_info(CVID id);

// ---- writes (open transaction required) ----
int dbcv_set_status(CVID id, std::string_view status);
int dbcv_set_create_time(CVID id, int32_t t);
int dbcv_set_modify_time(CVID id, int32_t t);
int dbcv_set_owner(CVID id, std::string_view owner);
int dbcv_set_is_asm(CVID id, int is_asm);
int dbcv_set_subsystem(CVID id, std::string_view subsystem);
int dbcv_set_cvtype(CVID id, std::string_view cvtype);
int dbcv_set_name(CVID id, std::string_view name);
int dbcv_set_version(CVID id, std::string_view version);
int dbcv_set_is_product(CVID id, int is_product);
int dbcv_set_type(CVID id, CVID type);
int dbcv_set_supertype(CVID id, CVID super_type);
int dbcv_set_release(CVID id, const char* release);
int dbcv_set_ui_info(CVID id, std::string_view text);

// ---- name rules ----
// part: "subsystem", "cvtype", "name", "version" (limits 48, 16, 155, 32);
// any other part name checks the characters with no length limit.
int dbcv_valid_partname(std::string_view part, std::string_view value);
int dbcv_valid_partname_quiet(std::string_view part, std::string_view value);
// The rule itself, for any limit and set, is dbad_check_name (dbad.h).
// The extra characters allowed in a name part (the first is the blank).
inline constexpr std::string_view DBCV_PART_EXTRA = " $!&=^~@#_.+-()|{}<>;,`%";

// ---- the object-version cache ----
enum DBCV_FIELD {
    DBCV_F_STATUS = 0,
    DBCV_F_CREATE_TIME = 1,
    DBCV_F_MODIFY_TIME = 2,
    DBCV_F_OWNER = 3,
    DBCV_F_IS_ASM = 4,
    DBCV_F_SUBSYSTEM = 5,
    DBCV_F_CVTYPE = 6,
    DBCV_F_NAME = 7,
    DBCV_F_VERSION = 8,
    DBCV_F_IS_PRODUCT = 9,
    DBCV_F_TYPE = 10,
    DBCV_F_SUPER_TYPE = 11,
    DBCV_F_RELEASE_ID = 12,
};

int dbcv_cache_alloc();
CVINFO* dbcv_cache_lookup(CVID id, int load);
CVINFO* dbcv_fetch_cvinfo(CVID id);
CVINFO* dbcv_cache_add(CVID id, std::string_view status, int32_t create_time, int32_t modify_time,
                       std::string_view owner, int is_asm, int is_model, std::string_view subsystem,
                       std::string_view cvtype, std::string_view name, std::string_view version,
                       int32_t release_id, int is_product, CVID type, CVID model, CVID super_type);
// Text fields take the text form, the others the number (a field of the
// other kind is a programming error).
// The record of a row just inserted, as written; an older record of that id
// goes. Not in permanent mode, which keeps only what was read.
void dbcv_cache_created(CVID id, std::string_view status, int32_t create_time,
                        std::string_view owner, int is_asm, int is_model,
                        std::string_view subsystem, std::string_view cvtype, std::string_view name,
                        std::string_view version, int32_t release_id, int is_product, CVID type,
                        CVID model);
void dbcv_cache_set(int field, CVID id, int32_t value);
void dbcv_cache_set(int field, CVID id, std::string_view value);
// Drops the record of id (permanent or not); 0 drops every ring record.
void dbcv_cache_clear(CVID id);
int dbcv_cache_resize();
bool dbcv_has_perm_cache();
bool dbcv_is_permanent(CVID id);

// Capacity and permanent end of the cache (tests and diagnostics).
int dbcv_cache_capacity();
int dbcv_cache_perm_end();
int dbcv_cache_fill_pos();

// Permanent mode and the reset of every object-store cache: dbs.h.

// Seven strings per permanent record, null-terminated, in the context.
char** dbcv_get_perm_cache(MTXID mtx);
// 1, or 0 for a malformed list (the permanent part is then empty).
int dbcv_set_perm_cache(const char* const* list);

// ---- releases and acceleration keys ----
int32_t dbcv_get_release_id_local(const char* name, int create);
int32_t dbcv_get_release_id(const char* name);
RELENTRY* get_latest_release_entry(int32_t release_id, RELENTRY* held);
// value null is the empty value.
int32_t dbcv_get_acc_key(std::string_view attr_name, const char* value);
int dbcv_update_acc_keys(CVID id, std::string_view attr_name, const char* value);
int32_t dbcv_set_local_dbid(std::string_view dbid);
// The keys kept by dbcv_set_local_dbid (0 until it is called).
int32_t dbcv_local_created_in_key();
int32_t dbcv_local_modifiable_in_key();

// Registers the object-version and attribute caches with the object
// store's cache hooks (open, another database, work rolled back). Done when
// the store is linked in; tests call it again after clearing the registry.
void dbcv_register_cache_hooks();

// Tests: forgets every cache, statement flag and buffer of the module
// (before the memory contexts are reset).
void dbcv_reset_for_tests();
