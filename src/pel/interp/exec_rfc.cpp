// Remote calls from scripts and requests served by the engine. RFCALL packs
// its arguments behind the call header and hands them to the remote-call
// layer, which waits (serving nested requests meanwhile) or sends one way;
// the handler unpacks a request into a frame and runs it through
// interp_call, which saves and restores the waiting instruction's state.
#define VRX_MODULE_PATH "src/pel/exec"
#include "pel/interp/exec_rfc.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/value/cpst.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "pel/interp/exec_priv.h"
#include "pel/interp/exec_trace.h"
#include "pel/interp/interp.h"
#include "pel/lib/pellib.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_conn.h"
#include "rfc/rfc/rfc_native.h"

namespace {

// Returns 0 so that each check in destination can push the message and fail in one statement.
int fail_4302() {
    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4302);
    return 0;
}

bool is_plain(const dval* c, uint32_t bt) {
    return dval_get_rawtype(c) == bt && !dval_is_generic(c) && (c->header & dval::INIT);
}

// The destination: an address string (wait 0) or a composite of an address
// and a wait time. 1, or 0 with 4300 / 4302.
int destination(const dval* d, std::string* address, int* wait) {
    // An uninitialised cell has its own message and is tested first, before its kind is looked at.
    if (!(d->header & dval::INIT)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4300);
        return 0;
    }
    if (dval_is_generic(d)) return fail_4302();
    const uint32_t bt = dval_get_rawtype(d);
    if (bt == BT_STRING) {
        *address = d->ptrval.pval ? dstr_getstr(d) : "";
        *wait = 0;
        return 1;
    }
    // Without either storage bit the composite has no body to walk.
    if (bt != BT_COMP || !(d->header & (dval::ABSP | dval::RELP))) return fail_4302();
    const dval* body = cpst_body(d);
    const dval* end = body + cpst_size(d);
    // Members start one cell after the body's beginning. Exactly two are accepted: the second must
    // exist, and the cell after it must be the end.
    const dval* m1 = body + 1;
    if (m1 >= end) return fail_4302();
    const dval* m2 = cpst_next(m1);
    if (m2 >= end || cpst_next(m2) != end) return fail_4302();
    // The address member may not be generic; the wait member is checked only for its kind and for
    // being initialised.
    if (!is_plain(m1, BT_STRING) || dval_get_rawtype(m2) != BT_INTEGER ||
        !(m2->header & dval::INIT)) {
        return fail_4302();
    }
    *address = m1->ptrval.pval ? dstr_getstr(m1) : "";
    *wait = m2->ptrval.ival;
    return 1;
}

void note_activity() {
    if (Rfc_timeout_is_set()) Rfc_set_last_activity(rfc_now());
}

// Prints and releases the request's own frames whichever way it ends.
class Tag {
  public:
    Tag() : tag_(etag_new()) {}
    ~Tag() {
        // A tag of 0 means none was obtained, so there is nothing to flush or free.
        if (tag_ == 0) return;
        emi_flush(tag_);
        etag_free(tag_);
    }
    Tag(const Tag&) = delete;
    Tag& operator=(const Tag&) = delete;

  private:
    int tag_;
};

// Arguments and result live in a context of this call's own, which ends with it; the reply text is
// therefore made in the caller's mtx before returning.
int serve(MTXID mtx, const RfcCallHeader& h, const std::string& module, const std::string& function,
          char** reply, size_t* reply_len) {
    vrx::ScopedMtx ctx;
    if (ctx.id() == MTXID_BAD) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4310);
        return 0;
    }
    PELARGS* args = interp_new_args(ctx.id());
    if (args == nullptr) return 0;
    const char* p = h.args;
    const char* end = h.args + h.args_len;
    while (p < end) {
        dval c{};
        const char* next = dutl_asc2dval_raw(ctx.id(), p, end, &c);
        // Each decoded argument must move p forward and stay within the text; this ends the loop
        // and refuses a truncated or overlong form. A request without arguments skips the loop.
        if (next == nullptr || next <= p || next > end) return 0;
        if (!interp_push_dval(args, &c)) return 0;
        p = next;
    }
    // The result is asked for only if the caller wants one and its declared type is not void;
    // otherwise the reply stays empty.
    const bool want = !h.noresult && h.basetype != BT_VOID;
    Tag tag;
    dval res{};
    if (!interp_call(ctx.id(), exec_get_objset(), -1, module.c_str(), function.c_str(), args, 0,
                     want ? &res : nullptr)) {
        return 0;
    }
    if (!want) return 1;
    return rfc_reply_text(mtx, ctx.id(), &res, h.basetype, reply, reply_len);
}

}  // namespace

// Returns 0 only when serve fails: on arguments that do not decode, a failed call or a result that
// cannot be turned into text. The activity time is noted on each way out.
int exec_rfc_request(MTXID mtx, const RfcRequest* req, char** reply, size_t* reply_len) {
    *reply = nullptr;
    *reply_len = 0;
    // The layer parsed the header and put the request's privilege in force.
    const RfcCallHeader& h = req->call;
    const std::string module(h.module), function(h.function);
    if (!Pellib_have_module(module.c_str())) {
        std::fprintf(stderr, "Module not found: %s.\n", module.c_str());
        note_activity();
        return 1;
    }
    // Verbose is on just for the function lookup and is 0 afterwards, whatever it was before.
    Pellib_set_verbose(1);
    const int have = Pellib_have_function(module.c_str(), function.c_str());
    Pellib_set_verbose(0);
    if (!have) {
        std::fprintf(stderr, "Function not found: %s:%s.\n", module.c_str(), function.c_str());
        note_activity();
        return 1;
    }
    const int ok = serve(mtx, h, module, function, reply, reply_len);
    note_activity();
    return ok;
}

// The stack holds the destination with the arguments above it. They stay there until the reply has
// been decoded, since the copies in args share their storage.
int exec_rfcall(XCON* x, const INST* i) {
    const int32_t ref = inst_operand(i);
    if (oseg_ref_segid(ref) != OSID_LINK) return exec_bad(x, R_SEG);
    OSEG* links = omgr_seg(x->oset, x->objid, OSID_LINK);
    LINK* l = links ? static_cast<LINK*>(oseg_elem_ref(links, ref)) : nullptr;
    if (l == nullptr) return exec_bad(x, R_SEG);
    if (link_get_linktype(l) != LT_RFUNC) return exec_bad(x, R_LINK);
    const int32_t argc = static_cast<int32_t>(inst_argbyte(i));
    // The extra cell is the destination below the arguments.
    if (exec_avail(x) < argc + 1) return exec_bad(x, R_CELLS);
    const bool noresult = inst_op(i) == Op::PRFCALL;

    const MTXID fm = exec_fmtx(x);
    if (fm == MTXID_BAD) return EXEC_FAIL;
    vrx::ScopedMtx tmp;
    if (tmp.id() == MTXID_BAD || !mtx_link(fm, tmp.id())) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4310);
        return EXEC_FAIL;
    }
    // The names are resolved at the first call through a link and kept in it; later calls skip
    // this step.
    if (!link_is_linked(l)) {
        const char* m = nullptr;
        const char* f = nullptr;
        if (!exec_link_names(x->oset, x->objid, l, &m, &f)) return EXEC_FAIL;
        link_set_modname(l, m);
        link_set_funcname(l, f);
        link_set_linked(l, 1);
    }
    // Copies: the module's strings may go while a nested request reloads it.
    const std::string mod = link_modname(l) ? link_modname(l) : "";
    const std::string fn = link_funcname(l) ? link_funcname(l) : "";

    std::vector<dval> args(static_cast<size_t>(argc));
    // With depth 10 and argc 3, first is 7: the arguments are cells 7 to 9, the destination is
    // cell 6, and four cells are popped at the end.
    const int32_t first = x->stk->depth - argc;
    for (int32_t k = 0; k < argc; ++k) {
        // Pointers are followed so that the value is sent, not the pointer. The copy is shallow
        // and the vector frees no payload.
        dval* c = exec_deref(x, &x->stk->cells[first + k]);
        if (c == nullptr) return EXEC_FAIL;
        args[static_cast<size_t>(k)] = *c;
    }
    // True only if the call line was written, so a return line is never printed without one.
    const bool traced = exec_trace_wanted(mod.c_str(), fn.c_str()) &&
                        exec_trace_remote_call(x, mod.c_str(), fn.c_str(), args.data(), argc);

    // A call without a result may carry no result type; it is sent as void.
    int bt = static_cast<int>(inst_mode(i));
    if (noresult && bt == 0) bt = BT_VOID;
    std::string payload = Rfc_make_call_header(noresult ? 1 : 0, bt, mod.c_str(), fn.c_str());
    // The texts follow the header in argument order, the order in which serve pushes them.
    for (const dval& a : args) {
        dstr* t = dutl_dval2asc_raw(tmp.id(), nullptr, &a);
        if (t == nullptr) return EXEC_FAIL;
        payload.append(dstr_text(t), static_cast<size_t>(dstr_len(t)));
    }
    dval* dcell = exec_deref(x, &x->stk->cells[first - 1]);
    if (dcell == nullptr) return EXEC_FAIL;
    std::string address;
    int wait = 0;
    if (!destination(dcell, &address, &wait)) return EXEC_FAIL;

    char* reply = nullptr;
    size_t rlen = 0;
    // Nested requests may run inside this call, so the code after it uses the copied names and no
    // longer touches the link.
    if (!Rfc_call(tmp.id(), address.c_str(), wait, payload.data(), payload.size(), &reply, &rlen)) {
        return EXEC_FAIL;
    }
    dval res{};
    // A negative wait sends one way: whatever a local handler answered is
    // not awaited.
    if (reply != nullptr && !noresult && wait >= 0) {
        // A reply without text is an error when a result is awaited; a nil reply instead gives the
        // void result below.
        if (rlen == 0 || reply[0] == '\0') {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4306, {mod, fn});
            return EXEC_FAIL;
        }
        // Decoded into the function's context, because tmp is gone when this handler returns.
        const char* end = dutl_asc2dval_raw(fm, reply, reply + rlen, &res);
        if (end == nullptr) return EXEC_FAIL;
        dval_set_generic(&res, 1);
    } else {
        // RFCALL pushes a cell even when no reply is awaited, so the stack depth after it does not
        // depend on the wait time.
        dval_set(&res, BT_VOID, dval::INIT >> 16, MTXID_BAD, 0);
        dval_set_generic(&res, 1);
    }
    exec_pop_cells(x->stk, argc + 1);
    // The push copies the cell's words, so the stack then owns the payload; if it fails, the
    // payload is still ours to free.
    if (!noresult && exec_push(x, &res) == nullptr) {
        exec_free_cell(&res);
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1200);
        return EXEC_FAIL;
    }
    if (noresult) exec_free_cell(&res);
    if (traced) exec_trace_remote_return(x, fn.c_str(), noresult ? nullptr : &res);
    // Moved only on success: after a failure pc still names this instruction for the position
    // report.
    ++x->pc;
    return EXEC_NEXT;
}
