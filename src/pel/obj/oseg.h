// Object segments: growable arrays of fixed-size records of one kind, the
// eleven segments of an object image and the engine's execution stack.
//
//     OSEG* s = oseg_create(mtx, OSID_INST, INST_SIZE);
//     int32_t ref = oseg_append(s, &rec, 1);      // (id << 16) + index, or -1
//     INST* i = static_cast<INST*>(oseg_elem(s, ref));
//
// In memory a segment holds host-order records; a DVAL segment holds 16-byte
// value cells and a LINK segment host LINK records (with their run-time
// fields), every other kind its disk record. On disk every record is its
// words big-endian (the strings segment is bytes), DVAL cells 12 bytes and
// LINK records 36. References the engine makes go through oseg_elem, which
// asserts; references read from records go through oseg_elem_ref and names
// through oseg_name, which answer nil for anything a file can get wrong.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "foundation/mtx/mtx.h"
#include "foundation/os/mfil.h"

inline constexpr uint32_t OSEG_SIGNATURE = 0x4F534547;  // "OSEG"

enum : int32_t {
    OSID_MSYM = 1,
    OSID_DSYM = 2,
    OSID_FSYM = 3,
    OSID_TSYM = 4,
    OSID_TSPC = 5,
    OSID_STRINGS = 6,
    OSID_ILST = 7,
    OSID_DVAL = 8,
    OSID_INST = 9,
    OSID_LINK = 10,
    OSID_SREF = 11,
    OSID_MIN = 1,
    OSID_MAX = 11,
};

inline constexpr int32_t OSEGINX_MIN = 0;
inline constexpr int32_t OSEGINX_MAX = 65534;
inline constexpr int32_t OSEG_HEADER_SIZE = 28;
inline constexpr int32_t OSEG_NOREF = -1;

struct OSEG {
    MTXID mtx;       // where the record storage lives
    int32_t segid;   // 1..11
    int32_t elsize;  // bytes of one record in memory
    int32_t capacity;
    int32_t used;  // at most OSEGINX_MAX
    unsigned char* data;
    uint32_t signature;
};

OSEG* oseg_create(MTXID mtx, int32_t segid, int32_t elsize);
// Reference of the first appended record, or -1 (1200 when the segment would
// pass 65534 records; the segment is then unchanged).
int32_t oseg_append(OSEG* seg, const void* records, int32_t count);
// Appends every record of seg2 to seg1; -1 when seg2 is empty.
int32_t oseg_concat(OSEG* seg1, const OSEG* seg2);
// Element of a reference the engine made: 0 names the first element; any
// other must be this segment's and below the count (assertions).
void* oseg_elem(const OSEG* seg, int32_t ref);
void* oseg_elemptr(const OSEG* seg, void* elem, int32_t n);
int oseg_truncate(OSEG* seg, int32_t size);
void oseg_free(OSEG* seg);

// Checked forms for references and names read from records: nil for -1, a
// reference of another segment, an index at or past the count, a name
// offset outside the strings segment or without a NUL inside it.
void* oseg_elem_ref(const OSEG* seg, int32_t ref);
const char* oseg_name(const OSEG* strings, int32_t ref);

// The disk form. oseg_write leaves the segment in host form; it fails with
// 1201 on a short write or a record that has no disk form. oseg_read pushes
// 1202 on a short read, 1203 (severity 0) on a bad signature and 1405 on a
// header that does not fit its kind; it returns nil and never ends the
// process. oseg_read_id also wants the header to carry the given id.
int oseg_write(OSEG* seg, MFIL* stream);
OSEG* oseg_read(MTXID mtx, MFIL* stream);
OSEG* oseg_read_id(MTXID mtx, MFIL* stream, int32_t segid);
// The reason the last oseg_read returned nil: its message number, 0 after
// a success.
int32_t oseg_read_failure();

struct OsegState {
    int32_t read_failure = 0;
    void reset_for_tests() { read_failure = 0; }
};
OsegState& oseg_state();

// Disk record size of a kind (0 for an id outside 1..11); host size.
int32_t oseg_disk_size(int32_t segid);
int32_t oseg_host_size(int32_t segid);

// References. oseg_ref and oseg_ref_add assert their ranges; the splitters
// are plain bit operations, safe on any word read from a file.
int32_t oseg_ref(int32_t segid, int32_t index);
int32_t oseg_ref_add(int32_t ref, int32_t n);
int32_t oseg_ref_segid(int32_t ref);
int32_t oseg_ref_index(int32_t ref);
// The index as "%-3d", or "(bad)" for -1; buf holds at least 16 bytes.
const char* oseg_ref_text(int32_t ref, char* buf);

// Encodes the segment (header and records) at the end of out; false when a
// record has no disk form (nothing is added then).
bool oseg_encode(const OSEG* seg, std::vector<unsigned char>* out);

// "  Dump of strings segment (6):" and one line per name with its offset;
// a run without a NUL before the end prints "(bad)".
int oseg_dump_strings(const OSEG* strings, FILE* out);
