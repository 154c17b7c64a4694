// Base-type names and declaration flag texts, as the dumps, traces and type
// descriptions print them.
#define VRX_MODULE_PATH "src/pel.tree/decl"
#include "foundation/value/decl.h"

#include <cstdio>
#include <cstring>

#include "foundation/base/vrx_assert.h"
#include "foundation/value/dval.h"

namespace {

// Turns base-type numbers into names and back through one table, and renders a declaration flag
// word as text. The table is indexed by base-type number, so its order must stay in step with the
// BT_ constants. Each flag helper masks its own bits, and the joined text goes into one static
// buffer that the next call overwrites.
constexpr const char* kBtNames[BT_LAST + 1] = {
    "*bad*",   "integer",   "boolean",     "enum", "bindsite",  "collector", "connector",
    "compver", "processor", "product",     "time", "float",     "string",    "array",
    "table",   "generic",   "*composite*", "void", "*pointer*", "binary",
};

const char* storage_class(uint32_t f) {
    switch (f & 0x1C0u) {
        case 0:
            return "ext";
        case 64:
            return "loc";
        case 128:
            return "frml";
        case 192:
            return "glob";
        case 256:
            return "memb";
        default:
            return "";
    }
}

const char* visibility(uint32_t f) {
    switch (f & 0x0Cu) {
        case 4:
            return "public";
        case 8:
            return "private";
        default:
            return "";
    }
}

const char* constancy(uint32_t f) {
    switch (f & 0x30u) {
        case 16:
            return "const";
        case 32:
            return "var";
        default:
            return "";
    }
}

const char* passing(uint32_t f) {
    switch (f & 0x03u) {
        case 1:
            return "ref";
        case 2:
            return "val";
        default:
            return "";
    }
}

}  // namespace

void DeclState::reset_for_tests() { flags_text[0] = '\0'; }

DeclState& decl_state() {
    static DeclState st;
    return st;
}

const char* decl_bt_name(uint32_t bt) {
    VRX_ASSERT(bt <= BT_LAST);
    return kBtNames[bt];
}

uint32_t decl_bt_from_name(const char* name) {
    if (name == nullptr) return BT_BAD;
    // Starts at 1 because entry 0 is the bad type, which the fall-through result already covers.
    for (uint32_t bt = 1; bt <= BT_LAST; ++bt) {
        if (std::strcmp(kBtNames[bt], name) == 0) return bt;
    }
    return BT_BAD;
}

const char* decl_flags_text(uint32_t flags) {
    char* buf = decl_state().flags_text;
    // The masks don't overlap: 0x55 splits into 0x40, 0x04, 0x10 and 0x01 and gives "loc public
    // const ref". An unset field prints as nothing but keeps its separator, so 0 gives "ext" and
    // three spaces.
    std::snprintf(buf, sizeof decl_state().flags_text, "%s %s %s %s", storage_class(flags),
                  visibility(flags), constancy(flags), passing(flags));
    return buf;
}
