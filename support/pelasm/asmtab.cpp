// The assembler's tables (see asmtab.h): data in one place, looked up by
// number and by name.
#include "pelasm/asmtab.h"

#include "foundation/value/dval.h"
#include "pel/obj/inst.h"
#include "pel/obj/link.h"

namespace pelasm {

namespace {

// Serves fixed tables and opcode predicates, mapping numbers to names and names back to numbers by
// short linear scans. A number out of range gives nullptr. An unknown name gives 0 for segments
// and modifiers and -1 for conditions, opcodes and address modes, so callers must test the result
// before using it.
constexpr const char* kSegNames[12] = {nullptr,   "MSYM", "DSYM", "FSYM", "TSYM", "TSPC",
                                       "strings", "ILST", "DVAL", "INST", "LINK", "SREF"};

constexpr const char* kJumpConds[JC_COUNT] = {
#define X(id, text) text,
    INST_JUMP_CONDS(X)
#undef X
};

constexpr uint32_t op(Op o) { return op_code(o); }

// The rows whose handler is exec_unsupported: the engine refuses them.
constexpr bool kRefused[INST_NOPCODES] = {
#define OPCODE(code, id, name, handler, modes, flags, cells, reach, part) \
    std::string_view(#handler) == "exec_unsupported",
#include "pel/obj/opcodes.def"
#undef OPCODE
};

// Each row gives the instruction's opcode, the receiver's base type, the opcode its method rows
// are filed under, and whether the method may be absent. PARRAY, for example, finds its methods
// under ARRAY. method_op returns the first match, so an opcode should have one row.
constexpr MethodOp kMethodOps[] = {
    {op(Op::PUSH), BT_ENUM, op(Op::PUSH), true},
    {op(Op::PARRAY), BT_ARRAY, op(Op::ARRAY), false},
    {op(Op::ARRAY), BT_ARRAY, op(Op::ARRAY), false},
    {op(Op::PTABLE), BT_TABLE, op(Op::TABLE), false},
    {op(Op::TABLE), BT_TABLE, op(Op::TABLE), false},
    {op(Op::PSTRING), BT_STRING, op(Op::STRING), false},
    {op(Op::STRING), BT_STRING, op(Op::STRING), false},
    {op(Op::BSITE), BT_BSITE, op(Op::BSITE), false},
    {op(Op::CV), BT_CV, op(Op::CV), false},
    {op(Op::FLOAT), BT_FLOAT, op(Op::FLOAT), false},
    {op(Op::BINARY), BT_BINARY, op(Op::BINARY), false},
    {op(Op::PBINARY), BT_BINARY, op(Op::BINARY), false},
};

constexpr const char* kModeNames[6] = {"UNK", "IMM", "STK", "FRM", "REL", "SEG"};

}  // namespace

const char* seg_name(int32_t segid) {
    return segid >= 1 && segid <= 11 ? kSegNames[segid] : nullptr;
}

int32_t seg_by_name(std::string_view name) {
    // Starts at 1 because entry 0 is a null pointer, which must not be compared with a
    // string_view.
    for (int32_t s = 1; s <= 11; ++s)
        if (name == kSegNames[s]) return s;
    return 0;
}

const char* jump_cond_name(uint32_t cond) { return cond < JC_COUNT ? kJumpConds[cond] : nullptr; }

int jump_cond_by_name(std::string_view name) {
    for (int c = 0; c < static_cast<int>(JC_COUNT); ++c)
        if (name == kJumpConds[c]) return c;
    return -1;
}

const MethodOp* method_op(uint32_t opcode) {
    for (const MethodOp& m : kMethodOps)
        if (m.opcode == opcode) return &m;
    return nullptr;
}

int fixed_code(uint32_t opcode) {
    if (opcode == op(Op::INIT) || opcode == op(Op::TOASC)) return 33;
    if (opcode == op(Op::GENERIC)) return 140;
    return -1;
}

// The range test comes first because it guards the index into kRefused.
bool refused_opcode(uint32_t opcode) { return opcode >= INST_NOPCODES || kRefused[opcode]; }

int opcode_by_name(std::string_view name) {
    // Inside this loop op is the counter and hides the op() helper used elsewhere.
    for (uint32_t op = 0; op < INST_NOPCODES; ++op)
        if (name == inst_opcode_name(op)) return static_cast<int>(op);
    return -1;
}

bool is_call(uint32_t opcode) {
    return opcode == op(Op::FCALL) || opcode == op(Op::PFCALL) || opcode == op(Op::RFCALL) ||
           opcode == op(Op::PRFCALL) || is_ccall(opcode);
}

bool is_ccall(uint32_t opcode) { return opcode == op(Op::CCALL) || opcode == op(Op::PCCALL); }

bool needs_seg(uint32_t opcode) {
    // FCALL and PFCALL are calls too but are left out here, so their operand may use another
    // address mode.
    return is_ccall(opcode) || opcode == op(Op::RFCALL) || opcode == op(Op::PRFCALL) ||
           opcode == op(Op::FPUSH) || opcode == op(Op::LPUSH);
}

bool has_result_mode(uint32_t opcode) {
    return is_ccall(opcode) || opcode == op(Op::RFCALL) || opcode == op(Op::PRFCALL);
}

int32_t link_type_for(uint32_t opcode) {
    if (opcode == op(Op::FCALL) || opcode == op(Op::PFCALL)) return LT_FUNC;
    if (is_ccall(opcode)) return LT_CFUNC;
    if (opcode == op(Op::RFCALL) || opcode == op(Op::PRFCALL)) return LT_RFUNC;
    // Whatever is not a call links to data, so PUSH with "mod:name" names a data symbol.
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
