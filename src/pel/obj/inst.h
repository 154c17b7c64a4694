// INST records: the instruction word (opcode, argument byte, address-mode
// byte, mode byte) and the operand; the opcodes by name (Op, from
// opcodes.def), opcode names, address-mode texts, the creator and the dumps.
// The field getters are inline: the dispatch loop reads them for every
// instruction.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/mtx/mtx.h"
#include "pel/obj/oseg.h"

struct INST {
    uint32_t word;    // opcode 24-31, argument 16-23, address mode 8-15, mode 0-7
    int32_t operand;  // read through the address mode
};

inline constexpr int32_t INST_SIZE = 8;

// Whether an opcode reaches outside the interpreter (opcodes.def's reach).
enum : uint32_t { X_IN = 0, X_OUT = 1 };

// The opcodes by name: Op::PUSH, Op::TOASC ("2ASC"), ...
enum class Op : uint8_t {
#define OPCODE(code, id, name, handler, modes, flags, cells, reach, part) id = code,
#include "pel/obj/opcodes.def"
#undef OPCODE
};

inline constexpr uint32_t INST_NOPCODES = 0
#define OPCODE(code, id, name, handler, modes, flags, cells, reach, part) +1
#include "pel/obj/opcodes.def"
#undef OPCODE
    ;

inline constexpr uint32_t op_code(Op o) { return static_cast<uint32_t>(o); }

// The conditions of JUMP (its argument byte) with their listing names.
// clang-format off
#define INST_JUMP_CONDS(X)         \
    X(JC_ALWAYS, "always")         \
    X(JC_TRUE, "true")             \
    X(JC_FALSE, "false")           \
    X(JC_TRUE_KEEP, "true_keep")   \
    X(JC_FALSE_KEEP, "false_keep") \
    X(JC_EQ, "eq")                 \
    X(JC_LOOP, "loop")             \
    X(JC_NE, "ne")
// clang-format on
enum : uint32_t {
#define X(id, text) id,
    INST_JUMP_CONDS(X)
#undef X
        JC_COUNT
};
// 1 for the opcodes whose rows say X_OUT; 0 otherwise and above 65.
int op_reaches_outside(uint32_t opcode);

// Address modes (bits 4-6 of the address-mode byte) and modifiers (bits 0-3).
enum : uint32_t {
    AMT_UNKNOWN = 0,
    AMT_IMMEDIATE = 1,
    AMT_STACK = 2,
    AMT_FRAME = 3,
    AMT_RELATIVE = 4,
    AMT_SEGMENT = 5,
    AMF_IND = 0x1,
    AMF_OFF = 0x2,
    AMF_INX = 0x4,
    AMF_NP = 0x8,
};

inline uint32_t inst_opcode(const INST* i) { return i->word >> 24; }
// The opcode as an Op; an opcode above 65 is no enumerator of it.
inline Op inst_op(const INST* i) { return static_cast<Op>(i->word >> 24); }
inline uint32_t inst_argbyte(const INST* i) { return (i->word >> 16) & 0xFFu; }
inline uint32_t inst_admode(const INST* i) { return (i->word >> 8) & 0xFFu; }
inline uint32_t inst_mode(const INST* i) { return i->word & 0xFFu; }
inline int32_t inst_operand(const INST* i) { return i->operand; }
int inst_set_opcode(INST* i, uint32_t v);
int inst_set_argbyte(INST* i, uint32_t v);
int inst_set_admode(INST* i, uint32_t v);
int inst_set_mode(INST* i, uint32_t v);
int inst_set_operand(INST* i, int32_t v);

void inst_to_host(const unsigned char* disk, void* rec);
void inst_to_net(const void* rec, unsigned char* disk);

// Index of an instruction of the segment.
int32_t inst_index(const OSEG* seg, const INST* i);
// The opcode's name; "(bad)" above 65.
const char* inst_opcode_name(uint32_t opcode);
// Mode name and modifiers, e.g. "FRM+IND+OFF"; shared buffer valid until
// the next call. Modes 6 and 7 print "(bad)".
const char* inst_adm_text(uint32_t admode);
INST* inst_new(MTXID mtx, uint32_t opcode, uint32_t argbyte, uint32_t admode, uint32_t mode,
               int32_t operand);

// One instruction ("inst(0x%x): " first when seg is given); the segment.
int inst_dump_one(const OSEG* seg, const INST* i, FILE* out);
int inst_dump(const OSEG* seg, FILE* out);

struct InstState {
    char adm_text[32] = {};
    void reset_for_tests();
};
InstState& inst_state();
