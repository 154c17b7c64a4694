// Wendal files and directories on the native calls. The records are the
// system's own (32-bit times, 512-byte blocks) and live only in memory, so
// they are filled field by field from struct stat.
#include "foundation/wendal/wd_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "foundation/wendal/wd_trace.h"

// Thin wrappers check their arguments, mostly through bad_path, and pass them to the native call.
// The status calls run stat into a local struct and give its result code to to32 or to64, which
// share fill; the time setters all end in set_times. Directory reading has state of its own: a
// WendalDir holds the native handle, the number of entries read so far and the one record that
// wendal_readdir overwrites and returns. That count must keep step with the native stream, so
// seeking goes through wendal_rewinddir and wendal_readdir. The caller owns the WendalDir from
// wendal_opendir until wendal_closedir.
struct WendalDir {
    DIR* dir;
    long count;
    wendal_dirent_t entry;
};

namespace {

// Squeezes a 64-bit time into the record's field: -5 becomes 0 and 4102444800 becomes 2147483647,
// instead of wrapping to an unrelated date.
int32_t clamp_time(time_t t) {
    if (t < 0) return 0;
    if (t > INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(t);
}

// Sets the fields both record types share. The size is left to to32 and to64, because its width
// and its overflow rule differ.
template <class Rec>
void fill(const struct stat& s, Rec* r) {
    r->dev = static_cast<uint32_t>(s.st_dev);
    r->ino = static_cast<uint64_t>(s.st_ino);
    r->mode = static_cast<uint16_t>(s.st_mode);
    // Saturates, so 70000 links read as 65535 and not as the wrapped 4464.
    r->nlink = static_cast<uint16_t>(s.st_nlink > 0xFFFF ? 0xFFFF : s.st_nlink);
    r->uid = s.st_uid;
    r->gid = s.st_gid;
    r->rdev = static_cast<uint32_t>(s.st_rdev);
    r->atime = clamp_time(s.st_atime);
    r->mtime = clamp_time(s.st_mtime);
    r->ctime = clamp_time(s.st_ctime);
    r->blksize = 512;
}

// rc is the native call's result, and s is read only when it is 0, since a failed call leaves s
// unset. The size is tested before anything is written, so a file of 2147483648 bytes fails with
// *st untouched, even when st is null.
int to32(int rc, const struct stat& s, wendal_stat_t* st) {
    if (rc != 0) return -1;
    if (s.st_size > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    if (st != nullptr) {
        fill(s, st);
        st->size = static_cast<int32_t>(s.st_size);
    }
    return 0;
}

int to64(int rc, const struct stat& s, wendal_stat64_t* st) {
    if (rc != 0) return -1;
    if (st != nullptr) {
        fill(s, st);
        st->size = static_cast<int64_t>(s.st_size);
    }
    return 0;
}

// True means the path is null and errno is already EFAULT, so callers just return their failure
// value.
bool bad_path(const char* path) {
    if (path != nullptr) return false;
    errno = EFAULT;
    return true;
}

// A descriptor of 0 or more wins and path is then ignored, so it may be null. A null t leaves p
// null, which makes the native calls use the current time.
int set_times(const char* path, int fd, const wendal_timeval_t* t) {
    struct timeval tv[2];
    const struct timeval* p = nullptr;
    if (t != nullptr) {
        for (int i = 0; i < 2; ++i) {
            tv[i].tv_sec = t[i].tv_sec;
            tv[i].tv_usec = t[i].tv_usec;
        }
        p = tv;
    }
    if (fd >= 0) return futimes(fd, p);
    if (bad_path(path)) return -1;
    return utimes(path, p);
}

}  // namespace

int wendal_stat(const char* path, wendal_stat_t* st) {
    if (bad_path(path)) return -1;
    struct stat s;
    return to32(stat(path, &s), s, st);
}

int wendal_lstat(const char* path, wendal_stat_t* st) {
    if (bad_path(path)) return -1;
    struct stat s;
    return to32(lstat(path, &s), s, st);
}

int wendal_fstat(int fd, wendal_stat_t* st) {
    struct stat s;
    return to32(fstat(fd, &s), s, st);
}

int wendal_stat64(const char* path, wendal_stat64_t* st) {
    if (bad_path(path)) return -1;
    struct stat s;
    return to64(stat(path, &s), s, st);
}

int wendal_lstat64(const char* path, wendal_stat64_t* st) {
    if (bad_path(path)) return -1;
    struct stat s;
    return to64(lstat(path, &s), s, st);
}

int wendal_fstat64(int fd, wendal_stat64_t* st) {
    struct stat s;
    return to64(fstat(fd, &s), s, st);
}

// Exactly one test per call: a combination such as 6 (read and write) is refused with EINVAL,
// although access itself would take it. The assertion lets mode go through without translation.
int wendal_access(const char* path, int mode) {
    if (mode != 0 && mode != 1 && mode != 2 && mode != 4) {
        errno = EINVAL;
        return -1;
    }
    if (bad_path(path)) return -1;
    static_assert(F_OK == 0 && X_OK == 1 && W_OK == 2 && R_OK == 4);
    return access(path, mode);
}

int wendal_utimbuf(const char* path, const wendal_utimbuf_t* times) {
    if (times == nullptr) return wendal_utimes(path, nullptr);
    const wendal_timeval_t tv[2] = {{times->actime, 0}, {times->modtime, 0}};
    return wendal_utimes(path, tv);
}

int wendal_utimes(const char* path, const wendal_timeval_t* times) {
    return set_times(path, -1, times);
}

// A stream without a descriptor gives EINVAL, replacing the errno that fileno set.
int wendal_utime(const char* path, FILE* stream, const wendal_timeval_t* times) {
    if (stream != nullptr) {
        const int fd = fileno(stream);
        if (fd < 0) {
            errno = EINVAL;
            return -1;
        }
        return set_times(nullptr, fd, times);
    }
    return set_times(path, -1, times);
}

// File systems not listed count as having owners, so a new one without them needs its magic number
// added here.
int wendal_fs_type_has_owners(unsigned long type) {
    switch (type) {
        case 0x4d44:      // msdos, vfat
        case 0x2011BAB0:  // exfat
        case 0x5346544e:  // ntfs
        case 0x7366746e:  // ntfs3
        case 0x65735546:  // fuse, fuseblk
        case 0x517B:      // smb
        case 0xFF534D42:  // cifs
        case 0xFE534D42:  // smb2
        case 0x9660:      // iso9660
            return 0;
        default:
            return 1;
    }
}

// An ext4 path gives 1 and a mount of the ntfs3 driver gives 0.
int wendal_IsNTFS(const char* path) {
    struct statfs s;
    if (path == nullptr || statfs(path, &s) != 0) return 1;
    return wendal_fs_type_has_owners(static_cast<unsigned long>(s.f_type));
}

int wendal_rename(const char* from, const char* to) {
    if (bad_path(from) || bad_path(to)) return -1;
    return rename(from, to);
}

int wendal_unlink(const char* path) {
    if (bad_path(path)) return -1;
    return unlink(path);
}

int wendal_mkdir(const char* path, int mode) {
    if (bad_path(path)) return -1;
    return mkdir(path, static_cast<mode_t>(mode));
}

int wendal_rmdir(const char* path) {
    if (bad_path(path)) return -1;
    return rmdir(path);
}

int wendal_chdir(const char* path) {
    if (bad_path(path)) return -1;
    return chdir(path);
}

int wendal_chmod(const char* path, int mode) {
    if (bad_path(path)) return -1;
    return chmod(path, static_cast<mode_t>(mode));
}

// An id of -1 converts to the all-ones uid_t or gid_t, which chown takes as "leave unchanged".
int wendal_chown(const char* path, int32_t uid, int32_t gid) {
    if (bad_path(path)) return -1;
    return chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

// Takes wendal_chown's parameters and reports success without touching the file.
int wendal_NoOp3(const char*, int32_t, int32_t) { return 0; }

int wendal_NoOp() { return 0; }

// The text in buf gets no terminating null; only the returned count tells where it ends. A longer
// target is cut to size bytes, so a count equal to size may mean truncation.
int wendal_readlink(const char* path, char* buf, size_t size) {
    if (bad_path(path)) return -1;
    const ssize_t n = readlink(path, buf, size);
    return n < 0 ? -1 : static_cast<int>(n);
}

int wendal_truncate(const char* path, int64_t length) {
    if (bad_path(path)) return -1;
    return truncate(path, static_cast<off_t>(length));
}

int wendal_ftruncate(int fd, int64_t length) { return ftruncate(fd, static_cast<off_t>(length)); }

int64_t wendal_pread(int fd, void* buf, size_t count, int64_t offset) {
    return pread(fd, buf, count, static_cast<off_t>(offset));
}

// templ is overwritten with the chosen name, so it must be writable memory. Passing O_CLOEXEC at
// creation leaves no moment in which another thread's exec could inherit the descriptor.
int wendal_mkstemp(char* templ) {
    if (templ == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return mkostemp(templ, O_CLOEXEC);
}

void wendal_PrintArgv(char* const* argv) {
    if (argv == nullptr) return;
    for (int i = 0; argv[i] != nullptr; ++i) wendal_Trace(0, "argv[%d] = %s\n", i, argv[i]);
}

WendalDir* wendal_opendir(const char* path) {
    if (bad_path(path)) return nullptr;
    DIR* d = opendir(path);  // glibc opens it close-on-exec
    if (d == nullptr) return nullptr;
    auto* w = new (std::nothrow) WendalDir{};
    if (w == nullptr) {
        // Closed before errno is set, since closedir may change errno itself.
        closedir(d);
        errno = ENOMEM;
        return nullptr;
    }
    w->dir = d;
    return w;
}

wendal_dirent_t* wendal_readdir(WendalDir* dir) {
    if (dir == nullptr) {
        errno = EBADF;
        return nullptr;
    }
    // Null means both end and error; with errno cleared first, a caller can tell them apart: still
    // 0 at the end, non-zero after an error.
    errno = 0;
    const struct dirent* e = readdir(dir->dir);
    if (e == nullptr) return nullptr;
    wendal_dirent_t& out = dir->entry;
    // Taken before the count goes up, so the first entry has d_off 0 and the second 1.
    out.d_off = static_cast<int32_t>(dir->count);
    out.d_reclen = 524;
    const size_t len = strnlen(e->d_name, sizeof out.d_name - 1);
    std::memcpy(out.d_name, e->d_name, len);
    out.d_name[len] = '\0';
    // UTF-16 length: one unit per character, two for those above U+FFFF.
    size_t units = 0;
    for (size_t i = 0; i < len; ++i) {
        const auto b = static_cast<unsigned char>(e->d_name[i]);
        // Bytes of the form 10xxxxxx continue a character and are skipped; a lead byte from 0xF0
        // up starts a four-byte one, which needs a surrogate pair. The letter a, U+00E9 and
        // U+1F600 together take 7 bytes and count 1 + 1 + 2 = 4.
        if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
    }
    out.d_namlen = static_cast<uint16_t>(units);
    ++dir->count;
    return &out;
}

long wendal_telldir(WendalDir* dir) { return dir == nullptr ? -1 : dir->count; }

void wendal_rewinddir(WendalDir* dir) {
    if (dir == nullptr) return;
    rewinddir(dir->dir);
    dir->count = 0;
}

// Rereads from the start, so the cost grows with pos and the shared record is overwritten on the
// way. For pos 3 it reads the entries with d_off 0, 1 and 2. A pos of 0 or less only rewinds, and
// one past the end stops at the end.
void wendal_seekdir(WendalDir* dir, long pos) {
    if (dir == nullptr) return;
    wendal_rewinddir(dir);
    while (dir->count < pos && wendal_readdir(dir) != nullptr) {
    }
}

int wendal_closedir(WendalDir* dir) {
    if (dir == nullptr) {
        errno = EBADF;
        return -1;
    }
    const int rc = closedir(dir->dir);
    // The record returned by wendal_readdir lies inside this object and dies with it.
    delete dir;
    if (rc != 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}
