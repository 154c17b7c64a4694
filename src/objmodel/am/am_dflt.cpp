// The dflt_ defaults of the attribute operations. Each runs in its own level
// of work (joining the caller's), converts through the conversion table,
// stores through the attribute store, empties the lookup cache and reports
// its attribute event after its own commit. No access or rule checks here.
//
// Beyond the plain store: a method's module is dropped when its source
// changes (its modify time has one-second resolution, so the loader could
// take the old module for current), and super_type moves with create, set,
// delete and rename alike.
#define VRX_MODULE_PATH "src/am/am_private"
#include "objmodel/am/am_dflt.h"

#include <cstring>
#include <string>
#include <string_view>

#include "db/dbi/db_admin.h"
#include "db/dbi/dbat.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dutl.h"
#include "foundation/value/interp_seam.h"
#include "foundation/value/script_calls.h"
#include "objmodel/am/am_builtin.h"
#include "objmodel/am/am_conv.h"
#include "objmodel/am/am_loader.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/cvm/cvm_touch.h"
#include "objmodel/mgrs/mgrs.h"
#include "objmodel/mgrs/om_probe.h"

namespace {

// Carries out attribute reads, writes, creation, deletion, renaming and copying on one object. A
// name is usually tried as a built-in row first and otherwise looked up as a stored attribute,
// whose value is parsed from or turned into text by the conversion table. Changes run inside a
// Work level, and the super type is updated in that same level so both stand or fall together.
// Lookup caches are emptied and events reported after a successful commit, so a cancelled change
// announces nothing from here. Temporary cells live in a scoped mtx that must outlast their use.
constexpr std::string_view kSuperType = "super_type";

// The type-spec check of pel_data values: every value passes.
int typecheck_hook(const dval*, const dval*) { return 1; }

// A level of work that cancels unless committed.
class Work {
  public:
    // Level 0 stands for "nothing open": a failed start gives it, and commit and fail set it, so
    // the destructor cancels only a level that was left open by an early return.
    Work() : level_(Mgrs_start_tx()) {}
    ~Work() {
        if (level_ != 0) Mgrs_cancel_tx(level_);
    }
    bool ok() const { return level_ != 0; }
    int commit() {
        // The level is taken out before the commit, so the destructor does not cancel it a second
        // time, even when the commit fails.
        const int32_t l = level_;
        level_ = 0;
        return Mgrs_commit_tx(l);
    }
    // Returns 0 so that callers can cancel and report failure in one statement, return w.fail().
    int fail() {
        const int32_t l = level_;
        level_ = 0;
        if (l != 0) Mgrs_cancel_tx(l);
        return 0;
    }

  private:
    int32_t level_;
};

const AmValueType* value_type_of(ATTRID at) {
    const ENTID t = am_attr_type(at);
    if (t == -1) return nullptr;
    return am_value_type(t);
}

// Modules are keyed by the attribute's row id, so the loader and both lists of loaded ids must
// lose it together.
void forget_module(ATTRID at) {
    am_loader().drop(at.id);
    std::erase(am_state().loaded, at.id);
    std::erase(am_state().loaded_in_tx, at.id);
}

// The string the attribute holds (its text form parsed); "" for none.
int stored_string(ATTRID at, std::string& out) {
    out.clear();
    const char* text = dbat_textval(at);
    if (text == nullptr || *text == '\0') return 1;
    vrx::ScopedMtx tmp(MTXID_BAD);
    dval v{};
    // The parsed string lives in tmp and is copied to out before tmp closes. A value that is not a
    // string leaves out empty and still counts as success.
    if (tmp.id() == MTXID_BAD || dutl_asc2dval(tmp.id(), text, &v) == nullptr) return 0;
    if (const char* s = am_cell_string(&v)) out = s;
    return 1;
}

// After a write of the named attribute: the super type's write changed the
// chain, so every answer goes; otherwise only that name's.
void forget_lookups(const char* name) {
    // kSuperType is a string_view, so this compares characters, not pointers.
    if (name == kSuperType) {
        Am_clear_lookup_cache();
    } else {
        am_forget_lookups_of(name);
    }
}

// A cell without a string is passed on as "", whereas deleting or renaming the attribute away
// passes nil.
int set_super_type(CVID object, const dval* v) {
    const char* s = am_cell_string(v);
    return Cvm_set_super_type(object, s ? s : "");
}

}  // namespace

void am_push_missing(int32_t msg, CVID object, const char* name) {
    const char* full = Cvm_fullname(object);
    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, msg, {name, full ? full : ""});
}

// Built-ins answer first, whatever inherit and evaluate say. A method attribute is run only when
// evaluate is set; otherwise its source comes back like any other stored value. The result starts
// void, so the early failures leave a valid cell.
int Am_dflt_attr_value(CVID object, const char* name, MTXID mtx, int inherit, int evaluate,
                       dval* result) {
    VRX_ASSERT(mtx != MTXID_BAD);
    am_set_void(result);
    const int row = am_builtin_by_name(object, name);
    if (row >= 0) return am_get_builtin_attr(object, row, mtx, result);
    const ATTRID at = Am_find_attr(object, name, inherit);
    if (am_is_err(at)) return 0;
    if (am_is_none(at)) {
        am_push_missing(13604, object, name);
        return 0;
    }
    if (evaluate) {
        const AmValueType* vt = value_type_of(at);
        if (vt == nullptr) return 0;
        if (vt->is_method) {
            // The method receives the object and the attribute name, in that order. The frame owns
            // these arguments and must stay alive until Am_run_method returns.
            AmFrame frame(mtx);
            if (!frame.push_int(BT_CV, object) || !frame.push_string(name)) return 0;
            return Am_run_method(at, name, frame.args(), mtx, result);
        }
    }
    // A nil text can mean either no value or a failed read; the probe, set up before the call,
    // tells them apart.
    om_probe probe;
    const char* text = dbat_textval(at);
    if (probe.failed()) return 0;
    // An attribute without a value is not an error: the caller gets a void cell marked generic and
    // success.
    if (text == nullptr || *text == '\0') {
        dval_set_generic(result, 1);
        return 1;
    }
    const char* end = dutl_asc2dval(mtx, text, result);
    if (end == nullptr) return 0;
    if (*end != '\0') {
        // A stored text with bytes after its value is not a value.
        dutl_free(result);
        am_set_void(result);
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 5300);
        return 0;
    }
    // The mark is cleared when the stored text of a non-generic type is built, so reading puts it
    // back.
    dval_set_generic(result, 1);
    return 1;
}

int Am_dflt_attr_string(CVID object, const char* name, MTXID mtx, const dval* value, dval* result) {
    // The result is "" from the start, so later failures still leave a string cell.
    am_set_string(mtx, result, "");
    const CVID type = Am_attr_type_cv(object, name, 1);
    if (type == -1) return 0;
    if (type == 0) {
        am_push_missing(13604, object, name);
        return 0;
    }
    const AmValueType* vt = am_value_type(type);
    if (vt == nullptr) return 0;
    vrx::ScopedMtx tmp(mtx);
    dval v{};
    if (value == nullptr) {
        if (tmp.id() == MTXID_BAD) return 0;
        // With no value given, the stored one is read unevaluated, so a method shows its source. A
        // stored attribute with no value comes back void and then fails the base check with 13602
        // unless its type is generic.
        if (!Am_dflt_attr_value(object, name, tmp.id(), 1, 0, &v)) return 0;
        value = &v;
    }
    std::string text;
    if (!am_conv_to_text(vt, value, text)) return 0;
    // The text is a separate copy by now, so the result goes into the caller's mtx and outlives
    // tmp.
    return am_set_string(mtx, result, text.c_str());
}

// Reads a user's text as the attribute's type and stores nothing. The attribute, own or inherited,
// serves just to find the value type, and the converted string, if any, is placed in mtx.
int Am_dflt_attr_string_to_at(CVID object, const char* name, MTXID mtx, const dval* text,
                              dval* result) {
    am_set_void(result);
    const char* s = text ? am_cell_string(text) : nullptr;
    if (s == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 13602);
        return 0;
    }
    const AmValueType* vt = nullptr;
    const int row = am_builtin_by_name(object, name);
    if (row >= 0) {
        vt = am_builtin_value_type(row);
    } else {
        const ATTRID at = Am_find_attr(object, name, 1);
        if (am_is_err(at)) return 0;
        if (am_is_none(at)) {
            am_push_missing(13604, object, name);
            return 0;
        }
        vt = value_type_of(at);
    }
    if (vt == nullptr) return 0;
    return am_conv_from_text(vt, mtx, s, result);
}

int Am_dflt_attr_create(CVID object, const char* name, MTXID mtx, CVID type) {
    return Am_dflt_attr_create_setval(object, name, mtx, type, nullptr);
}

int Am_dflt_attr_create_setval(CVID object, const char* name, MTXID mtx, CVID type,
                               const dval* value) {
    VRX_ASSERT(type != -1 && type != 0);
    // The name is checked before a level is opened, so a bad name costs no work to cancel.
    if (!dbat_valid_name(name)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 13510, {name});
        return 0;
    }
    Work w;
    if (!w.ok()) return 0;
    const AmValueType* vt = am_value_type(type);
    if (vt == nullptr) return w.fail();
    vrx::ScopedMtx tmp(mtx);
    if (tmp.id() == MTXID_BAD) return w.fail();
    dval empty{};
    if (value == nullptr) {
        // The empty value may hold a string in tmp, so tmp must stay open until the record has
        // been created from it.
        if (!am_conv_empty(vt, tmp.id(), &empty)) return w.fail();
        value = &empty;
    }
    const int row = am_builtin_by_name(object, name);
    if (row >= 0) {
        // Creating a built-in amounts to setting it, and is accepted only with the built-in's own
        // type. The value types are initialised first because the type ids compared here depend on
        // them.
        if (!am_init_value_types() || am_builtin_type_id(row) != type) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 13602);
            return w.fail();
        }
        if (!am_set_builtin_attr(object, row, value)) return w.fail();
        return w.commit();
    }
    // Must precede am_conv_columns, which reads the cell according to the type and not according
    // to what it holds.
    if (!am_conv_is_base(vt, value)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 13602);
        return w.fail();
    }
    if (vt->base_type == BT_GENERIC && !typecheck_hook(value, nullptr)) return w.fail();
    std::string tv, s;
    int32_t i;
    double d;
    if (!am_conv_textval(vt, value, tv)) return w.fail();
    am_conv_columns(vt, value, s, i, d);
    // The record gets its text form and its typed column together: an integer 7 arrives with s "",
    // i 7 and d 0.0.
    const ATTRID at = dbat_create(object, name, type, am_conv_kind(vt), tv, s, i, d);
    if (am_is_none(at)) return w.fail();
    am_state().new_objects.erase(object);
    // Done before the commit, so a refused super type also cancels the new attribute.
    if (name == kSuperType && !set_super_type(object, value)) return w.fail();
    if (!w.commit()) return 0;
    // Reached only once the commit has succeeded; a failed one returns above without touching the
    // cache or reporting.
    forget_lookups(name);
    Mgrs_report_event(0, BT_CV, object, BT_VOID, 0, name);
    return 1;
}

int Am_dflt_attr_set_value(CVID object, const char* name, MTXID mtx, const dval* value) {
    Work w;
    if (!w.ok()) return 0;
    vrx::ScopedMtx tmp(mtx);
    if (tmp.id() == MTXID_BAD) return w.fail();
    const int row = am_builtin_by_name(object, name);
    if (row >= 0) {
        // No lookup depends on a built-in; a new type empties the cache
        // where it is stored.
        if (!am_set_builtin_attr(object, row, value)) return w.fail();
        return w.commit();
    }
    // Looks at the object's own attributes only. An inherited attribute is reported missing with
    // 13604 and not overwritten on its supertype.
    const ATTRID at = Am_find_attr(object, name, 0);
    if (am_is_err(at)) return w.fail();
    if (am_is_none(at)) {
        am_push_missing(13604, object, name);
        return w.fail();
    }
    const AmValueType* vt = value_type_of(at);
    if (vt == nullptr) return w.fail();
    if (!am_conv_is_base(vt, value)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 13602);
        return w.fail();
    }
    // A generic attribute may have a type_spec on its type, which is evaluated into tmp. A missing
    // spec is fine, but an error in finding or evaluating it refuses the write even though the
    // check itself passes every value.
    if (vt->base_type == BT_GENERIC) {
        dval spec{};
        const CVID type = am_attr_type(at);
        const ATTRID sa = Am_find_attr(type, "type_spec", 1);
        if (am_is_err(sa)) return w.fail();
        if (!am_is_none(sa) && !Am_attr_value(type, "type_spec", tmp.id(), 1, 1, &spec)) {
            return w.fail();
        }
        if (!typecheck_hook(value, &spec)) return w.fail();
    }
    std::string tv;
    if (!am_conv_textval(vt, value, tv)) return w.fail();
    // The typed column, text form and time are written in the open level, so any failure from here
    // to the commit leaves it to w.fail() to undo them.
    if (!am_conv_store(at, vt, value, tv, static_cast<int32_t>(dbi_now()))) return w.fail();
    if (vt->is_method) forget_module(at);
    if (name == kSuperType && !set_super_type(object, value)) return w.fail();
    if (!w.commit()) return 0;
    forget_lookups(name);
    Mgrs_report_event(3, BT_CV, object, BT_VOID, 0, name);
    return 1;
}

int Am_dflt_attr_delete(CVID object, const char* name) {
    Work w;
    if (!w.ok()) return 0;
    const int row = am_builtin_by_name(object, name);
    if (row >= 0) {
        if (!am_builtin_clear(object, row)) return w.fail();
    } else {
        const ATTRID at = Am_find_attr(object, name, 0);
        if (am_is_err(at)) return w.fail();
        if (am_is_none(at)) {
            am_push_missing(13604, object, name);
            return w.fail();
        }
        if (!dbat_delete(at)) return w.fail();
        // Its row number may be handed to a new attribute.
        forget_module(at);
        if (name == kSuperType && !Cvm_set_super_type(object, nullptr)) return w.fail();
    }
    if (!w.commit()) return 0;
    // The whole cache goes, not just this name, as removing an attribute can let an inherited one
    // show through, and removing super_type changes the chain.
    Am_clear_lookup_cache();
    Mgrs_report_event(1, BT_CV, object, BT_VOID, 0, name);
    return 1;
}

int Am_dflt_attr_set_name(CVID object, const char* name, const char* new_name) {
    if (!dbat_valid_name(new_name)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 13510, {new_name});
        return 0;
    }
    Work w;
    if (!w.ok()) return 0;
    // Only an attribute of the object's own can be renamed, and at stays usable after the rename
    // because it refers to the row and not to the name.
    const ATTRID at = Am_find_attr(object, name, 0);
    if (am_is_err(at)) return w.fail();
    if (am_is_none(at)) {
        am_push_missing(13604, object, name);
        return w.fail();
    }
    if (!dbat_set_name(at, new_name)) return w.fail();
    // The super type follows the attribute that names it.
    if (name == kSuperType && new_name != kSuperType && !Cvm_set_super_type(object, nullptr)) {
        return w.fail();
    }
    // The reverse case: renaming "base" to "super_type" turns the string already stored in it into
    // the object's super type. A value that cannot be parsed cancels the rename.
    if (new_name == kSuperType && name != kSuperType) {
        std::string s;
        if (!stored_string(at, s) || !Cvm_set_super_type(object, s.c_str())) return w.fail();
    }
    if (!w.commit()) return 0;
    Am_clear_lookup_cache();
    // The rename event carries both names in one text, old then new, split by a newline: "colour"
    // to "shade" gives "colour\nshade".
    const std::string text = std::string(name) + "\n" + new_name;
    Mgrs_report_event(2, BT_CV, object, BT_VOID, 0, text.c_str());
    return 1;
}

int Am_dflt_attr_set_mod_time(CVID object, const char* name, int32_t time) {
    Work w;
    if (!w.ok()) return 0;
    const ATTRID at = Am_find_attr(object, name, 0);
    if (am_is_err(at)) return w.fail();
    if (am_is_none(at)) {
        am_push_missing(13604, object, name);
        return w.fail();
    }
    if (!dbat_set_modtime(at, time)) return w.fail();
    if (!w.commit()) return 0;
    Am_clear_lookup_cache();
    Mgrs_report_event(30, BT_CV, object, BT_VOID, 0, name);
    return 1;
}

int Am_dflt_attr_mod_time(CVID object, const char* name, dval* result) {
    am_set_void(result);
    const ATTRID at = Am_find_attr(object, name, 1);
    if (am_is_err(at)) return 0;
    if (am_is_none(at)) {
        am_push_missing(13604, object, name);
        return 0;
    }
    const int32_t t = dbat_mod_time(at);
    // Zero is treated as a failed read, so the result stays void.
    if (t == 0) return 0;
    am_set_int(result, BT_TIME, t);
    return 1;
}

int Am_dflt_attr_edit(CVID object, const char* name, int for_writing, MTXID mtx) {
    vrx::ScopedMtx tmp(mtx);
    if (tmp.id() == MTXID_BAD) return 0;
    dval v{};
    // Reads the object's own value unevaluated, so a method is opened as source and an inherited
    // attribute is not opened for editing here.
    if (!Am_attr_value(object, name, tmp.id(), 0, 0, &v)) return 0;
    if (dval_get_rawtype(&v) == BT_VOID) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 13600, {name});
        return 0;
    }
    // An edit type of 0 means there is no way to edit this attribute, which is refused with 13601
    // before any script is called.
    const int et = Am_attr_edit_type(object, name);
    if (et == 0) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 13601, {name});
        return 0;
    }
    dval_set_generic(&v, 1);
    int32_t answer = 0;
    // The call and the script's answer are separate: a failed call and an answer of false both
    // return 0. The cell v is passed by address, so tmp must stay open until the call is back.
    if (!script_call_va(
            SC_EISATTR_START_EDIT, tmp.id(), interp_result::integer(BT_BOOLEAN, &answer),
            {interp_arg::integer(BT_CV, object), interp_arg::string(name),
             interp_arg::integer(BT_INTEGER, et),
             interp_arg::integer(BT_BOOLEAN, for_writing ? 1 : 0), interp_arg::cell(&v)})) {
        return 0;
    }
    return answer != 0;
}

// The defaults keep no file for an attribute: both file queries succeed with an empty string, and
// deleting a file has nothing to do.
int Am_dflt_attr_file(CVID, const char*, MTXID mtx, dval* result) {
    return am_set_string(mtx, result, "");
}

int Am_dflt_attr_file_name(CVID, const char*, MTXID mtx, dval* result) {
    return am_set_string(mtx, result, "");
}

int Am_dflt_attr_delete_file(CVID, const char*, const char*) { return 1; }

int dflt_attr_change_status(CVID, const char*, const char*, const char*) { return 1; }

// Copies the named attributes from source to dest, including those the source inherits, which
// become dest's own. There is no outer level here, so each write commits in its own, and those
// before a failure are not undone by this function.
int Am_dflt_attr_copy(CVID source, const char* const* names, MTXID mtx, CVID dest) {
    if (source == 0 || dest == 0) return 0;
    vrx::ScopedMtx tmp(mtx);
    if (tmp.id() == MTXID_BAD) return 0;
    // Must be paired with the pop after the loop, which is why failures inside the loop break
    // instead of returning.
    am_push_copy_dest(dest);
    int ok = 1, copied = 0;
    for (const char* const* n = names; ok && n && *n; ++n) {
        const char* name = *n;
        const bool builtin = am_builtin_by_name(source, name) >= 0;
        if (!builtin) {
            const ATTRID at = Am_find_attr(source, name, 1);
            if (am_is_err(at)) {
                ok = 0;
                break;
            }
            // A name the source does not have is skipped without an error, as is a void value
            // further down.
            if (am_is_none(at)) continue;
        }
        dval v{};
        // Read unevaluated, so a method's source is copied and not its result.
        if (!Am_dflt_attr_value(source, name, tmp.id(), 1, 0, &v)) {
            ok = 0;
            break;
        }
        if (dval_get_rawtype(&v) == BT_VOID) continue;
        const CVID type = Am_attr_type_cv(source, name, 1);
        if (type <= 0) {
            ok = 0;
            break;
        }
        // A built-in needs no lookup on dest; this placeholder id is there to pass the error and
        // none tests below and so lead to the set branch.
        const ATTRID own = builtin ? ATTRID{1, 0} : Am_find_attr(dest, name, 0);
        if (am_is_err(own)) {
            ok = 0;
            break;
        }
        ok = am_is_none(own) ? Am_dflt_attr_create_setval(dest, name, tmp.id(), type, &v)
                             : Am_dflt_attr_set_value(dest, name, tmp.id(), &v);
        if (ok) ++copied;
    }
    am_pop_copy_dest();
    // The modify time moves on success, even if all names were skipped, and also after a partial
    // copy. With names a, b, c and a failure at b, a stays copied, c is not tried, dest is touched
    // and the result is 0.
    if ((ok || copied) && !Cvm_touch_modify_time(dest)) ok = 0;
    return ok;
}
