// The built-in method table (rows in tinst_meths.def) and its lookups by
// code for the engine's traces and by name for the compiler.
#define VRX_MODULE_PATH "src/pel/exec"
#include "pel/obj/tinst_meths.h"

#include <cstring>

#include "foundation/value/decl.h"
#include "foundation/value/dval.h"
#include "pel/obj/inst.h"

// Builds the constant table of built-in methods from its row file and answers queries on it. A
// query by code goes through a lazily built index, or a scan for codes the index cannot hold; a
// query by name scans the rows. The exec_builtin functions sit on top and translate between
// receiver type names and base types. The scans stop at a nil name, so both tables must keep their
// last row.
#define TINST_ARG(n, rel, bt) \
    tinst_arg { n, rel, bt }
// The arguments come last in the macro because they are variadic, although the struct holds them
// before the result fields. Entries a row leaves out are zeroed, and that nil name ends its
// argument list.
#define TINST_METH(name, recv, subop, opcode, changes, rrel, rbt, ...) \
    {name, recv, subop, op_code(Op::opcode), changes, {__VA_ARGS__}, rrel, rbt},

const tinst_meth tinst_meths[] = {
#include "pel/obj/tinst_meths.def"
    {nullptr, 0, 0, 0, 0, {}, 0, 0},
};

#undef TINST_METH
#undef TINST_ARG

const tinst_type_name tinst_type_names[] = {
    {"compver", BT_CV},  {"bindsite", BT_BSITE}, {"array", BT_ARRAY},
    {"table", BT_TABLE}, {nullptr, 0},
};

namespace {

const char* type_name_of(uint32_t bt) {
    for (const tinst_type_name* t = tinst_type_names; t->name != nullptr; ++t) {
        if (t->bt == bt) return t->name;
    }
    return nullptr;
}

const tinst_type_name* type_by_name(const char* name) {
    for (const tinst_type_name* t = tinst_type_names; t->name != nullptr; ++t) {
        if (std::strcmp(t->name, name) == 0) return t;
    }
    return nullptr;
}

}  // namespace

// A row that uses all nine entries has no nil name to stop at, so the bound is tested before the
// entry is read.
int tinst_argc(const tinst_meth* m) {
    int n = 0;
    while (n < TINST_MAXARGS && m->args[n].name != nullptr) ++n;
    return n;
}

const tinst_meth* tinst_by_code(uint32_t receiver, uint32_t subop) {
    // The engine asks on every method instruction: an index of the first
    // row of each (receiver, code), built from the rows once.
    struct Index {
        // The zeroed entries double as the answer for a pair without a row: nil.
        const tinst_meth* first[BT_LAST + 1][256] = {};
        Index() {
            for (const tinst_meth* m = tinst_meths; m->name != nullptr; ++m) {
                // A row that does not fit the array is left out here and stays reachable through
                // the scan at the end of the function.
                if (m->receiver > BT_LAST || m->subop > 255) continue;
                const tinst_meth*& f = first[m->receiver][m->subop];
                // Only an empty entry is filled, so when two rows share receiver and code the
                // earlier one wins, just as in the scan.
                if (f == nullptr) f = m;
            }
        }
    };
    static const Index index;
    if (receiver <= BT_LAST && subop <= 255) return index.first[receiver][subop];
    // Reached only for a receiver above BT_LAST or a code above 255; such a pair must not index
    // the array.
    for (const tinst_meth* m = tinst_meths; m->name != nullptr; ++m) {
        if (m->receiver == receiver && m->subop == subop) return m;
    }
    return nullptr;
}

const tinst_meth* tinst_by_name(uint32_t receiver, const char* name) {
    if (name == nullptr) return nullptr;
    for (const tinst_meth* m = tinst_meths; m->name != nullptr; ++m) {
        if (m->receiver == receiver && std::strcmp(m->name, name) == 0) return m;
    }
    return nullptr;
}

int exec_builtin_info(uint32_t receiver, uint32_t subop, const char** type_name,
                      const char** method, int* argc) {
    const tinst_meth* m = tinst_by_code(receiver, subop);
    if (m == nullptr) {
        *type_name = "";
        *method = "";
        return 0;
    }
    // The table's own names come first; any other receiver up to BT_LAST gets its declared name,
    // and a larger one gets "" without asking decl_bt_name.
    const char* t = type_name_of(receiver);
    *type_name = t != nullptr ? t : (receiver <= BT_LAST ? decl_bt_name(receiver) : "");
    *method = m->name;
    *argc = tinst_argc(m);
    return 1;
}

int exec_builtin_exists(const char* type_name, const char* method) {
    if (type_name == nullptr || method == nullptr) return 0;
    const tinst_type_name* t = type_by_name(type_name);
    // The type name is resolved first, so "array" searches only rows whose receiver is BT_ARRAY;
    // an unknown type name ends the test before the rows are read.
    return t != nullptr && tinst_by_name(t->bt, method) != nullptr ? 1 : 0;
}

int exec_builtin_type(const char* name) { return name != nullptr && type_by_name(name) ? 1 : 0; }
