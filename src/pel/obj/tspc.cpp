// TSPC records: accessors, the big-endian codec and the creator; lookups
// and the dump use only checked references and names.
#define VRX_MODULE_PATH "src/pel.obj/tspc"
#include "pel/obj/tspc.h"

#include <cstring>

#include "foundation/base/byteorder.h"

// Moves type specifications between four big-endian disk words and host records, and creates and
// prints them. The accessors and the codec pass the words through unchanged, so references are not
// checked on the way in. The dump is where they are interpreted, through helpers that tolerate bad
// values.
int32_t tspc_builtin(const TSPC* r) { return r->builtin; }
int32_t tspc_name(const TSPC* r) { return r->name; }
int32_t tspc_alst(const TSPC* r) { return r->alst; }
int32_t tspc_dvalinx(const TSPC* r) { return r->dvalinx; }

int tspc_set_builtin(TSPC* r, int32_t v) {
    r->builtin = v;
    return 1;
}

int tspc_set_name(TSPC* r, int32_t v) {
    r->name = v;
    return 1;
}

int tspc_set_alst(TSPC* r, int32_t v) {
    r->alst = v;
    return 1;
}

int tspc_set_dvalinx(TSPC* r, int32_t v) {
    r->dvalinx = v;
    return 1;
}

// The offsets fix the disk order and must match tspc_to_net. Bytes 00 06 00 0A at offset 4 give
// name 0x0006000A, which is segment 6, index 10.
void tspc_to_host(const unsigned char* disk, void* rec) {
    TSPC* r = static_cast<TSPC*>(rec);
    r->builtin = vrx::load_be32s(disk + 0);
    r->name = vrx::load_be32s(disk + 4);
    r->alst = vrx::load_be32s(disk + 8);
    r->dvalinx = vrx::load_be32s(disk + 12);
}

void tspc_to_net(const void* rec, unsigned char* disk) {
    const TSPC* r = static_cast<const TSPC*>(rec);
    vrx::store_be32s(disk + 0, r->builtin);
    vrx::store_be32s(disk + 4, r->name);
    vrx::store_be32s(disk + 8, r->alst);
    vrx::store_be32s(disk + 12, r->dvalinx);
}

// Each field is assigned, so the result does not depend on what the allocator left in the storage.
TSPC* tspc_new(MTXID mtx, int32_t builtin, int32_t name, int32_t alst, int32_t dvalinx) {
    TSPC* r = static_cast<TSPC*>(mtx_alloc(mtx, sizeof(TSPC)));
    if (r == nullptr) return nullptr;
    r->builtin = builtin;
    r->name = name;
    r->alst = alst;
    r->dvalinx = dvalinx;
    return r;
}

int tspc_dump(const OSEG* seg, const OSEG* strings, FILE* out) {
    std::fprintf(out, "  Dump of TSPC segment (%d):\n", seg->segid);
    for (int32_t i = 0; i < seg->used; ++i) {
        const TSPC* r = reinterpret_cast<const TSPC*>(seg->data) + i;
        const char* name = oseg_name(strings, r->name);
        // Both reference texts are arguments of one fprintf, so each needs its own buffer; with a
        // shared one the second text would overwrite the first.
        char a[16], b[16];
        // Only the index of a reference is shown: 0x00080003 prints as 3, without its segment. Any
        // nonzero builtin prints "yes".
        std::fprintf(out, "    tspc(%d): %-10s alst: %s builtin: %s dvalinx: %s\n", i,
                     name ? name : "(bad)", oseg_ref_text(r->alst, a), r->builtin ? "yes" : "no",
                     oseg_ref_text(r->dvalinx, b));
    }
    return 1;
}
