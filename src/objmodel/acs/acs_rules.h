// Security rules as data: the fixed tables of privileges, operations and
// rule arguments, the rule set that a load fills (tables, rules and their
// agents, operations and conditions) with its index by (table, operation),
// and the two text parsers: rule tables and role definitions. Nothing here
// reads the database; the loader (acs_load.h) feeds the texts in.
//
// Usage:
//     AcsRuleSet set;                       // table 0 is "security_root"
//     acs_parse_rules(set, 0, text);        // messages go below the stack
//     acs_build_index(set);
//     for (int r : set.rules_for(0, acs_operation_row("cv_delete"))) ...
//
// A rule that fails to parse is dropped whole: the lists it had appended
// to are cut back to where they stood.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// ---- privileges ----
struct AcsPrivilege {
    const char* name;
    uint32_t bit;
};
inline constexpr int ACS_NUM_PRIVILEGES = 18;
inline constexpr uint32_t ACS_PRIV_ADMIN = 0x2000;
inline constexpr uint32_t ACS_PRIV_ALL = 0x7FFF3FFF;      // "*"
inline constexpr uint32_t ACS_PRIV_UNKNOWN = 0x80000000;  // matches no word
std::span<const AcsPrivilege> Acs_privilege_table();
// The bit of a privilege name, ACS_PRIV_ALL for "*", ACS_PRIV_UNKNOWN else.
uint32_t acs_privilege_bit(std::string_view name);

// ---- operations ----
inline constexpr int ACS_NUM_OPERATIONS = 18;
std::span<const char* const> Acs_operation_table();
// The operation's row, or -1.
int acs_operation_row(std::string_view name);

// ---- rule arguments (codes 1..14 are rows 0..13) ----
inline constexpr int ACS_NUM_RULE_ARGS = 14;
struct AcsRuleArg {
    int code;
    const char* name;
};
std::span<const AcsRuleArg> Acs_rule_arg_table();
// The argument's row, or -1.
int acs_rule_arg_row(std::string_view name);
enum AcsArgRow {
    ACS_ARG_CV_FULLNAME = 0,
    ACS_ARG_SUBSYSTEM,
    ACS_ARG_CVTYPE,
    ACS_ARG_NAME,
    ACS_ARG_VERSION,
    ACS_ARG_STATUS,
    ACS_ARG_NEW_STATUS,
    ACS_ARG_OWNER,
    ACS_ARG_ATTRIBUTE,
    ACS_ARG_ROLE,
    ACS_ARG_RELATIONSHIP,
    ACS_ARG_TO_CVTYPE,
    ACS_ARG_TO_STATUS,
    ACS_ARG_TO_CV_FULLNAME,
};

// ---- results and audit flags ----
enum AcsResult { ACS_YES = 1, ACS_NO = 2, ACS_MAYBE = 3, ACS_EVAL = 4, ACS_USE = 5, ACS_QUIET = 6 };
enum AcsAudit {
    ACS_AUDIT_ALWAYS = 1,
    ACS_AUDIT_NEVER = 2,
    ACS_AUDIT_IFYES = 3,
    ACS_AUDIT_IFNO = 4,
    ACS_AUDIT_MAYBE = 5
};

// ---- bounds on rule texts ----
inline constexpr size_t ACS_MAX_TOKEN = 64 * 1024;
inline constexpr int ACS_MAX_MESSAGES = 100;  // per table, and per role text
inline constexpr int ACS_MAX_TABLES = 256;
inline constexpr int32_t ACS_MAX_RULE_NUMBER = 0x7FFFFFFF;

// ---- the rule set ----
struct AcsAgent {
    std::string user;
    uint32_t mask;
};
struct AcsCondition {
    int arg;  // rule argument row
    std::string value;
};
struct AcsRule {
    int table = 0;
    int32_t number = 0;
    // [first, end) in the set's lists.
    int first_agent = 0, end_agent = 0;
    int first_op = 0, end_op = 0;
    int first_cond = 0, end_cond = 0;
    int result = ACS_MAYBE;
    std::string result_arg;  // method or table name
    int used_table = -1;
    int audit = ACS_AUDIT_MAYBE;
    bool has_message = false;
    std::string message;
};
struct AcsTable {
    std::string name;
};

struct AcsRuleSet {
    AcsRuleSet();
    std::vector<AcsTable> tables;
    std::vector<AcsRule> rules;
    std::vector<AcsAgent> agents;
    std::vector<int> ops;  // operation rows; -1 for "*"
    std::vector<AcsCondition> conds;
    // index[table][operation]: rule indexes in ascending number, equal
    // numbers in text order.
    std::vector<std::array<std::vector<int>, ACS_NUM_OPERATIONS>> index;

    const std::vector<int>& rules_for(int table, int op) const;
    // The table of that name, appended when new; -1 when the cap is reached.
    int table_for(std::string_view name);
    // True when every rule's ranges and table references are in bounds.
    bool whole() const;
};

// Parses one table's text into the set (the text ends at its first NUL).
// Syntax messages are added below the error stack (at most
// ACS_MAX_MESSAGES), then 7114 with the table's name.
void acs_parse_rules(AcsRuleSet& set, int table, std::string_view text);
// Builds the index from the rules (replacing any earlier one).
void acs_build_index(AcsRuleSet& set);

// Parses role definitions into roles (a role given again replaces its
// word): 1, or 0 after 7121 for a line without a role name (the roles
// entered before it stay). 7122 for each unknown privilege (at most
// ACS_MAX_MESSAGES). vrx_admin keeps 0x2000 either way.
int acs_parse_roles(std::string_view text, std::unordered_map<std::string, uint32_t>& roles);

// A decimal number as the C library's atoi reads it (blanks, a sign, digits;
// anything else ends it; no digits is 0), clamped to 32 bits.
int32_t acs_atoi(std::string_view text);
