// Keyword replacement: "%name", "%{name}" and "%%" in a template, the
// values taken from a table of strings (keywords are ASCII letters, digits
// and '_', looked up whole; the result grows as needed). Rule scanning: the
// foundation's rule lexer behind handles; each scan remembers its lexer, so
// deleting a lexer kills the handles of the scans it freed; a pattern that
// does not compile leaves its message on the stack for the script.
#include "pel/lib/pellib_kwd.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/util/aclex.h"
#include "foundation/value/dstr.h"
#include "foundation/value/tabl.h"
#include "pel/ccall/ccall_handles.h"

namespace {

bool kw_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The table's string under the keyword; nothing for an unknown key or a
// value of another kind.
void append_value(dval* table, const std::string& kw, std::string& out) {
    const MTXID m = mtx_open(__FILE__, __LINE__);
    if (m == MTXID_BAD) return;
    dval key{};
    dstr* s = dstr_create(m, kw.c_str(), static_cast<int32_t>(kw.size()));
    if (s != nullptr) {
        dval_set(&key, BT_STRING, (dval::INIT | dval::ABSP) >> 16, m,
                 reinterpret_cast<uintptr_t>(s));
        // Asked first, so an unknown keyword neither pushes a message nor
        // takes the table's default.
        if (tabl_exists(table, &key)) {
            const dval* v = tabl_lookup(table, &key, 0);
            if (v != nullptr && dval_get_rawtype(v) == BT_STRING && (v->header & dval::INIT)) {
                const char* text = dstr_getstr(v);
                if (text != nullptr) out += text;
            }
        }
    }
    mtx_close(m);
}

struct ScanRec {
    aclex_scan* scan = nullptr;
    int32_t lexer = 0;
};

struct RulesState {
    CCallHandles<aclex_rules*> lexers;
    CCallHandles<ScanRec> scans;
    std::vector<int32_t> scan_ids;
    std::vector<int32_t> lexer_ids;
};
RulesState& rs() {
    static RulesState s;
    return s;
}

aclex_scan* scan_of(int32_t h) {
    ScanRec* r = rs().scans.get(h);
    return r ? r->scan : nullptr;
}

std::string& caught_report() {
    static std::string text;
    return text;
}
int catch_report(int, int32_t, const char* text) {
    caught_report() = text != nullptr ? text : "";
    return 0;
}
// Pushes 4100 again with the argument the printed text carried (what
// follows the catalogue's own words).
void repush_report(const std::string& printed) {
    char* fixed = nullptr;
    emi_get(&fixed, 0, 4100, {""});
    std::string arg = printed;
    if (fixed != nullptr) {
        const size_t at = printed.find(fixed);
        if (at != std::string::npos) arg = printed.substr(at + std::strlen(fixed));
        std::free(fixed);
    }
    emi_push(4, "src/util/regexp", __LINE__, 0, 4100, {arg});
}

}  // namespace

const char* Pellib_keyword_replace(const char* templ, CCallTable table) {
    static std::string out;
    out.clear();
    dval* t = table.cell;
    for (const char* p = templ ? templ : ""; *p != '\0';) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        ++p;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        const bool braced = *p == '{';
        if (braced) ++p;
        const char* start = p;
        while (kw_char(*p)) ++p;
        if (p == start) continue;  // an empty keyword: the '%' goes
        append_value(t, std::string(start, p), out);
        if (braced && *p == '}') ++p;
    }
    return out.c_str();
}

int32_t Pellib_comp_rules(CCallStrArray rules) {
    // The expression compiler prints its 4100 at once and pops it; a script
    // learns of a bad rule from the stack, so the printed text is caught here
    // and the message pushed again for the script.
    std::string& caught = caught_report();
    caught.clear();
    const bool catching = emi_push_handler(4, &catch_report, nullptr, nullptr) != 0;
    aclex_rules* lx = aclex_comp_rules(rules.data);
    if (catching) emi_pop_handler(4);
    if (lx == nullptr) {
        if (!caught.empty()) repush_report(caught);
        return 0;
    }
    const int32_t h = rs().lexers.add(lx);
    if (h == 0) {
        aclex_del_rules(lx);
        return 0;
    }
    rs().lexer_ids.push_back(h);
    return h;
}

void Pellib_del_rules(int32_t lexer) {
    RulesState& s = rs();
    aclex_rules** lx = s.lexers.get(lexer);
    if (lx == nullptr) return;
    aclex_rules* rules = *lx;
    // The lexer frees its scans: their handles go first.
    std::vector<int32_t> keep;
    for (int32_t id : s.scan_ids) {
        ScanRec* r = s.scans.get(id);
        if (r == nullptr) continue;
        if (r->lexer == lexer) {
            s.scans.close(id);
        } else {
            keep.push_back(id);
        }
    }
    s.scan_ids = std::move(keep);
    s.lexers.close(lexer);
    std::erase(s.lexer_ids, lexer);
    aclex_del_rules(rules);
}

int32_t Pellib_start_scan(int32_t lexer, const char* text) {
    RulesState& s = rs();
    aclex_rules** lx = s.lexers.get(lexer);
    if (lx == nullptr) return 0;
    aclex_scan* sc = aclex_start_scan(*lx, text ? text : "");
    if (sc == nullptr) return 0;
    const int32_t h = s.scans.add(ScanRec{sc, lexer});
    if (h == 0) {
        aclex_end_scan(sc);
        return 0;
    }
    s.scan_ids.push_back(h);
    return h;
}

void Pellib_end_scan(int32_t scan) {
    aclex_scan* sc = scan_of(scan);
    if (sc == nullptr) return;
    rs().scans.close(scan);
    std::erase(rs().scan_ids, scan);
    aclex_end_scan(sc);
}

const char* Pellib_next_token(int32_t scan) {
    aclex_scan* sc = scan_of(scan);
    const char* tok = sc ? aclex_next_token(sc) : nullptr;
    return tok ? tok : "";
}

const char* Pellib_token_text(int32_t scan) {
    aclex_scan* sc = scan_of(scan);
    const char* text = sc ? aclex_token_text(sc) : nullptr;
    return text ? text : "";
}

void pellib_rules_reset_for_tests() {
    RulesState& s = rs();
    for (int32_t id : std::vector<int32_t>(s.scan_ids)) Pellib_end_scan(id);
    for (int32_t id : std::vector<int32_t>(s.lexer_ids)) Pellib_del_rules(id);
}

const CCALL_ENTRY pellib_kwd_rows[] = {
    CCROW("pellib", Pellib_keyword_replace, &Pellib_keyword_replace),
    CCROW("pellib", Pellib_comp_rules, &Pellib_comp_rules),
    CCROW("pellib", Pellib_del_rules, &Pellib_del_rules),
    CCROW("pellib", Pellib_start_scan, &Pellib_start_scan),
    CCROW("pellib", Pellib_end_scan, &Pellib_end_scan),
    CCROW("pellib", Pellib_next_token, &Pellib_next_token),
    CCROW("pellib", Pellib_token_text, &Pellib_token_text),
    CCROW_END,
};
