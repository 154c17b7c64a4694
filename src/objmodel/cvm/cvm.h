// The component-version manager: names (with the overridable objectname
// and displayname), identity by name, traversals, models and types, the
// type lists of a model, the super-type step of attribute inheritance, and
// the three writes that change a version's typing.
//
// Ids: 0 none (no message), -1 error (a message was pushed). The name
// built-ins leave their string in the module's context until the next
// call of the same kind.
//
// Usage:
//     CVID model = Cvm_model(cv);
//     CVID t = Cvm_type_by_name(model, "cvtypes", "file");
//     if (t == -1) return 0;
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"

typedef int32_t CVID;
typedef int32_t BSID;

// ---- names ----
const char* Cvm_fullname(CVID cv);
int Cvm_objectname(CVID cv, dval* result);
int Cvm_displayname(CVID cv, dval* result);
int Cvm_dflt_objectname(CVID cv, dval* result);
int Cvm_dflt_displayname(CVID cv, dval* result);

// ---- identity ----
CVID Cvm_identify(const char* subsystem, const char* cvtype, const char* name, const char* version);
CVID Cvm_identify_fullname(const char* text);
int Cvm_exists(CVID cv);
int Cvm_traverse(const char* subsystem, const char* cvtype, const char* name, const char* version);
CVID Cvm_next(int slot);

// ---- structure ----
int cvm_is_asm(CVID cv);
int cvm_is_model(CVID cv);
CVID Cvm_type_cv(CVID cv);
const char* cvm_type_name(CVID cv);
CVID Cvm_model(CVID cv);
CVID Cvm_asm_root(CVID project);
CVID Cvm_child_by_name(CVID parent, CVID project, const char* name);
CVID* Cvm_model_types(MTXID mtx, CVID model, const char* list);
CVID Cvm_type_by_name(CVID model, const char* list, const char* name);
CVID Cvm_super_type(CVID cv);
int cvm_is_meta_type(CVID cv);
// 0 attype, 1 bstype, 2 cvtype; -1 when cv is not a meta type.
int cvm_meta_type_index(CVID cv);
CVID cvm_stored_super_type(CVID cv);

// ---- typing writes ----
int Cvm_set_cvtype(CVID cv, const char* cvtype);
int Cvm_set_super_type(CVID type, const char* super_name);
int cvm_inherit_is_asm(CVID type, CVID super_type);
// May replace the value with what the change_builtin method answers.
int Cvm_check_builtin_change(CVID cv, const char* attr, dval* value);

// ---- read-only structure queries (lists in mtx) ----
CVID* Cvm_asm_children(MTXID mtx, CVID cv);
CVID* Cvm_asm_members(MTXID mtx, CVID cv);
CVID* Cvm_asm_parents(MTXID mtx, CVID cv);
CVID* Cvm_children(MTXID mtx, CVID cv, CVID project);
CVID* Cvm_parents(MTXID mtx, CVID cv, CVID project);
BSID* Cvm_binding_sites(MTXID mtx, CVID cv);
BSID* Cvm_ordered_bsites(MTXID mtx, CVID cv);
BSID* Cvm_bound_bsites(MTXID mtx, CVID cv, CVID project);
BSID* Cvm_tagged_bsites(MTXID mtx, CVID cv, const char* tag);

// The module's context (opened on first use; MTXID_BAD).
MTXID cvm_mtx();

// ---- cache mends, called from the object model's store hooks ----
void cvm_on_work_rolled_back();
void cvm_on_another_database();
// After an outermost commit: versions inserted in it are no longer known.
void cvm_on_work_committed();
// A version inserted in the open work. Until the outermost level ends no
// other process can write its row, so its cached record is exact.
void cvm_note_inserted(CVID cv);
int cvm_inserted_in_work(CVID cv);

struct CvmState {
    struct TypeEntry {
        CVID model = 0;
        CVID type = 0;
    };
    // The kinds of result string kept until the next call of that kind.
    enum Kind { OBJECTNAME, DISPLAYNAME, DFLT_OBJECTNAME, DFLT_DISPLAYNAME, CHANGE_BUILTIN, KINDS };

    MTXID mtx = MTXID_BAD;
    bool meta_known = false;
    std::array<CVID, 3> meta{};  // attype, bstype, cvtype
    std::unordered_map<std::string, TypeEntry> type_names;
    std::array<void*, KINDS> last_result{};
    std::unordered_set<CVID> inserted;  // versions inserted in the open work
    void reset_for_tests();
};
CvmState& cvm_state();
