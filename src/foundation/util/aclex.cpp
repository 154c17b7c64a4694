// Rule lexer over the regular-expression module. Each rule is compiled as
// "^" and its expression and run on the text from the scan position, in the
// matcher's first-position-only mode, so a rule is tried only where the
// token must begin (even when a top-level '|' leaves later alternatives
// unanchored). The last token is kept as start and length, so its text is
// still right after "ignore" or "skipto:" moved the position on.
#define VRX_MODULE_PATH "src/util/aclex"
#include "foundation/util/aclex.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/base/vrx_assert.h"
#include "foundation/util/regexp.h"
#include "foundation/util/srch.h"

namespace {

aclex_state g_state;

// Single-threaded by design: debug builds check the caller.
void check_thread() {
#ifndef NDEBUG
    // On Linux the main thread's id equals the process id. The answer is kept per thread, so each
    // thread works it out once.
    thread_local const bool main_thread = gettid() == getpid();
    VRX_ASSERT(main_thread);
#endif
}

// Ends the process, so code after a nil check may use the pointer.
[[noreturn]] void nil_pointer(int line) {
    std::fprintf(stderr, "Illegal nil pointer: file %s, line %d\n", VRX_MODULE_PATH, line);
    std::fflush(stderr);
    std::abort();
}

char* copy_text(MTXID mtx, const char* text, size_t len) {
    auto* p = static_cast<char*>(mtx_alloc(mtx, len + 1));
    if (p == nullptr) return nullptr;
    std::memcpy(p, text, len);
    p[len] = '\0';
    return p;
}

}  // namespace

void aclex_state::reset_for_tests() {
    token.clear();
    token.shrink_to_fit();
}
aclex_state& aclex_globals() { return g_state; }

// All allocations go into one new context, so each later failure is undone by closing it. A nil or
// empty list gives a lexer without rules, whose scans yield no token.
aclex_rules* aclex_comp_rules(const char* const* rules) {
    int32_t n = 0;
    if (rules != nullptr)
        while (rules[n] != nullptr) ++n;
    if (n % 2 != 0) return nullptr;
    const MTXID mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (mtx == MTXID_BAD) return nullptr;
    auto* lx = static_cast<aclex_rules*>(mtx_alloc(mtx, sizeof(aclex_rules)));
    const int32_t count = n / 2;
    // At least one slot, so that a lexer without rules does not ask for zero bytes.
    const size_t slots = static_cast<size_t>(count > 0 ? count : 1);
    regexp** progs =
        lx != nullptr ? static_cast<regexp**>(mtx_alloc(mtx, slots * sizeof(regexp*))) : nullptr;
    char** actions =
        progs != nullptr ? static_cast<char**>(mtx_alloc(mtx, slots * sizeof(char*))) : nullptr;
    // Each allocation above is tried only if the one before it worked, so this single test covers
    // all three.
    if (actions == nullptr) {
        mtx_close(mtx);
        return nullptr;
    }
    lx->mtx = mtx;
    lx->nrules = count;
    lx->progs = progs;
    lx->actions = actions;
    std::string expr;
    for (int32_t i = 0; i < count; ++i) {
        const char* e = rules[2 * i];
        const char* a = rules[2 * i + 1];
        if (std::strlen(e) >= static_cast<size_t>(ACLEX_MAX_EXPR)) {
            regexp_error(e, "expression too long");
            mtx_close(mtx);
            return nullptr;
        }
        expr.assign("^").append(e);
        progs[i] = regexp_compile(mtx, expr.c_str());
        actions[i] = copy_text(mtx, a, std::strlen(a));
        if (progs[i] == nullptr || actions[i] == nullptr) {
            mtx_close(mtx);
            return nullptr;
        }
    }
    return lx;
}

void aclex_del_rules(aclex_rules* lexer) {
    if (lexer != nullptr) mtx_close(lexer->mtx);
}

// The scan and its copy of the text live in the lexer's context: the caller may drop the text at
// once, but the scan dies with the lexer.
aclex_scan* aclex_start_scan(aclex_rules* lexer, const char* text) {
    if (lexer == nullptr) nil_pointer(__LINE__);
    if (text == nullptr) nil_pointer(__LINE__);
    const size_t len = std::strlen(text);
    // Positions and lengths are kept as int32_t, so a longer text is refused.
    if (len > static_cast<size_t>(INT32_MAX)) return nullptr;
    auto* sc = static_cast<aclex_scan*>(mtx_alloc(lexer->mtx, sizeof(aclex_scan)));
    if (sc == nullptr) return nullptr;
    sc->text = copy_text(lexer->mtx, text, len);
    if (sc->text == nullptr) {
        mtx_free(lexer->mtx, sc);
        return nullptr;
    }
    sc->lexer = lexer;
    sc->len = static_cast<int32_t>(len);
    sc->pos = 0;
    sc->last_start = 0;
    sc->last_len = 0;
    return sc;
}

// Loops until a rule names a token. With the rules "[0-9]+" NUM and "[ \t]+" ignore, the text "12
// ab" gives NUM with position 2; the next call ignores the blank, steps over 'a' and 'b' and
// returns nil.
const char* aclex_next_token(aclex_scan* scan) {
    if (scan == nullptr) nil_pointer(__LINE__);
    aclex_rules* lx = scan->lexer;
    const char* end = scan->text + scan->len;
    while (scan->pos < scan->len) {
        const char* here = scan->text + scan->pos;
        int32_t best = -1;
        int32_t best_len = 0;
        for (int32_t i = 0; i < lx->nrules; ++i) {
            regexp* re = lx->progs[i];
            if (!regexp_exec_range(re, here, end, 0, REGEXP_HERE_ONLY)) {
                // Tells a plain miss from a run that gave up. Moving to the end makes later calls
                // return nil too.
                if (regexp_failed(re)) {
                    scan->pos = scan->len;  // the rule could not be decided: stop
                    return nullptr;
                }
                continue;
            }
            const char* s = nullptr;
            const int32_t n = regexp_get_match(re, &s, nullptr);
            // The strict '>' lets the earlier rule win a tie and keeps out empty matches, so each
            // round moves the position on and the loop ends.
            if (s == here && n > best_len) {
                best = i;
                best_len = n;
            }
        }
        if (best < 0) {
            ++scan->pos;  // nothing matches here: skip one byte
            continue;
        }
        const char* action = lx->actions[best];
        if (action == nullptr) nil_pointer(__LINE__);
        if (std::strcmp(action, "ignore") == 0) {
            scan->pos += best_len;
            continue;
        }
        if (std::strncmp(action, "skipto:", 7) == 0) {
            scan->pos += best_len;
            const char* target = action + 7;
            // The search starts behind the match and stops at the target, which is scanned next.
            // With "skipto:;" on a match of "#", the text "#ab;" goes on at position 3. Without a
            // target the rest of the text is dropped.
            const int64_t at = srch_find(scan->text + scan->pos, scan->len - scan->pos, target,
                                         static_cast<int64_t>(std::strlen(target)));
            scan->pos = at >= 0 ? scan->pos + static_cast<int32_t>(at) : scan->len;
            continue;
        }
        // Set only for tokens handed out, so skipped text does not replace the last one.
        scan->last_start = scan->pos;
        scan->last_len = best_len;
        scan->pos += best_len;
        return action;
    }
    return nullptr;
}

// The buffer is shared by all scans, so a call for one scan overwrites the text got from another.
// Before the first token the text is empty.
const char* aclex_token_text(aclex_scan* scan) {
    check_thread();
    if (scan == nullptr) nil_pointer(__LINE__);
    std::string& buf = g_state.token;
    if (buf.capacity() < 1024) buf.reserve(1024);
    buf.assign(scan->text + scan->last_start, static_cast<size_t>(scan->last_len));
    return buf.c_str();
}

// Optional, since deleting the lexer frees its scans too, but it must come before that: it reads
// the context through the lexer.
void aclex_end_scan(aclex_scan* scan) {
    if (scan == nullptr) return;
    const MTXID mtx = scan->lexer->mtx;
    mtx_free(mtx, scan->text);
    mtx_free(mtx, scan);
}
