// The attribute value types and the built-in attribute table, the
// once-per-database lookup of their attribute type objects, and the
// resolution of any attribute type to its value type along super_type.
// The walk keeps a visited set: a super_type cycle written by a dump or
// straight into the store ends with 13700 instead of looping.
#define VRX_MODULE_PATH "src/am/am_private"
#include <unordered_set>

#include "db/dbi/db_compver.h"
#include "foundation/emi/emi.h"
#include "objmodel/am/am.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/mgrs/om_probe.h"

namespace {

// clang-format off
constexpr AmValueType kValueTypes[AM_NUM_VALUE_TYPES] = {
    {"boolean",    BT_BOOLEAN, 1, 1, 0, 5},
    {"integer",    BT_INTEGER, 1, 1, 0, 2},
    {"float",      BT_FLOAT,   1, 1, 0, 4},
    {"string",     BT_STRING,  1, 1, 0, 1},
    {"text",       BT_STRING,  1, 1, 0, 3},
    {"time",       BT_TIME,    1, 1, 0, 6},
    {"pel_method", BT_STRING,  1, 1, 1, 3},
    {"pel_data",   BT_GENERIC, 1, 1, 0, 0},
};

// Each row's last column has to spell a name from kValueTypes, since init_types joins the two
// tables by that text. The row's position is also its index in builtin_ids, so reordering rows
// changes what am_builtin_type_id answers for a given number.
constexpr AmBuiltinAttr kBuiltins[AM_NUM_BUILTINS] = {
    {"create_time", 0,  0, "time"},
    {"cvtype",      1,  1, "string"},
    {"is_asm",      2,  1, "boolean"},
    {"is_model",    3,  1, "boolean"},
    {"is_product",  4,  0, "boolean"},
    {"modify_time", 5,  0, "time"},
    {"name",        6,  0, "string"},
    {"owner",       7,  0, "string"},
    {"release",     8,  0, "string"},
    {"status",      9,  0, "string"},
    {"subsystem",   10, 0, "string"},
    {"version",     11, 0, "string"},
};
// clang-format on

// Longest super_type walk; a real chain is a handful of steps.
constexpr int kMaxSteps = 256;

// Collects all ids in local arrays and copies them to the shared state only after the last one
// resolved, so a failure halfway leaves type_ids and builtin_ids as they were.
int init_types() {
    AmState& st = am_state();
    std::array<ENTID, AM_NUM_VALUE_TYPES> ids{};
    for (int i = 0; i < AM_NUM_VALUE_TYPES; ++i) {
        om_probe probe;
        const CVID id = dbcv_identify("QV", "attype", kValueTypes[i].name, "1");
        // A failed store read ends here without 13702; that code is kept for a type that was
        // looked up but does not exist.
        if (probe.failed()) return 0;
        if (id == 0) {
            emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 13702);
            return 0;
        }
        ids[i] = id;
    }
    std::array<ENTID, AM_NUM_BUILTINS> bids{};
    for (int b = 0; b < AM_NUM_BUILTINS; ++b) {
        int row = -1;
        // For "create_time" the value type is "time", which sits at row 5, so bids[0] becomes
        // ids[5].
        for (int i = 0; i < AM_NUM_VALUE_TYPES; ++i) {
            if (std::string_view(kValueTypes[i].name) == kBuiltins[b].value_type) row = i;
        }
        if (row < 0) {
            emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 13702);
            return 0;
        }
        if (ids[row] == 0) {
            emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 13701);
            return 0;
        }
        bids[b] = ids[row];
    }
    st.type_ids = ids;
    st.builtin_ids = bids;
    return 1;
}

}  // namespace

std::span<const AmValueType> am_value_types() { return kValueTypes; }
std::span<const AmBuiltinAttr> am_builtin_attrs() { return kBuiltins; }

// Answers 0 until the types have been looked up and does not start the lookup itself. The index is
// not checked, so it must lie between 0 and AM_NUM_VALUE_TYPES - 1.
ENTID am_value_type_id(int i) {
    return am_state().types_known ? am_state().type_ids[static_cast<size_t>(i)] : 0;
}
ENTID am_builtin_type_id(int i) {
    return am_state().types_known ? am_state().builtin_ids[static_cast<size_t>(i)] : 0;
}

int am_init_value_types() {
    AmState& st = am_state();
    if (st.types_known) return 1;
    // A call that arrives while init_types is still running gets 0 instead of starting a second
    // lookup inside the first.
    if (st.types_busy) return 0;
    st.types_busy = true;
    const int ok = init_types();
    st.types_busy = false;
    // After a failure types_known stays false, so the next call tries the lookup again.
    st.types_known = ok != 0;
    return ok;
}

// Compares with the eight value types only, without following super_type. The nullptr stands both
// for no match and for a failed lookup; a match points into the constant table, so the caller does
// not own it.
const AmValueType* am_value_type_direct(ENTID type) {
    if (!am_init_value_types()) return nullptr;
    for (int i = 0; i < AM_NUM_VALUE_TYPES; ++i) {
        if (am_state().type_ids[static_cast<size_t>(i)] == type) return &kValueTypes[i];
    }
    return nullptr;
}

const AmValueType* am_value_type(ENTID type) {
    if (type == 0) {
        // An attribute whose type column is NULL.
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 13706);
        return nullptr;
    }
    // The -1 that am_attr_type returns on failure ends here without a further message.
    if (type == -1 || !am_init_value_types()) return nullptr;
    std::unordered_set<ENTID> seen;
    for (int step = 0; step <= kMaxSteps; ++step) {
        if (const AmValueType* row = am_value_type_direct(type)) return row;
        // A type met twice means a cycle: with A above B and B above A, the third step finds A
        // already in the set and leaves the loop for 13700.
        if (!seen.insert(type).second) break;
        om_probe probe;
        const CVID next = Cvm_super_type(type);
        // A -1 with a failed probe is a read error and returns without 13700. Any other value of 0
        // or below is the end of the chain, reached without meeting a value type, and does get
        // 13700.
        if (next == -1 && probe.failed()) return nullptr;
        if (next <= 0) break;
        type = next;
    }
    emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 13700);
    return nullptr;
}

// Returns -1 when the context cannot be opened or the read fails. A 0 is passed on as it is, and
// am_value_type then answers it with 13706.
ENTID am_attr_type(ATTRID at) {
    if (am_mtx() == MTXID_BAD) return -1;
    om_probe probe;
    const CVID t = dbat_type(at);
    if (probe.failed()) return -1;
    return t;
}
