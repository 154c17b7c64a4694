// The call trace of the interpreter: process-wide flag and traced-function
// list, the set-up at the first execution context, the value-format table,
// the password filter, and the line writers. The diagnostics hook table of
// the dispatch loop is also assembled here, joining trace, profiler and
// abort report.
//
// Traced script calls keep one entry each on a small frame list, so that the
// return line is written only for a call whose calling line was, and the
// depth comes back down also when a failure unwinds the frame.
#define VRX_MODULE_PATH "src/pel/exec"
#include "pel/interp/exec_trace.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/util/pelio_log.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/tabl.h"
#include "foundation/wendal/wd_signal.h"
#include "pel/interp/exec_abort.h"
#include "pel/interp/exec_limits.h"
#include "pel/interp/exec_priv.h"
#include "pel/interp/exec_prof.h"
#include "pel/obj/fsym.h"
#include "pel/obj/tinst_meths.h"

namespace {

// Calls never traced: their arguments may hold passwords. A nil function
// covers the whole module.
struct FilterRow {
    // Both names are compared with strcmp, so a row matches by exact spelling and case. The module
    // may also be a receiver type name or the pseudo-module "C", because those callers pass
    // through the same check.
    const char* module;
    const char* function;
};
// Listing a name with exec_start_ftrace does not override a row here: exec_trace_wanted consults
// this table last, after the flag and the list have said yes.
constexpr FilterRow kFilter[] = {
    {"vrxutil", "quiet_readline"}, {"vrxutil", "quiet_read_password"},
    {"ciutil", "quiet_readline"},  {"ciutil", "quiet_read_password"},
    {"Net_Pwrap", nullptr},        {"tokens", nullptr},
};

constexpr int kSignal = 25;
constexpr size_t kEnvChars = 255;
constexpr size_t kStringChars = 256;
// Bounds the recursion of format through nested arrays and tables. The outermost value has nesting
// 0, so levels 0 to 32 are written and anything deeper adds no text.
constexpr int kValueNesting = 32;

// Entries are pushed by exec_trace_fcall and popped by exec_trace_fend. Only the last entry is
// ever compared with a callee, so the list must follow the nesting of the script calls.
struct TracedFrame {
    XCON* frame;
    // Cleared when the return line goes out, so one call gets at most one return line, while the
    // entry itself stays until exec_trace_fend.
    int written;  // a calling line was written
    // Taken at the call: by the return the pc has left the entry.
    std::string module, function;
};

struct TraceState {
    int flag = 0;
    // Holds plain names (a module, type or function) and "module:function" pairs side by side;
    // exec_trace_wanted probes for all three forms.
    std::unordered_set<std::string> names;
    // One counter shared by script, built-in, remote and C calls. Whoever raises it must lower it
    // exactly once, or all later lines are indented wrongly.
    int depth = 0;
    // How many elements of an array or pairs of a table are written. With 3, an array of five
    // integers reads array[int(1), int(2), int(3), ...].
    int length = 3;
    std::vector<TracedFrame> frames;
    std::string switch_name;
    int switch_set = 0;
    void reset_for_tests() { *this = TraceState{}; }
};

// The state is built on first use, so a call made before main still finds it constructed.
TraceState& ts() {
    static TraceState s;
    return s;
}

// The empty check comes first so that the common case, nothing listed, does not build a string for
// the lookup.
bool listed(std::string_view name) {
    const auto& n = ts().names;
    return !n.empty() && n.count(std::string(name)) != 0;
}

// ---- names ----

FSYM* own_function(OSET* set, int32_t objid, const char* name) {
    // The tag brackets the two segment lookups so that messages they push are dropped: a module
    // lacking these segments is simply no match here, not an error to report.
    const int tag = etag_new();
    OSEG* fsyms = omgr_seg(set, objid, OSID_FSYM);
    OSEG* strings = omgr_seg(set, objid, OSID_STRINGS);
    emi_clear(tag);
    etag_free(tag);
    if (fsyms == nullptr || strings == nullptr) return nullptr;
    FSYM* f = fsym_find(fsyms, strings, name, 0);
    // A symbol counts only when its code reference points into the instruction segment, that is,
    // when the module has the function's body. Other symbols of the same name are treated as not
    // found.
    if (f != nullptr && oseg_ref_segid(fsym_inst(f)) != OSID_INST) return nullptr;
    return f;
}

// Tries each occupied slot of the object set in turn and stops at the first module that has the
// function. Slots can be empty, hence the nil test before the lookup.
bool any_function(OSET* set, const char* name) {
    for (int32_t id = 0; id < static_cast<int32_t>(set->slots.size()); ++id)
        if (set->slots[static_cast<size_t>(id)] != nullptr && own_function(set, id, name))
            return true;
    return false;
}

// Decides whether exec_start_ftrace accepts a name. A plain name may be a built-in type, a module,
// or a function of any module in the set. Without an object set, only built-in types and their
// methods are known.
bool known_name(const std::string& name) {
    const size_t colon = name.find(':');
    OSET* set = exec_peek_objset();
    if (colon == std::string::npos) {
        if (exec_builtin_type(name.c_str())) return true;
        if (set == nullptr) return false;
        return omgr_havemod(set, name.c_str()) || any_function(set, name.c_str());
    }
    const std::string left = name.substr(0, colon);
    const std::string right = name.substr(colon + 1);
    // A built-in type on the left settles the answer: a module that has the same name as the type
    // is not looked at.
    if (exec_builtin_type(left.c_str())) return exec_builtin_exists(left.c_str(), right.c_str());
    if (set == nullptr) return false;
    // The module is tested with omgr_havemod before its number is asked for; -1 stands for an
    // absent module and fails the range test below.
    const int32_t id = omgr_havemod(set, left.c_str()) ? getobjid(set, left.c_str()) : -1;
    return id >= 0 && own_function(set, id, right.c_str()) != nullptr;
}

// Only the first two colon-separated parts of a name count.
std::string two_parts(const char* name) {
    // "m:f:x" becomes "m:f", while "m:f" and "m" come back unchanged. Adding, removing and
    // querying all cut names this way, so they agree on the key in the list.
    std::string s(name);
    const size_t a = s.find(':');
    if (a == std::string::npos) return s;
    const size_t b = s.find(':', a + 1);
    return b == std::string::npos ? s : s.substr(0, b);
}

// The module and function of a frame: the FSYM whose code starts at the
// frame's entry instruction.
struct FrameNames {
    // These placeholders stay when a lookup fails, so callers can use both names without a nil
    // test. The pointers are borrowed from the module's own data, which is why TracedFrame makes
    // copies.
    const char* module = "(unknown)";
    const char* function = "(unknown)";
};

// Valid only at the moment of the call, while the pc still is the entry instruction. Later the pc
// matches no function start and the function name would stay a placeholder.
FrameNames frame_names(XCON* c) {
    FrameNames n;
    if (c == nullptr || c->oset == nullptr) return n;
    OMOD* m = omgr_module(c->oset, c->objid);
    if (m == nullptr) return n;
    n.module = m->name;
    const int tag = etag_new();
    OSEG* fsyms = omgr_seg(c->oset, c->objid, OSID_FSYM);
    OSEG* strings = omgr_seg(c->oset, c->objid, OSID_STRINGS);
    emi_clear(tag);
    etag_free(tag);
    if (fsyms == nullptr || strings == nullptr) return n;
    // Builds the reference an FSYM would hold for code starting at this pc, so the loop can
    // compare whole references instead of taking each one apart.
    const int32_t want = oseg_ref(OSID_INST, c->pc);
    for (int32_t k = 0; k < fsyms->used; ++k) {
        const FSYM* f = reinterpret_cast<const FSYM*>(fsyms->data) + k;
        if (fsym_inst(f) != want) continue;
        if (const char* s = oseg_name(strings, fsym_name(f))) n.function = s;
        break;
    }
    return n;
}

// ---- value formats ----

// Follows a pointer without pushing messages; nil when it leads nowhere
// (an invalidated target has payload 0).
const dval* follow(XCON* x, const dval* c) {
    if (dval_get_rawtype(c) != BT_POINTER) return c;
    // The three flags tell how the payload is to be read: as an absolute address, as a distance
    // within the stack, or as a segment reference. If none or more than one is set, no branch
    // applies and the result is nil.
    const uint32_t f = c->header & (dval::RELP | dval::SINX | dval::ABSP);
    const dval* t = nullptr;
    if (f == dval::ABSP) {
        t = static_cast<const dval*>(c->ptrval.pval);
    } else if (f == dval::RELP && x != nullptr && x->stk != nullptr) {
        const dval* base = x->stk->cells;
        // A relative pointer counts from its own cell, so it can be resolved only while that cell
        // lies on the stack. At index 10 with a distance of -3 it leads to index 7; a copy held
        // elsewhere yields nil.
        if (c >= base && c < base + x->stk->depth) {
            const int64_t idx = (c - base) + static_cast<int64_t>(c->ptrval.rel);
            if (idx >= 0 && idx < x->stk->depth) t = base + idx;
        }
    } else if (f == dval::SINX && x != nullptr && x->oset != nullptr) {
        const int32_t ref = c->ptrval.ival;
        // The segment must be a value segment and the module in utlval must exist before its
        // segment is requested; otherwise the target stays nil.
        if (oseg_ref_segid(ref) == OSID_DVAL && omgr_module(x->oset, c->utlval) != nullptr) {
            const int tag = etag_new();
            OSEG* seg = omgr_seg(x->oset, c->utlval, OSID_DVAL);
            emi_clear(tag);
            etag_free(tag);
            if (seg != nullptr) t = static_cast<const dval*>(oseg_elem_ref(seg, ref));
        }
    }
    // Just one step is followed. A pointer to another pointer gives nil, and format then writes
    // nothing for the value, though the separators around it remain.
    if (t == nullptr || dval_get_rawtype(t) == BT_POINTER) return nullptr;
    return t;
}

// The caller must pass a value whose type fits fmt, since the format is not checked at compile
// time. On overflow snprintf returns the full length it wanted, so the append is capped at the 63
// characters actually in the buffer.
void put(std::string* out, const char* fmt, auto v) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, fmt, v);
    if (n > 0) out->append(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

void format(std::string* out, XCON* x, const dval* c, int nesting);

// The elements of an array record (slot 0 is the prototype).
void elements(std::string* out, XCON* x, const dval* arr, int32_t limit, int nesting) {
    const DARY* r = static_cast<const DARY*>(arr->ptrval.pval);
    // The prototype is included in used, so used 4 means three elements, taken from slots 1 to 3.
    // Each slot position is multiplied by esize because an element may span several cells.
    int32_t n = r->used - 1;
    for (int32_t k = 0; k < n && k < limit; ++k) {
        if (k) out->append(", ");
        format(out, x, &r->slots[static_cast<size_t>((k + 1) * r->esize)], nesting + 1);
    }
    if (n > limit) out->append(", ...");
}

// Checks the flag and the pointer before reading the signature, in that order, because the
// signature lives behind the pointer. A cell that fails is shown as empty brackets.
bool live_array(const dval* c) {
    if (!(c->header & dval::INIT) || c->ptrval.pval == nullptr) return false;
    return static_cast<const DARY*>(c->ptrval.pval)->signature == DARY_SIGNATURE;
}

void table_pairs(std::string* out, XCON* x, const dval* c, int32_t limit, int nesting) {
    if (!(c->header & dval::INIT) || c->ptrval.pval == nullptr) return;
    const TABL* t = static_cast<const TABL*>(c->ptrval.pval);
    if (t->signature != TABL_SIGNATURE || !live_array(&t->keys) || !live_array(&t->values)) return;
    const DARY* k = static_cast<const DARY*>(t->keys.ptrval.pval);
    const DARY* v = static_cast<const DARY*>(t->values.ptrval.pval);
    // The shorter of the two arrays sets the count, so a key without a value, or the reverse, is
    // not read past the end. The 1 taken off is the prototype slot.
    const int32_t n = std::min(k->used, v->used) - 1;
    for (int32_t i = 0; i < n && i < limit; ++i) {
        if (i) out->append(", ");
        format(out, x, &k->slots[static_cast<size_t>((i + 1) * k->esize)], nesting + 1);
        out->append(" -> ");
        format(out, x, &v->slots[static_cast<size_t>((i + 1) * v->esize)], nesting + 1);
    }
    if (n > limit) out->append(", ...");
}

// One value as its own type (the generic wrapper is the caller's).
void format_raw(std::string* out, XCON* x, const dval* c, int nesting) {
    const bool init = (c->header & dval::INIT) != 0;
    // A negative length acts as 0 here, although the getter still returns the number that was set.
    const int32_t limit = ts().length < 0 ? 0 : ts().length;
    // Kinds whose payload is read from ival and that differ only in their text. A kind stored
    // elsewhere in the cell, such as float, needs its own case in the switch below.
    struct Scalar {
        uint32_t bt;
        const char* set;
        const char* unset;
    };
    static constexpr Scalar kScalars[] = {
        {BT_INTEGER, "int(%d)", "int(?)"},   {BT_ENUM, "enum(%d)", "enum(?)"},
        {BT_BSITE, "bsite(%d)", "bsite(?)"}, {BT_CV, "cv(%d)", "cv(?)"},
        {BT_TIME, "time(%d)", "time(?)"},
    };
    const uint32_t bt = dval_get_rawtype(c);
    for (const Scalar& s : kScalars) {
        if (s.bt != bt) continue;
        if (init)
            put(out, s.set, c->ptrval.ival);
        else
            out->append(s.unset);
        return;
    }
    switch (bt) {
        case BT_BOOLEAN:
            out->append(!init ? "bool(?)" : c->ptrval.ival ? "bool(TRUE)" : "bool(FALSE)");
            return;
        case BT_FLOAT:
            if (init)
                put(out, "float(%f)", static_cast<double>(c->ptrval.fval));
            else
                out->append("float(?)");
            return;
        case BT_STRING: {
            // The payload is tested before dstr_getstr, so an unset string and one without data
            // both come out as string(?).
            const char* s = init && c->ptrval.pval ? dstr_getstr(c) : nullptr;
            if (s == nullptr) {
                out->append("string(?)");
                return;
            }
            out->append("string(");
            // A longer string is cut at 256 characters with no mark to show it.
            out->append(s, strnlen(s, kStringChars));
            out->append(")");
            return;
        }
        case BT_ARRAY:
            out->append("array[");
            if (live_array(c)) elements(out, x, c, limit, nesting);
            out->append("]");
            return;
        case BT_TABLE:
            out->append("table[");
            table_pairs(out, x, c, limit, nesting);
            out->append("]");
            return;
        case BT_COMP:
            out->append("composite");
            return;
        case BT_VOID:
            out->append("void");
            return;
        case BT_BINARY:
            out->append("binary");
            return;
        // An unknown kind adds no text, as a trace line must not fail the call it describes.
        default:
            return;
    }
}

void format(std::string* out, XCON* x, const dval* c, int nesting) {
    if (nesting > kValueNesting) return;
    c = follow(x, c);
    if (c == nullptr) return;
    // The generic test runs on the cell after the pointer has been followed, so a pointer to a
    // generic is wrapped as well: a generic holding 5 reads generic(int(5)).
    if (dval_is_generic(c) || dval_get_rawtype(c) == BT_GENERIC) {
        out->append("generic(");
        format_raw(out, x, c, nesting);
        out->append(")");
        return;
    }
    format_raw(out, x, c, nesting);
}

void arg_list(std::string* out, XCON* x, const dval* args, int n) {
    for (int k = 0; k < n; ++k) {
        if (k) out->append(", ");
        format(out, x, &args[k], 0);
    }
}

void write_line(const std::string& body) {
    // Indents by the depth, with at least one space. The outermost traced call has depth 1, the
    // call inside it 2. Callers therefore raise the depth before the calling line and lower it
    // after the return line, so that both line up.
    std::string line(static_cast<size_t>(ts().depth > 0 ? ts().depth : 1), ' ');
    line += body;
    Pelio_log_message(stderr, line.c_str());
}

void toggle(int) {
    // Switching off goes through exec_stop_trace, which also empties the name list, so a second
    // signal turns on the full trace and not the earlier selection.
    if (ts().flag)
        exec_stop_trace();
    else
        exec_start_trace();
    // Installed again on each delivery, so that the next signal does not depend on the
    // registration having survived this one.
    wendal_signal(kSignal, toggle);
}

// ---- the hook table ----

void hook_first() { exec_trace_setup(); }
void hook_before(XCON* x) { exec_prof_before(x); }
void hook_after(XCON* x) { exec_prof_after(x); }
// The trace line comes before the profiler is told of the call; the end hook keeps the same order.
void hook_call(XCON* c) {
    exec_trace_fcall(c);
    exec_prof_call(c);
}
void hook_ret(XCON* c, const dval* result) { exec_trace_fret(c, result); }
void hook_end(XCON* c) {
    exec_trace_fend(c);
    exec_prof_end(c);
}
void hook_position(XCON* x) { exec_abort_report(x); }

// Filled by position, so the order must match the members of exec_diag_hooks. Several hooks share
// a signature, and swapping two of those would still compile.
constexpr exec_diag_hooks kHooks{hook_first, hook_before, hook_after,   hook_call,
                                 hook_ret,   hook_end,    hook_position};

// Both names start as empty strings, so a code that exec_builtin_info leaves unset still gives
// text that can be compared and appended.
const char* method_name(uint32_t receiver_bt, uint32_t subop, const char** type_name) {
    const char* method = "";
    int argc = 0;
    *type_name = "";
    exec_builtin_info(receiver_bt, subop, type_name, &method, &argc);
    return method;
}

}  // namespace

// ---- switches ----

int exec_start_trace() {
    ts().flag = 1;
    exec_diag_update();
    return 1;
}

int exec_stop_trace() {
    // Open frames and the depth are left alone: calls already traced still write their return
    // lines and bring the depth back down.
    ts().flag = 0;
    ts().names.clear();
    exec_diag_update();
    return 1;
}

int exec_trace_calls_pending() {
    const TraceState& s = ts();
    // Frames count as well as the switches. If tracing stops inside a traced call, the end hook
    // must still run to pop the entry and lower the depth.
    return s.flag || !s.names.empty() || !s.frames.empty();
}

int exec_trace_is_set() { return ts().flag; }

int exec_start_ftrace(const char* name) {
    const std::string n = two_parts(name ? name : "");
    // A nil name becomes an empty one and is refused with the same message as an unknown name.
    if (n.empty() || !known_name(n)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4303, {name ? name : ""});
        return 0;
    }
    ts().names.insert(n);
    // Whether call hooks are needed depends on the flag, the list and the frames, so each function
    // that changes one of them calls this afterwards.
    exec_diag_update();
    return 1;
}

int exec_stop_ftrace(const char* name) {
    // Removing a name that is not listed does nothing and still counts as success.
    ts().names.erase(two_parts(name ? name : ""));
    exec_diag_update();
    return 1;
}

// Looks for the exact entry only. With "m" listed, asking for "m:f" gives 0 although calls of m:f
// are traced, and the general flag has no influence.
int exec_ftrace_is_set(const char* name) { return listed(two_parts(name ? name : "")) ? 1 : 0; }

// The strings and the array are separate allocations in mtx, so a caller releasing them must free
// both. The order is that of an unordered set and may differ between calls.
char** exec_traced_funcs(MTXID mtx) {
    const auto& names = ts().names;
    auto** out = static_cast<char**>(mtx_alloc(mtx, (names.size() + 1) * sizeof(char*)));
    if (out == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4310);
        return nullptr;
    }
    size_t k = 0;
    for (const std::string& n : names) {
        out[k] = static_cast<char*>(mtx_copy(mtx, n.c_str(), n.size() + 1));
        if (out[k] == nullptr) {
            // Entries from k on were never filled, so only the first k copies are freed, then the
            // array.
            for (size_t j = 0; j < k; ++j) mtx_free(mtx, out[j]);
            mtx_free(mtx, out);
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4310);
            return nullptr;
        }
        ++k;
    }
    out[k] = nullptr;
    return out;
}

int exec_set_trace_length(int n) {
    ts().length = n;
    return 1;
}
int exec_get_trace_length() { return ts().length; }
int exec_start_dump() { return 0; }
int exec_stop_dump() { return 0; }
int exec_dump_is_set() { return 0; }

void exec_set_trace_switch(const char* modfunc) {
    // Only stores the name. It is checked and added to the list when exec_trace_setup runs, so
    // this has to come before the set-up to have any effect there.
    ts().switch_set = 1;
    ts().switch_name = modfunc ? modfunc : "";
}

void exec_trace_setup() {
    TraceState& s = ts();
    if (s.switch_set && !s.switch_name.empty()) {
        const int tag = etag_new();
        // An unknown name must not stop the set-up: its message is flushed at once under its own
        // tag and the work goes on.
        if (!exec_start_ftrace(s.switch_name.c_str())) emi_flush(tag);
        etag_free(tag);
    }
    s.length = 3;
    if (const char* env = std::getenv("VRX_TRACE")) {
        // A variable that is set but empty means the same as "all", in any case of letters: trace
        // everything.
        if (*env == '\0' || strcasecmp(env, "all") == 0) {
            s.flag = 1;
        } else {
            const std::string text(env, strnlen(env, kEnvChars));
            size_t at = 0;
            while (at < text.size()) {
                // When no further space is found, min turns npos into the text's size, so the last
                // word ends there and the loop finishes.
                const size_t end = std::min(text.find(' ', at), text.size());
                // Skips the empty words that repeated spaces produce. In "a  b", the second space
                // gives end equal to at, and only "a" and "b" are passed on.
                if (end > at) {
                    const std::string word = text.substr(at, end - at);
                    const int tag = etag_new();
                    if (!exec_start_ftrace(word.c_str())) emi_flush(tag);
                    etag_free(tag);
                }
                at = end + 1;
            }
        }
    }
    // Needed here because the flag may have been set directly above, without going through
    // exec_start_trace.
    exec_diag_update();
    wendal_signal(kSignal, toggle);
}

int exec_trace_allowed(const char* module, const char* function) {
    for (const FilterRow& r : kFilter) {
        // The scan continues after a row of the same module with another function, since a module
        // can have several rows.
        if (std::strcmp(r.module, module) != 0) continue;
        if (r.function == nullptr || std::strcmp(r.function, function) == 0) return 0;
    }
    return 1;
}

int exec_trace_wanted(const char* module, const char* function) {
    const TraceState& s = ts();
    // Leaves early when nothing is switched on, before any string is built.
    if (!s.flag && s.names.empty()) return 0;
    // Without the flag, one of three entries is enough: "m" covers the whole module, "f" that
    // function in any module, and "m:f" just the one.
    if (!s.flag && !listed(module) && !listed(function) &&
        !listed(std::string(module) + ":" + function))
        return 0;
    return exec_trace_allowed(module, function);
}

void exec_trace_value(std::string* out, XCON* x, const dval* c) { format(out, x, c, 0); }

// ---- script functions ----

void exec_trace_fcall(XCON* callee) {
    TraceState& s = ts();
    // The hook can also run merely because an older traced frame is open, so the switches are
    // tested again before the names are looked up.
    if (!s.flag && s.names.empty()) return;
    const FrameNames n = frame_names(callee);
    if (!exec_trace_wanted(n.module, n.function)) return;
    // Raised only once the call is known to be traced, together with the pushed entry;
    // exec_trace_fend undoes both.
    ++s.depth;
    s.frames.push_back({callee, 1, n.module, n.function});
    exec_diag_update();
    std::string body = "calling ";
    body.append(n.module).append(":").append(n.function).append("(");
    // The arguments lie directly below the frame base. With fbase 12 and two arguments they are
    // cells 10 and 11.
    arg_list(&body, callee, callee->stk->cells + callee->fbase - callee->nargs, callee->nargs);
    body.append(")\n");
    write_line(body);
}

void exec_trace_fret(XCON* callee, const dval* result) {
    TraceState& s = ts();
    // A callee that was not traced has no entry on top and is skipped here, so its caller's entry
    // stays untouched. Nothing asks for the flag, so a call whose start was logged also gets its
    // return line after tracing was stopped.
    if (s.frames.empty() || s.frames.back().frame != callee || !s.frames.back().written) return;
    TracedFrame& f = s.frames.back();
    f.written = 0;
    std::string body = "return from ";
    body.append(f.module).append(":").append(f.function).append("(");
    // The arguments still stand below the callee's frame.
    arg_list(&body, callee, callee->stk->cells + callee->fbase - callee->nargs, callee->nargs);
    body.append(")");
    if (result != nullptr) {
        body.append(": ");
        // The result is resolved in the caller's context; an outermost frame has no caller and
        // uses its own.
        format(&body, callee->caller ? callee->caller : callee, result, 0);
    }
    body.append("\n");
    write_line(body);
}

void exec_trace_fend(XCON* callee) {
    TraceState& s = ts();
    // Runs for returned and for unwound frames alike. After a failure there was no return line,
    // and this is the only place that takes the entry and its depth away.
    if (s.frames.empty() || s.frames.back().frame != callee) return;
    s.frames.pop_back();
    exec_diag_update();
    if (s.depth > 0) --s.depth;
}

// ---- built-in methods ----

int exec_trace_method_call(XCON* x, uint32_t receiver_bt, uint32_t subop, const dval* receiver,
                           const dval* args, int nargs) {
    const char* type = "";
    const char* method = method_name(receiver_bt, subop, &type);
    if (!exec_trace_wanted(type, method)) return 0;
    // From here on the depth is held until exec_trace_method_return, or the destructor of
    // exec_method_trace, lowers it.
    ++ts().depth;
    std::string body = "calling ";
    format(&body, x, receiver, 0);
    body.append(":").append(method).append("(");
    arg_list(&body, x, args, nargs);
    body.append(")\n");
    write_line(body);
    return 1;
}

void exec_trace_method_return(XCON* x, uint32_t receiver_bt, uint32_t subop, const dval* receiver,
                              const dval* args, int nargs, const dval* result) {
    const char* type = "";
    const char* method = method_name(receiver_bt, subop, &type);
    std::string body = "return from ";
    format(&body, x, receiver, 0);
    body.append(":").append(method).append("(");
    arg_list(&body, x, args, nargs);
    body.append(")");
    if (result != nullptr) {
        body.append(": ");
        format(&body, x, result, 0);
    }
    body.append("\n");
    write_line(body);
    // Lowered after the line is written, so the return line has the same indentation as its
    // calling line.
    if (ts().depth > 0) --ts().depth;
}

exec_method_trace::exec_method_trace(XCON* x, uint32_t bt, uint32_t code, const dval* recv,
                                     dval* const* args, int nargs)
    : x_(x), bt_(bt), code_(code), recv_(recv), nargs_(std::min(nargs, 9)) {
    // The arguments arrive as separate pointers, while the writers expect one run of cells, so
    // they are copied side by side. At most nine are kept. The receiver stays a pointer and must
    // outlive this object.
    for (int k = 0; k < nargs_; ++k) args_[k] = *args[k];
    open_ = exec_trace_method_call(x_, bt_, code_, recv_, args_, nargs_) != 0;
}

exec_method_trace::~exec_method_trace() {
    // Reached with open_ still set when the method failed before done: no return line is written,
    // but the depth is restored.
    if (open_ && ts().depth > 0) --ts().depth;
}

void exec_method_trace::done(const dval* result) {
    if (!open_) return;
    // Cleared first because exec_trace_method_return lowers the depth itself; otherwise the
    // destructor would lower it a second time.
    open_ = false;
    exec_trace_method_return(x_, bt_, code_, recv_, args_, nargs_, result);
}

// ---- remote and C calls ----

int exec_trace_remote_call(XCON* x, const char* module, const char* function, const dval* args,
                           int nargs) {
    // On 0 the depth was not raised, so the caller must remember this result and call
    // exec_trace_remote_return only after a 1.
    if (!exec_trace_wanted(module, function)) return 0;
    ++ts().depth;
    std::string body = "calling remote ";
    body.append(module).append(":").append(function).append("(");
    arg_list(&body, x, args, nargs);
    body.append(")\n");
    write_line(body);
    return 1;
}

void exec_trace_remote_return(XCON* x, const char* function, const dval* result) {
    std::string body = "return from ";
    body.append(function);
    if (result != nullptr) {
        body.append(": ");
        format(&body, x, result, 0);
    }
    body.append("\n");
    write_line(body);
    if (ts().depth > 0) --ts().depth;
}

int exec_trace_ccall_call(XCON* x, const char* function, const dval* args, int nargs) {
    // The name list is not consulted, so listing a C function's name does not trace it. The filter
    // sees the module name "C".
    if (!ts().flag || !exec_trace_allowed("C", function)) return 0;
    ++ts().depth;
    std::string body = "calling C:";
    body.append(function).append("(");
    arg_list(&body, x, args, nargs);
    body.append(")\n");
    write_line(body);
    return 1;
}

// Does not look at the flag again: once the calling line was written, this line and the lowering
// of the depth must follow even if tracing was switched off during the call.
void exec_trace_ccall_return(XCON* x, const char* function, const dval* args, int nargs,
                             const dval* result) {
    std::string body = "return from C:";
    body.append(function).append("(");
    arg_list(&body, x, args, nargs);
    body.append(")");
    if (result != nullptr) {
        body.append(": ");
        format(&body, x, result, 0);
    }
    body.append("\n");
    write_line(body);
    if (ts().depth > 0) --ts().depth;
}

const exec_diag_hooks* exec_diag_defaults() { return &kHooks; }

void exec_trace_reset_for_tests() {
    ts().reset_for_tests();
    // The loop's hooks were chosen from the state just discarded, so they are worked out again.
    exec_diag_update();
}
