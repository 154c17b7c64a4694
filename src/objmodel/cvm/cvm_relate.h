// Named relationships between component versions ("successor" forms the
// version history) with their rule checks, type methods, audits, modify
// times and events, and the read-only relationship queries.
//
// With a permanent cache the source's model decides, by its lists
// noupdate_source_relations / noupdate_destination_relations, which side's
// modify time a change leaves alone, and by send_relate_event_on_source /
// _on_target which side's event is reported. Without one, both sides are
// touched and both events reported.
//
// Usage:
//     if (!Cvm_relate(a, "uses", b)) return 0;
//     CVID* later = Cvm_all_successors(mtx, a);   // a first
#pragma once

#include <cstdint>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"

typedef int32_t CVID;

int Cvm_relate(CVID cv, const char* name, CVID to);
int Cvm_unrelate(CVID cv, const char* name, CVID to);
int Cvm_relate_nomodtime(CVID cv, const char* name, CVID to);
int Cvm_unrelate_nomodtime(CVID cv, const char* name, CVID to);
int Cvm_dflt_relate(CVID cv, const char* name, CVID to);
int Cvm_dflt_unrelate(CVID cv, const char* name, CVID to);
// result: a time value.
int Cvm_relation_create_time(CVID cv, const char* name, CVID to, dval* result);
int Cvm_set_relation_create_time(CVID cv, const char* name, CVID to, int32_t t);
int Cvm_add_predecessor(CVID cv, CVID pred);
int Cvm_delete_predecessor(CVID cv, CVID pred);
// The derive's link from the old version to the new one: no check, no
// audit of its own.
int cvm_relate_successor(CVID newer, CVID from);

int cvm_relate_touch(CVID source, const char* name, CVID target);
// Always 1.
int cvm_relate_events(CVID source, const char* name, CVID target, int added);

// ---- queries: zero-terminated lists in mtx, as the store gives them ----
CVID* Cvm_predecessors(MTXID mtx, CVID cv);
CVID* Cvm_successors(MTXID mtx, CVID cv);
CVID* Cvm_all_predecessors(MTXID mtx, CVID cv);
CVID* Cvm_all_successors(MTXID mtx, CVID cv);
CVID* Cvm_related_cvs(MTXID mtx, CVID cv, const char* name, int flag);
char** Cvm_relationships(CVID cv, MTXID mtx);
int Cvm_is_predecessor_of(MTXID mtx, CVID cv, CVID other);
