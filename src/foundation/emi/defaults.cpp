// The built-in output handler at the bottom of every severity's handler
// stack: one line on standard error, flushed at once so that it interleaves
// in order with message output, which writes through the same stream.
#include <cstdio>

#include "foundation/emi/eprivate.h"

namespace emi_private {

int default_output(int, int32_t, const char* text) {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return 0;
}

}  // namespace emi_private
