// The request handler that serves calls through the script-call seam: the
// C++ functions registered with interp_register, or whatever runner the
// interpreter installs. Programs register it with Rfc_set_request_handler.
#pragma once

#include <cstddef>

#include "foundation/mtx/mtx.h"

// Splits the call header (which sets the active privilege), runs
// module:function with the arguments read from their raw text forms (at
// most 20) and answers with the result's raw text form, checked against the
// requested base type (15 accepts any). An unknown module or function is a
// line on standard error and an empty reply.
int rfc_native_request(MTXID mtx, const char* payload, size_t len, char** reply,
                       size_t* reply_len);
