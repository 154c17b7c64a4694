// The bulk read of attribute values behind the built-in attribute_values:
// the named attributes cached with one store query, then each read through
// the checked value read.
#pragma once

#include <cstdint>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"

typedef int32_t CVID;

// The result becomes an array of generics in mtx, one per name in order; a
// name beginning with "!" is read without inheritance. A read that fails
// leaves a void element and its message. 0 when the cache load fails.
int Cvm_attribute_values(MTXID mtx, CVID cv, int inherit, const char* const* names, dval* result);
