// TSPC records (type specifications): host form, field accessors, the disk codec
// that oseg_read and oseg_write call, the record creator, lookups and the
// segment dump.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/mtx/mtx.h"
#include "pel/obj/oseg.h"

struct TSPC {
    int32_t builtin;
    int32_t name;
    int32_t alst;
    int32_t dvalinx;
};

inline constexpr int32_t TSPC_SIZE = 16;

int32_t tspc_builtin(const TSPC* r);
int32_t tspc_name(const TSPC* r);
int32_t tspc_alst(const TSPC* r);
int32_t tspc_dvalinx(const TSPC* r);
int tspc_set_builtin(TSPC* r, int32_t v);
int tspc_set_name(TSPC* r, int32_t v);
int tspc_set_alst(TSPC* r, int32_t v);
int tspc_set_dvalinx(TSPC* r, int32_t v);

// Disk words (big-endian) to the host record and back.
void tspc_to_host(const unsigned char* disk, void* rec);
void tspc_to_net(const void* rec, unsigned char* disk);
// A new record in the context; nil on allocation failure.
TSPC* tspc_new(MTXID mtx, int32_t builtin, int32_t name, int32_t alst, int32_t dvalinx);

int tspc_dump(const OSEG* seg, const OSEG* strings, FILE* out);
