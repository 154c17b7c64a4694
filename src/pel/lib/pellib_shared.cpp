// The script library's shared text buffer and temporary context.
#include "pel/lib/pellib_shared.h"

#include <cstring>

namespace {
// Keeps one static buffer for result text and one context for list results, so a new result
// replaces the earlier one of its kind.
char g_text[PELLIB_TEXT_MAX];
MTXID g_tmp = MTXID_BAD;
}  // namespace

char* pellib_text_buffer() { return g_text; }

const char* pellib_set_text(const char* text, size_t len) {
    if (len > PELLIB_TEXT_MAX - 1) len = PELLIB_TEXT_MAX - 1;
    // memmove, because text may already lie inside g_text.
    if (len > 0) std::memmove(g_text, text, len);
    g_text[len] = '\0';
    return g_text;
}

MTXID pellib_get_tmpmtxid() {
    // When the clear fails, a new context is opened instead.
    if (g_tmp != MTXID_BAD && mtx_clear(g_tmp)) return g_tmp;
    g_tmp = mtx_open(__FILE__, __LINE__);
    return g_tmp;
}

void pellib_shared_reset_for_tests() { g_tmp = MTXID_BAD; }
