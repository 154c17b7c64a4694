// Shared by the rfc module tests: the interpreter with the row-driving
// scripts (rs.pasm) and their callbacks (cb.pasm) loaded, an RFC layer on
// loopback serving requests through the engine's handler, probe rows the
// callbacks note their calls through, and the wait loop's test clock.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../rfc/rfc_testing.h"
#include "../interp/interp_helpers.h"
#include "fixtures/child_proc.h"
#include "foundation/wendal/wd_clock.h"
#include "pel/ccall/CCG_rfc.h"
#include "pel/ccall/ccall.h"
#include "pel/ccall/ccall_registry.h"
#include "pel/interp/exec_rfc.h"
#include "rfc/rfc/rfc_state.h"
#include "rfc/rfc/rfc_xport.h"

namespace rfcrows {

struct Note {
    std::string who, a, b;
};
inline std::vector<Note>& notes() {
    static std::vector<Note> n;
    return n;
}
inline int Test_note(const char* who, const char* a, const char* b) {
    notes().push_back({who, a, b});
    return 1;
}
// Called without its argument, so the bridge refuses it (3900): a
// callback that fails.
inline int Test_fail(int) { return 1; }
inline const CCALL_ENTRY kProbeRows[] = {
    CCROW("test", Test_note, &Test_note),
    CCROW("test", Test_fail, &Test_fail),
    CCROW_END,
};

inline int64_t g_now = 5000000;
inline int64_t fake_now() { return g_now; }
inline void fake_wait(int, int ms) { g_now += ms; }
inline const wendal::Clock kFakeClock{fake_now, fake_wait};
// Polls without blocking; when nothing is ready the fake time passes.
inline int fake_poll(pollfd* fds, nfds_t n, int ms) {
    const int r = ::poll(fds, n, 0);
    if (r == 0 && ms > 0) g_now += ms;
    return r;
}

// One script argument.
struct Arg {
    enum Kind { INT, STR, LIST, GINT } kind;
    int32_t i = 0;
    std::string s;
    std::vector<std::string> list;
};
inline Arg I(int32_t v) { return {Arg::INT, v, {}, {}}; }
inline Arg S(const std::string& v) { return {Arg::STR, 0, v, {}}; }
// An array of texts held as generic, as a script passes it to a value.
inline Arg L(std::vector<std::string> v) { return {Arg::LIST, 0, {}, std::move(v)}; }
inline Arg G(int32_t v) { return {Arg::GINT, v, {}, {}}; }

inline std::string read_source(const char* name) {
    std::ifstream in(std::string(VRX_SOURCE_DIR) + "/tests/pel/ccall_rfc/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RfcRows : public interptest::InterpTest {
  protected:
    void SetUp() override {
        InterpTest::SetUp();
        ccall_reset_for_tests();
        ccg_rfc_reset_for_tests();
        rfc_state().reset_for_tests();
        emi_reset_for_tests();
        env_.push_back(std::make_unique<vrxtest::ProdScopedEnv>("VRX_IP_ALT", "127.0.0.1"));
        for (const char* v : {"RFC_DUMP", "FORCE_RFC_DUMP", "RFC_MAX_CONNS"})
            env_.push_back(std::make_unique<vrxtest::ProdScopedEnv>(v, nullptr));
        resolver_ = names_.make();
        rfc_set_resolver(&resolver_);
        Rfc_set_request_handler(exec_rfc_request);
        ccall_set_test_rows(kProbeRows);
        notes().clear();
        load_text("rs", read_source("rs.pasm"));
        load_text("cb", read_source("cb.pasm"));
        load({"stubs/security_manager.pasm"});
    }
    void TearDown() override {
        rfc_set_poll_seam(nullptr);
        wendal::set_clock(nullptr);
        rfc_state().reset_for_tests();
        ccg_rfc_reset_for_tests();
        ccall_set_test_rows(nullptr);
        ccall_reset_for_tests();
        env_.clear();
        InterpTest::TearDown();
    }
    void use_fake_clock() {
        wendal::set_clock(&kFakeClock);
        rfc_set_poll_seam(fake_poll);
    }

    // Runs rs:<function> (or module:function) with the arguments: whether it
    // succeeded; the result in res_.
    bool run(const char* function, const std::vector<Arg>& args = {}, const char* module = "rs") {
        PELARGS* a = interp_new_args(MTXID_BAD);
        for (const Arg& x : args) {
            switch (x.kind) {
                case Arg::INT:
                    interp_push_int(a, x.i, BT_INTEGER);
                    break;
                case Arg::GINT:
                    interp_push_gnrc_int(a, x.i, BT_INTEGER);
                    break;
                case Arg::STR:
                    interp_push_string(a, x.s.c_str());
                    break;
                case Arg::LIST: {
                    std::vector<const char*> t;
                    for (const std::string& s : x.list) t.push_back(s.c_str());
                    t.push_back(nullptr);
                    interp_push_string_array(a, t.data());
                    a->cells[a->numargs - 1].header |= dval::GENERIC;
                    break;
                }
            }
        }
        const bool ok = call(module, function, a);
        interp_free_args(a);
        return ok;
    }
    int32_t num(const char* function, const std::vector<Arg>& args = {}) {
        EXPECT_TRUE(run(function, args)) << function << ": " << stack_text();
        return res_.ptrval.ival;
    }
    std::string str(const char* function, const std::vector<Arg>& args = {}) {
        EXPECT_TRUE(run(function, args)) << function << ": " << stack_text();
        return text(res_);
    }
    // The message numbers on the error stack, top first; the stack is
    // emptied.
    static std::vector<int32_t> pop_all() {
        std::vector<int32_t> v;
        while (int32_t n = emi_pop(0)) v.push_back(n);
        return v;
    }
    static bool has(const std::vector<int32_t>& v, int32_t n) {
        for (int32_t x : v)
            if (x == n) return true;
        return false;
    }
    static std::string stack_text() {
        const char* t = emi_gettop(0);
        return t != nullptr ? t : "";
    }
    // Notes of one callback name, as "a b".
    static std::vector<std::string> notes_of(const std::string& who) {
        std::vector<std::string> v;
        for (const Note& n : notes())
            if (n.who == who) v.push_back(n.a + " " + n.b);
        return v;
    }
    static bool noted(const std::string& who, const std::string& b) {
        for (const Note& n : notes())
            if (n.who == who && n.b == b) return true;
        return false;
    }
    // Serves until a callback noted (who, b), at most `passes` waits of one
    // pass (-1) or until a script call ran (-2).
    bool serve_until(const std::string& who, const std::string& b, int mode = -2, int passes = 50) {
        for (int k = 0; k < passes && !noted(who, b); ++k) run("loop", {I(mode)});
        return noted(who, b);
    }
    // A support program started for a test; its first line (without the
    // line feed) in *first.
    static std::unique_ptr<vrxtest::ChildProc> start(const std::vector<std::string>& argv,
                                                     std::string* first) {
        auto c = std::make_unique<vrxtest::ChildProc>(argv);
        *first = c->started() ? c->read(true) : "";
        while (!first->empty() && (first->back() == '\n' || first->back() == '\r'))
            first->pop_back();
        return c;
    }
    static std::string program(const char* name) { return vrxtest::support_program(name); }

    rfctest::FakeNames names_;
    RfcResolver resolver_;
    std::vector<std::unique_ptr<vrxtest::ProdScopedEnv>> env_;
};

}  // namespace rfcrows
