// MSYM records (module symbols): host form, field accessors, the disk codec
// that oseg_read and oseg_write call, the record creator, lookups and the
// segment dump.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/mtx/mtx.h"
#include "pel/obj/oseg.h"

struct MSYM {
    int32_t name;
    int32_t tlst;
    int32_t dlst;
    int32_t flst;
    int32_t mlst;
};

inline constexpr int32_t MSYM_SIZE = 20;

int32_t msym_name(const MSYM* r);
int32_t msym_tlst(const MSYM* r);
int32_t msym_dlst(const MSYM* r);
int32_t msym_flst(const MSYM* r);
int32_t msym_mlst(const MSYM* r);
int msym_set_name(MSYM* r, int32_t v);
int msym_set_tlst(MSYM* r, int32_t v);
int msym_set_dlst(MSYM* r, int32_t v);
int msym_set_flst(MSYM* r, int32_t v);
int msym_set_mlst(MSYM* r, int32_t v);

// Disk words (big-endian) to the host record and back.
void msym_to_host(const unsigned char* disk, void* rec);
void msym_to_net(const void* rec, unsigned char* disk);
// A new record in the context; nil on allocation failure.
MSYM* msym_new(MTXID mtx, int32_t name, int32_t tlst, int32_t dlst, int32_t flst, int32_t mlst);

// "  Dump of MSYM segment (1):" and one line per record. Returns 1.
int msym_dump(const OSEG* seg, const OSEG* strings, FILE* out);
