// Security checks (acs_check.h): the evaluation of the rule tables for one
// operation, the merge of results and audit flags by rule number, the
// eval and audit methods of the administrator object version, the audit
// line, role words and the set-role check.
//
// The evaluation state of a check lives on its own stack frame, and the
// rule set is held for the check's length: an eval method or a display
// name may run operations whose checks (or even a reload) would otherwise
// change the outer verdict under it. Checks nest at most 32 deep.
#define VRX_MODULE_PATH "src/acs/acs_secur"
#include "objmodel/acs/acs_check.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/dbi/db_compver.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dutl.h"
#include "objmodel/acs/acs.h"
#include "objmodel/acs/acs_session.h"
#include "objmodel/am/am.h"

namespace {

constexpr int32_t kNoNumber = 32767;
constexpr const char* kViolation = "Security violation.";

struct TableEval {
    int state = 0;  // 0 not visited, 1 in progress, 2 done
    int result = ACS_YES;
    int audit = ACS_AUDIT_NEVER;
    int32_t rnum = kNoNumber;
    int32_t anum = kNoNumber;
    const std::string* msg = nullptr;
};

struct Check {
    const AcsRuleSet& set;
    const char* op_name;
    int op;
    CVID cv;
    CVID admin;
    uint32_t word;
    std::string user;
    std::array<std::optional<std::string>, ACS_NUM_RULE_ARGS> values;
    std::vector<TableEval> tables;
    const char* const* names;
    const char* const* vals;
};

class DepthGuard {
  public:
    DepthGuard() { ++acs_state().check_depth; }
    ~DepthGuard() { --acs_state().check_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

// Pushes the denial of an operation with a message of the rules (or ours).
int deny(const char* op, CVID cv, const std::string& text) {
    const std::string name = op ? op : "";
    if (cv != 0) {
        const std::string shown = acs_display_name(cv);
        emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 7118, {name, shown, text});
    } else {
        emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 7117, {name, text});
    }
    return 0;
}

bool agent_applies(const Check& c, const AcsRule& r) {
    for (int i = r.first_agent; i < r.end_agent; ++i) {
        const AcsAgent& a = c.set.agents[static_cast<size_t>(i)];
        // The user text binds: an agent for bob is not an agent for alice.
        if (!a.user.empty() && a.user != "*" && a.user != c.user) continue;
        if (a.mask == ACS_PRIV_UNKNOWN) continue;
        if (a.mask == ACS_PRIV_ALL || (a.mask & c.word) != 0) return true;
    }
    return false;
}

// The object's part for a condition; nullopt when the argument has none or
// it cannot be read (the caller's value is used then).
std::optional<std::string> object_part(const Check& c, int arg) {
    if (c.cv == 0) return std::nullopt;
    const char* v = nullptr;
    switch (arg) {
        case ACS_ARG_SUBSYSTEM:
            v = dbcv_subsystem(c.cv);
            break;
        case ACS_ARG_CVTYPE:
            v = dbcv_cvtype(c.cv);
            break;
        case ACS_ARG_NAME:
            v = dbcv_name(c.cv);
            break;
        case ACS_ARG_VERSION:
            v = dbcv_version(c.cv);
            break;
        case ACS_ARG_OWNER:
            v = dbcv_owner(c.cv);
            break;
        case ACS_ARG_STATUS: {
            const int32_t code = acs_cv_status_code(c.cv);
            if (code == -1) return std::nullopt;
            return std::string(Acs_int_to_status(code));
        }
        default:
            return std::nullopt;
    }
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool conditions_hold(const Check& c, const AcsRule& r) {
    for (int i = r.first_cond; i < r.end_cond; ++i) {
        const AcsCondition& cond = c.set.conds[static_cast<size_t>(i)];
        if (cond.value == "*") continue;
        std::optional<std::string> have = object_part(c, cond.arg);
        if (!have) have = c.values[static_cast<size_t>(cond.arg)];
        if (!have || *have != cond.value) return false;
    }
    return true;
}

// Arguments shared by the eval and audit methods; the arrays live in mtx.
bool push_common(AmFrame& f, MTXID mtx, const char* op, CVID cv, const char* const* names,
                 const char* const* vals) {
    std::vector<const char*> ns, vs;
    for (size_t i = 0; names != nullptr && names[i] != nullptr; ++i) {
        ns.push_back(names[i]);
        vs.push_back(vals != nullptr && vals[i] != nullptr ? vals[i] : "");
    }
    ns.push_back(nullptr);
    vs.push_back(nullptr);
    dval na{}, va{};
    return f.push_string(op) && f.push_int(BT_CV, cv) &&
           dutl_array_from_strings(mtx, ns.data(), &na) && f.push_cell(&na) &&
           dutl_array_from_strings(mtx, vs.data(), &va) && f.push_cell(&va);
}

// A method attribute of the administrator (no inheritance): the id, none
// (also for an attribute that is not a method), or the error value.
ATTRID admin_method(CVID admin, const char* name) {
    const ATTRID at = Am_find_attr(admin, name, 0);
    if (am_is_err(at) || am_is_none(at)) return at;
    const ENTID t = am_attr_type(at);
    if (t == -1) return AM_ATTRID_ERR;
    const AmValueType* vt = am_value_type(t);
    if (vt == nullptr) return AM_ATTRID_ERR;
    // Only code runs: a data attribute's text is never compiled.
    return vt->is_method ? at : ATTRID_NULL;
}

// 1, 2 or 6; -1 when the lookup failed.
int run_eval(const Check& c, const std::string& name) {
    const ATTRID at = admin_method(c.admin, name.c_str());
    if (am_is_err(at)) return -1;
    if (am_is_none(at)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7107, {name});
        return ACS_NO;
    }
    const MTXID tmp = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (tmp == MTXID_BAD) return ACS_NO;
    AmFrame f(tmp);
    int answer = ACS_NO;
    dval res{};
    dval_set(&res, BT_VOID, 0, MTXID_BAD, 0);
    if (push_common(f, tmp, c.op_name, c.cv, c.names, c.vals) &&
        Am_run_method(at, name.c_str(), f.args(), tmp, &res) && (res.header & dval::INIT)) {
        const uint32_t bt = dval_get_rawtype(&res);
        const int32_t v = res.ptrval.ival;
        if (bt == BT_INTEGER && (v == ACS_YES || v == ACS_NO || v == ACS_QUIET)) answer = v;
        if (bt == BT_BOOLEAN) answer = v ? ACS_YES : ACS_NO;
    }
    mtx_close(tmp);
    return answer;
}

int32_t clamp_sum(int64_t a, int64_t b) {
    return static_cast<int32_t>(std::min<int64_t>(a + b, ACS_MAX_RULE_NUMBER));
}

bool eval_table(Check& c, int t) {
    TableEval& te = c.tables[static_cast<size_t>(t)];
    if (te.state == 1) {
        emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 7101,
                 {c.set.tables[static_cast<size_t>(t)].name});
        return false;
    }
    if (te.state == 2) return true;
    te = TableEval{};
    te.state = 1;
    for (int ri : c.set.rules_for(t, c.op)) {
        const AcsRule& r = c.set.rules[static_cast<size_t>(ri)];
        if (r.number > te.rnum && r.number > te.anum) break;
        if (!agent_applies(c, r) || !conditions_hold(c, r)) continue;
        int res = r.result;
        int aud = r.audit;
        int32_t rn = r.number, an = r.number;
        const std::string* msg = r.has_message ? &r.message : nullptr;
        if (r.result == ACS_EVAL) {
            res = run_eval(c, r.result_arg);
            if (res < 0) return false;
        } else if (r.result == ACS_USE) {
            if (!eval_table(c, r.used_table)) return false;
            const TableEval& u = c.tables[static_cast<size_t>(r.used_table)];
            res = u.result;
            aud = u.audit;
            msg = u.msg;
            rn = clamp_sum(u.rnum, r.number);
            an = clamp_sum(u.anum, r.number);
        }
        // The result: a denial wins at an equal number.
        if (res == ACS_YES && rn < te.rnum) {
            te.result = res;
            te.rnum = rn;
        } else if ((res == ACS_NO || res == ACS_QUIET) && rn <= te.rnum) {
            te.result = res;
            te.rnum = rn;
            te.msg = msg;
        }
        // The audit flag.
        if (aud == ACS_AUDIT_ALWAYS && an <= te.anum) {
            te.audit = aud;
            te.anum = an;
        } else if (aud == ACS_AUDIT_NEVER && an < te.anum) {
            te.audit = aud;
            te.anum = an;
        } else if (aud == ACS_AUDIT_IFYES || aud == ACS_AUDIT_IFNO) {
            const int other = aud == ACS_AUDIT_IFYES ? ACS_AUDIT_IFNO : ACS_AUDIT_IFYES;
            if (an == te.anum && te.audit == other) {
                te.audit = ACS_AUDIT_ALWAYS;
            } else if (an < te.anum || (an == te.anum && te.audit == ACS_AUDIT_NEVER)) {
                te.audit = aud;
                te.anum = an;
            }
        }
    }
    te.state = 2;
    return true;
}

// One audit line: control characters in the session texts are written as
// "\xNN", so one audit stays one line.
void escape_into(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char ch : text) {
        if (ch < 0x20 || ch == 0x7F) {
            out += "\\x";
            out += kHex[ch >> 4];
            out += kHex[ch & 0xF];
        } else {
            out += static_cast<char>(ch);
        }
    }
}

void print_audit_line(const char* op, int outcome) {
    std::string line = "AUDIT:  ";
    line += op;
    line += outcome ? " succeeded by " : " attempt failed by ";
    escape_into(line, acs_session_user());
    line += " as ";
    escape_into(line, acs_session_role());
    line += ".\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int32_t Acs_get_privileges_by_role(const char* role) {
    const AcsState& st = acs_state();
    if (!st.roles_loaded || role == nullptr) return 0;
    auto it = st.roles.find(role);
    return it == st.roles.end() ? 0 : static_cast<int32_t>(it->second);
}

int Acs_chk_secur(const char* operation, CVID cv, const char* const* names,
                  const char* const* values, AcsAuditToken* token) {
    if (token != nullptr) *token = AcsAuditToken{};
    AcsState& st = acs_state();
    if (!st.enabled) return 1;
    const int op = acs_operation_row(operation ? operation : "");
    if (op == -1) return deny(operation, cv, "Unknown operation.");
    const std::string user = acs_session_user();
    if (user.empty() || *acs_session_role() == '\0') {
        return deny(operation, cv, "No session user or role.");
    }
    if (st.rules_state == AcsState::RULES_LOADING) return 1;
    if (st.rules_state != AcsState::RULES_LOADED || !st.rules) {
        return deny(operation, cv, "Security rules not loaded.");
    }
    const uint32_t word = acs_privilege_word();
    if (user == st.admin_user) {
        if (op == acs_operation_row("set_role") || (word & ACS_PRIV_ADMIN)) return 1;
    }
    if (st.check_depth >= ACS_MAX_CHECK_DEPTH) {
        return deny(operation, cv, "Security check nested too deeply.");
    }
    DepthGuard depth;
    // Held for the check: a reload during an eval method cannot free it.
    const std::shared_ptr<const AcsRuleSet> set = st.rules;
    Check c{*set, operation, op, cv, st.admin, word, user, {}, {}, names, values};
    for (size_t i = 0; names != nullptr && names[i] != nullptr; ++i) {
        const int arg = acs_rule_arg_row(names[i]);
        if (arg == -1) {
            emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 7102, {names[i]});
            return 0;
        }
        if (values != nullptr && values[i] != nullptr) {
            c.values[static_cast<size_t>(arg)] = std::string(values[i]);
        }
    }
    c.tables.resize(set->tables.size());
    const bool ok = eval_table(c, 0);
    const TableEval& root = c.tables[0];
    const bool allowed = ok && root.result == ACS_YES;
    if (ok) {
        if (root.audit == ACS_AUDIT_ALWAYS || (root.audit == ACS_AUDIT_IFYES && allowed)) {
            if (token != nullptr) token->op = op;
        } else if (root.audit == ACS_AUDIT_IFNO && !allowed) {
            AcsAuditToken now{op};
            Acs_audit_operation(operation, cv, names, values, 0, &now);
        }
    }
    if (!allowed && !(ok && root.result == ACS_QUIET)) {
        deny(operation, cv, ok && root.msg != nullptr ? *root.msg : std::string(kViolation));
    }
    return allowed ? 1 : 0;
}

int Acs_audit_operation(const char* operation, CVID cv, const char* const* names,
                        const char* const* values, int outcome, AcsAuditToken* token) {
    const int op = acs_operation_row(operation ? operation : "");
    if (token == nullptr || !token->pending() || op == -1 || token->op != op) return 1;
    token->op = -1;
    const AcsState& st = acs_state();
    if (!st.enabled) return 1;
    const ATTRID at = admin_method(st.admin, "audit");
    if (am_is_err(at)) return 0;
    if (am_is_none(at)) {
        print_audit_line(operation, outcome);
        return 1;
    }
    const MTXID tmp = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (tmp == MTXID_BAD) return 0;
    AmFrame f(tmp);
    dval res{};
    dval_set(&res, BT_VOID, 0, MTXID_BAD, 0);
    int rc = 0;
    if (push_common(f, tmp, operation, cv, names, values) &&
        f.push_int(BT_BOOLEAN, outcome ? 1 : 0) &&
        Am_run_method(at, "audit", f.args(), tmp, &res) && (res.header & dval::INIT) &&
        dval_get_rawtype(&res) == BT_BOOLEAN) {
        rc = res.ptrval.ival != 0 ? 1 : 0;
    }
    mtx_close(tmp);
    return rc;
}

int Acs_chk_role(const char* role) {
    const char* names[] = {"role", nullptr};
    const char* values[] = {role ? role : "", nullptr};
    AcsAuditToken token;
    if (!Acs_chk_secur("set_role", 0, names, values, &token)) return 0;
    return Acs_audit_operation("set_role", 0, names, values, 1, &token);
}
