// The cache-hook registry: an ordered list in the object store's state. The
// runners walk a copy, so a hook may register or unregister while it runs.
#define VRX_MODULE_PATH "src/dbi/dbs_hooks"
#include "db/dbi/dbs_hooks.h"

#include <algorithm>
#include <string_view>
#include <utility>

// Registering a name again replaces its entry instead of adding a second one. The list stays
// sorted by `order`, and the new entry goes behind those of equal order: with 10, 20, 20 in the
// list, another 20 becomes the last.
int dbs_hooks_register(dbs_cache_hooks hooks) {
    if (hooks.name.empty()) return 0;
    auto& list = dbi_state().hooks;
    auto same = [&](const dbs_cache_hooks& h) { return h.name == hooks.name; };
    list.erase(std::remove_if(list.begin(), list.end(), same), list.end());
    auto pos =
        std::upper_bound(list.begin(), list.end(), hooks.order,
                         [](int order, const dbs_cache_hooks& h) { return order < h.order; });
    // The move comes last because the name and the order are still read by the searches above.
    list.insert(pos, std::move(hooks));
    return 1;
}

// Returns 0 when the name is null or not registered.
int dbs_hooks_unregister(const char* name) {
    if (name == nullptr) return 0;
    auto& list = dbi_state().hooks;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const dbs_cache_hooks& h) { return h.name == name; });
    if (it == list.end()) return 0;
    list.erase(it);
    return 1;
}

// Hooks run in ascending order, and the first one that returns false ends the run. Those that ran
// before it are not called again to undo their work.
int dbs_hooks_run_open() {
    const std::vector<dbs_cache_hooks> list = dbi_state().hooks;
    for (const auto& h : list) {
        if (h.at_open && !h.at_open()) return 0;
    }
    return 1;
}

void dbs_hooks_run_another_database() {
    const std::vector<dbs_cache_hooks> list = dbi_state().hooks;
    for (const auto& h : list) {
        if (h.another_database) h.another_database();
    }
}

void dbs_hooks_run_work_rolled_back() {
    // As in the other runners, an entry without this callback is skipped, so a store fills in only
    // the events it needs.
    const std::vector<dbs_cache_hooks> list = dbi_state().hooks;
    for (const auto& h : list) {
        if (h.work_rolled_back) h.work_rolled_back();
    }
}

void dbs_hooks_run_clear_caches() {
    const std::vector<dbs_cache_hooks> list = dbi_state().hooks;
    for (const auto& h : list) {
        if (h.clear_caches) h.clear_caches();
    }
}

void dbs_hooks_clear_for_tests() { dbi_state().hooks.clear(); }
