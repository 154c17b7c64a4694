// Relationships in the object store: named, directed links from one object
// version to another with the time they were made (table relate, unique
// per from, to and name). The version history is the relationship named
// "successor": a row from A to B says that B is a successor of A.
//
// Writes need an open object-store transaction. The existence test and
// the delete are repeated on lock conflicts (-243/-111) up to 5 times.
// Failures push one frame through dbad_sqlerr and return the failure
// value; the guards (an id of 0 or -1, an empty name) fail quietly.
//
// Usage (inside the object model's transaction):
//     dbre_relate_successor(newer, older);        // older -> newer
//     CVID* later = dbre_all_successors(older, mtx); // older, then every later one
#pragma once

#include <cstdint>
#include <string>

#include "foundation/mtx/mtx.h"

typedef int32_t CVID;

int dbre_relate_exists(CVID from, const char* name, CVID to);
// True and the time when the row exists with a time.
int dbre_relation_create_time(CVID from, const char* name, CVID to, int32_t* create_time);
int dbre_set_relation_create_time(CVID from, const char* name, CVID to, int32_t create_time);
int dbre_relate_create(CVID from, const char* name, CVID to);
// An existing relationship counts as success (no insert).
int dbre_relate(CVID from, const char* name, CVID to);
int dbre_unrelate(CVID from, const char* name, CVID to);
// Removes the object's rows in both directions and touches its modify
// time through the object-model seam; that call's result.
int dbre_unrelate_all(CVID object);

// direction != 0: the objects that object relates to; 0: those relating
// to it.
CVID* dbre_related_cvs(CVID object, const char* name, int direction, MTXID mtx);
// The distinct names of the object's relationships, nil-ended, in mtx; the
// empty list on failure.
char** dbre_relationships(CVID object, MTXID mtx);
// Three texts per matching row (from, to, name), nil-ended; null on
// failure. With MTXID_BAD the result lives in the store's per-call
// context, valid until the next call.
char** dbre_query_relationships(CVID from, CVID to, const char* name, MTXID mtx);

// The first argument is the later version: (B, A) makes B a successor of A.
int dbre_relate_successor(CVID later, CVID earlier);
int dbre_create_successor(CVID later, CVID earlier);
int dbre_unrelate_successor(CVID later, CVID earlier);
CVID* dbre_successors(CVID object, MTXID mtx);
CVID* dbre_predecessors(CVID object, MTXID mtx);
// The object, then every object reachable over successor links (each
// once), breadth first.
CVID* dbre_all_successors(CVID object, MTXID mtx);
CVID* dbre_all_predecessors(CVID object, MTXID mtx);
// True when b is reachable from a over successor links.
int dbre_is_successor(CVID a, CVID b, MTXID mtx);

// The query text of dbre_query_relationships (pure).
std::string dbre_query_text(CVID from, CVID to, const char* name);

void dbre_reset_for_tests();
