// Security rules as data (acs_rules.h): the fixed tables, the rule grammar
// with its recovery (a bad rule is skipped to the next ";" and taken back
// whole), the role definitions and the index by (table, operation).
//
// Rule texts come from whoever may write the administrator's attributes,
// so everything is bounded: tokens (64 KiB), messages per table (100),
// tables (256), rule numbers (0..2^31-1).
#define VRX_MODULE_PATH "src/acs/acs_secur"
#include "objmodel/acs/acs_rules.h"

#include <algorithm>
#include <limits>

#include "db/dbi/dbat.h"
#include "foundation/emi/emi.h"
#include "objmodel/acs/acs_scan.h"

namespace {

// Each privilege is one bit, so a role's word is the OR of the rows it names:
// PRIVILEGE_TRADITIONAL_WRITER and PRIVILEGE_TRADITIONAL_TESTER give 0x8 | 0x10 = 0x18. A new row
// needs a bit that no other row uses.
constexpr AcsPrivilege kPrivileges[ACS_NUM_PRIVILEGES] = {
    {"PRIVILEGE_TRADITIONAL_DEVELOPER", 0x1},
    {"PRIVILEGE_TRADITIONAL_COMPONENT_DEVELOPER", 0x2},
    {"PRIVILEGE_TRADITIONAL_TYPE_DEVELOPER", 0x4},
    {"PRIVILEGE_TRADITIONAL_WRITER", 0x8},
    {"PRIVILEGE_TRADITIONAL_TESTER", 0x10},
    {"PRIVILEGE_TRADITIONAL_BUILD_MGR", 0x20},
    {"PRIVILEGE_TRADITIONAL_XSM_MGR", 0x40},
    {"PRIVILEGE_TRADITIONAL_GROUP_MGR", 0x80},
    {"PRIVILEGE_TRADITIONAL_ASSIGNER", 0x100},
    {"PRIVILEGE_TRADITIONAL_QK_ADMIN", 0x1000},
    {"PRIVILEGE_TRADITIONAL_VRX_ADMIN", 0x2000},
    {"PRIVILEGE_MANAGE_PROCESS_RULES", 0x10000},
    {"PRIVILEGE_MANAGE_RELEASES", 0x20000},
    {"PRIVILEGE_MANAGE_WORKFLOWS", 0x40000},
    {"PRIVILEGE_CREATE_OBJECTS", 0x80000},
    {"PRIVILEGE_MANAGE_PROJECT_PURPOSES", 0x100000},
    {"PRIVILEGE_CREATE_AND_ASSIGN_TASKS", 0x200000},
    {"PRIVILEGE_ASSIGN_FOREIGN_TASKS", 0x400000},
};

// The position of a name is what parsed rules store for an operation and what the index takes as
// its second subscript, so rows moved here change the meaning of a rule set that was already
// parsed.
constexpr const char* kOperations[ACS_NUM_OPERATIONS] = {
    "attr_create", "attr_delete",  "attr_modify",  "attr_set_value", "attr_value",
    "bsite_bind",  "bsite_create", "bsite_delete", "bsite_modify",   "cv_build",
    "cv_create",   "cv_delete",    "cv_modify",    "cv_reconfigure", "cv_set_status",
    "cv_relate",   "cv_unrelate",  "set_role",
};

// acs_rule_arg_row answers the position in this table, not the number in the first field:
// "subsystem" is row 1 although its number is 2. Conditions store the row, so the ACS_ARG_
// constants compared with it in add_condition have to be rows too.
constexpr AcsRuleArg kRuleArgs[ACS_NUM_RULE_ARGS] = {
    {1, "cv_fullname"}, {2, "subsystem"},       {3, "cvtype"},        {4, "name"},
    {5, "version"},     {6, "status"},          {7, "new_status"},    {8, "owner"},
    {9, "attribute"},   {10, "role"},           {11, "relationship"}, {12, "to_cvtype"},
    {13, "to_status"},  {14, "to_cv_fullname"},
};

// rules_for returns a reference, so its empty answer needs an object that outlives the call.
const std::vector<int> kNoRules;

// A token for a message: cut to 64 bytes and "..." when it is over the cap.
std::string shown(std::string_view text) {
    if (text.size() <= ACS_MAX_TOKEN) return std::string(text);
    return std::string(text.substr(0, 64)) + "...";
}

// Takes off the opening quote, and the closing one only when it is the same character: 'abc' and
// an unclosed 'abc both give abc, and a lone quote gives an empty string. Quotes inside the text
// stay.
std::string unquote(const std::string& text) {
    if (text.empty() || (text[0] != '\'' && text[0] != '"')) return text;
    if (text.size() >= 2 && text.back() == text[0]) return text.substr(1, text.size() - 2);
    return text.substr(1);
}

// A recursive-descent parser for one table's text with one token of lookahead. run drives it rule
// by rule; rule appends agents, operations and conditions to the set's shared lists as it reads
// them, and adds the rule itself only after its closing ";".
class RuleParser {
  public:
    RuleParser(AcsRuleSet& set, int table, std::string_view text)
        : set_(set), table_(table), src_(text) {}

    // Reads the first token, since rule expects its first token to be current already and leaves
    // the one after ";" current on success.
    void run() {
        next();
        while (code_ != ACS_TOK_END) {
            const Marks marks = mark();
            if (!rule()) {
                take_back(marks);
                // The failing token may itself be the ";" that ends the bad rule, so the skip
                // tests the current token before it reads on. Otherwise the good rule that follows
                // would be lost as well.
                ++errors_;
                while (code_ != ACS_TOK_SEMICOLON && code_ != ACS_TOK_END) next();
                if (code_ == ACS_TOK_SEMICOLON) next();
            }
        }
        if (errors_ > 0) {
            // One closing message per table, however many rules failed. It goes out directly and
            // not through message, so the cap cannot swallow it.
            emi_append(0, 1, VRX_MODULE_PATH, __LINE__, 0, 7114, {set_.tables[table_].name});
        }
    }

  private:
    // The lengths of the set's lists before a rule. Rules refer to the lists by index ranges, so
    // cutting back to these lengths leaves the ranges of earlier rules intact.
    struct Marks {
        size_t rules, agents, ops, conds;
    };

    // Overwrites text_, so whatever a rule wants to keep of a token must be copied before the next
    // call.
    void next() {
        code_ = acs_scan(src_, text_);
        too_long_ = text_.size() > ACS_MAX_TOKEN;
    }
    // A token over the cap matches no kind at all, so each place that expects a token through this
    // test rejects it as a syntax error.
    bool is(int code) const { return code_ == code && !too_long_; }

    // Errors and unknown-privilege messages count against the same cap. Past it parsing goes on
    // silently, and errors_ still counts the dropped rules.
    void message(int sev, int32_t msgno, std::initializer_list<emi_arg> args) {
        if (messages_ >= ACS_MAX_MESSAGES) return;
        ++messages_;
        emi_append(0, sev, VRX_MODULE_PATH, __LINE__, 0, msgno, args);
    }
    // An error at the current token: the rule is dropped.
    bool fail(int32_t msgno) {
        message(3, msgno, {shown(text_)});
        return false;
    }
    bool syntax() { return fail(7112); }

    Marks mark() const {
        return {set_.rules.size(), set_.agents.size(), set_.ops.size(), set_.conds.size()};
    }
    void take_back(const Marks& m) {
        set_.rules.resize(m.rules);
        set_.agents.resize(m.agents);
        set_.ops.resize(m.ops);
        set_.conds.resize(m.conds);
    }

    // Grammar: an optional number and ":", agents, ":", operations, ":", conditions, ":", result,
    // then optionally ":" audit and after that ":" message, closed by ";". For example: 10:
    // joe/PRIVILEGE_MANAGE_RELEASES: cv_delete: status=working: no: always: 'Ask first'; On false
    // the lists may hold part of a rule, which the caller must take back.
    bool rule() {
        AcsRule r;
        r.table = table_;
        // Needed here because the number test below looks at code_ directly and would let an
        // overlong run of digits through.
        if (too_long_) return syntax();
        // A first word that opens with a digit is read as the rule's number, so an agent whose
        // name starts with a digit needs a number in front of it.
        if (code_ == ACS_TOK_WORD && text_[0] >= '0' && text_[0] <= '9') {
            r.number = std::max<int32_t>(0, acs_atoi(text_));
            next();
            if (!is(ACS_TOK_COLON)) return syntax();
            next();
        }
        r.first_agent = static_cast<int>(set_.agents.size());
        for (;;) {
            if (!is(ACS_TOK_WORD)) return syntax();
            // The first "/" splits the agent: joe/PRIVILEGE_MANAGE_RELEASES gives the name joe and
            // the mask 0x20000. Any later "/" belongs to the privilege and makes it unknown.
            const size_t slash = text_.find('/');
            if (slash == std::string::npos) return fail(7125);
            const std::string priv = text_.substr(slash + 1);
            const uint32_t mask = acs_privilege_bit(priv);
            // An unknown privilege is reported but does not drop the rule: the agent stays, with
            // ACS_PRIV_UNKNOWN as its mask.
            if (mask == ACS_PRIV_UNKNOWN) {
                message(2, 7124, {priv, set_.tables[table_].name});
            }
            set_.agents.push_back({text_.substr(0, slash), mask});
            next();
            if (is(ACS_TOK_COMMA)) {
                next();
                continue;
            }
            if (is(ACS_TOK_COLON)) break;
            return syntax();
        }
        r.end_agent = static_cast<int>(set_.agents.size());
        next();
        r.first_op = static_cast<int>(set_.ops.size());
        for (;;) {
            if (!is(ACS_TOK_WORD)) return syntax();
            // "*" is stored as -1, the same value that acs_operation_row gives for an unknown
            // name, hence the second look at the text.
            const int op = text_ == "*" ? -1 : acs_operation_row(text_);
            if (op == -1 && text_ != "*") return fail(7110);
            set_.ops.push_back(op);
            next();
            if (is(ACS_TOK_COMMA)) {
                next();
                continue;
            }
            if (is(ACS_TOK_COLON)) break;
            return syntax();
        }
        r.end_op = static_cast<int>(set_.ops.size());
        next();
        r.first_cond = static_cast<int>(set_.conds.size());
        // Conditions may be missing altogether, which leaves an empty range. Since the loop tests
        // for ":" first, a comma right before the ":" is accepted too, unlike in the agent and
        // operation lists.
        while (!is(ACS_TOK_COLON)) {
            if (!is(ACS_TOK_WORD)) return syntax();
            const int arg = acs_rule_arg_row(text_);
            if (arg == -1) return fail(7108);
            next();
            if (!is(ACS_TOK_EQUALS)) return syntax();
            next();
            if (!is(ACS_TOK_WORD) && !is(ACS_TOK_STRING)) return syntax();
            add_condition(arg, unquote(text_));
            next();
            if (is(ACS_TOK_COMMA)) {
                next();
                continue;
            }
            if (!is(ACS_TOK_COLON)) return syntax();
        }
        r.end_cond = static_cast<int>(set_.conds.size());
        next();
        if (!is(ACS_TOK_WORD)) return syntax();
        if (text_ == "yes") {
            r.result = ACS_YES;
        } else if (text_ == "no") {
            r.result = ACS_NO;
        } else if (text_ == "maybe") {
            r.result = ACS_MAYBE;
        } else if (text_ == "eval") {
            r.result = ACS_EVAL;
        } else if (text_ == "use") {
            r.result = ACS_USE;
        } else {
            return fail(7111);
        }
        next();
        // Only these two results take an argument. For "use" the table is registered at once,
        // which is how the load comes to read it later; at the table limit table_for answers -1
        // and the rule counts as a syntax error.
        if (r.result == ACS_EVAL || r.result == ACS_USE) {
            if (!is(ACS_TOK_WORD)) return syntax();
            r.result_arg = text_;
            if (r.result == ACS_USE) {
                r.used_table = set_.table_for(text_);
                if (r.used_table == -1) return syntax();
            }
            next();
        }
        if (is(ACS_TOK_COLON)) {
            next();
            if (!is(ACS_TOK_WORD)) return syntax();
            static constexpr std::pair<const char*, int> kAudits[] = {{"always", ACS_AUDIT_ALWAYS},
                                                                      {"never", ACS_AUDIT_NEVER},
                                                                      {"ifyes", ACS_AUDIT_IFYES},
                                                                      {"ifno", ACS_AUDIT_IFNO},
                                                                      {"maybe", ACS_AUDIT_MAYBE}};
            auto it = std::find_if(std::begin(kAudits), std::end(kAudits),
                                   [&](const auto& a) { return text_ == a.first; });
            if (it == std::end(kAudits)) return fail(7109);
            r.audit = it->second;
            next();
            // A message can only follow an audit word, so a rule that wants a message must spell
            // out its audit.
            if (is(ACS_TOK_COLON)) {
                next();
                if (!is(ACS_TOK_WORD) && !is(ACS_TOK_STRING)) return syntax();
                r.has_message = true;
                r.message = unquote(text_);
                next();
            }
        }
        if (!is(ACS_TOK_SEMICOLON)) return syntax();
        next();
        // Nothing can fail after this point, so the rule list holds complete rules only.
        set_.rules.push_back(std::move(r));
        return true;
    }

    void add_condition(int arg, std::string value) {
        if (arg != ACS_ARG_CV_FULLNAME && arg != ACS_ARG_TO_CV_FULLNAME) {
            set_.conds.push_back({arg, std::move(value)});
            return;
        }
        // Up to four parts; the version keeps any further "/".
        static constexpr int kParts[] = {ACS_ARG_SUBSYSTEM, ACS_ARG_CVTYPE, ACS_ARG_NAME,
                                         ACS_ARG_VERSION};
        std::string_view rest = value;
        for (int i = 0; i < 4; ++i) {
            std::string_view part = rest;
            if (i < 3) {
                const size_t slash = rest.find('/');
                part = rest.substr(0, slash);
                rest =
                    slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            }
            if (!part.empty() && part != "*") set_.conds.push_back({kParts[i], std::string(part)});
            // A short name ends here; the parts it leaves out stay unconstrained.
            if (rest.empty() && i < 3) break;
        }
    }

    AcsRuleSet& set_;
    int table_;
    AcsTextSource src_;
    int code_ = ACS_TOK_END;
    std::string text_;
    bool too_long_ = false;
    int errors_ = 0;
    int messages_ = 0;
};

// "=" and ";" count as plain blanks, so "writer = A; B" and "writer A B" define the same role.
bool role_sep(char c) { return c == ' ' || c == '\t' || c == '=' || c == ';'; }

}  // namespace

std::span<const AcsPrivilege> Acs_privilege_table() { return kPrivileges; }

// Serves both rule agents and role definitions. The match is exact and case-sensitive, and "*"
// stands for ACS_PRIV_ALL.
uint32_t acs_privilege_bit(std::string_view name) {
    if (name == "*") return ACS_PRIV_ALL;
    for (const AcsPrivilege& p : kPrivileges) {
        if (name == p.name) return p.bit;
    }
    return ACS_PRIV_UNKNOWN;
}

std::span<const char* const> Acs_operation_table() { return kOperations; }

int acs_operation_row(std::string_view name) {
    for (int i = 0; i < ACS_NUM_OPERATIONS; ++i) {
        if (name == kOperations[i]) return i;
    }
    return -1;
}

std::span<const AcsRuleArg> Acs_rule_arg_table() { return kRuleArgs; }

int acs_rule_arg_row(std::string_view name) {
    for (int i = 0; i < ACS_NUM_RULE_ARGS; ++i) {
        if (name == kRuleArgs[i].name) return i;
    }
    return -1;
}

// Reads like C's atoi, but clamps instead of overflowing; text without digits gives 0, and reading
// stops at the first non-digit.
int32_t acs_atoi(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    int64_t v = 0;
    constexpr int64_t kCap = int64_t{1} << 32;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Digits are dropped once v reaches 2^32, which keeps the product far inside 64 bits while
        // v is already past the 32-bit range. For 99999999999 the last digit is ignored, and
        // 9999999999 is clamped to 2147483647.
        if (v < kCap) v = v * 10 + (text[i] - '0');
    }
    if (neg) v = -v;
    v = std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(v);
}

// Row 0 is the root table, so the load's walk over the tables has somewhere to start.
AcsRuleSet::AcsRuleSet() { tables.push_back({"security_root"}); }

// Out-of-range arguments give the empty list, and so does every lookup before acs_build_index has
// run. The reference is into the index and does not survive a rebuild.
const std::vector<int>& AcsRuleSet::rules_for(int table, int op) const {
    if (table < 0 || static_cast<size_t>(table) >= index.size() || op < 0 ||
        op >= ACS_NUM_OPERATIONS) {
        return kNoRules;
    }
    return index[static_cast<size_t>(table)][static_cast<size_t>(op)];
}

// Finds or adds. A name already listed keeps its row, so tables that "use" each other in a circle
// do not make the load's walk endless. Adding may move the elements, so callers should hold a row
// or a copy of the name across this call, not a reference.
int AcsRuleSet::table_for(std::string_view name) {
    for (size_t i = 0; i < tables.size(); ++i) {
        if (tables[i].name == name) return static_cast<int>(i);
    }
    if (tables.size() >= ACS_MAX_TABLES) return -1;
    tables.push_back({std::string(name)});
    return static_cast<int>(tables.size() - 1);
}

// Checks the ranges and enum values that readers of the set index by. Agents and operations must
// be non-empty, conditions may be empty.
bool AcsRuleSet::whole() const {
    const auto in = [](int first, int end, size_t size, bool nonempty) {
        return first >= 0 && first <= end && static_cast<size_t>(end) <= size &&
               (!nonempty || first < end);
    };
    for (const AcsRule& r : rules) {
        if (r.table < 0 || static_cast<size_t>(r.table) >= tables.size()) return false;
        if (!in(r.first_agent, r.end_agent, agents.size(), true)) return false;
        if (!in(r.first_op, r.end_op, ops.size(), true)) return false;
        if (!in(r.first_cond, r.end_cond, conds.size(), false)) return false;
        if (r.number < 0) return false;
        if (r.result < ACS_YES || r.result > ACS_USE) return false;
        if (r.audit < ACS_AUDIT_ALWAYS || r.audit > ACS_AUDIT_MAYBE) return false;
        // Holds both ways: a "use" rule needs a valid table, and any other rule must not carry
        // one.
        if ((r.result == ACS_USE) !=
            (r.used_table >= 0 && static_cast<size_t>(r.used_table) < tables.size())) {
            return false;
        }
    }
    return true;
}

void acs_parse_rules(AcsRuleSet& set, int table, std::string_view text) {
    if (table < 0 || static_cast<size_t>(table) >= set.tables.size()) return;
    RuleParser(set, table, text).run();
}

// The index holds positions in set.rules, so it must be built again after rules or tables are
// added. Tables without rules get empty lists.
void acs_build_index(AcsRuleSet& set) {
    set.index.assign(set.tables.size(), {});
    for (size_t i = 0; i < set.rules.size(); ++i) {
        const AcsRule& r = set.rules[i];
        auto& lists = set.index[static_cast<size_t>(r.table)];
        // Marks instead of direct appends, so a rule that names an operation twice, or both "*"
        // and cv_create, enters each list once.
        std::array<bool, ACS_NUM_OPERATIONS> named{};
        for (int k = r.first_op; k < r.end_op; ++k) {
            const int op = set.ops[static_cast<size_t>(k)];
            if (op == -1) {
                named.fill(true);
            } else {
                named[static_cast<size_t>(op)] = true;
            }
        }
        for (size_t op = 0; op < named.size(); ++op) {
            if (named[op]) lists[op].push_back(static_cast<int>(i));
        }
    }
    for (auto& lists : set.index) {
        for (auto& list : lists) {
            // Lowest number first. The sort must be stable: rules with equal numbers keep the
            // order in which they were parsed.
            std::stable_sort(list.begin(), list.end(), [&](int a, int b) {
                return set.rules[static_cast<size_t>(a)].number <
                       set.rules[static_cast<size_t>(b)].number;
            });
        }
    }
}

// Adds to what roles already holds; clearing is the caller's job. A line such as "rel =
// PRIVILEGE_MANAGE_RELEASES; PRIVILEGE_CREATE_OBJECTS" gives rel the word 0x20000 | 0x80000 =
// 0xA0000. Unknown privileges are reported and left out without changing the result.
int acs_parse_roles(std::string_view text, std::unordered_map<std::string, uint32_t>& roles) {
    roles["vrx_admin"] = ACS_PRIV_ADMIN;
    int messages = 0;
    int ok = 1;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const std::string_view full = line;
        while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string_view> words;
        size_t i = 0;
        // The role name stands first on the line: a line that opens with a
        // separator has none.
        bool first = true;
        while (i < line.size()) {
            if (role_sep(line[i])) {
                if (first) {
                    // An empty first word marks the missing name; without it the first privilege
                    // would be taken for the role.
                    words.push_back({});
                    first = false;
                }
                ++i;
                continue;
            }
            size_t j = i;
            while (j < line.size() && !role_sep(line[j])) ++j;
            words.push_back(line.substr(i, j - i));
            first = false;
            i = j;
        }
        // A line without a role name ends the reading: later lines are ignored, the roles before
        // it stay, and the answer is 0.
        if (words.empty() || words[0].empty()) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7121, {shown(full)});
            ok = 0;
            break;
        }
        const std::string role(words[0]);
        uint32_t word = 0;
        for (size_t k = 1; k < words.size(); ++k) {
            if (words[k].empty()) continue;
            const uint32_t bit = acs_privilege_bit(words[k]);
            if (bit == ACS_PRIV_UNKNOWN) {
                if (messages < ACS_MAX_MESSAGES) {
                    ++messages;
                    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7122, {shown(words[k]), shown(role)});
                }
                continue;
            }
            word |= bit;
        }
        // A role defined twice keeps only its last line; the words are not merged.
        roles[role] = word;
    }
    // A line for vrx_admin may have replaced the word set at the start, so the administrator bits
    // are put back whatever the text says.
    roles["vrx_admin"] |= ACS_PRIV_ADMIN;
    return ok;
}
