// The C-call registry: the module tables in search order and the lookup.
// The texts are unique, so an index built at the first lookup answers as
// the linear search in table order would.
#include "pel/ccall/ccall_registry.h"

#include <string_view>
#include <unordered_map>

#include "pel/ccall/CCG_Env.h"
#include "pel/ccall/CCG_FileSys.h"
#include "pel/ccall/CCG_Net.h"
#include "pel/ccall/CCG_Path.h"
#include "pel/ccall/CCG_acs.h"
#include "pel/ccall/CCG_clib.h"
#include "pel/ccall/CCG_dbi.h"
#include "pel/ccall/CCG_dbutils.h"
#include "pel/ccall/CCG_emi.h"
#include "pel/ccall/CCG_options.h"
#include "pel/ccall/CCG_pref.h"
#include "pel/ccall/CCG_prod.h"
#include "pel/ccall/CCG_res.h"
#include "pel/ccall/CCG_rfc.h"
#include "pel/ccall/CCG_unix.h"
#include "pel/lib/pelio_console.h"
#include "pel/lib/pelio_file.h"
#include "pel/lib/pelio_plog.h"
#include "pel/lib/pelio_text.h"
#include "pel/lib/pellib_diag.h"
#include "pel/lib/pellib_files.h"
#include "pel/lib/pellib_kwd.h"
#include "pel/lib/pellib_pipe.h"
#include "pel/lib/pellib_run.h"
#include "pel/lib/pellib_sched.h"
#include "pel/lib/pellib_time.h"

namespace {

// Tables whose rows later work supplies stay empty until then.
const CCALL_ENTRY* const kPelio[] = {pelio_text_rows, pelio_file_rows, pelio_console_rows,
                                     pelio_plog_rows, nullptr};
const CCALL_ENTRY* const kPellib[] = {
    pellib_run_rows,   pellib_pipe_rows, pellib_kwd_rows,   pellib_time_rows,
    pellib_files_rows, pellib_diag_rows, pellib_sched_rows, nullptr};
const CCALL_ENTRY* const kClib[] = {ccg_clib_rows, nullptr};
const CCALL_ENTRY* const kEmi[] = {ccg_emi_rows, nullptr};
const CCALL_ENTRY* const kRfc[] = {ccg_rfc_rows, nullptr};
const CCALL_ENTRY* const kUnix[] = {ccg_unix_rows, nullptr};
const CCALL_ENTRY* const kOptions[] = {ccg_options_rows, nullptr};
const CCALL_ENTRY* const kFileSys[] = {ccg_FileSys_rows, nullptr};
const CCALL_ENTRY* const kPath[] = {ccg_Path_rows, nullptr};
const CCALL_ENTRY* const kEnv[] = {ccg_Env_rows, nullptr};
const CCALL_ENTRY* const kNet[] = {ccg_Net_rows, nullptr};
const CCALL_ENTRY* const kPref[] = {ccg_pref_rows, nullptr};
const CCALL_ENTRY* const kProd[] = {ccg_prod_rows, nullptr};
const CCALL_ENTRY* const kRes[] = {ccg_res_rows, nullptr};
const CCALL_ENTRY* const kDbutils[] = {ccg_dbutils_rows, nullptr};
const CCALL_ENTRY* const kDbi[] = {ccg_dbi_rows, nullptr};
const CCALL_ENTRY* const kAcs[] = {ccg_acs_rows, nullptr};

// ccall_tables points into this array by position, so a new module needs a row here and a matching
// pointer there ahead of the nil, or no lookup reaches it.
const CCALL_MODULE kModules[] = {
    {"pelio", kPelio}, {"pellib", kPellib}, {"clib", kClib},       {"emi", kEmi},
    {"rfc", kRfc},     {"unix", kUnix},     {"options", kOptions}, {"FileSys", kFileSys},
    {"Path", kPath},   {"Env", kEnv},       {"Net", kNet},         {"pref", kPref},
    {"prod", kProd},   {"res", kRes},       {"dbutils", kDbutils}, {"dbi", kDbi},
    {"acs", kAcs},
};

// The index keys are views of the rows' own text, not copies, so that text must outlive the index.
struct RegistryState {
    std::unordered_map<std::string_view, const CCALL_ENTRY*> index;
    const CCALL_ENTRY* test_rows = nullptr;
    int64_t searches = 0;
};
// A local static is built on first use, so a lookup made during another file's static
// initialization still finds a constructed map.
RegistryState& state() {
    static RegistryState s;
    return s;
}

// Walks three nested lists: modules and parts end at nil, rows at a nil text. emplace leaves an
// existing key alone, so if two rows shared a text, the earlier one in table order would answer.
void build_index(RegistryState& s) {
    for (const CCALL_MODULE* const* m = ccall_tables; *m != nullptr; ++m)
        for (const CCALL_ENTRY* const* p = (*m)->parts; *p != nullptr; ++p)
            for (const CCALL_ENTRY* e = *p; e->text != nullptr; ++e) s.index.emplace(e->text, e);
}
}  // namespace

const CCALL_MODULE* const ccall_tables[] = {
    &kModules[0],  &kModules[1],  &kModules[2],  &kModules[3],  &kModules[4],  &kModules[5],
    &kModules[6],  &kModules[7],  &kModules[8],  &kModules[9],  &kModules[10], &kModules[11],
    &kModules[12], &kModules[13], &kModules[14], &kModules[15], &kModules[16], nullptr,
};

const CCALL_ENTRY* ccall_find(const char* text) {
    RegistryState& s = state();
    // Counted before the nil check, so nil and failed lookups show in the count too.
    ++s.searches;
    if (text == nullptr) return nullptr;
    // An empty map doubles as the not-yet-built mark, so no separate flag is kept.
    if (s.index.empty()) build_index(s);
    const auto it = s.index.find(text);
    if (it != s.index.end()) return it->second;
    // Probe rows stay out of the index, so they can be swapped without rebuilding it; a registered
    // row of the same text wins because the index is asked first.
    for (const CCALL_ENTRY* e = s.test_rows; e != nullptr && e->text != nullptr; ++e)
        if (std::string_view(e->text) == text) return e;
    return nullptr;
}

int64_t ccall_search_count() { return state().searches; }

// Keeps the pointer, not a copy, so the array must outlive its use and end with a nil text. A link
// that ccall_invoke has already resolved to a probe row keeps that row after a swap.
void ccall_set_test_rows(const CCALL_ENTRY* rows) { state().test_rows = rows; }
