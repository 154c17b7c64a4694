// The built-in methods of component versions (CV, opcode 45) and the steps
// that the binding-site methods (BSITE, opcode 42) share with them: one row
// per sub-operation code holding the object-model call as a small adapter,
// the argument kinds in order and the result form. exec_cv and exec_bsite
// (in the opcode table) run a row through exec_om_method.
//
// Argument kinds, one letter per formal, first argument first; upper case
// must be initialised (4300 before the object model is called):
//     S string  B b boolean  T t time  i integer  C c compver  n bindsite
//     g generic  A a array of string  v array of generic
//
// The rows are data: a test may swap one row's adapter for a fake one.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"
#include "pel/interp/exec.h"

// Result forms, written once for both opcodes.
enum exec_om_form : uint8_t {
    OMF_BOOL,         // boolean = the answer
    OMF_CV,           // compver id; -1 fails
    OMF_CV_RAW,       // compver id as answered
    OMF_BSITE,        // bindsite id as answered
    OMF_TEXT,         // a new string from the text; nil fails
    OMF_INT,          // integer = the answer
    OMF_ARR_CV,       // 0-ended id list to an array of compver; nil fails
    OMF_ARR_BS,       // the same, array of bindsite
    OMF_ARR_STR,      // nil-ended text list to an array of string; nil fails
    OMF_FILLED,       // the operation wrote the cell
    OMF_FILLED_CHK,   // filled; 0 fails
    OMF_FILLED_GEN,   // filled, marked generic; 0 gives void marked generic
    OMF_FILLED_CGEN,  // filled and checked, marked generic
    OMF_ASSIGN,       // the receiver becomes the id; boolean id != 0
    OMF_TRAVERSE,     // assigned with the first version; integer = the slot
    OMF_RELTIME,      // filled; 0 gives time 0
};

// What an adapter is handed and what it answers besides its integer.
struct exec_om_call {
    MTXID mtx;                 // the execution context's context (temporary for lists)
    int32_t id;                // the receiver's id
    dval* const* a;            // the argument cells, pointers followed
    dval* cell;                // the result cell of the filled forms
    const char* text;          // OMF_TEXT
    const int32_t* ids;        // OMF_ARR_CV, OMF_ARR_BS
    const char* const* texts;  // OMF_ARR_STR
    int32_t assigned;          // OMF_TRAVERSE: the first version
    int failed;                // the adapter failed the instruction (message pushed)
};
typedef int32_t (*exec_om_op)(exec_om_call* c);

struct exec_om_row {
    uint32_t code;
    const char* name;   // the method table's name of the code
    const char* kinds;  // one letter per formal (above)
    exec_om_form form;
    uint8_t uninit_recv;  // the receiver may be uninitialised (it is assigned)
    exec_om_op op;        // nil: the method has no operation here (4320)
};

// The rows of CV; mutable so that tests can replace an adapter.
std::span<exec_om_row> exec_cv_rows();

// One CV or BSITE instruction on the rows of the receiver type bt.
int exec_om_method(XCON* x, const INST* i, uint32_t bt, std::span<exec_om_row> rows);

// The base type of an argument kind letter, and whether it is checked.
uint32_t exec_om_kind_bt(char kind);
bool exec_om_kind_checked(char kind);
// The result type a form gives (BT_ARRAY for the list forms; BT_BAD for
// the filled forms, whose type is the method's).
uint32_t exec_om_form_bt(exec_om_form f);
