// The file-system interface of object libraries and memory files: the size
// of a file and C streams opened by UTF-8 path.
#pragma once

#include <cstdint>
#include <cstdio>

// Size in bytes from the Wendal stat, or -1 when stat fails.
int32_t fsi_filesize(const char* path);
// A stream by UTF-8 path; reading or appending skips a leading UTF-8 BOM.
FILE* fsi_fopen(const char* path, const char* mode);
// The same without the byte-order-mark handling.
FILE* fsi_fopen_raw(const char* path, const char* mode);
