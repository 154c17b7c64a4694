// Security checks: the rule check of an operation by the lowest-numbered
// applicable rule, the audit that a check asks for, the privilege word of
// a role and the set-role check.
//
// A check that wants the operation audited hands back a token; the audit
// takes it. No token, no audit: a nested operation of the same kind cannot
// take the outer one's audit, and a check whose caller drops its token
// leaves nothing behind.
//
// Usage (a write):
//     AcsAuditToken token;
//     if (!Acs_chk_secur("cv_delete", cv, names, values, &token)) return 0;
//     ... the write ...
//     Acs_audit_operation("cv_delete", cv, names, values, 1, &token);
#pragma once

#include <cstdint>
#include <span>

typedef int32_t CVID;

struct AcsAuditToken {
    int op = -1;  // the operation row whose audit is pending; -1 none
    bool pending() const { return op >= 0; }
};

// 0 when unknown or no role definitions are loaded.
int32_t Acs_get_privileges_by_role(const char* role);
// 1 allowed, 0 denied (messages pushed). names is null-ended or nil;
// values runs parallel to it. token (may be nil) receives the audit.
int Acs_chk_secur(const char* operation, CVID cv, const char* const* names,
                  const char* const* values, AcsAuditToken* token = nullptr);
// Audits when the token is pending for this operation (and clears it): 1,
// or 0 when the audit method fails or answers FALSE; 1 without a token.
int Acs_audit_operation(const char* operation, CVID cv, const char* const* names,
                        const char* const* values, int outcome, AcsAuditToken* token);
int Acs_chk_role(const char* role);

// The deepest nesting of checks (through eval methods and display names).
inline constexpr int ACS_MAX_CHECK_DEPTH = 32;
