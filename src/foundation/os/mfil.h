// Memory-or-file streams: one stdio-like interface over ordinary files and
// over named memory files that live in the process. A name that begins
// with "$_754_$" names a memory file; any other name is a path.
//
//     MFIL* w = mfil_open("$_754_$code", "w");
//     mfil_write(bytes, 1, n, w);
//     mfil_close(w);                                  // contents stay
//     MFIL* r = mfil_open("$_754_$code", "r");
//     const unsigned char* bulk = mfil_get_bulk(r);   // 4-byte BE length, data
//     mfil_remove("$_754_$code");                     // detaches r: reads give 0
//     mfil_close(r);
//
// A seek on a memory stream only records its target (0..INT32_MAX); the
// next write past the end fills the gap with zeros. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "foundation/mtx/mtx.h"
#include "foundation/util/htbl.h"

inline constexpr uint32_t MFIL_SIGNATURE = 0x18445F;
inline constexpr const char* MFIL_MEMPREFIX = "$_754_$";

enum { MFIL_MEMORY = 0, MFIL_FILE = 1, MFIL_UNDEF = 2 };

struct MFIL;

// A named memory file.
struct MFIL_MEM {
    MTXID mtx;              // its own, under the process-wide memory-file context
    int32_t capacity;       // bytes of data space
    int32_t length;         // bytes written: the end of the file
    unsigned char* buffer;  // 4 reserved bytes (the bulk length), then the data
    uint32_t signature;
    MFIL* streams;  // open streams, to detach on removal
};

struct MFIL {
    MTXID mtx;     // the stream's own context
    int location;  // MFIL_MEMORY, MFIL_FILE or MFIL_UNDEF (closed)
    FILE* fp;      // file streams; nil once a close failed
    char mode[4];
    MFIL_MEM* mem;    // memory streams; nil once the file was removed
    int64_t pos;      // memory streams: may lie past the length after a seek
    MFIL* next_open;  // the memory file's list of streams
    MFIL* prev_open;
};

MFIL* mfil_open(const char* name, const char* mode);
// TRUE; FALSE when closing the file failed (the C stream is then gone and
// the next close frees the record).
int mfil_close(MFIL* stream);
size_t mfil_read(void* buf, size_t size, size_t count, MFIL* stream);
size_t mfil_write(const void* buf, size_t size, size_t count, MFIL* stream);
int64_t mfil_tell(MFIL* stream);
// origin 0 start, 1 current, 2 end
int mfil_seek(MFIL* stream, int64_t offset, int origin);
int mfil_remove(const char* name);
int mfil_put_bulk(const char* name, const void* bytes, int32_t len);
// The memory file's length (network order) and data; nil for a file
// stream. Valid until the memory file is written, grown or removed.
const unsigned char* mfil_get_bulk(MFIL* stream);
const char* mfil_memprefix();
int mfil_is_memfile(const char* name);

struct mfil_state {
    MTXID root = MTXID_BAD;  // the memory-file context, made at first use
    HTBL* files = nullptr;
    FILE* (*open)(const char* path, const char* mode) = nullptr;  // nil: utf8_fopen
    unsigned (*sleep)(unsigned seconds) = nullptr;                // nil: wendal_sleep
    // Tests: forgets everything; reset the memory contexts afterwards.
    void reset_for_tests();
};
mfil_state& mfil_globals();
