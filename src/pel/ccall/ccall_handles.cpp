// The stream table on the handle template. Added streams live in slots
// whose handles are above the fixed ones (the index is never 0 and the
// generation is in the high half), so the two kinds cannot collide.
#include "pel/ccall/ccall_handles.h"

#include <cerrno>

namespace {
void close_stream(FILE*& fp) {
    if (fp != nullptr) std::fclose(fp);
    fp = nullptr;
}
CCallHandles<FILE*>& streams() {
    static CCallHandles<FILE*> t(close_stream);
    return t;
}
}  // namespace

int32_t ccall_stream_add(FILE* fp) { return fp != nullptr ? streams().add(fp) : 0; }

FILE* ccall_stream_get(int32_t h) {
    switch (h) {
        case CCALL_STDIN:
            return stdin;
        case CCALL_STDOUT:
            return stdout;
        case CCALL_STDERR:
            return stderr;
        default: {
            FILE** fp = streams().get(h);
            return fp != nullptr ? *fp : nullptr;
        }
    }
}

int ccall_stream_close(int32_t h) {
    FILE** fp = h > CCALL_STDERR ? streams().get(h) : nullptr;
    if (fp == nullptr) {
        errno = EBADF;
        return EOF;
    }
    FILE* f = *fp;
    *fp = nullptr;  // the close action must not close it again
    streams().close(h);
    return std::fclose(f);
}

void ccall_streams_reset_for_tests() { streams().clear(); }
