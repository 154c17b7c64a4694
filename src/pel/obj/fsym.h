// FSYM records (function symbols): host form, field accessors, the disk codec
// that oseg_read and oseg_write call, the record creator, lookups and the
// segment dump.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/mtx/mtx.h"
#include "pel/obj/oseg.h"

struct FSYM {
    int32_t flags;
    int32_t name;
    int32_t tspec;
    int32_t inst;
    int32_t flst;
    int32_t llst;
};

inline constexpr int32_t FSYM_SIZE = 24;

int32_t fsym_flags(const FSYM* r);
int32_t fsym_name(const FSYM* r);
int32_t fsym_tspec(const FSYM* r);
int32_t fsym_inst(const FSYM* r);
int32_t fsym_flst(const FSYM* r);
int32_t fsym_llst(const FSYM* r);
int fsym_set_flags(FSYM* r, int32_t v);
int fsym_set_tspec(FSYM* r, int32_t v);
int fsym_set_inst(FSYM* r, int32_t v);
int fsym_set_flst(FSYM* r, int32_t v);
int fsym_set_llst(FSYM* r, int32_t v);

// Disk words (big-endian) to the host record and back.
void fsym_to_host(const unsigned char* disk, void* rec);
void fsym_to_net(const void* rec, unsigned char* disk);
// A new record in the context; nil on allocation failure.
FSYM* fsym_new(MTXID mtx, int32_t flags, int32_t name, int32_t tspec, int32_t inst, int32_t flst,
               int32_t llst);

// The first record of that name; with any 0 only exported ones count.
FSYM* fsym_find(const OSEG* fsyms, const OSEG* strings, const char* name, int any);
// The first record whose inst is the reference, or nil.
FSYM* fsym_by_inst(const OSEG* fsyms, int32_t inst_ref);
int fsym_dump(const OSEG* seg, const OSEG* strings, FILE* out);
