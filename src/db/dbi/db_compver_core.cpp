// What the component-version and attribute stores share beside the
// object-store core: the prepare-once helper and the ring clears of later
// caches that dbs_clear_caches runs.
#define VRX_MODULE_PATH "src/dbi/db_compver"
#include <string>
#include <utility>
#include <vector>

#include "db/dbi/db_compver_priv.h"

namespace {

std::vector<std::pair<std::string, void (*)()>>& ring_clears() {
    static std::vector<std::pair<std::string, void (*)()>> list;
    return list;
}

}  // namespace

bool db_prepare_once(DbStmt& s, const char* function) {
    if (s.prepared) return true;
    if (!stv::prepare(s.name, s.sql)) {
        dbad_sqlerr(function);
        return false;
    }
    s.prepared = true;
    return true;
}

void dbcv_register_ring_clear(const char* name, void (*clear)()) {
    auto& list = ring_clears();
    for (auto& e : list) {
        if (e.first == name) {
            e.second = clear;
            return;
        }
    }
    list.emplace_back(name, clear);
}

void dbcv_core::clear_other_caches() {
    for (const auto& e : ring_clears())
        if (e.second) e.second();
}
