// The built-in method table: every method of the script values with its
// receiver, sub-operation code, opcode, formal arguments and result, the
// vocabulary that the engine and the compiler share. The rows are data in
// tinst_meths.def.
#pragma once

#include <cstdint>

// Type relation of an argument or the result.
enum : uint32_t {
    TR_BASE = 0,    // the base type given
    TR_SELF = 1,    // the receiver's own type
    TR_ARRAY = 2,   // an array of the base type given
    TR_ELEM = 3,    // the receiver's element type (arrays)
    TR_KEY = 4,     // the receiver's key type (tables)
    TR_VALUE = 5,   // the receiver's value type (tables)
    TR_KEYS = 6,    // an array of the receiver's key type
    TR_VALUES = 7,  // an array of the receiver's value type
};

inline constexpr int TINST_MAXARGS = 9;

struct tinst_arg {
    const char* name;  // nil ends the list
    uint32_t rel;
    uint32_t bt;
};

struct tinst_meth {
    const char* name;  // nil in the terminating row
    uint32_t receiver;
    uint32_t subop;
    uint32_t opcode;
    uint32_t changes;  // 1: the method assigns to or modifies its receiver
    tinst_arg args[TINST_MAXARGS];
    uint32_t result_rel;
    uint32_t result_bt;
};

struct tinst_type_name {
    const char* name;  // nil ends the table
    uint32_t bt;
};

// The rows, ended by a row with a nil name.
extern const tinst_meth tinst_meths[];
// "compver" 7, "bindsite" 4, "array" 13, "table" 14, then a nil name.
extern const tinst_type_name tinst_type_names[];

// The number of formal arguments of a row.
int tinst_argc(const tinst_meth* m);
// The first row with that receiver and sub-operation code, or nil.
const tinst_meth* tinst_by_code(uint32_t receiver, uint32_t subop);
// The row of that receiver and method name, or nil.
const tinst_meth* tinst_by_name(uint32_t receiver, const char* name);

// Receiver type name, method name and argument count of the first row with
// that receiver and code. Without a row both names are "" and *argc stays
// as it was; a receiver outside the four type names is named by its base
// type. 1 when a row was found.
int exec_builtin_info(uint32_t receiver, uint32_t subop, const char** type_name,
                      const char** method, int* argc);
// 1 when type_name is one of the four receiver type names and a row of its
// base type carries the method name.
int exec_builtin_exists(const char* type_name, const char* method);
// 1 when the name is one of the four receiver type names.
int exec_builtin_type(const char* name);
