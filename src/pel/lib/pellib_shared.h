// What the script library's modules share: one 4096-byte text buffer for
// results built in C, and the temporary context that list results live in.
#pragma once

#include "foundation/mtx/mtx.h"

inline constexpr int PELLIB_TEXT_BUFFER_SIZE = 4096;

// The shared result buffer; its contents last until the next library call.
char* pellib_text_buffer();
// Opened at first use and cleared at every later use, so each list built in
// it invalidates the previous one.
MTXID pellib_get_tmpmtxid();
