// LINK records: the nine words, the run-time fields beside them, the codec
// (word 3 read as 0) and the dump.
#define VRX_MODULE_PATH "src/pel.obj/link"
#include "pel/obj/link.h"

#include "foundation/base/byteorder.h"

// Keeps link records in two layers: nine words that mirror the disk, and host fields for what
// cannot be stored there. The accessors for the wrapper and the two names use the host fields, and
// the others use the words. link_to_host fills the words and clears the host fields, so run-time
// values must be set after reading; link_to_net writes the words alone.
int32_t link_get_linktype(const LINK* l) { return l->words[0]; }
int32_t link_msym(const LINK* l) { return l->words[1]; }
int32_t link_lsym(const LINK* l) { return l->words[2]; }
int link_is_linked(const LINK* l) { return l->words[3]; }
void* link_cfunc(const LINK* l) { return l->cfunc; }
int32_t link_target_module(const LINK* l) { return l->words[5]; }
int32_t link_target_loc(const LINK* l) { return l->words[6]; }
const char* link_modname(const LINK* l) { return l->modname; }
const char* link_funcname(const LINK* l) { return l->funcname; }

int link_set_linktype(LINK* l, int32_t v) {
    l->words[0] = v;
    return 1;
}

int link_set_msym(LINK* l, int32_t v) {
    l->words[1] = v;
    return 1;
}

int link_set_lsym(LINK* l, int32_t v) {
    l->words[2] = v;
    return 1;
}

int link_set_linked(LINK* l, int v) {
    l->words[3] = v;
    return 1;
}

// words[4] is left as it was, so the pointer does not reach the disk form.
int link_set_cfunc(LINK* l, void* v) {
    l->cfunc = v;
    return 1;
}

int link_set_target_module(LINK* l, int32_t v) {
    l->words[5] = v;
    return 1;
}

int link_set_target_loc(LINK* l, int32_t v) {
    l->words[6] = v;
    return 1;
}

// The pointer is kept without copying, so the text must outlive its use through the record.
int link_set_modname(LINK* l, const char* v) {
    l->modname = v;
    return 1;
}

int link_set_funcname(LINK* l, const char* v) {
    l->funcname = v;
    return 1;
}

void link_to_host(const unsigned char* disk, void* rec) {
    LINK* l = static_cast<LINK*>(rec);
    for (int w = 0; w < 9; ++w) l->words[w] = vrx::load_be32s(disk + 4 * w);
    // Must follow the loop, which has just stored the file's value here. Words 5 and 6 keep what
    // was read.
    l->words[3] = 0;  // resolution is the engine's, never the file's
    l->cfunc = nullptr;
    l->modname = nullptr;
    l->funcname = nullptr;
    l->generation = 0;
}

// Word 3 goes out as it stands and is dropped again on reading; the pointers and the generation
// are not written.
void link_to_net(const void* rec, unsigned char* disk) {
    const LINK* l = static_cast<const LINK*>(rec);
    for (int w = 0; w < 9; ++w) vrx::store_be32s(disk + 4 * w, l->words[w]);
}

LINK* link_new(MTXID mtx, int32_t linktype, int32_t msym, int32_t lsym) {
    LINK* l = static_cast<LINK*>(mtx_alloc(mtx, sizeof(LINK)));
    if (l == nullptr) return nullptr;
    *l = LINK{{linktype, msym, lsym, 0, 0, -1, -1, 0, 0}, nullptr, nullptr, nullptr, 0};
    return l;
}

const char* link_type_name(int32_t linktype) {
    static constexpr const char* kNames[] = {"DATA", "TYPE", "FUNC", "CFUNC", "RFUNC"};
    // Both ends are tested because the type is signed and may come from a file: -1 would index
    // before the table. A new type needs a name here and a new upper bound.
    return linktype >= 0 && linktype <= LT_RFUNC ? kNames[linktype] : "(bad)";
}

int link_dump(const OSEG* seg, FILE* out) {
    std::fprintf(out, "  Dump of LINK segment (%d):\n", seg->segid);
    const LINK* recs = reinterpret_cast<const LINK*>(seg->data);
    for (int32_t i = 0; i < seg->used; ++i) {
        const LINK* l = recs + i;
        std::fprintf(out, "    link(%d): %-5s msym: 0x%x lsym: 0x%x\n", i,
                     link_type_name(l->words[0]), static_cast<unsigned>(l->words[1]),
                     static_cast<unsigned>(l->words[2]));
    }
    return 1;
}
