// Object images: a module's name and its directory of eleven segments, read
// from a stream at once or one segment at first use, and written back.
//
//     OIMG* img = Oimg_read(mtx, stream, 0);          // header and directory
//     OSEG* code = Oimg_readseg(MTXID_BAD, img, stream, OSID_INST);
//
// Every header field is checked against the stream before it is used: a
// name length of 1-65535 ending in NUL, slot count 12, segment headers that
// carry their slot's id and kind. Writing encodes into a buffer and leaves
// the segments in host form, so an image can be written more than once.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/mtx/mtx.h"
#include "foundation/os/mfil.h"
#include "pel/obj/oseg.h"

inline constexpr uint32_t OIMG_SIGNATURE = 0x4F494D47;  // "OIMG"
inline constexpr int32_t OIMG_NSLOTS = 12;
inline constexpr int32_t OIMG_DIR_SIZE = 16 * OIMG_NSLOTS;

struct OIMG_SLOT {
    int32_t present;
    int32_t segid;
    OSEG* seg;
    int32_t offset;  // from the image start; -1 for a segment added in memory
};

struct OIMG {
    MTXID mtx;
    char* name;
    int32_t nslots;
    int32_t fromfile;
    OIMG_SLOT dir[OIMG_NSLOTS];
    int64_t start;   // stream offset of the image's first byte
    int64_t length;  // bytes, set by the writer
    uint32_t signature;
};

OIMG* oimg_create(MTXID mtx, const char* name);
// 1, or 0 with 1401 when the slot already holds a segment of that id.
int oimg_addseg(OIMG* img, OSEG* seg);
const char* oimg_name(const OIMG* img);
void oimg_free(OIMG* img);
// Every slot 1-11 must hold a segment. 1402 on a short write, 1201 when a
// segment has no disk form.
int oimg_write(OIMG* img, MFIL* stream);
// The image's bytes as oimg_write writes them; false when a segment has no
// disk form. Sets the image length.
bool oimg_encode(OIMG* img, std::vector<unsigned char>* out);
OIMG* Oimg_read(MTXID mtx, MFIL* stream, int readall);
// MTXID_BAD reads into the image's own context.
OSEG* Oimg_readseg(MTXID mtx, OIMG* img, MFIL* stream, int32_t segid);

struct OIMG_ITER;
OIMG_ITER* oimg_segs_begin(OIMG* img);
// The segments of slots 1 to 11 in order, then nil (the iterator is then gone).
OSEG* oimg_segs_next(OIMG_ITER* it);

void oimg_set_debug(int flag);

struct OimgState {
    int debug = 0;
    void reset_for_tests() { debug = 0; }
};
OimgState& oimg_state();

// The dumps of every present segment in slot order (the record dumps name
// through the strings segment when it is present). Returns 1.
int oimg_dump(const OIMG* img, FILE* out);
