// The tables the assembler and the disassembler share: segment names of the
// record form, jump conditions, the opcodes that carry a built-in method or
// a fixed code, the opcodes the engine cannot execute, and the link kind
// that a "mod:name" operand makes for each opcode.
#pragma once

#include <cstdint>
#include <string_view>

namespace pelasm {

// "MSYM" .. "SREF" by segment id 1..11 (6 is "strings"); nil otherwise.
const char* seg_name(int32_t segid);
// The id of a segment name, or 0.
int32_t seg_by_name(std::string_view name);

// Condition names of JUMP: "always" 0 .. "ne" 7; nil above 7.
const char* jump_cond_name(uint32_t cond);
// The condition of a name, or -1.
int jump_cond_by_name(std::string_view name);

// An opcode that carries a method: its receiver's base type and the opcode
// of the method table's rows (the "P" forms share their plain form's rows).
struct MethodOp {
    uint32_t opcode;
    uint32_t receiver;
    uint32_t rows;  // opcode of the table rows
    bool optional;  // PUSH: only enum first/last carry a method
};
const MethodOp* method_op(uint32_t opcode);

// INIT and 2ASC carry 33, GENERIC 140; -1 for other opcodes.
int fixed_code(uint32_t opcode);

// Opcodes the engine refuses to execute (the exec_unsupported rows: PAT,
// COLL, CONN, PROC, PROD) and those above 65.
bool refused_opcode(uint32_t opcode);
// The opcode of a name ("PUSH", "2ASC", ...), or -1.
int opcode_by_name(std::string_view name);

// Calls that count their arguments in the argument byte.
bool is_call(uint32_t opcode);
// Opcodes whose operand must be a SEG reference.
bool needs_seg(uint32_t opcode);
// CCALL, PCCALL, RFCALL, PRFCALL: a result type "-> T" sets the mode byte.
bool has_result_mode(uint32_t opcode);
bool is_ccall(uint32_t opcode);
// Link type for a "mod:name" operand of this opcode.
int32_t link_type_for(uint32_t opcode);

// Address modes by name: "UNK" 0 .. "SEG" 5; -1 for another name.
int admode_by_name(std::string_view name);
const char* admode_name(uint32_t mode);
// Modifier bits by name ("IND", "OFF", "INX", "NP"); 0 for another name.
uint32_t modifier_by_name(std::string_view name);

}  // namespace pelasm
