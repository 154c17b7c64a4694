// The script library's shared text buffer and temporary context. The
// context is opened once and cleared on each use; the lists built there are
// copied by the bridge before the next call can clear them.
#include "pel/lib/pellib_shared.h"

#include <cstdio>
#include <cstdlib>

namespace {
char g_text[PELLIB_TEXT_BUFFER_SIZE];
MTXID g_tmp = MTXID_BAD;
}  // namespace

char* pellib_text_buffer() { return g_text; }

MTXID pellib_get_tmpmtxid() {
    if (g_tmp != MTXID_BAD && mtx_clear(g_tmp)) return g_tmp;
    g_tmp = mtx_open(__FILE__, __LINE__);
    if (g_tmp == MTXID_BAD) {
        std::fputs("pellib_get_tmpmtxid: mtx_open() failed.\n", stderr);
        std::exit(EXIT_FAILURE);
    }
    return g_tmp;
}
