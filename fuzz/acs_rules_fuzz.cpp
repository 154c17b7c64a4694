// Fuzz target of the security rule texts: every input is parsed as role
// definitions and as rule tables (each table that a "use" names gets the
// same text), the index is built, and every operation is checked for a few
// privilege words. Every loaded rule must be whole, every index list
// sorted, and no check may crash. Without a database an eval method's
// lookup fails, which denies.
//
// Built by the fuzz preset as a libFuzzer program; the replay test includes
// this file with VRX_ACS_RULES_REPLAY defined and runs acs_rules_check over
// the seed corpus in fuzz/corpus/acs_rules.
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_acs_rules_fuzz -malloc_limit_mb=64 fuzz/corpus/acs_rules
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/emi/emi.h"
#include "objmodel/acs/acs.h"
#include "objmodel/acs/acs_check.h"
#include "objmodel/acs/acs_rules.h"
#include "objmodel/acs/acs_session.h"

namespace vrx_fuzz {

inline int32_t g_fuzz_word = 0;
inline const char* fuzz_user() { return "fuzzer"; }
inline const char* fuzz_role() { return "developer"; }
inline int32_t fuzz_word() { return g_fuzz_word; }

// "" when every property held, else what failed.
inline std::string acs_rules_check(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::unordered_map<std::string, uint32_t> roles;
    acs_parse_roles(text, roles);
    if ((roles["vrx_admin"] & ACS_PRIV_ADMIN) == 0) return "vrx_admin lost 0x2000";
    emi_clear(0);

    auto set = std::make_shared<AcsRuleSet>();
    for (size_t t = 0; t < set->tables.size(); ++t) {
        acs_parse_rules(*set, static_cast<int>(t), text);
        if (set->tables.size() > static_cast<size_t>(ACS_MAX_TABLES)) return "too many tables";
    }
    emi_clear(0);
    if (!set->whole()) return "a rule is not whole";
    acs_build_index(*set);
    for (size_t t = 0; t < set->tables.size(); ++t) {
        for (int op = 0; op < ACS_NUM_OPERATIONS; ++op) {
            const auto& list = set->rules_for(static_cast<int>(t), op);
            for (size_t i = 1; i < list.size(); ++i) {
                if (set->rules[static_cast<size_t>(list[i - 1])].number >
                    set->rules[static_cast<size_t>(list[i])].number) {
                    return "index out of order";
                }
            }
        }
    }

    AcsState& st = acs_state();
    st.reset_for_tests();
    st.roles = std::move(roles);
    st.roles_loaded = true;
    st.rules = set;
    st.rules_state = AcsState::RULES_LOADED;
    st.admin_user = "vrx_root";
    st.enabled = 1;
    acs_set_session_fns(fuzz_user, fuzz_role, fuzz_word);
    const char* names[] = {"role", "attribute", nullptr};
    const char* values[] = {"developer", "colour", nullptr};
    for (int32_t word : {0, 0x2000, 0x80001, -1, 0x7FFFFFFF}) {
        g_fuzz_word = word;
        for (const char* op : Acs_operation_table()) {
            AcsAuditToken token;
            const int r = Acs_chk_secur(op, 0, names, values, &token);
            if (r != 0 && r != 1) return "a check answered neither";
            emi_clear(0);
        }
    }
    if (st.check_depth != 0) return "check depth left over";
    st.reset_for_tests();
    acs_session_reset_for_tests();
    return "";
}

}  // namespace vrx_fuzz

#ifndef VRX_ACS_RULES_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* devnull = std::freopen("/dev/null", "w", stdout);
    (void)devnull;
    const std::string err = vrx_fuzz::acs_rules_check(data, size);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::abort();
    }
    return 0;
}
#endif
