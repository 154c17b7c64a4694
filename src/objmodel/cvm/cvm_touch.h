// Modify times, the sync and work-area times of a project's bindings, and
// the ui information of a version: small writes, each in its own level,
// with no access or rule check. Every change to a version, its attributes,
// sites and bindings ends by touching its modify time.
//
// Usage:
//     if (!Cvm_touch_modify_time(cv)) { Mgrs_cancel_tx(level); return 0; }
#pragma once

#include <cstdint>
#include <string>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"

typedef int32_t CVID;

// The store clock's now as the modify time, in a level of its own; the
// commit's result.
int Cvm_touch_modify_time(CVID cv);
int Cvm_set_sync_times(CVID project, int32_t t);
int Cvm_set_wa_times(CVID project, int32_t t);
int Cvm_set_ui_info(CVID cv, const dval* value);
int Cvm_ui_info(MTXID mtx, CVID cv, dval* result);

// ---- shared with the binding-site manager ----
// The value's text form; 0 when it cannot be written.
int cvm_ui_text(const dval* value, std::string& out);
// result becomes a void value held as a generic; a non-empty text is then
// parsed into it in mtx. 0 (with the reader's message, result void) when
// the text does not parse.
int cvm_ui_parse(MTXID mtx, const char* text, dval* result);
