// 64-bit file status over the Wendal 64-bit stat, copied field by field.
#include "foundation/os/f64.h"

#include "foundation/os/utf8file.h"
#include "foundation/wendal/wd_file.h"

namespace {

// Reads file status and copies it into the caller's record, turning a nonzero result into -1. The
// source w is read on success alone, since callers pass it uninitialized; a null st just asks
// whether the status can be had.
int convert(int rc, const wendal_stat64_t& w, f64_stat_t* st) {
    if (rc != 0) return -1;
    if (st != nullptr) {
        st->dev = w.dev;
        st->ino = w.ino;
        st->mode = w.mode;
        st->nlink = w.nlink;
        st->uid = w.uid;
        st->gid = w.gid;
        st->rdev = w.rdev;
        st->size = w.size;
        st->atime = w.atime;
        st->mtime = w.mtime;
        st->ctime = w.ctime;
        st->blksize = w.blksize;
    }
    return 0;
}

}  // namespace

int f64_stat(const char* path, f64_stat_t* st) {
    wendal_stat64_t w;
    // w is bound by reference, so convert sees what the call stored although both are arguments of
    // one expression.
    return convert(wendal_stat64(path, &w), w, st);
}

int f64_lstat(const char* path, f64_stat_t* st) {
    wendal_stat64_t w;
    return convert(wendal_lstat64(path, &w), w, st);
}

int64_t f64_filesize(const char* path) {
    f64_stat_t st;
    return f64_stat(path, &st) == 0 ? st.size : -1;
}

FILE* f64_fopen(const char* path, const char* mode) { return utf8_fopen(path, mode); }
