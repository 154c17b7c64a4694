// DVAL records: decoding to value cells, the refusals that keep file content
// from reaching the engine as addresses or assertions, encoding back, and
// the segment dump.
#define VRX_MODULE_PATH "src/pel.obj/dval"
#include "pel/obj/dvalseg.h"

#include <cinttypes>
#include <vector>

#include "foundation/base/byteorder.h"
#include "foundation/value/cpst.h"
#include "foundation/value/decl.h"

namespace {

// Converts value cells between 12-byte big-endian records and host cells, and decides which
// decoded cells are acceptable. dvalseg_to_host only decodes; judging is left to dvalseg_check,
// which runs cell_ok on every cell before chain_depth follows any prototype index. Once the whole
// segment has passed, it clears the pointer words that carry no index or offset. In the other
// direction, dvalseg_unencodable finds cells that the 32-bit disk words cannot hold.
bool is_owned_kind(uint32_t raw) { return raw == BT_STRING || raw == BT_BINARY || raw == BT_COMP; }

bool is_container(uint32_t raw) { return raw == BT_ARRAY || raw == BT_TABLE; }

// Only the low 16 bits count, so the index is 0 to 65535 and never negative.
int32_t low_index(const dval* c) { return static_cast<int32_t>(c->ptrval.word & 0xFFFFu); }

// The cell's own rules, apart from the prototype chain.
bool cell_ok(const dval* cells, int32_t count, int32_t i) {
    const dval* c = cells + i;
    const uint32_t raw = dval_get_rawtype(c);
    const bool sinx = c->header & dval::SINX;
    const bool relp = c->header & dval::RELP;
    if (raw == BT_BAD || raw > BT_LAST || raw == BT_POINTER) return false;
    if (c->header & dval::ABSP) return false;
    if (sinx && raw != BT_STRING && !is_container(raw)) return false;
    if (is_container(raw)) {
        if (!sinx) return false;
        // An array names one prototype cell, a table two neighbouring ones. With count 10 and
        // index 9 an array passes, but a table would need cell 10 and is refused.
        const int32_t last = low_index(c) + (raw == BT_TABLE ? 1 : 0);
        if (last >= count) return false;
    }
    if (relp) {
        if (raw != BT_COMP) return false;
        // The inline body follows the cell: cell 0 counts the body's cells.
        const int64_t rel = static_cast<int32_t>(c->ptrval.word & 0xFFFFFFFFu);
        // The sums are 64-bit, so a huge offset cannot wrap past the test. An offset below 1 would
        // point at the cell itself or backwards.
        if (rel < 1 || i + rel >= count) return false;
        const dval* body = cells + i + rel;
        if (dval_get_rawtype(body) != BT_INTEGER) return false;
        const int64_t n = static_cast<int32_t>(body->ptrval.word & 0xFFFFFFFFu);
        // The body must end inside the segment. With i = 2, rel = 1 and count = 6, a body of 3
        // cells fills cells 3 to 5 and passes; 4 cells would not fit.
        if (n < 1 || n > CPST_MAX_CELLS || i + rel + n > count) return false;
    }
    // Without an index or an offset, the word of an initialised string, binary or composite could
    // only be taken as an address, so the cell is refused.
    if (is_owned_kind(raw) && !sinx && !relp && (c->header & dval::INIT)) return false;
    return true;
}

// Kinds other than composite pass; a composite needs both INIT and RELP, the inline body whose
// bounds cell_ok checks.
bool proto_sized(const dval* c) {
    return dval_get_rawtype(c) != BT_COMP || ((c->header & dval::INIT) && (c->header & dval::RELP));
}

// Depth of the prototype chain below cell i; -1 on a loop or a chain
// deeper than the limit. state: 0 not seen, 1 on the path, 2 done.
int chain_depth(const dval* cells, int32_t i, std::vector<signed char>& state,
                std::vector<int>& depth, int level) {
    const uint32_t raw = dval_get_rawtype(cells + i);
    if (!is_container(raw)) return 0;
    // A finished cell returns its stored depth, so a prototype shared by many containers is walked
    // once.
    if (state[i] == 2) return depth[i];
    // State 1 means the walk came back to a cell it is still below, a loop. The level test also
    // bounds the recursion. A failed walk leaves its cells at 1, which does no harm as both
    // callers stop at the first -1.
    if (state[i] == 1 || level > DVAL_MAX_PROTO_DEPTH) return -1;
    state[i] = 1;
    // No bounds test is made here: the index relies on cell_ok having accepted this container.
    const int32_t first = low_index(cells + i);
    // A composite element needs its body: the containers size their slots
    // by it.
    if (!proto_sized(cells + first) || (raw == BT_TABLE && !proto_sized(cells + first + 1)))
        return -1;
    int d = chain_depth(cells, first, state, depth, level + 1);
    if (d >= 0 && raw == BT_TABLE) {
        const int d2 = chain_depth(cells, first + 1, state, depth, level + 1);
        d = d2 < 0 ? -1 : (d2 > d ? d2 : d);
    }
    // Checked again on the way up, because a stored depth can exceed the limit even when the
    // current level is low. An array of integers has depth 1, a table holding such an array depth
    // 2.
    if (d < 0 || d + 1 > DVAL_MAX_PROTO_DEPTH) return -1;
    state[i] = 2;
    depth[i] = d + 1;
    return d + 1;
}

}  // namespace

void dvalseg_to_host(const unsigned char* disk, void* cell) {
    dval* c = static_cast<dval*>(cell);
    c->header = vrx::load_be32(disk);
    c->utlval = vrx::load_be32s(disk + 4);  // as stored: the setter refuses negatives
    c->ptrval.word = vrx::load_be32(disk + 8);
}

void dvalseg_to_net(const void* cell, unsigned char* disk) {
    const dval* c = static_cast<const dval*>(cell);
    vrx::store_be32(disk, c->header);
    vrx::store_be32s(disk + 4, c->utlval);
    // Only the low 32 bits are written; dvalseg_unencodable reports the cells for which that would
    // lose something.
    vrx::store_be32(disk + 8, static_cast<uint32_t>(c->ptrval.word));
}

int dvalseg_record_ok(const dval* cells, int32_t count, int32_t i) {
    if (!cell_ok(cells, count, i)) return 0;
    std::vector<signed char> state(static_cast<size_t>(count), 0);
    std::vector<int> depth(static_cast<size_t>(count), 0);
    return chain_depth(cells, i, state, depth, 0) >= 0 ? 1 : 0;
}

int dvalseg_check(OSEG* seg) {
    dval* cells = reinterpret_cast<dval*>(seg->data);
    const int32_t n = seg->used;
    // This pass must finish first, since chain_depth reads prototype cells anywhere in the
    // segment.
    for (int32_t i = 0; i < n; ++i) {
        if (!cell_ok(cells, n, i)) return 0;
    }
    std::vector<signed char> state(static_cast<size_t>(n), 0);
    std::vector<int> depth(static_cast<size_t>(n), 0);
    for (int32_t i = 0; i < n; ++i) {
        if (chain_depth(cells, i, state, depth, 0) < 0) return 0;
    }
    // Runs only after every cell has passed, so a refused segment stays unchanged. The cells
    // cleared here lack INIT, as cell_ok refuses initialised ones.
    for (int32_t i = 0; i < n; ++i) {
        dval* c = cells + i;
        const bool flagged = c->header & (dval::SINX | dval::RELP);
        if (is_owned_kind(dval_get_rawtype(c)) && !flagged) c->ptrval.word = 0;
    }
    return 1;
}

int32_t dvalseg_unencodable(const OSEG* seg) {
    const dval* cells = reinterpret_cast<const dval*>(seg->data);
    for (int32_t i = 0; i < seg->used; ++i) {
        // Returns the index of the first cell with an absolute pointer or a word wider than 32
        // bits, such as 0x100000000; -1 means that all fit.
        if ((cells[i].header & dval::ABSP) || (cells[i].ptrval.word >> 32) != 0) return i;
    }
    return -1;
}

int dvalseg_dump(const OSEG* seg, FILE* out) {
    std::fprintf(out, "  Dump of DVAL segment (%d):\n", seg->segid);
    const dval* cells = reinterpret_cast<const dval*>(seg->data);
    for (int32_t i = 0; i < seg->used; ++i) {
        const dval* c = cells + i;
        const uint32_t raw = dval_get_rawtype(c);
        // A raw type above BT_LAST prints as "(bad)" without a name lookup, and the pointer word
        // is printed as a number, never followed.
        std::fprintf(
            out, "    dval(0x%x): bt = %s%-8s uval = 0x%lx flags = %s", static_cast<unsigned>(i),
            dval_is_generic(c) ? "generic " : "", raw <= BT_LAST ? decl_bt_name(raw) : "(bad)",
            static_cast<unsigned long>(static_cast<uint32_t>(c->utlval)), dval_flags_text(c));
        std::fprintf(out, " ptrval = 0x%-8" PRIx64 "\n", c->ptrval.word);
    }
    return 1;
}
