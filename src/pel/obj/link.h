// LINK records: references to another module's data or function, or to a C
// function. The host record keeps the nine disk words as read and beside
// them what words 4, 7 and 8 stand for at run time (the C-call wrapper, the
// module and function name texts); those accessors use the host fields.
// Word 3 (linked) is read as 0 whatever a file holds, so an image cannot
// claim a resolved link.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/mtx/mtx.h"
#include "pel/obj/oseg.h"

enum : int32_t { LT_DATA = 0, LT_TYPE = 1, LT_FUNC = 2, LT_CFUNC = 3, LT_RFUNC = 4 };

struct LINK {
    int32_t words[9];      // the disk words; 3, 5 and 6 are also the run-time fields
    void* cfunc;           // word 4 at run time: the C-call wrapper
    const char* modname;   // word 7 at run time
    const char* funcname;  // word 8 at run time
    uint32_t generation;   // the target slot's generation when resolved
};

// Disk size of a record; the host record is sizeof(LINK).
inline constexpr int32_t LINK_SIZE = 36;

int32_t link_get_linktype(const LINK* l);
int32_t link_msym(const LINK* l);
int32_t link_lsym(const LINK* l);
int link_is_linked(const LINK* l);
void* link_cfunc(const LINK* l);
int32_t link_target_module(const LINK* l);
int32_t link_target_loc(const LINK* l);
const char* link_modname(const LINK* l);
const char* link_funcname(const LINK* l);
int link_set_linktype(LINK* l, int32_t v);
int link_set_msym(LINK* l, int32_t v);
int link_set_lsym(LINK* l, int32_t v);
int link_set_linked(LINK* l, int v);
int link_set_cfunc(LINK* l, void* v);
int link_set_target_module(LINK* l, int32_t v);
int link_set_target_loc(LINK* l, int32_t v);
int link_set_modname(LINK* l, const char* v);
int link_set_funcname(LINK* l, const char* v);

void link_to_host(const unsigned char* disk, void* rec);
void link_to_net(const void* rec, unsigned char* disk);

// Words 3 and 4 zero, 5 and 6 -1, 7 and 8 zero; nil on allocation failure.
LINK* link_new(MTXID mtx, int32_t linktype, int32_t msym, int32_t lsym);
// "DATA", "TYPE", "FUNC", "CFUNC", "RFUNC"; "(bad)" for any other.
const char* link_type_name(int32_t linktype);
int link_dump(const OSEG* seg, FILE* out);
