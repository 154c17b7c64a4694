// Access control: the status table (names and codes whose low byte holds
// the access modes), the transition table, the access check by modes, the
// status-change check with its static rules, status names and codes, the
// reachable statuses, the one-entry status-code cache, the enable switch,
// and the process-wide state that the security rules share (acs_rules.h,
// acs_load.h, acs_check.h).
//
// Usage (session start-up, from scripts):
//     Acs_init_access(names, codes, n, tnames, from, to, m);
//     Acs_init_secur(admin);
//     Acs_enable(1);
// and in a write:
//     if (!Acs_chk_access(cv, ACS_MODE_WRITE)) return 0;
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/mtx/mtx.h"
#include "objmodel/acs/acs_rules.h"

typedef int32_t CVID;

inline constexpr uint32_t ACS_MODE_READ = 0x1;
inline constexpr uint32_t ACS_MODE_WRITE = 0x2;
inline constexpr uint32_t ACS_MODE_BIND = 0x4;
inline constexpr uint32_t ACS_MODE_DERIVE = 0x8;
inline constexpr uint32_t ACS_MODE_STATIC = 0x10;
inline constexpr uint32_t ACS_MODE_PRIVATE = 0x20;
inline constexpr uint32_t ACS_MODE_EVAL = 0x40;
inline constexpr uint32_t ACS_MODE_DEFAULT = 0x80;
// The status of every new version: it may change to any known status.
inline constexpr int32_t ACS_STATUS_NEW = 225;

// Mode names by bit number; bits 8 to 30 have empty names.
std::span<const char* const> Acs_mode_names();

void Acs_enable(int on);
// 1, or 0 when a count exceeds its array, a name is nil, or memory runs
// out; a refused load changes nothing. A load discards the security rules.
int Acs_init_access(std::span<const char* const> status_names, std::span<const int32_t> codes,
                    int32_t status_count, std::span<const char* const> transition_names,
                    std::span<const int32_t> from_codes, std::span<const int32_t> to_codes,
                    int32_t transition_count);
// "" for 0, the name, or "0x%04X" in a buffer the next call overwrites.
const char* Acs_int_to_status(int32_t code);
// -1 when unknown or nothing is loaded.
int32_t Acs_status_to_int(const char* name);
int Acs_chk_access(CVID cv, int32_t requested);
int Acs_chk_tran(CVID cv, const char* new_status);
// Null-ended names (pointing into the status table) in mtx; nil when the
// status cannot be read or memory runs out.
const char** Acs_legal_states(CVID cv, MTXID mtx);
const char* Acs_cv_status_name(CVID cv);
int Acs_set_status(CVID cv, const char* name);
// The object's code; -1 for objects 0 and -1 and when it cannot be read.
int32_t acs_cv_status_code(CVID cv);
// Empties the status-code cache.
void Acs_clear_status_cache();
// The object's display name for a message, or "requested object version".
std::string acs_display_name(CVID cv);

// Process-wide state of access control and the security rules.
struct AcsState {
    struct Status {
        int32_t code;
        std::string name;
    };
    struct Transition {
        int32_t from, to;
        std::string name;
    };
    enum RulesState { RULES_NONE, RULES_LOADING, RULES_LOADED };

    int enabled = 0;
    bool tables_loaded = false;
    std::vector<Status> statuses;
    std::vector<Transition> transitions;
    CVID cache_cv = -1;
    int32_t cache_code = 0;
    char code_buf[16] = {};

    // Rules: swapped in whole by a load that succeeds; checks share it.
    RulesState rules_state = RULES_NONE;
    std::shared_ptr<const AcsRuleSet> rules;
    CVID admin = 0;
    std::string admin_user = "vrx_root";
    bool roles_loaded = false;
    std::unordered_map<std::string, uint32_t> roles;
    int check_depth = 0;

    void reset_for_tests();
};
AcsState& acs_state();
