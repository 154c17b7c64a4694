// DSYM records (data symbols): host form, field accessors, the disk codec
// that oseg_read and oseg_write call, the record creator, lookups and the
// segment dump.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/mtx/mtx.h"
#include "pel/obj/oseg.h"

// Exported: storage class "glob" and visibility "public".
inline bool sym_is_exported(uint32_t flags) {
    return (flags & 0x1C0u) == 192u && (flags & 0xCu) == 4u;
}

struct DSYM {
    int32_t flags;
    int32_t name;
    int32_t tspec;
    int32_t loc;
};

inline constexpr int32_t DSYM_SIZE = 16;

int32_t dsym_flags(const DSYM* r);
int32_t dsym_name(const DSYM* r);
int32_t dsym_tspec(const DSYM* r);
int32_t dsym_loc(const DSYM* r);
int dsym_set_flags(DSYM* r, int32_t v);
int dsym_set_name(DSYM* r, int32_t v);
int dsym_set_tspec(DSYM* r, int32_t v);
int dsym_set_loc(DSYM* r, int32_t v);

// Disk words (big-endian) to the host record and back.
void dsym_to_host(const unsigned char* disk, void* rec);
void dsym_to_net(const void* rec, unsigned char* disk);
// A new record in the context; nil on allocation failure.
DSYM* dsym_new(MTXID mtx, int32_t flags, int32_t name, int32_t tspec, int32_t loc);

// The first exported (global and public) record of that name, or nil.
DSYM* dsym_find(const OSEG* dsyms, const OSEG* strings, const char* name);
int dsym_dump(const OSEG* seg, const OSEG* strings, FILE* out);
