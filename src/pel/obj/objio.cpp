// Stream helpers of the object-file readers and writers (see objio.h).
#define VRX_MODULE_PATH "src/pel.obj/objio"
#include "pel/obj/objio.h"

namespace objio {

// Wraps memory-file streams in all-or-nothing transfers and size queries, and parses header
// numbers. A zero-length transfer succeeds without touching the stream.
bool read_exact(MFIL* s, void* buf, size_t n) { return n == 0 || mfil_read(buf, 1, n, s) == n; }

bool write_exact(MFIL* s, const void* buf, size_t n) {
    return n == 0 || mfil_write(buf, 1, n, s) == n;
}

int64_t stream_size(MFIL* s) {
    const int64_t pos = mfil_tell(s);
    if (pos < 0 || !mfil_seek(s, 0, 2)) return -1;
    const int64_t end = mfil_tell(s);
    // Puts the caller's position back; failing that, the size is withheld.
    if (!mfil_seek(s, pos, 0)) return -1;
    return end;
}

int64_t bytes_left(MFIL* s) {
    const int64_t pos = mfil_tell(s);
    const int64_t end = stream_size(s);
    if (pos < 0 || end < 0) return -1;
    // A position past the end counts as nothing left.
    return end > pos ? end - pos : 0;
}

bool parse_decimal(std::string_view field, int64_t* out) {
    size_t i = 0;
    int64_t v = 0;
    while (i < field.size() && field[i] >= '0' && field[i] <= '9') {
        v = v * 10 + (field[i] - '0');
        // Testing after each digit keeps v small enough that the next multiplication cannot
        // overflow.
        if (v > INT32_MAX) return false;
        ++i;
    }
    // Rejects empty fields and leading blanks.
    if (i == 0) return false;
    for (; i < field.size(); ++i) {
        if (field[i] != ' ') return false;
    }
    *out = v;
    return true;
}

const char* write_mode(const char* path) { return mfil_is_memfile(path) ? "w" : "wb"; }

}  // namespace objio
