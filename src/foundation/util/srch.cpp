// Boyer-Moore search with the bad-character rule only: a 256-entry table of
// each byte's last position in the text decides how far the alignment
// moves after a mismatch. Used by the rule lexer's "skipto:" actions, the
// string index operations and the matcher's required-text test.
#define VRX_MODULE_PATH "src/util/srch"
#include "foundation/util/srch.h"

#include <algorithm>

int64_t srch_find(const char* buf, int64_t buflen, const char* text, int64_t textlen) {
    if (buf == nullptr || text == nullptr || textlen <= 0 || buflen < 0 || textlen > buflen)
        return -1;
    const auto* b = reinterpret_cast<const unsigned char*>(buf);
    const auto* t = reinterpret_cast<const unsigned char*>(text);
    // last[c]: position, counted from 1, of the last c in the text; 0 if absent
    int64_t last[256] = {};
    for (int64_t i = 0; i < textlen; ++i) last[t[i]] = i + 1;

    int64_t align = textlen - 1;  // buffer index under the text's last byte
    while (align < buflen) {
        int64_t k = align;
        int64_t j = textlen - 1;
        while (b[k] == t[j]) {
            if (j == 0) return k;
            --k;
            --j;
        }
        const int64_t matched = textlen - 1 - j;
        align += std::max<int64_t>(1, textlen - last[b[k]] - matched);
    }
    return -1;
}
