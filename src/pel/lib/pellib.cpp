// Library functions of the engine's start-up and request handler: libraries
// go into the object set the interpreter runs, lookups ask that same set.
#define VRX_MODULE_PATH "src/pel/lib/pellib"
#include "pel/lib/pellib.h"

#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "foundation/os/mfil.h"
#include "foundation/os/path.h"
#include "pel/interp/exec.h"
#include "pel/interp/omgr.h"
#include "pel/obj/fsym.h"

namespace {

bool g_verbose = false;

int add_lib(const char* path) {
    OSET* set = exec_get_objset();
    if (set == nullptr || path == nullptr) return 0;
    std::string p = path;
    if (!mfil_is_memfile(path) && (p.empty() || p[0] != '/')) {
        const char* abs = Path_MakeAbsolute(path);
        if (abs != nullptr) p = abs;
    }
    return omgr_addlib(set, p.c_str()) ? 1 : 0;
}

}  // namespace

int Pellib_add_qvlib(const char* path) { return add_lib(path); }
int Pellib_add_slib(const char* path) { return add_lib(path); }

int Pellib_have_module(const char* module) {
    OSET* set = exec_peek_objset();
    return set != nullptr && module != nullptr && omgr_havemod(set, module) ? 1 : 0;
}

int Pellib_have_function(const char* module, const char* function) {
    OSET* set = exec_peek_objset();
    if (set == nullptr || module == nullptr || function == nullptr) return 0;
    const int32_t id = getobjid(set, module);
    if (id < 0) {
        if (g_verbose) std::fputs("getobjid returned OBJID_BAD\n", stderr);
        return 0;
    }
    OSEG* fsyms = omgr_seg(set, id, OSID_FSYM);
    if (fsyms == nullptr) {
        if (g_verbose) std::fputs("lockseg returned nil fsymseg\n", stderr);
        return 0;
    }
    OSEG* strings = omgr_seg(set, id, OSID_STRINGS);
    if (strings == nullptr) {
        if (g_verbose) std::fputs("lockseg returned nil strsseg\n", stderr);
        return 0;
    }
    FSYM* f = fsym_find(fsyms, strings, function, 0);
    // An imported function's symbol has no code in this module.
    return f != nullptr && oseg_ref_segid(fsym_inst(f)) == OSID_INST ? 1 : 0;
}

void Pellib_set_verbose(int on) { g_verbose = on != 0; }

int Unix_set_fd_limit(int n) {
    rlimit rl{};
    if (n > 0 && getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < static_cast<rlim_t>(n)) {
        rlimit want = rl;
        want.rlim_cur = static_cast<rlim_t>(n);
        if (rl.rlim_max != RLIM_INFINITY && want.rlim_cur > rl.rlim_max)
            want.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &want);
    }
    return 1;
}
