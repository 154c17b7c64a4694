// Object libraries: a "!<arch>\n" archive, an "<aiaff>\n" archive or a bare
// "!<oimg>\n" member, each member a module name and an object image.
//
//     OLIB* lib = olib_open(mtx, path);              // disk or memory file
//     MFIL* s;
//     while (const char* name = olib_next(lib, &s))  // s stands at the image
//         Oimg_read(mtx, s, 0);
//     // a nil from olib_next has closed the library
//
// Sizes, offsets and name lengths from the file are checked against the
// bytes left before anything is read or allocated; an AIX chain must move
// forward. A truncated archive ends quietly after its good members.
#pragma once

#include <cstdint>

#include "foundation/mtx/mtx.h"
#include "foundation/os/mfil.h"
#include "pel/obj/oimg.h"

inline constexpr uint32_t OLIB_SIGNATURE = 0x4F4C4942;  // "OLIB"

struct OLIB {
    MTXID mtx;
    int archive;     // "!<arch>\n"
    char* filename;  // as opened, for messages
    MFIL* stream;
    int64_t next;  // offset of the next member header; -1 once the walk ends
    char* name;    // the current member's module name
    int32_t namecap;
    uint32_t signature;
    int aix;             // "<aiaff>\n"
    int64_t aix_member;  // offset of the current AIX member header
};

OLIB* olib_open(MTXID parent, const char* path);
// The next module name (valid until the next call) with *stream at its
// image; nil at the end or after an error, the library then closed.
const char* olib_next(OLIB* lib, MFIL** stream);
void olib_close(OLIB* lib);
// One image as a bare single-member library.
int olib_write(OIMG* img, const char* path);
// Images as a "!<arch>\n" archive, one member each (for the compiler).
int olib_write_ar(OIMG* const* images, int32_t n, const char* path);
