// DSYM records: accessors, the big-endian codec and the creator; lookups
// and the dump use only checked references and names.
#define VRX_MODULE_PATH "src/pel.obj/dsym"
#include "pel/obj/dsym.h"

#include <cstring>

#include "foundation/base/byteorder.h"
#include "foundation/value/decl.h"

// Handles data symbol records of four 32-bit words, held in host order in memory and big-endian on
// disk. The name word is a reference that dsym_find and dsym_dump resolve through the strings
// segment, not a pointer. Both walk the records from index 0 up to the segment's used count.
int32_t dsym_flags(const DSYM* r) { return r->flags; }
int32_t dsym_name(const DSYM* r) { return r->name; }
int32_t dsym_tspec(const DSYM* r) { return r->tspec; }
int32_t dsym_loc(const DSYM* r) { return r->loc; }

// Like the other setters, stores the word unchecked and returns 1 in every case.
int dsym_set_flags(DSYM* r, int32_t v) {
    r->flags = v;
    return 1;
}

int dsym_set_name(DSYM* r, int32_t v) {
    r->name = v;
    return 1;
}

int dsym_set_tspec(DSYM* r, int32_t v) {
    r->tspec = v;
    return 1;
}

int dsym_set_loc(DSYM* r, int32_t v) {
    r->loc = v;
    return 1;
}

// The offsets 0, 4, 8 and 12 fill the 16 bytes of DSYM_SIZE. dsym_to_net mirrors them, so a change
// to the layout has to be made in both.
void dsym_to_host(const unsigned char* disk, void* rec) {
    DSYM* r = static_cast<DSYM*>(rec);
    r->flags = vrx::load_be32s(disk + 0);
    r->name = vrx::load_be32s(disk + 4);
    r->tspec = vrx::load_be32s(disk + 8);
    r->loc = vrx::load_be32s(disk + 12);
}

void dsym_to_net(const void* rec, unsigned char* disk) {
    const DSYM* r = static_cast<const DSYM*>(rec);
    vrx::store_be32s(disk + 0, r->flags);
    vrx::store_be32s(disk + 4, r->name);
    vrx::store_be32s(disk + 8, r->tspec);
    vrx::store_be32s(disk + 12, r->loc);
}

DSYM* dsym_new(MTXID mtx, int32_t flags, int32_t name, int32_t tspec, int32_t loc) {
    // The record is allocated from mtx, and all four fields are set below, so none keeps stale
    // memory.
    DSYM* r = static_cast<DSYM*>(mtx_alloc(mtx, sizeof(DSYM)));
    if (r == nullptr) return nullptr;
    r->flags = flags;
    r->name = name;
    r->tspec = tspec;
    r->loc = loc;
    return r;
}

DSYM* dsym_find(const OSEG* dsyms, const OSEG* strings, const char* name) {
    for (int32_t i = 0; i < dsyms->used; ++i) {
        DSYM* r = reinterpret_cast<DSYM*>(dsyms->data) + i;
        // Flags 0xC4 pass: 0xC4 & 0x1C0 is 192 and 0xC4 & 0xC is 4. Flags 0xC8 fail the second
        // test.
        if (!sym_is_exported(static_cast<uint32_t>(r->flags))) continue;
        const char* n = oseg_name(strings, r->name);
        // A name reference that does not resolve is skipped, so one bad record does not end the
        // search. The name argument itself must not be null.
        if (n != nullptr && std::strcmp(n, name) == 0) return r;
    }
    return nullptr;
}

int dsym_dump(const OSEG* seg, const OSEG* strings, FILE* out) {
    std::fprintf(out, "  Dump of DSYM segment (%d):\n", seg->segid);
    for (int32_t i = 0; i < seg->used; ++i) {
        const DSYM* r = reinterpret_cast<const DSYM*>(seg->data) + i;
        const char* name = oseg_name(strings, r->name);
        char a[16];
        // An unresolved name prints as "(bad)" and the dump goes on.
        std::fprintf(out, "    dsym(%d): %-10s tspec: %s loc: %x flavor: %s\n", i,
                     name ? name : "(bad)", oseg_ref_text(r->tspec, a),
                     static_cast<unsigned>(r->loc),
                     decl_flags_text(static_cast<uint32_t>(r->flags)));
    }
    return 1;
}
