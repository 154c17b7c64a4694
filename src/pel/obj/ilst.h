// ILST elements: one segment reference each; a list is a run ended by -1,
// and every empty list of a segment shares one -1 element.
#pragma once

#include <cstdint>
#include <cstdio>

#include "pel/obj/oseg.h"

inline constexpr int32_t ILST_SIZE = 4;

void ilst_to_host(const unsigned char* disk, void* rec);
void ilst_to_net(const void* rec, unsigned char* disk);
// Reference of the new element, or -1.
int32_t ilst_append(OSEG* ilst, int32_t ref);
// Reference of the list's first element as it now stands in ilst: an empty
// list (a lone -1) shares the first -1 already there, else the elements
// are appended.
int32_t ilst_concat(OSEG* ilst, const OSEG* list);
int ilst_dump(const OSEG* seg, FILE* out);
