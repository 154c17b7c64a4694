// UTF-8 file calls: the system's file interface. Each call has the name and
// signature of its C or Unix model with the prefix utf8_, takes UTF-8 paths
// as given and passes the result through unchanged, errno included. Every
// descriptor opened here is close-on-exec. Text streams opened for reading
// or appending skip a UTF-8 byte-order mark (regular files only: a pipe,
// socket or terminal cannot seek back, so nothing is read from them).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "foundation/wendal/wd_file.h"

void* utf8_malloc(size_t size);
void* utf8_calloc(size_t count, size_t size);
void utf8_free(void* p);

int utf8_access(const char* path, int mode);
int utf8_chdir(const char* path);
int utf8_chmod(const char* path, int mode);
int utf8_chown(const char* path, int32_t uid, int32_t gid);
int utf8_creat(const char* path, int mode);
int utf8_mkdir(const char* path, int mode);
int utf8_rmdir(const char* path);
int utf8_stat(const char* path, wendal_stat_t* st);
int utf8_lstat(const char* path, wendal_stat_t* st);
int utf8_fstat(int fd, wendal_stat_t* st);

FILE* utf8_fopen(const char* path, const char* mode);
FILE* utf8_fopen_raw(const char* path, const char* mode);
FILE* utf8_fdopen(int fd, const char* mode);
FILE* utf8_freopen(const char* path, const char* mode, FILE* stream);
// A mode of -1 passes none; with O_CREAT or O_TMPFILE it then means 0666
// less the umask.
int utf8_open(const char* path, int flags, int mode);
// Skips EF BB BF at the start of a regular file opened for "r" or "a".
// A stream not at the file's start (an fdopen part-way through), a pipe,
// socket or terminal is left exactly where it stands.
void utf8_SkipBom(FILE* stream, const char* mode);

WendalDir* utf8_opendir(const char* path);
wendal_dirent_t* utf8_readdir(WendalDir* dir);
int utf8_closedir(WendalDir* dir);

// The current directory in the buffer, or with a null buffer in a new one of
// size bytes from utf8_malloc; null (errno 34) when it does not fit in size.
char* utf8_getcwd(char* buf, size_t size);
// The drive is ignored: there is one tree.
char* utf8_getdcwd(int drive, char* buf, size_t size);

int utf8_utimbuf(const char* path, const wendal_utimbuf_t* times);
int utf8_utime(const char* path, const wendal_timeval_t* times);
int utf8_rename(const char* from, const char* to);
int utf8_unlink(const char* path);
int utf8_readlink(const char* path, char* buf, size_t size);
int utf8_link(const char* from, const char* to);
int utf8_symlink(const char* target, const char* path);
