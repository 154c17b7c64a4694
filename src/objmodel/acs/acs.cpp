// Access control (acs.h): the status and transition tables loaded by
// scripts, the access check by the status's modes, the status-change check
// with the static rules for models and projects, status names and codes,
// and the one-entry status-code cache. The cache is emptied by uncache, by
// every status this module stores, and when work is rolled back or another
// database opened (the managers' store hooks), so a cancelled status never
// grants its modes.
#define VRX_MODULE_PATH "src/acs/acs"
#include "objmodel/acs/acs.h"

#include <cstdio>
#include <string_view>

#include "db/dbi/db_compver.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "objmodel/acs/acs_scan.h"
#include "objmodel/acs/acs_session.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/mgrs/mgrs.h"

namespace {

// Decides from an object's status code what may be done with it and which status it may take next.
// Scripts load the tables through Acs_init_access into the one AcsState; acs_cv_status_code turns
// an object's stored status text into a code, and the access check, the transition check and the
// list of legal states start from that code. Acs_set_status runs Acs_chk_tran and the store in one
// transaction. The tables must be loaded first, since Acs_set_status refuses every change without
// them.
constexpr std::array<const char*, 31> kModeNames = [] {
    std::array<const char*, 31> a{};
    a.fill("");
    const char* named[] = {"read",   "write",   "bind", "derive",
                           "static", "private", "eval", "default"};
    // The index is the bit number: "read" is bit 0 (0x1) and "default" is bit 7 (0x80). The fill
    // above leaves no null pointer in the other 23 places.
    for (size_t i = 0; i < 8; ++i) a[i] = named[i];
    return a;
}();

// Returns a pointer into the status table, good only until the next successful Acs_init_access;
// with duplicate codes the first row wins.
const AcsState::Status* find_code(int32_t code) {
    for (const AcsState::Status& s : acs_state().statuses) {
        if (s.code == code) return &s;
    }
    return nullptr;
}

// The display name of a message, or the fixed text when it cannot be had
// (what the failed lookup pushed goes).
std::string display_name(CVID cv) {
    const int tag = etag_new();
    dval v{};
    std::string out = "requested object version";
    if (Cvm_objectname(cv, &v) && dval_get_rawtype(&v) == BT_STRING && (v.header & dval::INIT) &&
        v.ptrval.pval != nullptr) {
        out = dstr_getstr(&v);
    } else {
        emi_clear(tag);
    }
    if (tag != 0) etag_free(tag);
    return out;
}

}  // namespace

std::string acs_display_name(CVID cv) { return display_name(cv); }

void AcsState::reset_for_tests() {
    *this = AcsState{};
    acs_scan_reset_for_tests();
}

AcsState& acs_state() {
    static AcsState s;
    return s;
}

std::span<const char* const> Acs_mode_names() { return kModeNames; }

// Off lets Acs_chk_access pass everything; Acs_chk_tran does not look at the switch, so status
// changes are still checked.
void Acs_enable(int on) { acs_state().enabled = on; }

int Acs_init_access(std::span<const char* const> status_names, std::span<const int32_t> codes,
                    int32_t status_count, std::span<const char* const> transition_names,
                    std::span<const int32_t> from_codes, std::span<const int32_t> to_codes,
                    int32_t transition_count) {
    // A negative count is treated as 0, which loads an empty table.
    const size_t ns = status_count > 0 ? static_cast<size_t>(status_count) : 0;
    const size_t nt = transition_count > 0 ? static_cast<size_t>(transition_count) : 0;
    if (ns > status_names.size() || ns > codes.size() || nt > transition_names.size() ||
        nt > from_codes.size() || nt > to_codes.size()) {
        return 0;
    }
    // Filled aside first, so a nil name found halfway leaves the tables in use untouched.
    std::vector<AcsState::Status> statuses;
    std::vector<AcsState::Transition> transitions;
    statuses.reserve(ns);
    transitions.reserve(nt);
    for (size_t i = 0; i < ns; ++i) {
        if (status_names[i] == nullptr) return 0;
        statuses.push_back({codes[i], status_names[i]});
    }
    for (size_t j = 0; j < nt; ++j) {
        if (transition_names[j] == nullptr) return 0;
        transitions.push_back({from_codes[j], to_codes[j], transition_names[j]});
    }
    AcsState& st = acs_state();
    // The status cache can stay: it holds the object's own code, which does not depend on these
    // tables.
    st.statuses = std::move(statuses);
    st.transitions = std::move(transitions);
    st.tables_loaded = true;
    // The rules and roles go with the tables; Acs_init_secur loads them again.
    st.rules_state = AcsState::RULES_NONE;
    // A check under way holds its own reference to the rule set, so this does not free the rules
    // beneath it.
    st.rules.reset();
    st.roles.clear();
    st.roles_loaded = false;
    return 1;
}

const char* Acs_int_to_status(int32_t code) {
    if (code == 0) return "";
    if (const AcsState::Status* s = find_code(code)) return s->name.c_str();
    char* buf = acs_state().code_buf;
    // 300 gives "0x012C"; a failed read's -1 gives "0xFFFFFFFF", which with its null fits the 16
    // bytes.
    std::snprintf(buf, sizeof acs_state().code_buf, "0x%04X", static_cast<unsigned>(code));
    return buf;
}

int32_t Acs_status_to_int(const char* name) {
    if (name == nullptr) return -1;
    for (const AcsState::Status& s : acs_state().statuses) {
        if (s.name == name) return s.code;
    }
    return -1;
}

int32_t acs_cv_status_code(CVID cv) {
    if (cv == 0 || cv == -1) return -1;
    AcsState& st = acs_state();
    // Object -1 marks the empty cache. Failed reads are returned below without being stored, so
    // they are tried again next time.
    if (st.cache_cv != -1 && st.cache_cv == cv) return st.cache_code;
    const char* text = dbcv_status(cv);
    if (text == nullptr) return -1;
    const int32_t code = acs_atoi(text);
    st.cache_cv = cv;
    st.cache_code = code;
    return code;
}

void Acs_clear_status_cache() {
    AcsState& st = acs_state();
    st.cache_cv = -1;
    st.cache_code = 0;
}

const char* Acs_cv_status_name(CVID cv) { return Acs_int_to_status(acs_cv_status_code(cv)); }

int Acs_chk_access(CVID cv, int32_t requested) {
    if (!acs_state().enabled || cv == 0) return 1;
    const int32_t code = acs_cv_status_code(cv);
    if (code == -1) return 0;
    const uint32_t have = static_cast<uint32_t>(code);
    const uint32_t want = static_cast<uint32_t>(requested);
    // All requested modes must be present. Code 225 is 0xE1: read (0x1) passes, while write (0x2)
    // gives 0 and falls through to the administrator and owner tests.
    if ((have & want) == want) return 1;
    if (acs_privilege_word() & ACS_PRIV_ADMIN) return 1;
    if (have & ACS_MODE_PRIVATE) {
        const std::string_view user = acs_session_user();
        const char* owner = dbcv_owner(cv);
        // No session user owns anything, whatever the owner column holds.
        if (!user.empty() && owner != nullptr && user == owner) return 1;
    }
    const std::string shown = display_name(cv);
    const auto names = Acs_mode_names();
    // One error for each missing mode, so a request for two absent modes pushes two messages.
    for (size_t bit = 0; bit < names.size(); ++bit) {
        const uint32_t m = 1u << bit;
        if ((want & m) && !(have & m)) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7115, {names[bit], shown});
        }
    }
    return 0;
}

int Acs_chk_tran(CVID cv, const char* new_status) {
    const int32_t old_code = acs_cv_status_code(cv);
    if (old_code == -1) return 0;
    const int32_t new_code = Acs_status_to_int(new_status);
    if (new_code == -1) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7104, {new_status});
        return 0;
    }
    // A new object needs no transition row; for other codes the table must hold this exact pair,
    // even when old and new status are equal.
    if (old_code != ACS_STATUS_NEW) {
        bool found = false;
        for (const AcsState::Transition& t : acs_state().transitions) {
            if (t.from == old_code && t.to == new_code) {
                found = true;
                break;
            }
        }
        if (!found) {
            const std::string old_name = Acs_int_to_status(old_code);
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7105, {old_name, new_status});
            return 0;
        }
    }
    if (!(static_cast<uint32_t>(new_code) & ACS_MODE_STATIC)) return 1;
    // An administrator skips the model test but not the member test further down.
    if (!(acs_privilege_word() & ACS_PRIV_ADMIN)) {
        const CVID model = Cvm_model(cv);
        if (model == -1 || model == 0) return 0;
        const int32_t mcode = acs_cv_status_code(model);
        if (mcode == -1) return 0;
        if (!(static_cast<uint32_t>(mcode) & ACS_MODE_STATIC)) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7120);
            return 0;
        }
    }
    if (!cvm_is_asm(cv)) return 1;
    const MTXID tmp = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (tmp == MTXID_BAD) return 0;
    int ok = 1;
    const CVID* members = Cvm_asm_members(tmp, cv);
    if (members == nullptr) ok = 0;
    for (const CVID* m = members; ok && m != nullptr && *m != 0; ++m) {
        // An entry equal to cv is skipped, since its stored status is still the old one and could
        // block the change.
        if (*m == cv) continue;
        const int32_t c = acs_cv_status_code(*m);
        if (c == -1) {
            ok = 0;
        } else if (!(static_cast<uint32_t>(c) & ACS_MODE_STATIC)) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7119);
            ok = 0;
        }
    }
    mtx_close(tmp);
    return ok;
}

int Acs_set_status(CVID cv, const char* name) {
    if (cv == 0 || cv == -1) return 0;
    if (!acs_state().tables_loaded) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7104, {name});
        return 0;
    }
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    if (!Acs_chk_tran(cv, name)) {
        Mgrs_cancel_tx(level);
        return 0;
    }
    // Acs_chk_tran has refused unknown names, so this is a real code; it is stored as decimal
    // text, "225" for 225, and acs_atoi reads it back.
    const std::string text = std::to_string(Acs_status_to_int(name));
    if (!dbcv_set_status(cv, text)) {
        Mgrs_cancel_tx(level);
        return 0;
    }
    Acs_clear_status_cache();
    return Mgrs_commit_tx(level);
}

const char** Acs_legal_states(CVID cv, MTXID mtx) {
    const int32_t code = acs_cv_status_code(cv);
    if (code == -1) return nullptr;
    const auto& ts = acs_state().transitions;
    // Room for the worst case, one name per transition plus the null end. Transitions to a code
    // missing from the status table are left out, so the list can be shorter.
    const size_t bytes = (ts.size() + 1) * sizeof(const char*);
    auto* out = static_cast<const char**>(mtx_alloc(mtx, bytes));
    if (out == nullptr) return nullptr;
    size_t n = 0;
    for (const AcsState::Transition& t : ts) {
        if (t.from != code) continue;
        if (const AcsState::Status* s = find_code(t.to)) out[n++] = s->name.c_str();
    }
    out[n] = nullptr;
    return out;
}
