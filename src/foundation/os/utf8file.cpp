// UTF-8 file calls. On Linux the paths need no conversion, so each call is
// the native one (or the Wendal one) with close-on-exec added to every open.
#include "foundation/os/utf8file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The mode with 'e' (close-on-exec) added.
std::string cloexec_mode(const char* mode) {
    // The letter goes at the end, so "r" becomes "re" and "rb+" becomes "rb+e"; a mode that
    // already has it is kept as it is.
    std::string m = mode;
    if (m.find('e') == std::string::npos) m += 'e';
    return m;
}

}  // namespace

void* utf8_malloc(size_t size) { return std::malloc(size); }
void* utf8_calloc(size_t count, size_t size) { return std::calloc(count, size); }
void utf8_free(void* p) { std::free(p); }

int utf8_access(const char* path, int mode) { return wendal_access(path, mode); }
int utf8_chdir(const char* path) { return wendal_chdir(path); }
int utf8_chmod(const char* path, int mode) { return wendal_chmod(path, mode); }
int utf8_chown(const char* path, int32_t uid, int32_t gid) { return wendal_chown(path, uid, gid); }

int utf8_creat(const char* path, int mode) {
    // A null path gets EFAULT, the errno the kernel gives for a bad address; utf8_open, utf8_link
    // and utf8_symlink answer the same way.
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
}

int utf8_mkdir(const char* path, int mode) { return wendal_mkdir(path, mode); }
int utf8_rmdir(const char* path) { return wendal_rmdir(path); }
int utf8_stat(const char* path, wendal_stat_t* st) { return wendal_stat(path, st); }
int utf8_lstat(const char* path, wendal_stat_t* st) { return wendal_lstat(path, st); }
int utf8_fstat(int fd, wendal_stat_t* st) { return wendal_fstat(fd, st); }

void utf8_SkipBom(FILE* stream, const char* mode) {
    if (stream == nullptr || mode == nullptr) return;
    // A mode such as "w" or "w+" starts from an emptied file, so there is no mark to look for.
    if (std::strchr(mode, 'r') == nullptr && std::strchr(mode, 'a') == nullptr) return;
    // Only a regular file can seek back, and the mark only stands at its
    // start: a descriptor handed over part-way through is read from there.
    struct stat s;
    // The offset is asked of the descriptor, which is right only while nothing has been read
    // through the stream yet. Call this straight after opening.
    const int fd = fileno(stream);
    if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode) || lseek(fd, 0, SEEK_CUR) != 0) return;
    unsigned char b[3];
    const size_t n = std::fread(b, 1, 3, stream);
    // On a match the stream simply stays behind the three bytes. Anything else is put back: a
    // two-byte file gives n == 2 and sets the end-of-file flag, so the flags are cleared and the
    // stream returns to offset 0.
    if (n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return;
    std::clearerr(stream);
    std::fseek(stream, 0, SEEK_SET);
}

FILE* utf8_fopen(const char* path, const char* mode) {
    FILE* f = utf8_fopen_raw(path, mode);
    utf8_SkipBom(f, mode);
    return f;
}

FILE* utf8_fopen_raw(const char* path, const char* mode) {
    // Checked before cloexec_mode, which builds a std::string from the mode and must not get null.
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return std::fopen(path, cloexec_mode(mode).c_str());
}

FILE* utf8_fdopen(int fd, const char* mode) {
    if (mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // The mode goes through without an added 'e': the descriptor was opened by the caller.
    FILE* f = fdopen(fd, mode);
    utf8_SkipBom(f, mode);
    return f;
}

FILE* utf8_freopen(const char* path, const char* mode, FILE* stream) {
    if (mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // The path is not checked, because C lets freopen take a null path to change the mode of the
    // stream it already has.
    FILE* f = std::freopen(path, cloexec_mode(mode).c_str(), stream);
    utf8_SkipBom(f, mode);
    return f;
}

int utf8_open(const char* path, int flags, int mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // O_TMPFILE contains the O_DIRECTORY bit, so all its bits are compared; a plain O_DIRECTORY
    // open must not count as creating. With a mode of -1 and a umask of 022, a new file ends up
    // 0644.
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    if (mode == -1) mode = creates ? 0666 : 0;
    return open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

WendalDir* utf8_opendir(const char* path) { return wendal_opendir(path); }
wendal_dirent_t* utf8_readdir(WendalDir* dir) { return wendal_readdir(dir); }
int utf8_closedir(WendalDir* dir) { return wendal_closedir(dir); }

char* utf8_getcwd(char* buf, size_t size) {
    std::string cwd;
    {
        // With a null buffer and size 0, glibc allocates as much as the path needs, so the length
        // is known before the caller's size is judged.
        char* p = getcwd(nullptr, 0);
        if (p == nullptr) return nullptr;
        cwd = p;
        std::free(p);
    }
    // The terminator needs a byte too: "/tmp" fails with size 4 and fits with size 5. A size of 0
    // also ends here, before any allocation.
    if (cwd.size() >= size) {
        errno = ERANGE;
        return nullptr;
    }
    if (buf == nullptr) {
        buf = static_cast<char*>(utf8_malloc(size));
        if (buf == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    std::memcpy(buf, cwd.c_str(), cwd.size() + 1);
    return buf;
}

char* utf8_getdcwd(int /*drive*/, char* buf, size_t size) { return utf8_getcwd(buf, size); }

int utf8_utimbuf(const char* path, const wendal_utimbuf_t* times) {
    return wendal_utimbuf(path, times);
}

// Takes timevals, unlike C's utime(); the utimbuf form is utf8_utimbuf.
int utf8_utime(const char* path, const wendal_timeval_t* times) {
    return wendal_utimes(path, times);
}

int utf8_rename(const char* from, const char* to) { return wendal_rename(from, to); }
int utf8_unlink(const char* path) { return wendal_unlink(path); }

int utf8_readlink(const char* path, char* buf, size_t size) {
    return wendal_readlink(path, buf, size);
}

int utf8_link(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return link(from, to);
}

int utf8_symlink(const char* target, const char* path) {
    if (target == nullptr || path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return symlink(target, path);
}
