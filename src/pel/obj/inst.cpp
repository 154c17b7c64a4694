// INST records: field access on the instruction word, the opcode table (one
// line per opcode), address-mode texts and the dumps.
#define VRX_MODULE_PATH "src/pel.obj/inst"
#include "pel/obj/inst.h"

#include <cstring>

#include "foundation/base/byteorder.h"

namespace {

// Packs, unpacks and prints two-word instructions. The tables here are all generated from
// opcodes.def and indexed by opcode, so a compile-time check ties row order to opcode value.
// Setters change one byte of the instruction word through set_byte, while the codec moves the
// whole word at once. Both dumps take their names from inst_opcode_name and inst_adm_text, the
// latter writing into the buffer held by inst_state.
constexpr const char* kOpcodeNames[INST_NOPCODES] = {
#define OPCODE(code, id, name, handler, modes, flags, cells, reach, part) name,
#include "pel/obj/opcodes.def"
#undef OPCODE
};

// Same row order as the names; read by op_reaches_outside.
constexpr uint8_t kReach[INST_NOPCODES] = {
#define OPCODE(code, id, name, handler, modes, flags, cells, reach, part) reach,
#include "pel/obj/opcodes.def"
#undef OPCODE
};

// The tables generated from the rows are indexed by opcode: the rows must
// stand in code order with no gap.
constexpr uint32_t kCodes[INST_NOPCODES] = {
#define OPCODE(code, id, name, handler, modes, flags, cells, reach, part) code,
#include "pel/obj/opcodes.def"
#undef OPCODE
};
// Codes 0, 1, 3 would fail at k = 2, because kCodes[2] is 3; a repeated code fails in the same
// way.
constexpr bool rows_in_code_order() {
    for (uint32_t k = 0; k < INST_NOPCODES; ++k)
        if (kCodes[k] != k) return false;
    return true;
}
static_assert(rows_in_code_order(), "opcodes.def rows out of code order");

// Indexed by the three mode bits; the two null entries fill the eight slots, so a reader must test
// for null before printing.
constexpr const char* kModeNames[8] = {"UNK", "IMM", "STK", "FRM", "REL", "SEG", nullptr, nullptr};

// Clears the eight bits at shift, then puts in the low eight bits of v, so a larger value cannot
// spill into a neighbour. With word 0x01020304, shift 8 and v 0x43 the result is 0x01024304.
void set_byte(uint32_t* word, int shift, uint32_t v) {
    *word = (*word & ~(0xFFu << shift)) | ((v & 0xFFu) << shift);
}

}  // namespace

// The range test must come first: an opcode byte can be as high as 255, past the end of kReach.
int op_reaches_outside(uint32_t opcode) {
    return opcode < INST_NOPCODES && kReach[opcode] == X_OUT ? 1 : 0;
}

int inst_set_opcode(INST* i, uint32_t v) {
    set_byte(&i->word, 24, v);
    return 1;
}

int inst_set_argbyte(INST* i, uint32_t v) {
    set_byte(&i->word, 16, v);
    return 1;
}

int inst_set_admode(INST* i, uint32_t v) {
    set_byte(&i->word, 8, v);
    return 1;
}

int inst_set_mode(INST* i, uint32_t v) {
    set_byte(&i->word, 0, v);
    return 1;
}

int inst_set_operand(INST* i, int32_t v) {
    i->operand = v;
    return 1;
}

// Loading the word big-endian puts the first disk byte in bits 24-31, where inst_opcode looks for
// it.
void inst_to_host(const unsigned char* disk, void* rec) {
    INST* i = static_cast<INST*>(rec);
    i->word = vrx::load_be32(disk);
    i->operand = vrx::load_be32s(disk + 4);
}

void inst_to_net(const void* rec, unsigned char* disk) {
    const INST* i = static_cast<const INST*>(rec);
    vrx::store_be32(disk, i->word);
    vrx::store_be32s(disk + 4, i->operand);
}

// Pointer subtraction, so i must point into this segment's data; a record from inst_new does not.
int32_t inst_index(const OSEG* seg, const INST* i) {
    return static_cast<int32_t>(i - reinterpret_cast<const INST*>(seg->data));
}

const char* inst_opcode_name(uint32_t opcode) {
    return opcode < INST_NOPCODES ? kOpcodeNames[opcode] : "(bad)";
}

const char* inst_adm_text(uint32_t admode) {
    char* buf = inst_state().adm_text;
    // The mask keeps the index within 0-7 and ignores bit 7. For admode 0x25 the index is 2 and
    // the low bits are 0x5, giving STK+IND+INX.
    const char* mode = kModeNames[(admode >> 4) & 0x7u];
    // The longest text, a bad mode with all four modifiers, is 20 characters and fits the 32-byte
    // buffer.
    std::snprintf(buf, sizeof inst_state().adm_text, "%s%s%s%s%s", mode ? mode : "(bad)",
                  (admode & AMF_IND) ? "+IND" : "", (admode & AMF_OFF) ? "+OFF" : "",
                  (admode & AMF_INX) ? "+INX" : "", (admode & AMF_NP) ? "+NP" : "");
    return buf;
}

INST* inst_new(MTXID mtx, uint32_t opcode, uint32_t argbyte, uint32_t admode, uint32_t mode,
               int32_t operand) {
    INST* i = static_cast<INST*>(mtx_alloc(mtx, sizeof(INST)));
    if (i == nullptr) return nullptr;
    // set_byte keeps the other bits of the word, so it needs a defined starting value.
    i->word = 0;
    inst_set_opcode(i, opcode);
    inst_set_argbyte(i, argbyte);
    inst_set_admode(i, admode);
    inst_set_mode(i, mode);
    i->operand = operand;
    return i;
}

// A null seg leaves out the index, which lets a record outside any segment be printed.
int inst_dump_one(const OSEG* seg, const INST* i, FILE* out) {
    if (seg != nullptr)
        std::fprintf(out, "inst(0x%x): ", static_cast<unsigned>(inst_index(seg, i)));
    std::fprintf(out, "op = %s (%u)", inst_opcode_name(inst_opcode(i)), inst_argbyte(i));
    std::fprintf(out, " adm = %s (%u) operand = 0x%x\n", inst_adm_text(inst_admode(i)),
                 inst_mode(i), static_cast<unsigned>(i->operand));
    return 1;
}

int inst_dump(const OSEG* seg, FILE* out) {
    std::fprintf(out, "  Dump of INST segment (%d):\n", seg->segid);
    const INST* recs = reinterpret_cast<const INST*>(seg->data);
    for (int32_t n = 0; n < seg->used; ++n) {
        const INST* i = recs + n;
        std::fprintf(out, "    inst(0x%x): opc = %s (%u)", static_cast<unsigned>(n),
                     inst_opcode_name(inst_opcode(i)), inst_argbyte(i));
        std::fprintf(out, " adm = %s (%u) operand = 0x%x\n", inst_adm_text(inst_admode(i)),
                     inst_mode(i), static_cast<unsigned>(i->operand));
    }
    return 1;
}

// The state is built on the first call and shared by all later ones.
InstState& inst_state() {
    static InstState st;
    return st;
}

void InstState::reset_for_tests() { std::memset(adm_text, 0, sizeof adm_text); }
