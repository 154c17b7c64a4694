// The life cycle of a component version: create from a four-part name in a
// model, derive a new version from an existing one, delete, and copy
// attributes and binding sites between two versions. Each operation has the
// type's pre_/post_ methods around it and a method of its own name that
// replaces the built-in default (the dflt_ forms).
//
// Ids: the new version, 0 on failure (a message pushed), -1 when a lookup
// failed in the database.
//
// Usage:
//     CVID f = Cvm_create("src", "file", "main.c", "1", model);
//     CVID f2 = Cvm_derive(f, model, "src", "file", "main.c", "2", 1);
//     if (!Cvm_delete(f2)) ... the messages say why ...
#pragma once

#include <cstdint>

#include "foundation/mtx/mtx.h"

typedef int32_t CVID;

// Bits of Cvm_copy_parts' which.
inline constexpr int CVM_COPY_ATTRS = 0x1;
inline constexpr int CVM_COPY_BSITES = 0x4;

// Versions below this id belong to the root model and are never deleted.
inline constexpr CVID CVM_FIRST_DELETABLE = 600;

CVID Cvm_create(const char* subsystem, const char* cvtype, const char* name, const char* version,
                CVID model);
CVID Cvm_dflt_create(const char* subsystem, const char* cvtype, const char* name,
                     const char* version, CVID model);
CVID Cvm_derive(CVID from, CVID model, const char* subsystem, const char* cvtype, const char* name,
                const char* version, int successor);
CVID Cvm_dflt_derive(CVID from, CVID model, const char* subsystem, const char* cvtype,
                     const char* name, const char* version, int successor);
int Cvm_delete(CVID cv);
int Cvm_dflt_delete(CVID cv);
int Cvm_copy_parts(CVID from, CVID to, int which);

// The store's legality check of each part, in the order of the arguments.
int cvm_check_name_parts(const char* subsystem, const char* cvtype, const char* name,
                         const char* version);
// Removes from the nil-ended list, in place and keeping the order, every
// name equal to one of remove (nil-ended; nil removes nothing).
void cvm_prune_names(char** list, const char* const* remove);
// Removes every relationship of cv through the full unrelate: those where
// cv is the target first, then those where it is the source. 1/0.
int cvm_unrelate_all(CVID cv);
// The type's derive list (no_copy_on_derive or clear_on_derive) as a
// nil-ended list in mtx; empty when unset or unreadable, and then also
// when the value is not a text (7211 stays on the stack). Nil only when
// mtx cannot hold it.
char** cvm_derive_list(CVID type, const char* list, MTXID mtx);
// After a derive's commit: from's type's default status, the full copy of
// from's attributes but the no-copy ones, the cleared ones created empty.
int cvm_post_derive_attrs(CVID from, CVID newer);
