// The acs module: the object model's access-control functions as scripts
// call them. Most rows are the functions themselves; the two that take
// arrays hand over the arrays' lengths, so a count or a values list that
// falls short of what the call needs is refused instead of read past.
#define VRX_MODULE_PATH "src/pel/CCG_acs"
#include "pel/ccall/CCG_acs.h"

#include <cstddef>
#include <span>
#include <string>

#include "foundation/emi/emi.h"
#include "objmodel/acs/acs.h"
#include "objmodel/acs/acs_check.h"
#include "objmodel/acs/acs_load.h"
#include "objmodel/acs/acs_scan.h"

namespace {
// An int[] reaches C ended by its first 0, so a code 0 ends it there.
std::span<const int32_t> words(CCallIntArray a) {
    size_t n = 0;
    while (n < static_cast<size_t>(a.count > 0 ? a.count : 0) && a.data[n] != 0) ++n;
    return {a.data, n};
}
std::span<const char* const> names(CCallStrArray a) {
    return {const_cast<const char* const*>(a.data), static_cast<size_t>(a.count > 0 ? a.count : 0)};
}
size_t length(const char* const* list) {
    size_t n = 0;
    while (list[n] != nullptr) ++n;
    return n;
}
}  // namespace

namespace acs {
int32_t Acs_init_access(CCallStrArray status_names, CCallIntArray codes, int32_t status_count,
                        CCallStrArray transition_names, CCallIntArray from_codes,
                        CCallIntArray to_codes, int32_t transition_count) {
    return ::Acs_init_access(names(status_names), words(codes), status_count,
                             names(transition_names), words(from_codes), words(to_codes),
                             transition_count);
}

int32_t Acs_chk_secur(const char* operation, int32_t cv, CCallStrArray arg_names,
                      CCallStrArray arg_values) {
    if (acs_state().enabled && length(arg_values.data) < length(arg_names.data)) {
        const char* why = "Argument names and values differ in number.";
        if (cv != 0) {
            const std::string shown = acs_display_name(cv);
            emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 7118, {operation, shown.c_str(), why});
        } else {
            emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 7117, {operation, why});
        }
        return 0;
    }
    return ::Acs_chk_secur(operation, cv, arg_names.data, arg_values.data);
}
}  // namespace acs

#define AROW(name) CCROW("acs", name, &::name)
#define SROW(name) CCROW("acs", name, &acs::name)
const CCALL_ENTRY ccg_acs_rows[] = {
    AROW(Acs_chk_access),
    AROW(Acs_chk_role),
    SROW(Acs_chk_secur),
    AROW(Acs_chk_tran),
    AROW(Acs_enable),
    SROW(Acs_init_access),
    AROW(Acs_init_secur),
    AROW(Acs_int_to_status),
    AROW(Acs_status_to_int),
    AROW(Acs_token_cleanup),
    AROW(Acs_token_get),
    AROW(Acs_token_init),
    AROW(Acs_token_text),
    AROW(Acs_get_privileges_by_role),
    CCROW_END,
};
