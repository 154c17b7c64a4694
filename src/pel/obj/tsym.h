// TSYM records (type symbols): host form, field accessors, the disk codec
// that oseg_read and oseg_write call, the record creator, lookups and the
// segment dump.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/mtx/mtx.h"
#include "pel/obj/oseg.h"

struct TSYM {
    int32_t flags;
    int32_t name;
    int32_t tspec;
};

inline constexpr int32_t TSYM_SIZE = 12;

int32_t tsym_flags(const TSYM* r);
int32_t tsym_name(const TSYM* r);
int32_t tsym_tspec(const TSYM* r);
int tsym_set_flags(TSYM* r, int32_t v);
int tsym_set_name(TSYM* r, int32_t v);
int tsym_set_tspec(TSYM* r, int32_t v);

// Disk words (big-endian) to the host record and back.
void tsym_to_host(const unsigned char* disk, void* rec);
void tsym_to_net(const void* rec, unsigned char* disk);
// A new record in the context; nil on allocation failure.
TSYM* tsym_new(MTXID mtx, int32_t flags, int32_t name, int32_t tspec);

int tsym_dump(const OSEG* seg, const OSEG* strings, FILE* out);
