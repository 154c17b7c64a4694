// The object set: module slots, the name index, lazy segment reads with the
// library identity check, and the fix-up that makes a data segment usable
// (string constants made, containers pointed at interned prototypes).
#define VRX_MODULE_PATH "src/pel/omgr"
#include "pel/interp/omgr.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/base/byteorder.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/os/mfil.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dval.h"
#include "pel/obj/olib.h"

namespace {

struct OmgrState {
    // Counts successful opens of a library for a segment load, including those whose read then
    // fails.
    int64_t reads = 0;
    // The identity of the library omgr_addlib is adding.
    OLIB_IDENTITY adding{};
};

OmgrState& st() {
    static OmgrState s;
    return s;
}

void check_set(const OSET* set) { VRX_ASSERT(set != nullptr && set->signature == OSET_SIGNATURE); }

// An objid out of range is a caller's error and asserts; an empty slot answers null, which callers
// must handle.
OMOD* slot_of(OSET* set, int32_t objid) {
    check_set(set);
    VRX_ASSERT(objid >= 0 && objid < set->nextent);
    return set->slots[objid];
}

char* copy_text(MTXID mtx, const char* s) {
    return static_cast<char*>(mtx_copy(mtx, s, std::strlen(s) + 1));
}

// On failure the identity is left as it was. The digest is not filled in for disk files.
bool identity_of(const char* path, OLIB_IDENTITY* id) {
    struct stat sb {};
    if (::stat(path, &sb) != 0) return false;
    id->known = 1;
    id->dev = sb.st_dev;
    id->ino = sb.st_ino;
    id->size = sb.st_size;
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005.
    id->mtime_ns = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
    return true;
}

// A memory file is identified by its length and a hash of its bytes; device, inode and time stay
// as the caller set them.
bool memory_identity_of(const char* name, OLIB_IDENTITY* id) {
    MFIL* s = mfil_open(name, "rb");
    if (s == nullptr) return false;
    const unsigned char* bulk = mfil_get_bulk(s);
    if (bulk != nullptr) {
        // The bulk begins with a big-endian length of four bytes, and the content follows. For a
        // length of 3 the hash covers bulk[4] to bulk[6].
        const uint32_t n = vrx::load_be32(bulk);
        uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
        for (uint32_t k = 0; k < n; ++k) h = (h ^ bulk[4 + k]) * 0x100000001b3ull;
        id->known = 1;
        id->size = static_cast<off_t>(n);
        id->digest = h;
    }
    mfil_close(s);
    return bulk != nullptr;
}

// Fields that one kind of library does not fill are zero on both sides, so one comparison serves
// disk and memory files. The known flag is left to the caller.
bool same_identity(const OLIB_IDENTITY& a, const OLIB_IDENTITY& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns &&
           a.digest == b.digest;
}

// A disk library that changed under the engine cannot be read consistently
// any more: the interface must be restarted.
[[noreturn]] void library_replaced() {
    // The flush must come first, or the messages already pushed would be lost with the process.
    emi_flush(0);
    std::exit(1);
}

// Tells which cells get the module's context in utlval. A generic cell qualifies whatever type it
// holds now.
bool owning_kind(const dval* c) {
    if (dval_is_generic(c)) return true;
    switch (dval_get_rawtype(c)) {
        case BT_STRING:
        case BT_ARRAY:
        case BT_TABLE:
        case BT_GENERIC:
        case BT_COMP:
        case BT_BINARY:
            return true;
        default:
            return false;
    }
}

// One pass over a data segment. Cells can refer to other cells, so done records those already
// handled, whether by the loop in fixdvals or by recursion.
struct Fixup {
    OMOD* mod;
    dval* cells;
    int32_t count;
    const OSEG* strings;
    std::vector<char> done;

    bool cell(int32_t i, int depth) {
        // Rejects an index outside the segment and chains of references nested more than 70 deep.
        if (i < 0 || i >= count || depth > 70) return false;
        if (done[i]) return true;
        // Marked before the recursion, so a cell that leads back to itself ends there instead of
        // looping.
        done[i] = 1;
        dval* c = &cells[i];
        if (owning_kind(c)) c->utlval = mod->mtx;
        // Without SINX the cell holds no index and its value is already final.
        if (!(c->header & dval::SINX)) return true;
        const uint32_t raw = dval_get_rawtype(c);
        // Just the low 16 bits are the index: a word of 0x00030005 gives 5.
        const int32_t index = static_cast<int32_t>(c->ptrval.word & 0xFFFFu);
        // Keeps the type and the generic mark but drops SINX, so the pointer stored below is not
        // later taken for an index.
        const uint32_t keep = c->header & (dval::BT_MASK | dval::GENERIC);
        if (raw == BT_STRING) {
            // A segment reference carries the segment id in its upper 16 bits and the element
            // index in the lower 16.
            const char* text = oseg_name(strings, (OSID_STRINGS << 16) | index);
            if (text == nullptr) {
                emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1405);
                return false;
            }
            dstr* s = dstr_create(mod->mtx, text, 0);
            if (s == nullptr) return false;
            c->header = keep | dval::INIT | dval::ABSP;
            c->ptrval.word = 0;
            c->ptrval.pval = s;
            return true;
        }
        if (raw == BT_ARRAY || raw == BT_TABLE) {
            const bool table = raw == BT_TABLE;
            // The prototypes must be fixed before they are interned. A table uses two neighbouring
            // cells: index 5 means cells 5 and 6.
            if (!cell(index, depth + 1) || (table && !cell(index + 1, depth + 1))) return false;
            // A prototype must have a kind: the interning writes its text.
            for (int32_t k = 0; k < (table ? 2 : 1); ++k) {
                if (!dval_is_generic(&cells[index + k]) &&
                    dval_get_rawtype(&cells[index + k]) == BT_BAD) {
                    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1405);
                    return false;
                }
            }
            const dval* proto =
                dutl_intern_proto(&cells[index], table ? &cells[index + 1] : nullptr);
            if (proto == nullptr) return false;
            // Unlike a string, a container gets no INIT flag: it points at its prototype but has
            // no content yet, and interp_push_array treats such an array as empty.
            c->header = keep | dval::ABSP;
            c->ptrval.word = 0;
            c->ptrval.pval = const_cast<dval*>(proto);
            return true;
        }
        // The segment reader refuses SINX on other kinds.
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1405);
        return false;
    }
};

// Changes the segment in place. The module is marked fixed after the last cell has passed; one bad
// cell refuses the whole segment.
bool fixdvals(OMOD* mod, OSEG* data, const OSEG* strings) {
    Fixup f{mod, reinterpret_cast<dval*>(data->data), data->used, strings,
            std::vector<char>(static_cast<size_t>(data->used), 0)};
    for (int32_t i = 0; i < data->used; ++i)
        if (!f.cell(i, 0)) return false;
    mod->fixed = 1;
    return true;
}

// Declared ahead because ensure_loaded and loadseg call each other: loading the data segment first
// needs the strings.
bool loadseg(OSET* set, OMOD* mod, int32_t segid);

bool ensure_loaded(OSET* set, OMOD* mod, int32_t segid) {
    if (mod->segs[segid].loaded) return true;
    return loadseg(set, mod, segid);
}

bool loadseg(OSET* set, OMOD* mod, int32_t segid) {
    // A module added from an image without a library name has no file to read further segments
    // from.
    if (mod->libname == nullptr) return false;
    const bool memory = mfil_is_memfile(mod->libname) != 0;
    // Modules added outside omgr_addlib carry no known identity and skip this comparison.
    if (mod->identity.known) {
        OLIB_IDENTITY now{};
        const bool got =
            memory ? memory_identity_of(mod->libname, &now) : identity_of(mod->libname, &now);
        // A memory file that is gone fails at the open below.
        if ((got && !same_identity(now, mod->identity)) || (!got && !memory)) {
            // A memory file is rewritten by this process: only the access fails.
            emi_push(memory ? 2 : 0, VRX_MODULE_PATH, __LINE__, 0, 1203);
            // For a disk library this does not return, so the return below serves memory files.
            if (!memory) library_replaced();
            return false;
        }
    }
    MFIL* s = mfil_open(mod->libname, "rb");
    if (s == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 2500, {mod->libname});
        return false;
    }
    ++st().reads;
    bool ok = true;
    // The image is read on the first segment load and kept in the module's context; later loads
    // reuse it and read just their segment.
    if (mod->image == nullptr) {
        if (!mfil_seek(s, mod->memberpos, 0)) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1202);
            ok = false;
        } else {
            mod->image = Oimg_read(mod->mtx, s, 0);
            ok = mod->image != nullptr;
        }
    }
    // The tag marks this point in the error list, so that emi_empty can tell whether the readers
    // gave a reason of their own.
    const int tag = etag_new();
    OSEG* seg = ok ? Oimg_readseg(mod->mtx, mod->image, s, segid) : nullptr;
    // The failure code is asked for just when the read failed. 1203 is the number also pushed
    // above for a changed identity.
    const bool replaced = !ok || seg == nullptr ? oseg_read_failure() == 1203 : false;
    mfil_close(s);
    if (seg == nullptr) {
        // Some readers refuse a damaged segment silently; the failed call
        // still needs its reason.
        if (tag != 0 && emi_empty(tag)) emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1202);
        if (tag != 0) etag_free(tag);
        if (replaced && !memory) library_replaced();
        return false;
    }
    if (tag != 0) etag_free(tag);
    OSEGINFO& si = mod->segs[segid];
    // Set before the data segment is fixed up; the failure paths below take it back, so a
    // half-fixed segment is not handed out.
    si.loaded = 1;
    si.lock = 0;
    si.seg = seg;
    if (segid == OSID_DVAL) {
        // String cells take their text from the strings segment, so it has to be present before
        // fixdvals runs.
        if (!ensure_loaded(set, mod, OSID_STRINGS)) {
            si.loaded = 0;
            si.seg = nullptr;
            return false;
        }
        if (!fixdvals(mod, seg, mod->segs[OSID_STRINGS].seg)) {
            si.loaded = 0;
            si.seg = nullptr;
            return false;
        }
    }
    return true;
}

void record_use(OSET* set, OSEGINFO* si) {
    ++si->uses;
    // The clock advances with each use, so comparing lastuse values tells which segment was used
    // more recently.
    si->lastuse = set->useclock++;
}

}  // namespace

OSET* omgr_newset(MTXID parent) {
    MTXID m = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (m == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD && !mtx_link(parent, m)) {
        mtx_close(m);
        return nullptr;
    }
    // The set itself comes from new, not from its context; the context is the parent of the
    // modules' contexts.
    OSET* set = new OSET{};
    set->mtx = m;
    set->capacity = 32;
    set->slots.reserve(32);
    set->signature = OSET_SIGNATURE;
    return set;
}

// Registers the modules by name and position without reading their segments; those are read on
// first use. If a module fails, the ones added before it stay in the set.
int omgr_addlib(OSET* set, const char* libname) {
    check_set(set);
    OLIB* lib = olib_open(set->mtx, libname);
    if (lib == nullptr) return 0;
    // Taken once before the members are listed, so each module of the library is later checked
    // against the same state of the file. If it cannot be determined, known stays 0.
    OLIB_IDENTITY id{};
    if (mfil_is_memfile(libname))
        memory_identity_of(libname, &id);
    else
        identity_of(libname, &id);
    MFIL* s = nullptr;
    while (const char* name = olib_next(lib, &s)) {
        // omgr_addmod picks the identity up from the shared state. It is cleared right after, so
        // modules added by other callers do not inherit it.
        st().adding = id;
        const int ok = omgr_addmod(set, nullptr, libname, name, mfil_tell(s), 0);
        st().adding = OLIB_IDENTITY{};
        if (!ok) {
            std::fprintf(stderr, "Failed to add module: %s.\n", name);
            olib_close(lib);
            return 0;
        }
    }
    return 1;
}

int omgr_addmod(OSET* set, OIMG* image, const char* libname, const char* modname, int64_t memberpos,
                int loadall) {
    check_set(set);
    const char* name = modname != nullptr ? modname : (image ? oimg_name(image) : nullptr);
    if (name == nullptr) return 0;
    // A name already in the set counts as success and the present module stays. To replace it,
    // delete it first.
    if (getobjid(set, name) >= 0) return 1;
    int32_t id = -1;
    // The first empty slot is reused. Its generation was raised when the old module left, so links
    // made for that one are recognised as stale.
    for (int32_t i = 0; i < set->nextent; ++i)
        if (set->slots[i] == nullptr) {
            id = i;
            break;
        }
    if (id < 0) {
        // Capacity grows by half: 32, then 48, then 72.
        if (set->nextent == set->capacity) set->capacity += set->capacity / 2;
        id = set->nextent++;
        set->slots.push_back(nullptr);
        // A new slot starts at generation 1, while omgr_generation answers 0 for an objid out of
        // range.
        set->generations.push_back(1);
    }
    MTXID m = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (m == MTXID_BAD) return 0;
    mtx_link(set->mtx, m);
    OMOD* mod = static_cast<OMOD*>(mtx_alloc(m, sizeof(OMOD)));
    if (mod == nullptr) {
        mtx_close(m);
        return 0;
    }
    std::memset(mod, 0, sizeof *mod);
    mod->mtx = m;
    mod->name = copy_text(m, name);
    mod->loadtime = static_cast<int32_t>(std::time(nullptr));
    mod->libname = libname ? copy_text(m, libname) : nullptr;
    mod->memberpos = memberpos;
    mod->identity = st().adding;
    for (int32_t s = OSID_MIN; s <= OSID_MAX; ++s) mod->segs[s].mtx = m;
    set->slots[id] = mod;
    set->names[mod->name] = id;
    if (image != nullptr) {
        // The image's segments are used directly, not copied. Their lock count starts at 1, so
        // balanced pairs of lockseg and unlockseg do not bring it down to 0.
        mod->image = image;
        for (int32_t s = OSID_MIN; s <= OSID_MAX; ++s) {
            OSEG* seg = image->dir[s].seg;
            mod->segs[s].seg = seg;
            mod->segs[s].loaded = seg != nullptr;
            mod->segs[s].lock = 1;
        }
        OSEG* data = mod->segs[OSID_DVAL].seg;
        OSEG* strings = mod->segs[OSID_STRINGS].seg;
        // Data without strings cannot be fixed up and is refused. Slot and name are already
        // entered at this point, so omgr_delmod has to withdraw them.
        if (data != nullptr && (strings == nullptr || !fixdvals(mod, data, strings))) {
            omgr_delmod(set, id);
            return 0;
        }
    } else if (loadall) {
        for (int32_t s = OSID_MIN; s <= OSID_MAX; ++s)
            if (!ensure_loaded(set, mod, s)) {
                omgr_delmod(set, id);
                return 0;
            }
    }
    return 1;
}

// Deleting an empty slot succeeds and does nothing. The name is removed just when it still belongs
// to this objid.
int omgr_delmod(OSET* set, int32_t objid) {
    OMOD* mod = slot_of(set, objid);
    if (mod == nullptr) return 1;
    auto it = set->names.find(mod->name);
    if (it != set->names.end() && it->second == objid) set->names.erase(it);
    set->slots[objid] = nullptr;
    // Makes the links cached by interp_call stale, whether the slot stays empty or is filled
    // again.
    ++set->generations[objid];
    // Must come last: the record and the name used for the lookup above live in this context.
    // Pointers from omgr_modname or lockseg die here too.
    mtx_close(mod->mtx);
    return 1;
}

int32_t getobjid(OSET* set, const char* modname) {
    check_set(set);
    if (modname == nullptr) return -1;
    auto it = set->names.find(modname);
    return it == set->names.end() ? -1 : it->second;
}

const char* omgr_modname(OSET* set, int32_t objid) {
    OMOD* m = slot_of(set, objid);
    return m ? m->name : nullptr;
}

const char* omgr_modlib(OSET* set, int32_t objid) {
    OMOD* m = slot_of(set, objid);
    return m ? m->libname : nullptr;
}

int32_t omgr_modtime(OSET* set, int32_t objid) {
    OMOD* m = slot_of(set, objid);
    return m ? m->loadtime : 0;
}

int omgr_get_initdone(OSET* set, int32_t objid) {
    OMOD* m = slot_of(set, objid);
    return m ? m->initdone : 0;
}

int omgr_set_initdone(OSET* set, int32_t objid, int flag) {
    OMOD* m = slot_of(set, objid);
    if (m) m->initdone = flag;
    return 1;
}

int omgr_havemod(OSET* set, const char* modname) { return getobjid(set, modname) >= 0; }

int omgr_havelib(OSET* set, const char* libname) {
    check_set(set);
    for (OMOD* m : set->slots)
        if (m && m->libname && std::strcmp(m->libname, libname) == 0) return 1;
    return 0;
}

namespace {
char** names_list(OSET* set, MTXID mtx, bool libs) {
    check_set(set);
    std::vector<const char*> v;
    for (OMOD* m : set->slots) {
        if (m == nullptr) continue;
        const char* n = libs ? m->libname : m->name;
        if (n == nullptr) continue;
        // Just neighbouring repeats are dropped: libraries A, A, B, A in slot order give A, B, A.
        if (!v.empty() && std::strcmp(v.back(), n) == 0) continue;
        v.push_back(n);
    }
    // One pointer more than there are names, for the null that ends the list.
    char** out = static_cast<char**>(mtx_alloc(mtx, (v.size() + 1) * sizeof(char*)));
    if (out == nullptr) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) {
        out[i] = copy_text(mtx, v[i]);
        if (out[i] == nullptr) return nullptr;
    }
    out[v.size()] = nullptr;
    return out;
}
}  // namespace

char** omgr_modnames(OSET* set, MTXID mtx) { return names_list(set, mtx, false); }
char** omgr_libnames(OSET* set, MTXID mtx) { return names_list(set, mtx, true); }

// The common way to a segment: it loads on first access and counts the use. An empty slot, a bad
// segment id or a failed load answers null.
OSEGINFO* getseg(OSET* set, int32_t objid, int32_t segid) {
    OMOD* mod = slot_of(set, objid);
    if (mod == nullptr || segid < OSID_MIN || segid > OSID_MAX) return nullptr;
    if (!ensure_loaded(set, mod, segid)) return nullptr;
    OSEGINFO* si = &mod->segs[segid];
    record_use(set, si);
    return si;
}

// Each successful call must be matched by one unlockseg; a failed one changes no count.
OSEG* lockseg(OSET* set, int32_t objid, int32_t segid) {
    OSEGINFO* si = getseg(set, objid, segid);
    if (si == nullptr) return nullptr;
    ++si->lock;
    return si->seg;
}

// Does not load the segment or count a use; it asserts that a lock is held.
int unlockseg(OSET* set, int32_t objid, int32_t segid) {
    OMOD* mod = slot_of(set, objid);
    if (mod == nullptr || segid < OSID_MIN || segid > OSID_MAX) return 0;
    OSEGINFO* si = &mod->segs[segid];
    VRX_ASSERT(si->lock > 0);
    --si->lock;
    return 1;
}

void* omgr_segelmt(OSET* set, int32_t objid, int32_t segref) {
    OSEGINFO* si = getseg(set, objid, oseg_ref_segid(segref));
    if (si == nullptr) return nullptr;
    return oseg_elem_ref(si->seg, segref);
}

// Goes through getseg, so asking for the context can itself load the segment.
MTXID omgr_segmtx(OSET* set, int32_t objid, int32_t segid) {
    OSEGINFO* si = getseg(set, objid, segid);
    return si ? si->mtx : MTXID_BAD;
}

// Answers null for an objid out of range where slot_of would assert, so interp_call can test a
// link whose target may be gone.
OMOD* omgr_module(OSET* set, int32_t objid) {
    check_set(set);
    if (objid < 0 || objid >= set->nextent) return nullptr;
    return set->slots[objid];
}

uint32_t omgr_generation(OSET* set, int32_t objid) {
    check_set(set);
    if (objid < 0 || objid >= set->nextent) return 0;
    // An empty slot still answers its current generation, because the count belongs to the slot
    // and not to the module.
    return set->generations[objid];
}

OSEG* omgr_seg(OSET* set, int32_t objid, int32_t segid) {
    // Checked first because getseg would assert on an objid out of range.
    if (omgr_module(set, objid) == nullptr) return nullptr;
    OSEGINFO* si = getseg(set, objid, segid);
    return si ? si->seg : nullptr;
}

int64_t omgr_segment_reads() { return st().reads; }
void omgr_reset_for_tests() { st() = OmgrState{}; }
