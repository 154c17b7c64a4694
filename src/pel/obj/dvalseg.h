// DVAL segments: the 12-byte cell records of a compiled image and the
// 16-byte cells (foundation/value/dval) they become. The cell operations
// themselves are the value library's; this module holds the record codec,
// the checks that keep file content from handing the engine an address,
// and the segment dump.
//
// A record is {header, utility word, payload}. The reader refuses what the
// engine could not use safely: a base type above 19 or a pointer, ABSP,
// SINX on anything but a string, array or table, an array or table without
// SINX or whose prototype index lies outside the segment (a table needs two
// cells), a prototype chain that loops or nests deeper than 64, RELP on
// anything but a composite or an inline body outside the segment, and an
// initialised string, binary or composite with neither SINX nor RELP. An
// uninitialised one without them reads with payload 0.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/value/dval.h"
#include "pel/obj/oseg.h"

inline constexpr int32_t DVAL_SIZE = DVAL_RECORD_SIZE;  // on disk; in memory sizeof(dval)
inline constexpr int DVAL_MAX_PROTO_DEPTH = 64;

void dvalseg_to_host(const unsigned char* disk, void* cell);
void dvalseg_to_net(const void* cell, unsigned char* disk);
// 1 when every cell of a segment just read is acceptable (payloads of
// unflagged uninitialised strings, binaries and composites set to 0), else 0.
int dvalseg_check(OSEG* seg);
// The index of the first cell that has no disk form (ABSP, or a payload
// wider than 32 bits), or -1 when all have one.
int32_t dvalseg_unencodable(const OSEG* seg);
// Checks one record as a segment of count cells would hold it at index i;
// 1 when acceptable. Used by tests of the codec's refusals.
int dvalseg_record_ok(const dval* cells, int32_t count, int32_t i);
int dvalseg_dump(const OSEG* seg, FILE* out);
