// File-system interface of the object files: thin forwarders to the UTF-8
// file calls and the Wendal stat, so callers above need one header.
#define VRX_MODULE_PATH "src/pel.obj/fsi"
#include "pel/obj/fsi.h"

#include "foundation/os/utf8file.h"
#include "foundation/wendal/wd_file.h"

int32_t fsi_filesize(const char* path) {
    wendal_stat_t st{};
    if (path == nullptr || wendal_stat(path, &st) != 0) return -1;
    return st.size;
}

FILE* fsi_fopen(const char* path, const char* mode) { return utf8_fopen(path, mode); }

FILE* fsi_fopen_raw(const char* path, const char* mode) { return utf8_fopen_raw(path, mode); }
