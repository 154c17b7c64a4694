// SREF records (source references): host form, field accessors, the disk codec
// that oseg_read and oseg_write call, the record creator, lookups and the
// segment dump.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/mtx/mtx.h"
#include "pel/obj/oseg.h"

struct SREF {
    int32_t file;
    int32_t line;
    int32_t instoff;
};

inline constexpr int32_t SREF_SIZE = 12;

int32_t sref_file(const SREF* r);
int32_t sref_line(const SREF* r);
int32_t sref_instoff(const SREF* r);
int sref_set_file(SREF* r, int32_t v);
int sref_set_line(SREF* r, int32_t v);
int sref_set_instoff(SREF* r, int32_t v);

// Disk words (big-endian) to the host record and back.
void sref_to_host(const unsigned char* disk, void* rec);
void sref_to_net(const void* rec, unsigned char* disk);
// A new record in the context; nil on allocation failure.
SREF* sref_new(MTXID mtx, int32_t file, int32_t line, int32_t instoff);

// The number of records whose instoff is not above the index; *last gets
// the last of them (the first record when the count is 0, nil when the
// segment is empty).
int32_t sref_find(const OSEG* srefs, int32_t inst_index, SREF** last);
int sref_dump(const OSEG* seg, const OSEG* strings, FILE* out);
