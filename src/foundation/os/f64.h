// File status with a 64-bit size, the record that paths and the database
// layer use to refuse files too big to read into memory.
#pragma once

#include <cstdint>
#include <cstdio>

struct f64_stat_t {
    uint32_t dev;
    uint64_t ino;  // the full inode
    uint16_t mode;
    uint16_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint32_t rdev;
    int64_t size;
    int32_t atime;  // seconds since 1970, clamped to 0..INT32_MAX
    int32_t mtime;
    int32_t ctime;
    int64_t blksize;  // 512
};

// 0 and the record (when not null), or -1 with errno.
int f64_stat(const char* path, f64_stat_t* st);
int f64_lstat(const char* path, f64_stat_t* st);
// The size, or -1 when the status cannot be had.
int64_t f64_filesize(const char* path);
FILE* f64_fopen(const char* path, const char* mode);
