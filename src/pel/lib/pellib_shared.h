// What the script library's modules share: the 4096-byte text buffer that
// functions returning text write into (the bridge copies each result before
// the next call), and the temporary context that list results are built in.
#pragma once

#include <cstddef>

#include "foundation/mtx/mtx.h"

inline constexpr size_t PELLIB_TEXT_MAX = 4096;

// The shared buffer, PELLIB_TEXT_MAX bytes; a result holds at most 4095
// characters and its terminator.
char* pellib_text_buffer();
// Copies text into the shared buffer, cut to 4095 bytes; the buffer.
const char* pellib_set_text(const char* text, size_t len);

// One context, opened at its first use and cleared at every later use, so
// each list built in it invalidates the previous one. MTXID_BAD when it
// cannot be opened.
MTXID pellib_get_tmpmtxid();
// Tests: forgets the temporary context (after the contexts were reset).
void pellib_shared_reset_for_tests();
