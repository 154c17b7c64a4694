// The object set: the compiled modules one engine has loaded, each in a
// slot named by its object id, its segments read from the library file on
// first use and kept until the module is removed.
//
//     OSET* set = omgr_newset(MTXID_BAD);
//     omgr_addlib(set, "lib/engine.a");          // records only
//     int32_t id = getobjid(set, "engine_startup");
//     OSEG* code = getseg(set, id, OSID_INST)->seg;
//
// Each slot carries a generation raised by omgr_delmod, so links and cache
// entries that name an object id can tell a reused slot from their module.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/mtx/mtx.h"
#include "pel/obj/oimg.h"
#include "pel/obj/oseg.h"

inline constexpr uint32_t OSET_SIGNATURE = 0x4f534554;

struct OSEGINFO {
    int loaded;
    int lock;
    MTXID mtx;
    OSEG* seg;
    int64_t lastuse;
    int64_t uses;
};

// What a library looked like when it was added: a disk file by its stat
// fields, a memory file (which has no stat) by its length and a digest of
// its bytes.
struct OLIB_IDENTITY {
    int known;
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime_ns;
    uint64_t digest;
};

struct OMOD {
    MTXID mtx;
    char* name;
    int32_t loadtime;
    OIMG* image;
    char* libname;  // nil for a module given as an image
    int64_t memberpos;
    int initdone;
    OSEGINFO segs[OSID_MAX + 1];  // 1..11
    OLIB_IDENTITY identity;
    int fixed;  // the data segment has been fixed up
};

struct OSET {
    MTXID mtx;
    std::unordered_map<std::string, int32_t> names;  // name -> object id
    int64_t useclock;
    int32_t capacity;
    int32_t nextent;
    std::vector<OMOD*> slots;
    std::vector<uint32_t> generations;  // per slot, survives removal
    uint32_t signature;
};

OSET* omgr_newset(MTXID parent);
int omgr_addlib(OSET* set, const char* libname);
int omgr_addmod(OSET* set, OIMG* image, const char* libname, const char* modname, int64_t memberpos,
                int loadall);
int omgr_delmod(OSET* set, int32_t objid);
int32_t getobjid(OSET* set, const char* modname);
const char* omgr_modname(OSET* set, int32_t objid);
const char* omgr_modlib(OSET* set, int32_t objid);
int32_t omgr_modtime(OSET* set, int32_t objid);
int omgr_get_initdone(OSET* set, int32_t objid);
int omgr_set_initdone(OSET* set, int32_t objid, int flag);
int omgr_havemod(OSET* set, const char* modname);
int omgr_havelib(OSET* set, const char* libname);
char** omgr_modnames(OSET* set, MTXID mtx);
char** omgr_libnames(OSET* set, MTXID mtx);
OSEGINFO* getseg(OSET* set, int32_t objid, int32_t segid);
OSEG* lockseg(OSET* set, int32_t objid, int32_t segid);
int unlockseg(OSET* set, int32_t objid, int32_t segid);
void* omgr_segelmt(OSET* set, int32_t objid, int32_t segref);
MTXID omgr_segmtx(OSET* set, int32_t objid, int32_t segid);

// The module of a present slot, or nil (no assertion: for references read
// from cells and links).
OMOD* omgr_module(OSET* set, int32_t objid);
// The slot's generation (0 for an id outside the slots).
uint32_t omgr_generation(OSET* set, int32_t objid);
// The segment when it can be had, nil (message pushed) otherwise; no
// assertion on the id.
OSEG* omgr_seg(OSET* set, int32_t objid, int32_t segid);

// Tests: how many segment reads went to library files.
int64_t omgr_segment_reads();
void omgr_reset_for_tests();
