// The engine's two ends of remote calls: the RFCALL/PRFCALL instructions
// (exec_rfcall, in the opcode table) and exec_rfc_request, the request
// handler the engine registers with the remote-call layer.
//
//     Rfc_set_request_handler(exec_rfc_request);
#pragma once

#include <cstddef>

#include "foundation/mtx/mtx.h"
#include "rfc/rfc/rfc.h"

// Serves one request (its call header, then the arguments' raw text forms)
// with the engine's object set. The reply, when there is one, is a
// NUL-terminated copy in mtx; *reply_len does not count the NUL. An unknown
// module or function is a line on standard error and an empty reply (1).
int exec_rfc_request(MTXID mtx, const RfcRequest* req, char** reply, size_t* reply_len);
