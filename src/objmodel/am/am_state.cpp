// The attribute manager's process-wide state, its memory context, the
// installed method loader (the default loads nothing) and what the store's
// hooks do here: after lost work the lookup cache and the modules loaded
// during it go; after another database every module and the value-type
// ids go too.
#define VRX_MODULE_PATH "src/am/am_private"
#include <string>

#include "foundation/emi/emi.h"
#include "objmodel/am/am.h"
#include "objmodel/am/am_loader.h"

namespace {

class default_loader final : public am_method_loader {
  public:
    int32_t find_module(ATTRID, int32_t) override { return -1; }
    int32_t load_code(MTXID, std::span<const unsigned char>, ATTRID) override { return -1; }
    int32_t compile(MTXID, const char*, ATTRID) override { return -1; }
    int call(MTXID, int32_t object, const char*, std::span<const dval>, dval*) override {
        const std::string name = "attr:" + std::to_string(object);
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3001, {name});
        return 0;
    }
    std::span<const unsigned char> module_code(int32_t) override { return {}; }
    void drop(int32_t) override {}
};

std::shared_ptr<am_method_loader>& loader_slot() {
    static std::shared_ptr<am_method_loader> slot = std::make_shared<default_loader>();
    return slot;
}

void drop_all(std::vector<int32_t>& list) {
    AmState& st = am_state();
    // A copy: drop may call back into the manager.
    const std::vector<int32_t> ns = list;
    for (int32_t n : ns) {
        am_loader().drop(n);
        std::erase(st.loaded, n);
    }
    list.clear();
}

}  // namespace

void AmState::reset_for_tests() {
    // The context itself goes with mtx_reset_for_tests.
    mtx = MTXID_BAD;
    for (AmLookupSlot& s : slots) s = AmLookupSlot{};
    fill = 0;
    next_victim = 0;
    slot_index.clear();
    types_known = false;
    types_busy = false;
    type_ids = {};
    builtin_ids = {};
    loaded.clear();
    loaded_in_tx.clear();
    copy_dests.clear();
    flag_reads.clear();
    new_objects.clear();
}

AmState& am_state() {
    static AmState s;
    return s;
}

MTXID am_mtx() {
    AmState& st = am_state();
    if (st.mtx == MTXID_BAD) st.mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
    return st.mtx;
}

void am_set_method_loader(std::shared_ptr<am_method_loader> loader) {
    loader_slot() = loader ? std::move(loader) : std::make_shared<default_loader>();
}

am_method_loader& am_loader() { return *loader_slot(); }

void am_on_work_rolled_back() {
    Am_clear_lookup_cache();
    drop_all(am_state().loaded_in_tx);
}

void am_on_another_database() {
    AmState& st = am_state();
    Am_clear_lookup_cache();
    st.loaded_in_tx.clear();
    drop_all(st.loaded);
    st.types_known = false;
    st.type_ids = {};
    st.builtin_ids = {};
}

void am_on_work_committed() {
    am_state().loaded_in_tx.clear();
    // Once committed, other processes may add attributes to them.
    am_state().new_objects.clear();
}
