// Attribute lookup by name on an object and up its inheritance chain, with
// the 512-slot FIFO cache in front of the attribute store. Misses are
// cached too, each step of a chain on its own; errors never are. The walk
// is a loop with a visited set, so a super_type cycle ends with 13700.
// Slots are found through an index by key. Writes forget only the answers
// they can change: the entries of one name, or of one new object; a change
// of type or super type empties it all.
#define VRX_MODULE_PATH "src/am/am_private"
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/dbi/dbt.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "objmodel/am/am.h"
#include "objmodel/bsm/bsm.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/mgrs/om_probe.h"

namespace {

constexpr int kMaxSteps = 256;

const AmLookupSlot* cache_find(CVID owner, std::string_view name, int inherit) {
    const AmState& st = am_state();
    auto it = st.slot_index.find({owner, inherit, name});
    return it == st.slot_index.end() ? nullptr : &st.slots[static_cast<size_t>(it->second)];
}

// The slot leaves the index (when the index names it for its key).
void unindex(int i) {
    AmState& st = am_state();
    AmLookupSlot& s = st.slots[static_cast<size_t>(i)];
    if (!s.live) return;
    auto it = st.slot_index.find({s.owner, s.inherit, s.name});
    if (it != st.slot_index.end() && it->second == i) st.slot_index.erase(it);
    s.live = false;
}

void cache_put(CVID owner, std::string_view name, int inherit, ATTRID result) {
    AmState& st = am_state();
    int i;
    if (st.fill < AM_LOOKUP_SLOTS) {
        i = st.fill++;
    } else {
        i = st.next_victim;
        st.next_victim = (st.next_victim + 1) % AM_LOOKUP_SLOTS;
        unindex(i);
    }
    AmLookupSlot* slot = &st.slots[static_cast<size_t>(i)];
    slot->result = result;
    slot->owner = owner;
    slot->inherit = inherit;
    slot->name.assign(name);
    slot->live = true;
    // The key views the slot's own text, which stays put until the slot
    // is reused (and then leaves the index first).
    st.slot_index.insert_or_assign({owner, inherit, slot->name}, i);
}

template <typename Match>
void forget_if(Match match) {
    AmState& st = am_state();
    for (int i = 0; i < st.fill; ++i) {
        AmLookupSlot& s = st.slots[static_cast<size_t>(i)];
        if (s.live && match(s)) unindex(i);
    }
    // The remembered methods may come from an entry the FIFO already
    // dropped, so they go whatever was found here.
    Bsm_uncache_type_methods();
}

}  // namespace

size_t AmState::SlotKeyHash::operator()(const SlotKey& k) const noexcept {
    const size_t h = std::hash<std::string_view>{}(k.name);
    return h ^ (static_cast<size_t>(static_cast<uint32_t>(k.owner)) * 0x9E3779B97F4A7C15ULL +
                static_cast<size_t>(k.inherit));
}

void Am_clear_lookup_cache() {
    AmState& st = am_state();
    st.fill = 0;
    st.next_victim = 0;
    st.slot_index.clear();
    st.new_objects.clear();
    // Methods remembered from earlier lookups may be gone or new.
    Bsm_uncache_type_methods();
}

void am_forget_lookups_of(std::string_view name) {
    forget_if([name](const AmLookupSlot& s) { return s.name == name; });
}

void am_note_new_object(CVID object) {
    forget_if([object](const AmLookupSlot& s) { return s.owner == object; });
    if (object > 0 && dbt_intransac()) am_state().new_objects.insert(object);
}

int am_has_no_own_attrs(CVID object) {
    const AmState& st = am_state();
    return !st.new_objects.empty() && dbt_intransac() && st.new_objects.count(object) ? 1 : 0;
}

char** am_own_attr_names(CVID object, ENTID filter, MTXID mtx) {
    if (am_has_no_own_attrs(object)) {
        auto* none = static_cast<char**>(mtx_alloc(mtx, sizeof(char*)));
        if (none != nullptr) *none = nullptr;
        return none;
    }
    return dbat_get_attrs(object, filter, mtx);
}

ATTRID Am_find_attr(CVID object, const char* name, int inherit) {
    VRX_ASSERT(name != nullptr);
    const std::string_view nm(name);
    inherit = inherit ? 1 : 0;
    om_probe probe;
    // Objects whose inherited entry waits for the walk's answer, nearest first.
    std::vector<CVID> pending;
    std::unordered_set<CVID> seen;
    ATTRID result = ATTRID_NULL;
    CVID cur = object;
    for (;;) {
        if (const AmLookupSlot* hit = cache_find(cur, nm, inherit)) {
            result = hit->result;
            break;
        }
        const ATTRID own = am_has_no_own_attrs(cur) ? ATTRID_NULL : dbat_identify(cur, nm);
        if (probe.failed()) return AM_ATTRID_ERR;
        if (!am_is_none(own) || !inherit) {
            cache_put(cur, nm, inherit, own);
            result = own;
            break;
        }
        cache_put(cur, nm, 0, ATTRID_NULL);
        pending.push_back(cur);
        seen.insert(cur);
        const CVID next = Cvm_super_type(cur);
        if (next == -1 && probe.failed()) return AM_ATTRID_ERR;
        if (next <= 0) break;
        if (seen.count(next) || static_cast<int>(pending.size()) >= kMaxSteps) {
            emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 13700);
            return AM_ATTRID_ERR;
        }
        cur = next;
    }
    // The farthest step first, as a recursive walk would cache them.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) cache_put(*it, nm, 1, result);
    return result;
}

ATTRID Am_find_method(CVID type, const char* name) {
    const ATTRID at = Am_find_attr(type, name, 1);
    if (am_is_err(at) || am_is_none(at)) return at;
    const ENTID t = am_attr_type(at);
    if (t == -1) return AM_ATTRID_ERR;
    const AmValueType* vt = am_value_type(t);
    if (vt == nullptr) return AM_ATTRID_ERR;
    return vt->is_method ? at : ATTRID_NULL;
}
