// Script callbacks: the records of who wants which event, the stack of
// statuses of children nobody asked for yet, the waits in progress, and
// delivery at the wait loop's safe point. The list, the stack and the chain
// of waits change only while signal 23 is held, so the child-exit handler
// never sees them half changed. Delivery works on a snapshot of the
// records' keys and looks each one up again, since a callback may add or
// remove records while it runs.
#define VRX_MODULE_PATH "src/rfc/callback"
#include "rfc/rfc/callback.h"

#include <cerrno>
#include <cstdio>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/main_thread.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dval.h"
#include "foundation/value/interp_seam.h"
#include "foundation/wendal/wd_clock.h"
#include "foundation/wendal/wd_proc.h"
#include "foundation/wendal/wd_signal.h"
#include "rfc/rfc/interp_send.h"
#include "rfc/rfc/rfc.h"

namespace {

constexpr int kChildSignal = 23;
constexpr int kStatusUnknown = 0xff00;
constexpr int kWaitStepMs = 10;

enum Kind : int { kChild = 0, kSignal = 1 };

struct CallbackRec {
    int kind = kChild;
    int id = 0;
    std::string module, function;
    int pending = 0;
    int status = 0;
    int32_t privilege = 0;
};

// One Callback_wait_child in progress. A call served during a wait may
// wait for a child of its own, so the frames form a stack (on the C++
// stack, innermost first) and each keeps its own pid and status.
struct WaitFrame {
    pid_t pid = 0;
    int status = 0;
    bool done = false;
    WaitFrame* outer = nullptr;
};

struct CallbackState {
    std::list<CallbackRec> recs;  // newest first
    std::vector<std::pair<pid_t, int>> stack;
    WaitFrame* waits = nullptr;  // innermost wait
    bool polling = false;

    void reset_for_tests() { *this = CallbackState(); }
};

CallbackState& cs() {
    static CallbackState s;
    return s;
}

// Holds signal 23 for a scope.
class HoldChildren {
  public:
    HoldChildren() { wendal_sighold(kChildSignal); }
    ~HoldChildren() { wendal_sigrelse(kChildSignal); }
    HoldChildren(const HoldChildren&) = delete;
    HoldChildren& operator=(const HoldChildren&) = delete;
};

CallbackRec* find(int kind, int id) {
    for (CallbackRec& r : cs().recs) {
        if (r.kind == kind && r.id == id) return &r;
    }
    return nullptr;
}

void remove(int kind, int id) {
    cs().recs.remove_if([&](const CallbackRec& r) { return r.kind == kind && r.id == id; });
}

CallbackRec* add(int kind, int id, const char* module, const char* function) {
    try {
        if (CallbackRec* r = find(kind, id)) {
            if (r->module != module) r->module = module;
            if (r->function != function) r->function = function;
            return r;
        }
        CallbackRec r;
        r.kind = kind;
        r.id = id;
        r.module = module;
        r.function = function;
        r.privilege = Rfc_get_active_privilege();
        cs().recs.push_front(std::move(r));
        return &cs().recs.front();
    } catch (...) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 15300);
        return nullptr;
    }
}

// Takes (and removes) the stack entry of pid: its status, or -1.
int take_status(pid_t pid) {
    auto& st = cs().stack;
    int status = -1;
    for (auto it = st.begin(); it != st.end();) {
        if (it->first == pid) {
            if (status < 0) status = it->second;
            it = st.erase(it);
        } else {
            ++it;
        }
    }
    return status;
}

void push_status(pid_t pid, int status) {
    auto& st = cs().stack;
    if (st.size() >= CALLBACK_STACK_MAX) {
        std::fprintf(stderr, "Warning: SIGCHLD stack full, clearing.\n");
        st.clear();
    }
    st.emplace_back(pid, status);
}

WaitFrame* waiting_for(pid_t pid) {
    for (WaitFrame* f = cs().waits; f != nullptr; f = f->outer) {
        if (!f->done && f->pid == pid) return f;
    }
    return nullptr;
}

void note_child(pid_t pid, int status) {
    if (WaitFrame* f = waiting_for(pid)) {
        f->status = status;
        f->done = true;
    } else if (CallbackRec* r = find(kChild, pid)) {
        ++r->pending;
        r->status = status;
    } else {
        push_status(pid, status);
    }
}

void on_signal(int sig) {
    if (CallbackRec* r = find(kSignal, sig)) ++r->pending;
}

// Reaps every finished child of the process table, never blocking.
void on_child(int) {
    for (;;) {
        int status = 0;
        const pid_t pid = wendal_waitpid(-1, &status, WENDAL_WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) break;
        note_child(pid, status);
    }
}

bool text_set(const char* s) { return s != nullptr && *s != '\0'; }

// One call of the record's function with its saved privilege in force.
void call_one(const CallbackRec& r, int a, int b) {
    dval va{}, vb{};
    if (!interp_arg_to_cell(MTXID_BAD, interp_arg::integer(BT_INTEGER, a), &va) ||
        !interp_arg_to_cell(MTXID_BAD, interp_arg::integer(BT_INTEGER, b), &vb)) {
        return;
    }
    const int32_t saved = Rfc_get_active_privilege();
    Rfc_set_active_privilege(r.privilege);
    const std::string module = r.module, function = r.function;
    interp_send_call(Rfc_self_addr(), module.c_str(), function.c_str(), &va, &vb);
    Rfc_set_active_privilege(saved);
}

}  // namespace

int Callback_signal_notify(int sig, const char* module, const char* function) {
    VRX_ASSERT_MAIN_THREAD();
    if (sig == kChildSignal) {
        errno = EINVAL;
        return 0;
    }
    // The signal layer decides which numbers exist; nothing is registered
    // for one it refuses.
    if (wendal_signal(sig, on_signal) == WENDAL_SIG_ERR) {
        errno = EINVAL;
        return 0;
    }
    HoldChildren hold;
    if (text_set(module)) {
        if (add(kSignal, sig, module, function != nullptr ? function : "") == nullptr) return 0;
    } else {
        remove(kSignal, sig);
    }
    return 1;
}

int Callback_catch_children() {
    VRX_ASSERT_MAIN_THREAD();
    wendal_SetChildStarted(Callback_forget_child);
    return wendal_signal(kChildSignal, on_child) == WENDAL_SIG_ERR ? 0 : 1;
}

int Callback_process_notify(pid_t pid, const char* module, const char* function) {
    VRX_ASSERT_MAIN_THREAD();
    int ok = 1;
    {
        HoldChildren hold;
        if (text_set(module)) {
            CallbackRec* r = add(kChild, pid, module, function != nullptr ? function : "");
            if (r == nullptr) {
                ok = 0;
            } else {
                const int status = take_status(pid);
                if (status >= 0) {
                    ++r->pending;
                    r->status = status;
                }
            }
        } else {
            remove(kChild, pid);
            take_status(pid);
        }
    }
    Callback_catch_children();
    return ok;
}

int Callback_wait_child(pid_t pid) {
    VRX_ASSERT_MAIN_THREAD();
    CallbackState& s = cs();
    WaitFrame frame;
    frame.pid = pid;
    frame.status = kStatusUnknown;
    {
        HoldChildren hold;
        const int status = take_status(pid);
        if (status >= 0) return status;
        frame.outer = s.waits;
        s.waits = &frame;
    }
    while (!frame.done) {
        // Ask the table too: the handler may not be installed, and a pid
        // that is no child of ours never ends here.
        int status = 0;
        const pid_t r = wendal_waitpid(pid, &status, WENDAL_WNOHANG);
        if (r == pid) {
            frame.status = status;
            frame.done = true;
            break;
        }
        if (r < 0 && errno == ECHILD) {
            // The handler may have reaped it between the check and here.
            frame.done = true;
            break;
        }
        wendal::wait_ms(kWaitStepMs);
        wendal_DeliverSignals();
        if (s.polling && !frame.done) Rfc_wait(nullptr, 0, RFC_NOWAIT);
    }
    HoldChildren hold;
    // Nested waits end innermost first; unlink wherever it stands anyway.
    for (WaitFrame** f = &s.waits; *f != nullptr; f = &(*f)->outer) {
        if (*f == &frame) {
            *f = frame.outer;
            break;
        }
    }
    take_status(pid);
    return frame.status;
}

void Callback_clear_child_stack() {
    HoldChildren hold;
    cs().stack.clear();
}

void Callback_forget_child(pid_t pid) {
    for (auto& e : cs().stack) {
        if (e.first == pid) e.first = -1;
    }
}

void Callback_set_rfc_polling(int on) { cs().polling = on != 0; }
int Callback_get_rfc_polling() { return cs().polling ? 1 : 0; }

int Callback_deliver() {
    VRX_ASSERT_MAIN_THREAD();
    wendal_DeliverSignals();
    CallbackState& s = cs();
    std::vector<std::pair<int, int>> keys;
    {
        HoldChildren hold;
        for (const CallbackRec& r : s.recs) {
            if (r.pending > 0) keys.emplace_back(r.kind, r.id);
        }
    }
    for (const auto& [kind, id] : keys) {
        for (;;) {
            int a = 0, b = 0;
            CallbackRec copy;
            {
                HoldChildren hold;
                CallbackRec* r = find(kind, id);
                if (r == nullptr || r->pending <= 0) break;
                --r->pending;
                a = r->id;
                b = kind == kSignal ? r->id : r->status;
                copy = *r;
            }
            call_one(copy, a, b);
        }
        if (kind == kChild) {
            HoldChildren hold;
            CallbackRec* r = find(kind, id);
            if (r != nullptr && r->pending <= 0) remove(kind, id);
        }
    }
    return 1;
}

size_t callback_stack_size_for_tests() { return cs().stack.size(); }
void callback_push_status_for_tests(pid_t pid, int status) {
    HoldChildren hold;
    push_status(pid, status);
}
void callback_reset_for_tests() {
    cs().reset_for_tests();
    wendal_SetChildStarted(nullptr);
}
