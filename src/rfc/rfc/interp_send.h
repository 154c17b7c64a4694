// One-way calls of scripting functions at an RFC address: the delivery path
// of callbacks, which call the process itself (the request handler runs the
// function at once).
#pragma once

#include "foundation/value/dval.h"

// Sends module:function(a, b) as a one-way call to address: the result of
// Rfc_call, or 0 with 3005 when no memory context can be opened.
int interp_send_call(const char* address, const char* module, const char* function, const dval* a,
                     const dval* b);
