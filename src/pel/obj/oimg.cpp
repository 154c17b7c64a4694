// Object images: creation in memory, the directory, lazy and read-all
// reading with every header field checked against the stream, and writing.
#define VRX_MODULE_PATH "src/pel.obj/oimg"
#include "pel/obj/oimg.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/base/byteorder.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "pel/obj/dsym.h"
#include "pel/obj/dvalseg.h"
#include "pel/obj/fsym.h"
#include "pel/obj/ilst.h"
#include "pel/obj/inst.h"
#include "pel/obj/link.h"
#include "pel/obj/msym.h"
#include "pel/obj/objio.h"
#include "pel/obj/sref.h"
#include "pel/obj/tspc.h"
#include "pel/obj/tsym.h"

// Builds, reads, writes and frees object images, each a named directory with one slot per segment
// kind. Slots are filled by oimg_addseg in memory, by Oimg_read when it is asked for everything,
// or one at a time by Oimg_readseg. Slot offsets count from the image's first byte, so both
// readers add img->start before seeking. oimg_encode lays the whole image out in a buffer, which
// oimg_write sends to a stream. The iterator below walks the loaded segments and is freed at the
// end of its walk.
struct OIMG_ITER {
    OIMG* img;
    int32_t slot;
};

namespace {

void check_img(const OIMG* img) { VRX_ASSERT(img != nullptr && img->signature == OIMG_SIGNATURE); }

void debug_line(const char* text) {
    if (oimg_state().debug) std::fputs(text, stderr);
}

// Lets Oimg_read report and give up in one return statement. A msgno of 0 pushes nothing, because
// oseg_read_id has then pushed its own message; img is nil until oimg_create has succeeded.
OIMG* fail(OIMG* img, int32_t msgno) {
    if (msgno != 0) emi_push(2, VRX_MODULE_PATH, __LINE__, 0, msgno);
    if (img != nullptr) oimg_free(img);
    return nullptr;
}

}  // namespace

OimgState& oimg_state() {
    static OimgState st;
    return st;
}

void oimg_set_debug(int flag) { oimg_state().debug = flag; }

// The image gets a context of its own, linked to mtx when one is given, which holds both the
// struct and a copy of the name. One mtx_close therefore undoes a half-finished creation.
OIMG* oimg_create(MTXID mtx, const char* name) {
    const MTXID own = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (own == MTXID_BAD) return nullptr;
    if (mtx != MTXID_BAD && !mtx_link(mtx, own)) {
        mtx_close(own);
        return nullptr;
    }
    OIMG* img = static_cast<OIMG*>(mtx_alloc(own, sizeof(OIMG)));
    const size_t len = std::strlen(name);
    char* copy = static_cast<char*>(mtx_alloc(own, len + 1));
    if (img == nullptr || copy == nullptr) {
        mtx_close(own);
        return nullptr;
    }
    std::memcpy(copy, name, len + 1);
    *img = OIMG{};
    // The blank OIMG leaves segid 0 in unfilled slots. That matches no real id, so Oimg_readseg
    // returns nil for them.
    img->mtx = own;
    img->name = copy;
    img->nslots = OIMG_NSLOTS;
    img->start = 0;
    img->length = 0;
    img->signature = OIMG_SIGNATURE;
    return img;
}

int oimg_addseg(OIMG* img, OSEG* seg) {
    check_img(img);
    VRX_ASSERT(!img->fromfile && seg != nullptr && seg->signature == OSEG_SIGNATURE);
    OIMG_SLOT& slot = img->dir[seg->segid];
    if (slot.present && slot.segid == seg->segid) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1401);
        return 0;
    }
    slot = OIMG_SLOT{1, seg->segid, seg, -1};
    return 1;
}

const char* oimg_name(const OIMG* img) {
    check_img(img);
    return img->name;
}

// The signature is cleared before the close because img itself lives in the context being closed.
// A segment read into another context follows that context's lifetime.
void oimg_free(OIMG* img) {
    check_img(img);
    img->signature = 0;
    mtx_close(img->mtx);
}

// Works in a local buffer, so out is untouched when a segment cannot be encoded, and offsets count
// from the image's first byte whatever out already holds, such as a member header.
bool oimg_encode(OIMG* img, std::vector<unsigned char>* out) {
    check_img(img);
    const size_t namelen = std::strlen(img->name) + 1;
    // The 12 fixed bytes are signature, name length and slot count. For the name "main" namelen is
    // 5, the directory starts at 17 and the first segment at 12 + 5 + 192 = 209.
    std::vector<unsigned char> b(12 + namelen + OIMG_DIR_SIZE);
    vrx::store_be32(b.data(), OIMG_SIGNATURE);
    vrx::store_be32(b.data() + 4, static_cast<uint32_t>(namelen));
    std::memcpy(b.data() + 8, img->name, namelen);
    vrx::store_be32s(b.data() + 8 + namelen, OIMG_NSLOTS);
    const size_t dir = 12 + namelen;  // slot 0 and the unused words stay zero
    for (int32_t s = OSID_MIN; s <= OSID_MAX; ++s) {
        const OIMG_SLOT& slot = img->dir[s];
        VRX_ASSERT(slot.present && slot.seg != nullptr);
        // The size before appending is the segment's offset. oseg_encode may move the buffer, so
        // the entry is addressed through a fresh b.data() afterwards.
        const size_t offset = b.size();
        if (!oseg_encode(slot.seg, &b)) return false;
        vrx::store_be32s(b.data() + dir + 16 * s + 4, s);
        vrx::store_be32(b.data() + dir + 16 * s + 12, static_cast<uint32_t>(offset));
    }
    img->length = static_cast<int64_t>(b.size());
    out->insert(out->end(), b.begin(), b.end());
    return true;
}

int oimg_write(OIMG* img, MFIL* stream) {
    std::vector<unsigned char> bytes;
    if (!oimg_encode(img, &bytes)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1201);
        return 0;
    }
    // Taken before the write moves the stream. Encoding is already done, so a segment without a
    // disk form leaves the stream untouched.
    img->start = mfil_tell(stream);
    if (!objio::write_exact(stream, bytes.data(), bytes.size())) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1402);
        return 0;
    }
    return 1;
}

OIMG* Oimg_read(MTXID mtx, MFIL* stream, int readall) {
    const int64_t start = mfil_tell(stream);
    unsigned char w[4];
    if (start < 0 || !objio::read_exact(stream, w, 4)) return fail(nullptr, 1403);
    if (vrx::load_be32(w) != OIMG_SIGNATURE) return fail(nullptr, 1405);
    if (!objio::read_exact(stream, w, 4)) return fail(nullptr, 1403);
    const uint32_t namelen = vrx::load_be32(w);
    if (namelen < 1 || namelen > 65535) return fail(nullptr, 1405);
    const int64_t left = objio::bytes_left(stream);
    if (left < 0 || namelen > left) return fail(nullptr, 1403);
    std::string name(namelen, '\0');
    if (!objio::read_exact(stream, name.data(), namelen)) return fail(nullptr, 1403);
    // The first NUL must be the last byte. With length 5, "main" passes, while "ma" followed by
    // three NULs is refused.
    if (name.back() != '\0' || name.find('\0') != namelen - 1) return fail(nullptr, 1405);
    OIMG* img = oimg_create(mtx, name.c_str());
    if (img == nullptr) {
        debug_line("oimg_create returned nil in Oimg_read\n");
        return nullptr;
    }
    img->start = start;
    unsigned char dir[4 + OIMG_DIR_SIZE];
    if (!objio::read_exact(stream, dir, sizeof dir)) return fail(img, 1403);
    if (vrx::load_be32s(dir) != OIMG_NSLOTS) return fail(img, 1405);
    for (int32_t s = OSID_MIN; s <= OSID_MAX; ++s) {
        const unsigned char* e = dir + 4 + 16 * s;
        OIMG_SLOT& slot = img->dir[s];
        // present stays 0 until the segment is loaded. The id is kept as found, so with readall 0
        // a wrong one surfaces later, in Oimg_readseg.
        slot = OIMG_SLOT{0, vrx::load_be32s(e + 4), nullptr, vrx::load_be32s(e + 12)};
        if (slot.offset < 0) return fail(img, 1405);
    }
    if (!readall) return img;
    for (int32_t s = OSID_MIN; s <= OSID_MAX; ++s) {
        OIMG_SLOT& slot = img->dir[s];
        // Each slot holds its own kind: a directory naming another id is
        // a broken file, not a segment to put in the wrong place.
        if (slot.segid != s) return fail(img, 1405);
        if (!mfil_seek(stream, img->start + slot.offset, 0)) return fail(img, 1202);
        OSEG* seg = oseg_read_id(mtx, stream, s);
        if (seg == nullptr) {
            debug_line("oseg_read returned OBJSEG_BAD in Oimg_read\n");
            return fail(img, 0);
        }
        slot.seg = seg;
        slot.present = 1;
    }
    return img;
}

// Loads a segment on first use and keeps it in the slot; later calls return it without looking at
// mtx or stream. After a failed read the slot stays unloaded, so another call tries again.
OSEG* Oimg_readseg(MTXID mtx, OIMG* img, MFIL* stream, int32_t segid) {
    check_img(img);
    VRX_ASSERT(segid >= OSID_MIN && segid <= OSID_MAX);
    OIMG_SLOT& slot = img->dir[segid];
    if (slot.segid != segid) {
        debug_line("osegid != (int)oimg->segs[osegid].segid in Oimg_readseg\n");
        return nullptr;
    }
    if (slot.present) return slot.seg;
    if (stream == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1404);
        return nullptr;
    }
    // The stream must be the one the image was read from: with start 1000 and offset 209 the seek
    // goes to 1209.
    if (!mfil_seek(stream, img->start + slot.offset, 0)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1202);
        return nullptr;
    }
    OSEG* seg = oseg_read_id(mtx == MTXID_BAD ? img->mtx : mtx, stream, segid);
    if (seg == nullptr) {
        debug_line("oseg_read returned OBJSEG_BAD in Oimg_readseg\n");
        return nullptr;
    }
    slot.seg = seg;
    slot.present = 1;
    return seg;
}

OIMG_ITER* oimg_segs_begin(OIMG* img) {
    check_img(img);
    OIMG_ITER* it = static_cast<OIMG_ITER*>(mtx_alloc(img->mtx, sizeof(OIMG_ITER)));
    if (it != nullptr) *it = OIMG_ITER{img, OSID_MIN};
    return it;
}

// Slots with no loaded segment are passed over, so a lazily read image yields just what has been
// fetched so far. A nil iterator, as from a failed oimg_segs_begin, acts as an empty walk.
OSEG* oimg_segs_next(OIMG_ITER* it) {
    if (it == nullptr) return nullptr;
    OIMG* img = it->img;
    while (it->slot <= OSID_MAX) {
        OSEG* seg = img->dir[it->slot++].seg;
        if (seg != nullptr) return seg;
    }
    mtx_free(img->mtx, it);
    return nullptr;
}

int oimg_dump(const OIMG* img, FILE* out) {
    check_img(img);
    const OSEG* strings = img->dir[OSID_STRINGS].seg;
    for (int32_t s = OSID_MIN; s <= OSID_MAX; ++s) {
        const OSEG* seg = img->dir[s].seg;
        if (seg == nullptr) continue;
        switch (s) {
            case OSID_MSYM:
                msym_dump(seg, strings, out);
                break;
            case OSID_DSYM:
                dsym_dump(seg, strings, out);
                break;
            case OSID_FSYM:
                fsym_dump(seg, strings, out);
                break;
            case OSID_TSYM:
                tsym_dump(seg, strings, out);
                break;
            case OSID_TSPC:
                tspc_dump(seg, strings, out);
                break;
            case OSID_STRINGS:
                oseg_dump_strings(seg, out);
                break;
            case OSID_ILST:
                ilst_dump(seg, out);
                break;
            case OSID_DVAL:
                dvalseg_dump(seg, out);
                break;
            case OSID_INST:
                inst_dump(seg, out);
                break;
            case OSID_LINK:
                link_dump(seg, out);
                break;
            default:
                // Ten of the eleven ids have a case above, which leaves the SREF kind for this
                // branch.
                sref_dump(seg, strings, out);
                break;
        }
    }
    return 1;
}
