// The assembler's tables (see asmtab.h): data in one place, looked up by
// number and by name.
#include "pelasm/asmtab.h"

#include "pel/obj/inst.h"
#include "pel/obj/link.h"

namespace pelasm {

namespace {

constexpr const char* kSegNames[12] = {nullptr,   "MSYM", "DSYM", "FSYM", "TSYM", "TSPC",
                                       "strings", "ILST", "DVAL", "INST", "LINK", "SREF"};

constexpr const char* kJumpConds[8] = {"always",     "true", "false", "true_keep",
                                       "false_keep", "eq",   "loop",  "ne"};

enum : uint32_t {
    OP_PUSH = 1,
    OP_FPUSH = 3,
    OP_LPUSH = 4,
    OP_PAT = 21,
    OP_PARRAY = 36,
    OP_ARRAY = 37,
    OP_PTABLE = 38,
    OP_TABLE = 39,
    OP_PSTRING = 40,
    OP_STRING = 41,
    OP_BSITE = 42,
    OP_COLL = 43,
    OP_CONN = 44,
    OP_CV = 45,
    OP_PROC = 46,
    OP_FCALL = 49,
    OP_PFCALL = 50,
    OP_RFCALL = 51,
    OP_PRFCALL = 52,
    OP_CCALL = 54,
    OP_PCCALL = 55,
    OP_INIT = 56,
    OP_2ASC = 57,
    OP_FLOAT = 58,
    OP_PROD = 60,
    OP_GENERIC = 61,
    OP_BINARY = 64,
    OP_PBINARY = 65,
};

constexpr MethodOp kMethodOps[] = {
    {OP_PUSH, 3, OP_PUSH, true},       {OP_PARRAY, 13, OP_ARRAY, false},
    {OP_ARRAY, 13, OP_ARRAY, false},   {OP_PTABLE, 14, OP_TABLE, false},
    {OP_TABLE, 14, OP_TABLE, false},   {OP_PSTRING, 12, OP_STRING, false},
    {OP_STRING, 12, OP_STRING, false}, {OP_BSITE, 4, OP_BSITE, false},
    {OP_CV, 7, OP_CV, false},          {OP_FLOAT, 11, OP_FLOAT, false},
    {OP_BINARY, 19, OP_BINARY, false}, {OP_PBINARY, 19, OP_BINARY, false},
};

constexpr const char* kModeNames[6] = {"UNK", "IMM", "STK", "FRM", "REL", "SEG"};

}  // namespace

const char* seg_name(int32_t segid) {
    return segid >= 1 && segid <= 11 ? kSegNames[segid] : nullptr;
}

int32_t seg_by_name(std::string_view name) {
    for (int32_t s = 1; s <= 11; ++s)
        if (name == kSegNames[s]) return s;
    return 0;
}

const char* jump_cond_name(uint32_t cond) { return cond < 8 ? kJumpConds[cond] : nullptr; }

int jump_cond_by_name(std::string_view name) {
    for (int c = 0; c < 8; ++c)
        if (name == kJumpConds[c]) return c;
    return -1;
}

const MethodOp* method_op(uint32_t opcode) {
    for (const MethodOp& m : kMethodOps)
        if (m.opcode == opcode) return &m;
    return nullptr;
}

int fixed_code(uint32_t opcode) {
    if (opcode == OP_INIT || opcode == OP_2ASC) return 33;
    if (opcode == OP_GENERIC) return 140;
    return -1;
}

bool refused_opcode(uint32_t opcode) {
    return opcode == OP_PAT || opcode == OP_COLL || opcode == OP_CONN || opcode == OP_PROC ||
           opcode == OP_PROD || opcode >= INST_NOPCODES;
}

int opcode_by_name(std::string_view name) {
    for (uint32_t op = 0; op < INST_NOPCODES; ++op)
        if (name == inst_opcode_name(op)) return static_cast<int>(op);
    return -1;
}

bool is_call(uint32_t opcode) {
    return opcode == OP_FCALL || opcode == OP_PFCALL || opcode == OP_RFCALL ||
           opcode == OP_PRFCALL || is_ccall(opcode);
}

bool is_ccall(uint32_t opcode) { return opcode == OP_CCALL || opcode == OP_PCCALL; }

bool needs_seg(uint32_t opcode) {
    return is_ccall(opcode) || opcode == OP_RFCALL || opcode == OP_PRFCALL || opcode == OP_FPUSH ||
           opcode == OP_LPUSH;
}

bool has_result_mode(uint32_t opcode) {
    return is_ccall(opcode) || opcode == OP_RFCALL || opcode == OP_PRFCALL;
}

int32_t link_type_for(uint32_t opcode) {
    if (opcode == OP_FCALL || opcode == OP_PFCALL) return LT_FUNC;
    if (is_ccall(opcode)) return LT_CFUNC;
    if (opcode == OP_RFCALL || opcode == OP_PRFCALL) return LT_RFUNC;
    return LT_DATA;
}

int admode_by_name(std::string_view name) {
    for (int m = 0; m < 6; ++m)
        if (name == kModeNames[m]) return m;
    return -1;
}

const char* admode_name(uint32_t mode) { return mode < 6 ? kModeNames[mode] : nullptr; }

uint32_t modifier_by_name(std::string_view name) {
    if (name == "IND") return AMF_IND;
    if (name == "OFF") return AMF_OFF;
    if (name == "INX") return AMF_INX;
    if (name == "NP") return AMF_NP;
    return 0;
}

}  // namespace pelasm
