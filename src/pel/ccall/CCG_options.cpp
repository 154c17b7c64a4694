// The options module: the "Options" section of the product preferences
// and the terminal mode. Dflt_get_value answers its flag through the
// script's string variable, set through the value library so the record
// grows in its own context.
#include "pel/ccall/CCG_options.h"

#include "foundation/prod/pref.h"
#include "foundation/prod/prod.h"
#include "foundation/value/dstr.h"

namespace options {
namespace {
constexpr const char* kSection = "Options";

void set_flag(dval* cell, const char* flag) {
    if (cell == nullptr || (cell->header >> dval::BT_SHIFT) != BT_STRING) return;
    const int32_t mtx = cell->utlval;
    if ((cell->header & dval::ABSP) && cell->ptrval.pval != nullptr) {
        dstr* s = dstr_set(mtx, static_cast<dstr*>(cell->ptrval.pval), flag, 1);
        if (s != nullptr) cell->ptrval.pval = s;
    } else if (mtx != MTXID_BAD) {
        dstr* s = dstr_create(mtx, flag, 1);
        if (s == nullptr) return;
        cell->header |= dval::ABSP;
        cell->ptrval.pval = s;
    }
}
}  // namespace

const char* Get_option(const char* key) {
    return pref_InitDefaults() ? pref_Get(kSection, key) : nullptr;
}
void Opt_set_tty_mode(int on) { prod_SetModeTty(on); }
int Opt_in_tty_mode() { return prod_GetModeTty(); }
const char* Dflt_get_value(const char* key, CCallStringCell flag) {
    if (pref_InitDefaults() && pref_IsThere(kSection, key)) {
        set_flag(flag.cell, "T");
        return pref_Get(kSection, key);
    }
    set_flag(flag.cell, "F");
    return "";
}
int Dflt_set_value(const char* key, const char* value) {
    return pref_InitDefaults() ? pref_Set(kSection, key, value, 1) : 0;
}
int Dflt_save(const char* file) { return pref_InitDefaults() ? pref_Write(file) : 0; }
int Dflt_load(const char*) { return 0; }
}  // namespace options

#define OROW(name) CCROW("options", name, &options::name)
const CCALL_ENTRY ccg_options_rows[] = {
    OROW(Get_option),     OROW(Opt_set_tty_mode), OROW(Opt_in_tty_mode), OROW(Dflt_get_value),
    OROW(Dflt_set_value), OROW(Dflt_save),        OROW(Dflt_load),       CCROW_END,
};
