// The request handler that serves calls through the script-call seam: the
// C++ functions registered with interp_register, or whatever runner the
// interpreter installs. Programs register it with Rfc_set_request_handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/mtx/mtx.h"
#include "foundation/value/interp_seam.h"
#include "rfc/rfc/rfc.h"

// Runs the request's module:function with the arguments read from their
// raw text forms (at most 20) and answers with the result's raw text form,
// checked against the requested base type (15 accepts any). An unknown
// module or function is a line on standard error and an empty reply.
int rfc_native_request(MTXID mtx, const RfcRequest* req, char** reply, size_t* reply_len);

// A served call's reply: the result's raw text form (built in scratch),
// checked against the requested base type (15 accepts any), copied into mtx.
// 0 for a result of another type, or with 4310 when memory runs out.
int rfc_reply_text(MTXID mtx, MTXID scratch, dval* res, int32_t basetype, char** reply,
                   size_t* reply_len);

// Helpers for served functions: argument i as a text ("" unless an
// initialised string), an integer (0 unless integral), a list of texts
// (empty unless an array of strings); results as a list of texts or a copy
// of a cell (its storage must live in the call's context).
const char* rfc_arg_text(const interp_call_info& call, size_t i);
int32_t rfc_arg_int(const interp_call_info& call, size_t i);
std::vector<std::string> rfc_arg_list(const interp_call_info& call, size_t i);
int rfc_set_list_result(const interp_call_info& call, const std::vector<std::string>& items);
int rfc_set_cell_result(const interp_call_info& call, const dval& cell);
