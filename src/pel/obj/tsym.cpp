// TSYM records: accessors, the big-endian codec and the creator; lookups
// and the dump use only checked references and names.
#define VRX_MODULE_PATH "src/pel.obj/tsym"
#include "pel/obj/tsym.h"

#include <cstring>

#include "foundation/base/byteorder.h"
#include "foundation/value/decl.h"

// Moves type symbols between three big-endian disk words and host records, and creates and prints
// them. A symbol joins declaration flags and a name reference to a reference to its type
// specification. Nothing is validated when a record is read or changed; the dump copes with bad
// references when it prints.
int32_t tsym_flags(const TSYM* r) { return r->flags; }
int32_t tsym_name(const TSYM* r) { return r->name; }
int32_t tsym_tspec(const TSYM* r) { return r->tspec; }

int tsym_set_flags(TSYM* r, int32_t v) {
    r->flags = v;
    return 1;
}

int tsym_set_name(TSYM* r, int32_t v) {
    r->name = v;
    return 1;
}

int tsym_set_tspec(TSYM* r, int32_t v) {
    r->tspec = v;
    return 1;
}

void tsym_to_host(const unsigned char* disk, void* rec) {
    TSYM* r = static_cast<TSYM*>(rec);
    r->flags = vrx::load_be32s(disk + 0);
    r->name = vrx::load_be32s(disk + 4);
    r->tspec = vrx::load_be32s(disk + 8);
}

// Writes exactly 12 bytes in the order tsym_to_host reads them, so a change to one needs the same
// change in the other. The host record is left as it was.
void tsym_to_net(const void* rec, unsigned char* disk) {
    const TSYM* r = static_cast<const TSYM*>(rec);
    vrx::store_be32s(disk + 0, r->flags);
    vrx::store_be32s(disk + 4, r->name);
    vrx::store_be32s(disk + 8, r->tspec);
}

TSYM* tsym_new(MTXID mtx, int32_t flags, int32_t name, int32_t tspec) {
    TSYM* r = static_cast<TSYM*>(mtx_alloc(mtx, sizeof(TSYM)));
    if (r == nullptr) return nullptr;
    r->flags = flags;
    r->name = name;
    r->tspec = tspec;
    return r;
}

int tsym_dump(const OSEG* seg, const OSEG* strings, FILE* out) {
    std::fprintf(out, "  Dump of TSYM segment (%d):\n", seg->segid);
    for (int32_t i = 0; i < seg->used; ++i) {
        const TSYM* r = reinterpret_cast<const TSYM*>(seg->data) + i;
        const char* name = oseg_name(strings, r->name);
        char a[16];
        // A tspec of -1 prints "(bad)", like a name that cannot be resolved. The cast keeps the
        // flag bits as they are, even when the signed word is negative.
        std::fprintf(out, "    tsym(%d): %-10s tspec: %s flavor: %s\n", i, name ? name : "(bad)",
                     oseg_ref_text(r->tspec, a), decl_flags_text(static_cast<uint32_t>(r->flags)));
    }
    return 1;
}
