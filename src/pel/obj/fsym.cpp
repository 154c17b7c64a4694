// FSYM records: accessors, the big-endian codec and the creator; lookups
// and the dump use only checked references and names.
#define VRX_MODULE_PATH "src/pel.obj/fsym"
#include "pel/obj/fsym.h"

#include <cstring>

#include "foundation/base/byteorder.h"
#include "foundation/value/decl.h"
#include "pel/obj/dsym.h"

// Gives access to function-symbol records held as an array in a segment's data. Records arrive
// through fsym_to_host or are built by fsym_new, are read and changed through the small accessors,
// and leave through fsym_to_net. The name field is a reference, not text, so fsym_find and
// fsym_dump need the string segment beside the symbol segment and resolve each name when they meet
// it. Both lookups scan from index 0, so the earliest of several matches wins.
int32_t fsym_flags(const FSYM* r) { return r->flags; }
int32_t fsym_name(const FSYM* r) { return r->name; }
int32_t fsym_tspec(const FSYM* r) { return r->tspec; }
int32_t fsym_inst(const FSYM* r) { return r->inst; }
int32_t fsym_flst(const FSYM* r) { return r->flst; }
int32_t fsym_llst(const FSYM* r) { return r->llst; }

int fsym_set_flags(FSYM* r, int32_t v) {
    r->flags = v;
    return 1;
}

int fsym_set_tspec(FSYM* r, int32_t v) {
    r->tspec = v;
    return 1;
}

int fsym_set_inst(FSYM* r, int32_t v) {
    r->inst = v;
    return 1;
}

int fsym_set_flst(FSYM* r, int32_t v) {
    r->flst = v;
    return 1;
}

int fsym_set_llst(FSYM* r, int32_t v) {
    r->llst = v;
    return 1;
}

// The offsets step by 4 from 0 to 20, which fills the 24 bytes of FSYM_SIZE, and must match
// fsym_to_net. Values are stored unchecked; a bad name reference shows up later as a null from
// oseg_name.
void fsym_to_host(const unsigned char* disk, void* rec) {
    FSYM* r = static_cast<FSYM*>(rec);
    r->flags = vrx::load_be32s(disk + 0);
    r->name = vrx::load_be32s(disk + 4);
    r->tspec = vrx::load_be32s(disk + 8);
    r->inst = vrx::load_be32s(disk + 12);
    r->flst = vrx::load_be32s(disk + 16);
    r->llst = vrx::load_be32s(disk + 20);
}

void fsym_to_net(const void* rec, unsigned char* disk) {
    const FSYM* r = static_cast<const FSYM*>(rec);
    vrx::store_be32s(disk + 0, r->flags);
    vrx::store_be32s(disk + 4, r->name);
    vrx::store_be32s(disk + 8, r->tspec);
    vrx::store_be32s(disk + 12, r->inst);
    vrx::store_be32s(disk + 16, r->flst);
    vrx::store_be32s(disk + 20, r->llst);
}

// The record comes from the context and is not entered in any segment here.
FSYM* fsym_new(MTXID mtx, int32_t flags, int32_t name, int32_t tspec, int32_t inst, int32_t flst,
               int32_t llst) {
    FSYM* r = static_cast<FSYM*>(mtx_alloc(mtx, sizeof(FSYM)));
    if (r == nullptr) return nullptr;
    r->flags = flags;
    r->name = name;
    r->tspec = tspec;
    r->inst = inst;
    r->flst = flst;
    r->llst = llst;
    return r;
}

// The result points into the segment's own data, so changes through it change the segment, and it
// holds only while that array stays in place.
FSYM* fsym_find(const OSEG* fsyms, const OSEG* strings, const char* name, int any) {
    for (int32_t i = 0; i < fsyms->used; ++i) {
        FSYM* r = reinterpret_cast<FSYM*>(fsyms->data) + i;
        if (!any && !sym_is_exported(static_cast<uint32_t>(r->flags))) continue;
        const char* n = oseg_name(strings, r->name);
        // A record whose name cannot be resolved is passed over, so one bad reference does not end
        // the search.
        if (n != nullptr && std::strcmp(n, name) == 0) return r;
    }
    return nullptr;
}

// Compares raw references without resolving them; passing -1 would find the first record whose
// inst is -1.
FSYM* fsym_by_inst(const OSEG* fsyms, int32_t inst_ref) {
    for (int32_t i = 0; i < fsyms->used; ++i) {
        FSYM* r = reinterpret_cast<FSYM*>(fsyms->data) + i;
        if (r->inst == inst_ref) return r;
    }
    return nullptr;
}

int fsym_dump(const OSEG* seg, const OSEG* strings, FILE* out) {
    std::fprintf(out, "  Dump of FSYM segment (%d):\n", seg->segid);
    for (int32_t i = 0; i < seg->used; ++i) {
        const FSYM* r = reinterpret_cast<const FSYM*>(seg->data) + i;
        const char* name = oseg_name(strings, r->name);
        // One buffer for each reference: the texts in a, b and c must all be intact when a single
        // fprintf prints them.
        char a[16], b[16], c[16], d[16];
        std::fprintf(out, "    fsym(%d): %-10s tspec: %s inst: %s flst: %s", i,
                     name ? name : "(bad)", oseg_ref_text(r->tspec, a), oseg_ref_text(r->inst, b),
                     oseg_ref_text(r->flst, c));
        std::fprintf(out, " llst: %s flavor: %s\n", oseg_ref_text(r->llst, d),
                     decl_flags_text(static_cast<uint32_t>(r->flags)));
    }
    return 1;
}
