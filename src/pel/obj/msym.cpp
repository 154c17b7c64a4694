// MSYM records: accessors, the big-endian codec and the creator; lookups
// and the dump use only checked references and names.
#define VRX_MODULE_PATH "src/pel.obj/msym"
#include "pel/obj/msym.h"

#include <cstring>

#include "foundation/base/byteorder.h"

// Gives access to module-symbol records, each a name reference and four further references.
// Records are filled by msym_to_host or msym_new, adjusted through the setters, and written back
// by msym_to_net. The fields stay plain integers throughout; msym_dump alone turns them into text,
// using the string segment for the name.
int32_t msym_name(const MSYM* r) { return r->name; }
int32_t msym_tlst(const MSYM* r) { return r->tlst; }
int32_t msym_dlst(const MSYM* r) { return r->dlst; }
int32_t msym_flst(const MSYM* r) { return r->flst; }
int32_t msym_mlst(const MSYM* r) { return r->mlst; }

int msym_set_name(MSYM* r, int32_t v) {
    r->name = v;
    return 1;
}

int msym_set_tlst(MSYM* r, int32_t v) {
    r->tlst = v;
    return 1;
}

int msym_set_dlst(MSYM* r, int32_t v) {
    r->dlst = v;
    return 1;
}

int msym_set_flst(MSYM* r, int32_t v) {
    r->flst = v;
    return 1;
}

int msym_set_mlst(MSYM* r, int32_t v) {
    r->mlst = v;
    return 1;
}

// Five words at offsets 0 to 16 make up the 20 bytes of MSYM_SIZE. The order must match
// msym_to_net, or a record would change when written and read again. No reference is checked at
// this point.
void msym_to_host(const unsigned char* disk, void* rec) {
    MSYM* r = static_cast<MSYM*>(rec);
    r->name = vrx::load_be32s(disk + 0);
    r->tlst = vrx::load_be32s(disk + 4);
    r->dlst = vrx::load_be32s(disk + 8);
    r->flst = vrx::load_be32s(disk + 12);
    r->mlst = vrx::load_be32s(disk + 16);
}

void msym_to_net(const void* rec, unsigned char* disk) {
    const MSYM* r = static_cast<const MSYM*>(rec);
    vrx::store_be32s(disk + 0, r->name);
    vrx::store_be32s(disk + 4, r->tlst);
    vrx::store_be32s(disk + 8, r->dlst);
    vrx::store_be32s(disk + 12, r->flst);
    vrx::store_be32s(disk + 16, r->mlst);
}

// Sets every field, so nothing depends on what the allocated memory held. The record belongs to
// the context and joins no segment here.
MSYM* msym_new(MTXID mtx, int32_t name, int32_t tlst, int32_t dlst, int32_t flst, int32_t mlst) {
    MSYM* r = static_cast<MSYM*>(mtx_alloc(mtx, sizeof(MSYM)));
    if (r == nullptr) return nullptr;
    r->name = name;
    r->tlst = tlst;
    r->dlst = dlst;
    r->flst = flst;
    r->mlst = mlst;
    return r;
}

int msym_dump(const OSEG* seg, const OSEG* strings, FILE* out) {
    std::fprintf(out, "  Dump of MSYM segment (%d):\n", seg->segid);
    for (int32_t i = 0; i < seg->used; ++i) {
        const MSYM* r = reinterpret_cast<const MSYM*>(seg->data) + i;
        // Null for a name that cannot be resolved; the line is still printed, with a placeholder.
        const char* name = oseg_name(strings, r->name);
        // Four references are printed by one call, so each needs its own buffer.
        char a[16], b[16], c[16], d[16];
        std::fprintf(out, "    msym(%d): %-10s", i, name ? name : "(bad)");
        // The lists print in a different order from the record's layout.
        std::fprintf(out, " mlst: %s dlst: %s flst: %s tlst: %s\n", oseg_ref_text(r->mlst, a),
                     oseg_ref_text(r->dlst, b), oseg_ref_text(r->flst, c),
                     oseg_ref_text(r->tlst, d));
    }
    return 1;
}
