// INST records: the instruction word (opcode, argument byte, address-mode
// byte, mode byte) and the operand; opcode names, address-mode texts, the
// creator and the dumps.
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
inline constexpr uint32_t INST_NOPCODES = 66;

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

uint32_t inst_opcode(const INST* i);
uint32_t inst_argbyte(const INST* i);
uint32_t inst_admode(const INST* i);
uint32_t inst_mode(const INST* i);
int32_t inst_operand(const INST* i);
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
