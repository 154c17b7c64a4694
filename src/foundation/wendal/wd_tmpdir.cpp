// The private temporary directory. It is checked on every call rather than
// cached: a directory swapped under a long-running process is refused at the
// next use, not trusted from an earlier look.
#include "foundation/wendal/wd_tmpdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

struct TmpState {
    std::string dir;
};

TmpState g_tmp;

const char* fail() {
    errno = EACCES;
    return nullptr;
}

}  // namespace

const char* wendal_PrivateTempDir() {
    std::string base = "/tmp";
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && v[0] != '\0') {
            base = v;
            break;
        }
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const uid_t me = geteuid();
    struct stat s;
    if (stat(base.c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) return fail();
    if (s.st_mode & S_IWOTH) {
        std::string dir = (base == "/" ? "" : base) + "/vrx-" + std::to_string(me);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail();
        struct stat d;
        if (lstat(dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || d.st_uid != me ||
            (d.st_mode & 077) != 0) {
            return fail();
        }
        g_tmp.dir = dir;
        return g_tmp.dir.c_str();
    }
    if (s.st_uid != me || (s.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail();
    g_tmp.dir = base;
    return g_tmp.dir.c_str();
}
