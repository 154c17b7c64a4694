// Object segments: growth, references, the checked element and name
// accessors, and the disk form. One table below gives each segment kind its
// disk and host record sizes and its codec; reading checks every header
// against that table and against the bytes the stream still holds before it
// allocates anything.
#define VRX_MODULE_PATH "src/pel.obj/oseg"
#include "pel/obj/oseg.h"

#include <cstdio>
#include <cstring>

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

namespace {

// Stores growable arrays of fixed-size records and converts them between host and disk form. The
// table of Kind entries drives both directions: oseg_encode calls to_net per record, oseg_read_id
// calls to_host. Records are named by a reference with the segment id in the high 16 bits and the
// index in the low 16. Appending may move the storage, so pointers from the accessors go stale
// while references stay good. oseg_elem asserts on a bad reference, whereas oseg_elem_ref and
// oseg_name return nil. The last read failure is kept in the shared oseg_state.
struct Kind {
    int32_t disk;
    int32_t host;
    void (*to_host)(const unsigned char* disk, void* rec);
    void (*to_net)(const void* rec, unsigned char* disk);
};

void bytes_to_host(const unsigned char* disk, void* rec) {
    *static_cast<unsigned char*>(rec) = *disk;
}

void bytes_to_net(const void* rec, unsigned char* disk) {
    *disk = *static_cast<const unsigned char*>(rec);
}

// Indexed by segment id.
const Kind kKinds[OSID_MAX + 1] = {
    {0, 0, nullptr, nullptr},
    {MSYM_SIZE, sizeof(MSYM), msym_to_host, msym_to_net},
    {DSYM_SIZE, sizeof(DSYM), dsym_to_host, dsym_to_net},
    {FSYM_SIZE, sizeof(FSYM), fsym_to_host, fsym_to_net},
    {TSYM_SIZE, sizeof(TSYM), tsym_to_host, tsym_to_net},
    {TSPC_SIZE, sizeof(TSPC), tspc_to_host, tspc_to_net},
    {1, 1, bytes_to_host, bytes_to_net},
    {ILST_SIZE, sizeof(int32_t), ilst_to_host, ilst_to_net},
    {DVAL_SIZE, sizeof(dval), dvalseg_to_host, dvalseg_to_net},
    {INST_SIZE, sizeof(INST), inst_to_host, inst_to_net},
    {LINK_SIZE, sizeof(LINK), link_to_host, link_to_net},
    {SREF_SIZE, sizeof(SREF), sref_to_host, sref_to_net},
};

// Keeps the message number as well as pushing it, so that a caller holding nil can learn the
// reason from oseg_read_failure.
OSEG* fail_read(int32_t msgno, int sev = 2) {
    emi_push(sev, VRX_MODULE_PATH, __LINE__, 0, msgno);
    oseg_state().read_failure = msgno;
    return nullptr;
}

void check_seg(const OSEG* seg) { VRX_ASSERT(seg != nullptr && seg->signature == OSEG_SIGNATURE); }

// Grows the storage until it holds more than need elements.
bool grow(OSEG* seg, int64_t need) {
    // Capacity must end up above need, not equal to it. From 8 with need 8 the step is 2, giving
    // 10. Below 4 a quarter rounds to 0, so the step of 1 keeps the loop moving, also from the
    // capacity 0 of a segment read without records.
    int64_t cap = seg->capacity;
    if (need < cap) return true;
    while (need >= cap) {
        const int64_t step = cap / 4;
        cap += step > 0 ? step : 1;
    }
    void* p = seg->data == nullptr
                  ? mtx_alloc(seg->mtx, static_cast<size_t>(cap * seg->elsize))
                  : mtx_realloc(seg->mtx, seg->data, static_cast<size_t>(cap * seg->elsize));
    if (p == nullptr) return false;
    // The fields change only after the allocation succeeds, so a failure leaves the segment usable
    // as it was.
    seg->data = static_cast<unsigned char*>(p);
    seg->capacity = static_cast<int32_t>(cap);
    return true;
}

}  // namespace

int32_t oseg_disk_size(int32_t segid) {
    return segid >= OSID_MIN && segid <= OSID_MAX ? kKinds[segid].disk : 0;
}

int32_t oseg_host_size(int32_t segid) {
    return segid >= OSID_MIN && segid <= OSID_MAX ? kKinds[segid].host : 0;
}

// elsize is the host record size; oseg_encode later asserts that it matches the table entry for
// segid.
OSEG* oseg_create(MTXID mtx, int32_t segid, int32_t elsize) {
    VRX_ASSERT(segid >= OSID_MIN && segid <= OSID_MAX && elsize > 0);
    OSEG* seg = static_cast<OSEG*>(mtx_alloc(mtx, sizeof(OSEG)));
    if (seg == nullptr) return nullptr;
    *seg = OSEG{mtx, segid, elsize, 8, 0, nullptr, OSEG_SIGNATURE};
    seg->data = static_cast<unsigned char*>(mtx_alloc(mtx, static_cast<size_t>(8 * elsize)));
    if (seg->data == nullptr) {
        mtx_free(mtx, seg);
        return nullptr;
    }
    return seg;
}

// Returns the reference of the first record added: segid 7 with 5 records used gives 0x70005. On
// failure it returns -1 and the segment keeps its contents. records must not point into this
// segment's own storage, which grow may move before the copy.
int32_t oseg_append(OSEG* seg, const void* records, int32_t count) {
    check_seg(seg);
    VRX_ASSERT(count >= 1 && records != nullptr);
    if (static_cast<int64_t>(seg->used) + count > OSEGINX_MAX) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1200);
        return -1;
    }
    if (!grow(seg, static_cast<int64_t>(seg->used) + count)) return -1;
    std::memcpy(seg->data + static_cast<size_t>(seg->used) * seg->elsize, records,
                static_cast<size_t>(count) * seg->elsize);
    const int32_t first = seg->used;
    seg->used += count;
    return oseg_ref(seg->segid, first);
}

// Records are copied as they are, and references inside them are not adjusted. An empty seg2 also
// gives -1, since oseg_append needs at least one record, so -1 alone does not prove a failure.
int32_t oseg_concat(OSEG* seg1, const OSEG* seg2) {
    check_seg(seg1);
    check_seg(seg2);
    VRX_ASSERT(seg1->elsize == seg2->elsize);
    if (seg2->used == 0) return -1;
    return oseg_append(seg1, seg2->data, seg2->used);
}

// Reference 0 means the start of the storage and skips the checks, so it works on an empty segment
// too; the result may then be nil.
void* oseg_elem(const OSEG* seg, int32_t ref) {
    check_seg(seg);
    if (ref == 0) return seg->data;
    VRX_ASSERT(oseg_ref_segid(ref) == seg->segid && oseg_ref_index(ref) < seg->used);
    return seg->data + static_cast<size_t>(oseg_ref_index(ref)) * seg->elsize;
}

// Steps n records from elem, backwards when n is negative. The caller must keep the result inside
// the segment.
void* oseg_elemptr(const OSEG* seg, void* elem, int32_t n) {
    check_seg(seg);
    return static_cast<unsigned char*>(elem) + static_cast<ptrdiff_t>(n) * seg->elsize;
}

int oseg_truncate(OSEG* seg, int32_t size) {
    check_seg(seg);
    VRX_ASSERT(size >= 0 && size <= seg->used);
    // The storage and capacity stay for later appends; references at or past size are now refused
    // by the accessors.
    seg->used = size;
    return 1;
}

void oseg_free(OSEG* seg) {
    check_seg(seg);
    seg->signature = 0;
    if (seg->data != nullptr) mtx_free(seg->mtx, seg->data);
    mtx_free(seg->mtx, seg);
}

void* oseg_elem_ref(const OSEG* seg, int32_t ref) {
    if (seg == nullptr || seg->signature != OSEG_SIGNATURE || ref == OSEG_NOREF) return nullptr;
    if (ref == 0) return seg->used > 0 ? seg->data : nullptr;
    if (oseg_ref_segid(ref) != seg->segid || oseg_ref_index(ref) >= seg->used) return nullptr;
    return seg->data + static_cast<size_t>(oseg_ref_index(ref)) * seg->elsize;
}

// Accepts a full reference or a plain offset, because the segment id is masked off. The NUL is
// searched for within the used bytes, so a returned name ends inside the segment. In "a", NUL,
// "bc", NUL, offset 2 gives "bc" and offset 5 gives nil.
const char* oseg_name(const OSEG* strings, int32_t ref) {
    if (strings == nullptr || strings->signature != OSEG_SIGNATURE ||
        strings->segid != OSID_STRINGS) {
        return nullptr;
    }
    const int32_t off = ref & 0xFFFF;
    if (off >= strings->used) return nullptr;
    const void* nul =
        std::memchr(strings->data + off, '\0', static_cast<size_t>(strings->used - off));
    return nul != nullptr ? reinterpret_cast<const char*>(strings->data + off) : nullptr;
}

int32_t oseg_ref(int32_t segid, int32_t index) {
    VRX_ASSERT(segid >= OSID_MIN && segid <= OSID_MAX);
    VRX_ASSERT(index >= OSEGINX_MIN && index <= OSEGINX_MAX);
    return (segid << 16) + index;
}

// Rebuilding through oseg_ref makes an index that leaves its range assert, where plain addition
// would carry into the segment id.
int32_t oseg_ref_add(int32_t ref, int32_t n) {
    return oseg_ref(oseg_ref_segid(ref), oseg_ref_index(ref) + n);
}

// The unsigned shift avoids sign extension: -1 gives 65535, not -1.
int32_t oseg_ref_segid(int32_t ref) {
    return static_cast<int32_t>(static_cast<uint32_t>(ref) >> 16);
}

int32_t oseg_ref_index(int32_t ref) { return ref & 0xFFFF; }

// buf must hold 16 bytes. Index 7 is written as "7" and two spaces.
const char* oseg_ref_text(int32_t ref, char* buf) {
    if (ref == OSEG_NOREF) {
        std::strcpy(buf, "(bad)");
    } else {
        std::snprintf(buf, 16, "%-3d", oseg_ref_index(ref));
    }
    return buf;
}

bool oseg_encode(const OSEG* seg, std::vector<unsigned char>* out) {
    check_seg(seg);
    const Kind& k = kKinds[seg->segid];
    VRX_ASSERT(seg->elsize == k.host);
    // Tested before out is resized, so a refused segment adds nothing to it.
    if (seg->segid == OSID_DVAL && dvalseg_unencodable(seg) >= 0) return false;
    const size_t at = out->size();
    out->resize(at + OSEG_HEADER_SIZE + static_cast<size_t>(seg->used) * k.disk);
    unsigned char* p = out->data() + at;
    std::memset(p, 0, OSEG_HEADER_SIZE);
    vrx::store_be32s(p + 4, seg->segid);
    vrx::store_be32s(p + 8, k.disk);
    vrx::store_be32s(p + 16, seg->used);
    vrx::store_be32(p + 24, OSEG_SIGNATURE);
    p += OSEG_HEADER_SIZE;
    // Source and target advance by different sizes. If a kind took 16 host and 12 disk bytes,
    // record 3 would go from byte 48 to byte 36.
    for (int32_t i = 0; i < seg->used; ++i) {
        k.to_net(seg->data + static_cast<size_t>(i) * k.host, p + static_cast<size_t>(i) * k.disk);
    }
    return true;
}

int oseg_write(OSEG* seg, MFIL* stream) {
    std::vector<unsigned char> bytes;
    if (!oseg_encode(seg, &bytes) || !objio::write_exact(stream, bytes.data(), bytes.size())) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1201);
        return 0;
    }
    return 1;
}

// A wanted id of 0 accepts any segment kind.
OSEG* oseg_read(MTXID mtx, MFIL* stream) { return oseg_read_id(mtx, stream, 0); }

OSEG* oseg_read_id(MTXID mtx, MFIL* stream, int32_t want) {
    oseg_state().read_failure = 0;
    unsigned char h[OSEG_HEADER_SIZE];
    if (!objio::read_exact(stream, h, sizeof h)) return fail_read(1202);
    const int32_t segid = vrx::load_be32s(h + 4);
    const int32_t elsize = vrx::load_be32s(h + 8);
    const int32_t used = vrx::load_be32s(h + 16);
    // A foreign signature means the library changed under the engine; the
    // caller decides whether that ends the process.
    if (vrx::load_be32(h + 24) != OSEG_SIGNATURE) return fail_read(1203, 0);
    // The range tests on segid come first because they guard the kKinds lookup at the end of the
    // condition.
    if (segid < OSID_MIN || segid > OSID_MAX || (want != 0 && segid != want) ||
        elsize != kKinds[segid].disk || used < 0 || used > OSEGINX_MAX) {
        return fail_read(1405);
    }
    const Kind& k = kKinds[segid];
    const int64_t need = static_cast<int64_t>(used) * k.disk;
    const int64_t left = objio::bytes_left(stream);
    if (left < 0 || need > left) return fail_read(1202);
    std::vector<unsigned char> disk(static_cast<size_t>(need));
    if (!objio::read_exact(stream, disk.data(), disk.size())) return fail_read(1202);
    OSEG* seg = static_cast<OSEG*>(mtx_alloc(mtx, sizeof(OSEG)));
    if (seg == nullptr) return fail_read(1202);
    *seg = OSEG{mtx, segid, k.host, used, used, nullptr, OSEG_SIGNATURE};
    // An empty segment keeps nil data and capacity 0; grow allocates on the first append.
    if (used > 0) {
        seg->data = static_cast<unsigned char*>(mtx_alloc(mtx, static_cast<size_t>(used) * k.host));
        if (seg->data == nullptr) {
            mtx_free(mtx, seg);
            return fail_read(1202);
        }
        for (int32_t i = 0; i < used; ++i) {
            k.to_host(disk.data() + static_cast<size_t>(i) * k.disk,
                      seg->data + static_cast<size_t>(i) * k.host);
        }
    }
    // Runs after the conversion because it looks at the segment in host form; oseg_free then
    // releases records and struct together.
    if (segid == OSID_DVAL && !dvalseg_check(seg)) {
        oseg_free(seg);
        return fail_read(1405);
    }
    return seg;
}

// Refers to the latest oseg_read_id call on any segment, since each one resets it to 0 at the
// start. Ask before reading again.
int32_t oseg_read_failure() { return oseg_state().read_failure; }

int oseg_dump_strings(const OSEG* strings, FILE* out) {
    check_seg(strings);
    std::fprintf(out, "  Dump of strings segment (%d):\n", strings->segid);
    int32_t off = 0;
    while (off < strings->used) {
        const char* name = oseg_name(strings, off);
        std::fprintf(out, "    str(%d): %s\n", off, name ? name : "(bad)");
        // Without a NUL there is no next offset to go to, so an unterminated tail prints "(bad)"
        // once and ends the dump.
        if (name == nullptr) break;
        off += static_cast<int32_t>(std::strlen(name)) + 1;
    }
    return 1;
}

OsegState& oseg_state() {
    static OsegState st;
    return st;
}
