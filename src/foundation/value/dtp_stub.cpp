// Placeholder date parser: recognises no text yet, so string-to-time casts
// give -1 until the real parser replaces this file.
#include "foundation/value/dtp_stub.h"

#include <cerrno>

int32_t dtp_string2time(const char* /*text*/) {
    errno = EINVAL;
    return -1;
}
