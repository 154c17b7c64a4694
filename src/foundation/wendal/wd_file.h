// Wendal files and directories: Unix-style calls on UTF-8 paths with the
// system's own status and directory records. On Linux they are the native
// calls; every descriptor they open is close-on-exec. Success is 0 (or a
// handle, count or record), failure -1 (or null) with errno.
#pragma once

#include <cstdint>
#include <cstdio>

// Status with a 32-bit size; a file of 2 GiB or more fails with EOVERFLOW.
// Owner and group are the file's; times are seconds since 1970, clamped to
// 0..INT32_MAX.
struct wendal_stat_t {
    uint32_t dev;
    uint64_t ino;
    uint16_t mode;
    uint16_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint32_t rdev;
    int32_t size;
    int32_t atime;
    int32_t mtime;
    int32_t ctime;
    int32_t blksize;  // always 512
};

// The same with a 64-bit size.
struct wendal_stat64_t {
    uint32_t dev;
    uint64_t ino;
    uint16_t mode;
    uint16_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint32_t rdev;
    int64_t size;
    int32_t atime;
    int32_t mtime;
    int32_t ctime;
    int32_t blksize;
};

struct wendal_utimbuf_t {
    int32_t actime;
    int32_t modtime;
};

struct wendal_timeval_t {
    int32_t tv_sec;
    int32_t tv_usec;
};

struct wendal_dirent_t {
    int32_t d_off;      // the number of entries read before this one
    uint16_t d_reclen;  // always 524
    uint16_t d_namlen;  // the name's length in UTF-16 code units
    char d_name[256];   // UTF-8
};

struct WendalDir;  // opaque

int wendal_stat(const char* path, wendal_stat_t* st);
int wendal_lstat(const char* path, wendal_stat_t* st);
int wendal_fstat(int fd, wendal_stat_t* st);
int wendal_stat64(const char* path, wendal_stat64_t* st);
int wendal_lstat64(const char* path, wendal_stat64_t* st);
int wendal_fstat64(int fd, wendal_stat64_t* st);

// Modes 0 (exists), 1 (execute), 2 (write), 4 (read); any other gives -1
// with errno 22.
int wendal_access(const char* path, int mode);
int wendal_utimbuf(const char* path, const wendal_utimbuf_t* times);
// Two pairs (access, modification), or null for now.
int wendal_utimes(const char* path, const wendal_timeval_t* times);
// With a stream, its descriptor is used instead of the path.
int wendal_utime(const char* path, FILE* stream, const wendal_timeval_t* times);
// 1 unless the path's file system has no POSIX owners and modes (FAT, exFAT,
// NTFS drivers, FUSE, SMB/CIFS, ISO 9660); also 1 when statfs fails.
int wendal_IsNTFS(const char* path);
// The same rule on a statfs f_type.
int wendal_fs_type_has_owners(unsigned long type);

// Atomic rename(2): over a file or an empty directory; a file onto a
// directory fails (EISDIR), as does a non-empty target directory.
int wendal_rename(const char* from, const char* to);
int wendal_unlink(const char* path);
// The kernel applies the umask.
int wendal_mkdir(const char* path, int mode);
int wendal_rmdir(const char* path);
int wendal_chdir(const char* path);
int wendal_chmod(const char* path, int mode);
// A real chown; -1 keeps that id. EPERM when refused.
int wendal_chown(const char* path, int32_t uid, int32_t gid);
int wendal_NoOp3(const char* path, int32_t uid, int32_t gid);
int wendal_NoOp();
int wendal_readlink(const char* path, char* buf, size_t size);
int wendal_truncate(const char* path, int64_t length);
int wendal_ftruncate(int fd, int64_t length);
int64_t wendal_pread(int fd, void* buf, size_t count, int64_t offset);
// Creates a new file exclusively from a template ending in "XXXXXX", mode
// 0600, close-on-exec.
int wendal_mkstemp(char* templ);
// Writes "argv[%d] = %s\n" per element to the trace (which then holds the
// command line).
void wendal_PrintArgv(char* const* argv);

WendalDir* wendal_opendir(const char* path);
wendal_dirent_t* wendal_readdir(WendalDir* dir);
// Positions are entry counts, not native cookies: telldir answers how many
// entries were read, and after seekdir(pos) the next read returns the entry
// that came after the first pos ones.
long wendal_telldir(WendalDir* dir);
void wendal_rewinddir(WendalDir* dir);
void wendal_seekdir(WendalDir* dir, long pos);
// Always frees the record; -1 with errno 9 when the directory could not be
// closed cleanly.
int wendal_closedir(WendalDir* dir);
