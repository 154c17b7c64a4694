// ILST elements: the codec, appending and sharing of lists, the dump.
#define VRX_MODULE_PATH "src/pel.obj/ilst"
#include "pel/obj/ilst.h"

#include "foundation/base/byteorder.h"

// Converts and collects reference lists whose elements are single 32-bit words. Lists are added
// with ilst_append or ilst_concat, and callers keep the returned reference to the first new or
// shared element.
void ilst_to_host(const unsigned char* disk, void* rec) {
    *static_cast<int32_t*>(rec) = vrx::load_be32s(disk);
}

void ilst_to_net(const void* rec, unsigned char* disk) {
    vrx::store_be32s(disk, *static_cast<const int32_t*>(rec));
}

int32_t ilst_append(OSEG* ilst, int32_t ref) { return oseg_append(ilst, &ref, 1); }

int32_t ilst_concat(OSEG* ilst, const OSEG* list) {
    const int32_t* elems = reinterpret_cast<const int32_t*>(list->data);
    // The length is tested first, so elems[0] is not read from an empty segment.
    if (list->used == 1 && elems[0] == OSEG_NOREF) {
        const int32_t* have = reinterpret_cast<const int32_t*>(ilst->data);
        for (int32_t i = 0; i < ilst->used; ++i) {
            // The -1 found may be the end of a longer list: with {r, -1} in ilst the result refers
            // to index 1, which reads as an empty list.
            if (have[i] == OSEG_NOREF) return oseg_ref(ilst->segid, i);
        }
        const int32_t none = OSEG_NOREF;
        return oseg_append(ilst, &none, 1);
    }
    return oseg_concat(ilst, list);
}

int ilst_dump(const OSEG* seg, FILE* out) {
    std::fprintf(out, "  Dump of ILST segment (%d):\n", seg->segid);
    const int32_t* elems = reinterpret_cast<const int32_t*>(seg->data);
    for (int32_t i = 0; i < seg->used; ++i) {
        // List ends print this way too, so the text is normal in a dump.
        if (elems[i] == OSEG_NOREF) {
            std::fprintf(out, "    ilst(%d): (bad index)\n", i);
            continue;
        }
        char a[16];
        std::fprintf(out, "    ilst(%d): segid: %-2d index: %s\n", i, oseg_ref_segid(elems[i]),
                     oseg_ref_text(elems[i], a));
    }
    return 1;
}
