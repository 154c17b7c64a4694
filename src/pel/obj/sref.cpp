// SREF records: accessors, the big-endian codec and the creator; lookups
// and the dump use only checked references and names.
#define VRX_MODULE_PATH "src/pel.obj/sref"
#include "pel/obj/sref.h"

#include <cstring>

#include "foundation/base/byteorder.h"

// Moves source references between three big-endian disk words and host records, and creates,
// searches and prints those records. A record ties a file name reference and a line to an
// instruction offset. The setters and the creator store what they are given unchecked, so a bad
// name reference surfaces only when the dump resolves it. The search needs the segment in
// ascending instoff order, which nothing here establishes.
int32_t sref_file(const SREF* r) { return r->file; }
int32_t sref_line(const SREF* r) { return r->line; }
int32_t sref_instoff(const SREF* r) { return r->instoff; }

int sref_set_file(SREF* r, int32_t v) {
    r->file = v;
    return 1;
}

int sref_set_line(SREF* r, int32_t v) {
    r->line = v;
    return 1;
}

int sref_set_instoff(SREF* r, int32_t v) {
    r->instoff = v;
    return 1;
}

void sref_to_host(const unsigned char* disk, void* rec) {
    SREF* r = static_cast<SREF*>(rec);
    r->file = vrx::load_be32s(disk + 0);
    r->line = vrx::load_be32s(disk + 4);
    r->instoff = vrx::load_be32s(disk + 8);
}

void sref_to_net(const void* rec, unsigned char* disk) {
    const SREF* r = static_cast<const SREF*>(rec);
    vrx::store_be32s(disk + 0, r->file);
    vrx::store_be32s(disk + 4, r->line);
    vrx::store_be32s(disk + 8, r->instoff);
}

// All three fields are assigned here, but the record joins no segment; appending it is a separate
// step.
SREF* sref_new(MTXID mtx, int32_t file, int32_t line, int32_t instoff) {
    SREF* r = static_cast<SREF*>(mtx_alloc(mtx, sizeof(SREF)));
    if (r == nullptr) return nullptr;
    r->file = file;
    r->line = line;
    r->instoff = instoff;
    return r;
}

int32_t sref_find(const OSEG* srefs, int32_t inst_index, SREF** last) {
    int32_t n = 0;
    SREF* found = nullptr;
    for (int32_t i = 0; i < srefs->used; ++i) {
        SREF* r = reinterpret_cast<SREF*>(srefs->data) + i;
        // The scan ends at the first larger offset, so a record out of order would hide those
        // after it. With offsets 0, 4 and 9, index 5 gives count 2 and the record at 4; index 4
        // gives the same, since an equal offset counts. Among equal offsets the last record wins.
        if (r->instoff > inst_index) break;
        found = r;
        ++n;
    }
    // Before the first record the first one names the position; an empty
    // segment has none to give.
    if (found == nullptr && srefs->used > 0) found = reinterpret_cast<SREF*>(srefs->data);
    if (last != nullptr) *last = found;
    return n;
}

int sref_dump(const OSEG* seg, const OSEG* strings, FILE* out) {
    std::fprintf(out, "  Dump of SREF segment (%d):\n", seg->segid);
    for (int32_t i = 0; i < seg->used; ++i) {
        const SREF* r = reinterpret_cast<const SREF*>(seg->data) + i;
        // The file field may come from disk, so the name can be nil and must be replaced before it
        // reaches %s.
        const char* name = oseg_name(strings, r->file);
        std::fprintf(out, "    sref(0x%x): file = %-16s line = %ld instoff = %ld\n",
                     static_cast<unsigned>(i), name ? name : "(bad)", static_cast<long>(r->line),
                     static_cast<long>(r->instoff));
    }
    return 1;
}
