// The listing assembler behind vrx_pel: listings in our own small language
// become object images, and images become listings again. Every record and
// string goes through the object-file library; this module only decides
// what to allocate and in which order (the order the listing first needs
// each record), so the same listing always gives the same bytes.
//
//     pelasm::Options opt;                       // include folders, -a
//     pelasm::Result r = pelasm::assemble_file(mtx, "m.pasm", opt);
//     if (r.image) olib_write(r.image, "m.qo");  // else r.diagnostics
//
// Diagnostics are "file:line:column: error: text" lines, each preceded by
// "in file included from file:line" lines; at most 20 errors are reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/mtx/mtx.h"
#include "pel/obj/oimg.h"

namespace pelasm {

inline constexpr int kMaxErrors = 20;
inline constexpr int kMaxIncludeDepth = 16;

struct Options {
    std::vector<std::string> include_dirs;  // searched after the including file's folder
    bool attr_default = false;              // -a: a listing without .module is module "attr"
};

struct Result {
    OIMG* image = nullptr;    // in the given memory context; nil on failure
    std::string diagnostics;  // the error lines, empty on success
    int errors = 0;
};

// A listing read from a file (BOM skipped); its SREF file name defaults to
// the path as given.
Result assemble_file(MTXID mtx, const std::string& path, const Options& opt);
// A listing given as text; name stands for its file in diagnostics and SREF.
Result assemble_text(MTXID mtx, const std::string& text, const std::string& name,
                     const Options& opt);

// The listing of an image. Unless raw, the declaration form is printed when
// reassembling it gives the image's exact bytes; otherwise (and with raw)
// the record-level form, which reassembles to the same bytes but for the
// words readers ignore.
std::string disassemble(OIMG* img, bool raw);
// The record-level form alone.
std::string disassemble_records(const OIMG* img);

}  // namespace pelasm

namespace pelasm {

// Writes the images to path as one bare member (n == 1, not archive) or an
// ar archive, through a file created exclusively beside path and renamed
// over it; nothing is left at path on failure (*why says what failed).
bool write_library(OIMG* const* images, int32_t n, bool archive, const std::string& path,
                   std::string* why);

}  // namespace pelasm
