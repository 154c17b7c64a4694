// Object libraries: opening, the walk over archive, AIX and bare members with
// every size and offset checked against the stream, and the two writers.
#define VRX_MODULE_PATH "src/pel.obj/olib"
#include "pel/obj/olib.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/byteorder.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "pel/obj/objio.h"

namespace {

// Walks the members of an object library and writes new ones. olib_open recognises the container
// by its first eight bytes and sets lib->next to the first member; olib_next seeks there, moves
// lib->next on, checks the member's own header and leaves the stream at the image. Since each step
// starts with a seek, the caller may read the image or skip it. A nil from olib_next has closed
// the library, so it must not be closed again. The writers assemble the whole file in memory
// before creating it.
constexpr char kArMagic[] = "!<arch>\n";
constexpr char kAixMagic[] = "<aiaff>\n";
constexpr char kMemberMagic[] = "!<oimg>\n";
constexpr char kVersion[] = "std3.0  ";
constexpr int32_t kAixHeader = 68;

void push(int32_t msgno, std::initializer_list<emi_arg> args) {
    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, msgno, args);
}

const char* end_walk(OLIB* lib) {
    olib_close(lib);
    return nullptr;
}

// The message goes first, because the filename it quotes is released when end_walk closes the
// library.
const char* bad_code(OLIB* lib) {
    push(1502, {lib->filename});
    return end_walk(lib);
}

// One archive header at the stream's position: its size, and the name's
// first two bytes. 0 quiet end, -1 bad header (1502), 1 good.
int ar_header(OLIB* lib, int64_t* size, bool* longnames) {
    // Failing to read a full header is the normal end of an archive, so it is quiet. Only a
    // complete header with a wrong terminator or an unreadable size counts as bad.
    unsigned char h[60];
    if (!objio::read_exact(lib->stream, h, sizeof h)) return 0;
    if (h[58] != 0x60 || h[59] != 0x0A) return -1;
    if (!objio::parse_decimal(std::string_view(reinterpret_cast<char*>(h) + 48, 10), size))
        return -1;
    const int64_t left = objio::bytes_left(lib->stream);
    if (left < 0 || *size > left) return 0;  // truncated: the walk ends quietly
    *longnames = h[0] == '/' && h[1] == '/';
    // Members start on even offsets. With data at 68 and size 101 the data ends at 169, and the
    // next header is at 170.
    lib->next = mfil_tell(lib->stream) + *size + (*size & 1);
    return 1;
}

bool member_data(std::vector<unsigned char>* out, OIMG* img) {
    const std::string name = oimg_name(img);
    // The 20 fixed bytes are magic, version and name length. For "main" the length is 5, NUL
    // included, and the image starts 25 bytes after at.
    const size_t at = out->size();
    out->resize(at + 20 + name.size() + 1);
    unsigned char* p = out->data() + at;
    std::memcpy(p, kMemberMagic, 8);
    std::memcpy(p + 8, kVersion, 8);
    vrx::store_be32(p + 16, static_cast<uint32_t>(name.size() + 1));
    std::memcpy(p + 20, name.c_str(), name.size() + 1);
    return oimg_encode(img, out);
}

// Writes the bytes to a new file; 1500 when it cannot be created, 1501 on
// a short write or a failed close.
int write_file(const char* path, const std::vector<unsigned char>& bytes) {
    MFIL* s = mfil_open(path, objio::write_mode(path));
    if (s == nullptr) {
        push(1500, {path});
        return 0;
    }
    const bool ok = objio::write_exact(s, bytes.data(), bytes.size());
    // mfil_close comes first in the test so that the stream is closed even after a short write.
    if (!mfil_close(s) || !ok) {
        push(1501, {path});
        return 0;
    }
    return 1;
}

}  // namespace

OLIB* olib_open(MTXID parent, const char* path) {
    const MTXID mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (mtx == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD && !mtx_link(parent, mtx)) {
        mtx_close(mtx);
        return nullptr;
    }
    OLIB* lib = static_cast<OLIB*>(mtx_alloc(mtx, sizeof(OLIB)));
    const size_t plen = std::strlen(path);
    char* fname = static_cast<char*>(mtx_alloc(mtx, plen + 1));
    char* name = static_cast<char*>(mtx_alloc(mtx, 20));
    if (lib == nullptr || fname == nullptr || name == nullptr) {
        mtx_close(mtx);
        return nullptr;
    }
    std::memcpy(fname, path, plen + 1);
    *lib = OLIB{mtx, 0, fname, nullptr, -1, name, 20, OLIB_SIGNATURE, 0, 0};
    // From here on failures go through olib_close, which needs the signature just set and copes
    // with a stream that did not open.
    lib->stream = mfil_open(path, "rb");
    char magic[8];
    if (lib->stream == nullptr || !objio::read_exact(lib->stream, magic, 8)) {
        push(1500, {path});
        olib_close(lib);
        return nullptr;
    }
    if (std::memcmp(magic, kArMagic, 8) == 0) {
        lib->archive = 1;
        lib->next = 8;
    } else if (std::memcmp(magic, kMemberMagic, 8) == 0) {
        // A bare member has no container header. Its magic is read again by olib_next, so the walk
        // starts at 0 and not at 8.
        lib->next = 0;
    } else if (std::memcmp(magic, kAixMagic, 8) == 0) {
        lib->aix = 1;
        char h[kAixHeader];
        int64_t first = 0;
        if (!mfil_seek(lib->stream, 0, 0) || !objio::read_exact(lib->stream, h, sizeof h) ||
            !objio::parse_decimal(std::string_view(h + 32, 12), &first) ||
            (first != 0 && first < kAixHeader)) {
            push(1502, {path});
            olib_close(lib);
            return nullptr;
        }
        // An offset of 0 means no members, so the first olib_next ends the walk at once. Other
        // values below 68 would point into the file header and were refused above.
        lib->next = first == 0 ? -1 : first;
    } else {
        push(1502, {path});
        olib_close(lib);
        return nullptr;
    }
    return lib;
}

const char* olib_next(OLIB* lib, MFIL** stream) {
    VRX_ASSERT(lib != nullptr && lib->signature == OLIB_SIGNATURE);
    if (lib->next < 0) return end_walk(lib);
    if (!mfil_seek(lib->stream, lib->next, 0)) return end_walk(lib);
    if (lib->archive) {
        int64_t size = 0;
        bool longnames = false;
        int r = ar_header(lib, &size, &longnames);
        if (r == 0) return end_walk(lib);
        if (r < 0) return bad_code(lib);
        if (longnames) {  // the long-name table: one such member is skipped
            // ar_header has already set lib->next past the table, so this seek lands on the header
            // that follows it.
            if (!mfil_seek(lib->stream, lib->next, 0)) return end_walk(lib);
            r = ar_header(lib, &size, &longnames);
            if (r == 0) return end_walk(lib);
            if (r < 0) return bad_code(lib);
        }
    } else if (lib->aix) {
        char h[90];
        const int64_t here = lib->next;
        if (!objio::read_exact(lib->stream, h, sizeof h)) return bad_code(lib);
        if (h[88] == 0x60 && h[89] == 0x0A) return end_walk(lib);  // the symbol table
        int64_t next = 0;
        int64_t namelen = 0;
        if (!objio::parse_decimal(std::string_view(h + 12, 12), &next) ||
            !objio::parse_decimal(std::string_view(h + 84, 4), &namelen)) {
            return bad_code(lib);
        }
        // The chain must move forward, or a loop would never end.
        if (next != 0 && (next < kAixHeader || next <= here)) return bad_code(lib);
        lib->next = next == 0 ? -1 : next;
        const int64_t left = objio::bytes_left(lib->stream);
        if (left < 0 || namelen > left) return end_walk(lib);
        // The 90 bytes read are 88 of header plus two that stand for the terminator after the
        // name, so adding namelen lands past both. With the header at 68 and a 5-byte name, 158 +
        // 5 = 163 is rounded up to 164.
        int64_t pos = mfil_tell(lib->stream) + namelen;
        if (pos & 1) ++pos;
        if (!mfil_seek(lib->stream, pos, 0)) return end_walk(lib);
    } else {
        // A bare file has one member; the next call sees -1 and ends the walk.
        lib->next = -1;
    }
    char magic[8];
    if (!objio::read_exact(lib->stream, magic, 8)) return end_walk(lib);
    if (std::memcmp(magic, kMemberMagic, 8) != 0) return bad_code(lib);
    if (!objio::read_exact(lib->stream, magic, 8)) return end_walk(lib);
    if (std::memcmp(magic, kVersion, 8) != 0) {
        push(1503, {lib->filename, std::string_view(magic, 8), kVersion});
        return end_walk(lib);
    }
    unsigned char w[4];
    if (!objio::read_exact(lib->stream, w, 4)) return end_walk(lib);
    const uint32_t namelen = vrx::load_be32(w);
    if (namelen < 1 || namelen > 65535) return bad_code(lib);
    const int64_t left = objio::bytes_left(lib->stream);
    if (left < 0 || namelen > left) return end_walk(lib);
    // The buffer starts at 20 bytes and only grows, after the length has passed the bytes-left
    // check. A length of 21 reallocates it and may move the name returned earlier.
    if (static_cast<int32_t>(namelen) > lib->namecap) {
        char* p = static_cast<char*>(mtx_realloc(lib->mtx, lib->name, namelen));
        if (p == nullptr) return end_walk(lib);
        lib->name = p;
        lib->namecap = static_cast<int32_t>(namelen);
    }
    if (!objio::read_exact(lib->stream, lib->name, namelen)) return end_walk(lib);
    if (lib->name[namelen - 1] != '\0' || std::memchr(lib->name, '\0', namelen - 1) != nullptr)
        return bad_code(lib);
    *stream = lib->stream;
    return lib->name;
}

// Releases the name and filename with the context. Images read lazily from this stream must have
// fetched their segments before this point.
void olib_close(OLIB* lib) {
    VRX_ASSERT(lib != nullptr && lib->signature == OLIB_SIGNATURE);
    if (lib->stream != nullptr) mfil_close(lib->stream);
    lib->stream = nullptr;
    lib->signature = 0;
    mtx_close(lib->mtx);
}

int olib_write(OIMG* img, const char* path) {
    std::vector<unsigned char> bytes;
    if (!member_data(&bytes, img)) {
        emi_push(2, "src/pel.obj/oseg", __LINE__, 0, 1201);
        return 0;
    }
    return write_file(path, bytes);
}

int olib_write_ar(OIMG* const* images, int32_t n, const char* path) {
    // With n equal to 0 the file is just these eight bytes, an empty archive.
    std::vector<unsigned char> bytes(kArMagic, kArMagic + 8);
    for (int32_t i = 0; i < n; ++i) {
        std::vector<unsigned char> data;
        if (!member_data(&data, images[i])) {
            emi_push(2, "src/pel.obj/oseg", __LINE__, 0, 1201);
            return 0;
        }
        // The name field is informative only: the module name cut to 15
        // bytes with '/' made '_', so it never reads as the "//" table.
        std::string field(oimg_name(images[i]), 0, 15);
        for (char& c : field) {
            if (c == '/') c = '_';
        }
        field += '/';
        // The widths 16 + 12 + 6 + 6 + 8 + 10 and the two terminator bytes make 60; the 61st byte
        // is the NUL, which is not copied out.
        char h[61];
        std::snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", field.c_str(), "0", "0", "0",
                      "644", data.size());
        bytes.insert(bytes.end(), h, h + 60);
        bytes.insert(bytes.end(), data.begin(), data.end());
        // The size field holds the unpadded length, and ar_header adds the same odd byte when it
        // looks for the next header.
        if (data.size() & 1) bytes.push_back('\n');
    }
    return write_file(path, bytes);
}
