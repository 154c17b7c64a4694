// Calls a registry row through the C-call bridge as a script's CCALL does:
// the arguments as value cells on an execution stack, a fresh link per
// call (so each call resolves its own text), the result read back from the
// cell the bridge pushed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "pel/ccall/ccall.h"
#include "pel/interp/exec.h"
#include "pel/interp/xstk.h"
#include "pel/obj/link.h"

namespace dbitest {

// One script argument.
struct Arg {
    // Turns C++ arguments into value cells, runs a named function through the bridge and copies
    // its result into plain C++ types. The helpers num, str, ints, strs and run choose the
    // expected mode and hand over to call, which pushes the arguments, invokes the function and
    // leaves the stack as it found it. A failed call is recorded as a test failure by the helper,
    // which then returns an empty or zero value, while call itself only reports it in ok. One
    // memory pool, stack and context serve all calls of a Script.
    enum Kind { Int, Str, IntArray, StrArray } kind;
    // Only the member that matches kind is read when the argument is pushed.
    int32_t i = 0;
    std::string s;
    std::vector<int32_t> ints;
    std::vector<std::string> strs;
};
inline Arg I(int32_t v) { return {Arg::Int, v, {}, {}, {}}; }
inline Arg S(std::string v) { return {Arg::Str, 0, std::move(v), {}, {}}; }
inline Arg IA(std::vector<int32_t> v) { return {Arg::IntArray, 0, {}, std::move(v), {}}; }
inline Arg SA(std::vector<std::string> v) { return {Arg::StrArray, 0, {}, {}, std::move(v)}; }

// The expected result kind (the instruction's ccmode).
inline constexpr uint32_t kInt = BT_INTEGER;
inline constexpr uint32_t kStr = BT_STRING;
inline constexpr uint32_t kVoid = BT_VOID;
// The 0x80 bit over the element type marks an array result, which call reads element by element.
inline constexpr uint32_t kInts = 0x80 | BT_INTEGER;
inline constexpr uint32_t kStrs = 0x80 | BT_STRING;

// Only the member for the requested mode is filled; after a failed call all of them keep their
// defaults.
struct Result {
    bool ok = false;
    int32_t num = 0;
    std::string text;
    std::vector<int32_t> ints;
    std::vector<std::string> strs;
};

class Script {
  public:
    Script()
        : m_(mtx_open(__FILE__, __LINE__)), stk_(xstk_create(m_)), x_(exec_new_xcon(m_, 0, stk_)) {}
    ~Script() { mtx_close(m_); }
    // A copy would close the same pool a second time in its destructor.
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    // "module:function" with the arguments; mode is what the script expects.
    Result call(const std::string& text, std::initializer_list<Arg> args, uint32_t mode) {
        for (const Arg& a : args) push(a);
        // Splits at the first colon: "dbi:Dbi_child_by_name" gives "dbi" and "Dbi_child_by_name".
        // Without a colon both parts are the whole text, since npos + 1 wraps to 0.
        const size_t colon = text.find(':');
        const std::string mod = text.substr(0, colon), fn = text.substr(colon + 1);
        LINK* link = link_new(m_, LT_CFUNC, 0, 0);
        Result r;
        r.ok = ccall_invoke(x_, link, mod.c_str(), fn.c_str(), static_cast<int>(args.size()), mode,
                            mode == kVoid) == 1;
        // After a failure the arguments are still on the stack and are removed here; after a
        // success only the result cell is left to pop.
        if (!r.ok) {
            xstk_pop(stk_, static_cast<int32_t>(args.size()));
            return r;
        }
        if (mode == kVoid) return r;
        dval* top = xstk_top(stk_);
        if (mode == kInt) {
            r.num = top->ptrval.ival;
        } else if (mode == kStr) {
            r.text = dstr_getstr(top);
        } else {
            // A cell without the INIT flag holds no array, so it is read as an empty list.
            const int32_t n = (top->header & dval::INIT) ? dary_size(top) : 0;
            for (int32_t k = 0; k < n; ++k) {
                dval* e = dary_elem(top, k, 0);
                if (mode == kInts)
                    r.ints.push_back(e->ptrval.ival);
                else
                    r.strs.push_back(dstr_getstr(e));
            }
        }
        // Popped last, because top points into the stack and the result had to be copied out
        // first.
        xstk_pop(stk_, 1);
        return r;
    }
    int32_t num(const std::string& text, std::initializer_list<Arg> args = {}) {
        const Result r = call(text, args, kInt);
        // The message stack is tested first, so that a failure without a message prints an empty
        // text instead of asking for a top entry.
        EXPECT_TRUE(r.ok) << text << ": " << (emi_empty(0) ? "" : emi_gettop(0));
        return r.num;
    }
    std::string str(const std::string& text, std::initializer_list<Arg> args = {}) {
        const Result r = call(text, args, kStr);
        EXPECT_TRUE(r.ok) << text;
        return r.text;
    }
    std::vector<int32_t> ints(const std::string& text, std::initializer_list<Arg> args = {}) {
        const Result r = call(text, args, kInts);
        EXPECT_TRUE(r.ok) << text;
        return r.ints;
    }
    std::vector<std::string> strs(const std::string& text, std::initializer_list<Arg> args = {}) {
        const Result r = call(text, args, kStrs);
        EXPECT_TRUE(r.ok) << text;
        return r.strs;
    }
    void run(const std::string& text, std::initializer_list<Arg> args = {}) {
        EXPECT_TRUE(call(text, args, kVoid).ok) << text;
    }

  private:
    void push(const Arg& a) {
        dval c{};
        switch (a.kind) {
            case Arg::Int:
                // The cast keeps the bits of a negative number: -1 travels as 0xFFFFFFFF and reads
                // back as -1 through ival.
                dval_set(&c, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(a.i));
                break;
            case Arg::Str:
                dval_set(&c, BT_STRING, (dval::INIT | dval::ABSP) >> 16, m_, 0);
                // Set after dval_set, which was given 0 as the value. The string is made in the
                // same pool that the cell names.
                c.ptrval.pval = dstr_create(m_, a.s.c_str(), 0);
                break;
            case Arg::IntArray: {
                // Built with placeholders, so a 0 element stays in the array.
                std::vector<uint32_t> w(a.ints.size(), 1);
                // The zero ends the scalar list. For {5, 0, 7} the list is 1, 1, 1, 0, and the
                // three elements are then overwritten with 5, 0 and 7.
                w.push_back(0);
                EXPECT_TRUE(dutl_array_from_scalars(m_, w.data(), BT_INTEGER, &c));
                for (size_t k = 0; k < a.ints.size(); ++k)
                    dary_elem(&c, static_cast<int32_t>(k), 0)->ptrval.ival = a.ints[k];
                break;
            }
            case Arg::StrArray: {
                std::vector<const char*> p;
                for (const std::string& s : a.strs) p.push_back(s.c_str());
                // The null pointer ends the list, so an empty string among the elements does not.
                // The pointers refer to the strings inside a, which outlives this call.
                p.push_back(nullptr);
                EXPECT_TRUE(dutl_array_from_strings(m_, p.data(), &c));
                break;
            }
        }
        *xstk_push_void(stk_) = c;
    }
    // Members are initialised in this order: the stack needs the pool, and the context needs both,
    // so the order must stay.
    MTXID m_;
    XSTK* stk_;
    XCON* x_;
};

// Message numbers on the error stack, top first; the stack is emptied.
inline std::vector<int32_t> drain_messages() {
    std::vector<int32_t> out;
    while (!emi_empty(0)) {
        out.push_back(emi_top(0));
        emi_pop(0);
    }
    return out;
}

}  // namespace dbitest
