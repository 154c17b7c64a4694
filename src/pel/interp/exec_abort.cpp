// The abort report of a failing instruction and the source-position lookup
// (SREF records by instruction index) that the report and the profiler use.
// The report writes only to streams that are already open: taking a
// descriptor away from standard input to make room would let a later file
// take its place.
#define VRX_MODULE_PATH "src/pel/exec"
#include "pel/interp/exec_abort.h"

#include <cstdio>
#include <string>

#include "foundation/emi/emi.h"
#include "foundation/util/pelio_log.h"
#include "pel/obj/sref.h"

exec_srcpos exec_source_position(OSET* set, int32_t objid, int32_t pc) {
    exec_srcpos p{"?", 0};
    if (set == nullptr || omgr_module(set, objid) == nullptr) return p;
    // A module without source records is reported as "?"; the lookup
    // failure itself is no news to the reader of the report.
    const int tag = etag_new();
    OSEG* srefs = omgr_seg(set, objid, OSID_SREF);
    OSEG* strings = omgr_seg(set, objid, OSID_STRINGS);
    emi_clear(tag);
    etag_free(tag);
    if (srefs == nullptr) return p;
    SREF* last = nullptr;
    if (sref_find(srefs, pc, &last) <= 0 || last == nullptr) return p;
    const char* file = strings ? oseg_name(strings, sref_file(last)) : nullptr;
    p.file = file ? file : "?";
    p.line = sref_line(last);
    return p;
}

void exec_abort_report(XCON* x) {
    if (x == nullptr || x->oset == nullptr || x->code == nullptr) return;
    const OMOD* m = omgr_module(x->oset, x->objid);
    const exec_srcpos pos = exec_source_position(x->oset, x->objid, x->pc);
    char text[1024];
    std::snprintf(text, sizeof text, "PElmar execution aborted in module %s, file %s, line %d",
                  m ? m->name : "(unknown)", pos.file, static_cast<int>(pos.line));
    FILE* out = pelio_route(stderr);
    if (out != stderr) {
        std::fprintf(out, "%s %s\n", pelio_timestamp(0), text);
        std::fflush(out);
        return;
    }
    emi_push(4, VRX_MODULE_PATH, __LINE__, 0, 4301, {text});
}
