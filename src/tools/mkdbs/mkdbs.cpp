// Chunk file maker: the identity check, then create-or-open, owner check,
// group and mode, all through one descriptor.
#include "tools/mkdbs/mkdbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/os/msg.h"
#include "foundation/wendal/wd_ident.h"

// Turns a path into a chunk file in two stages. The login name behind the process's user id must
// first equal `user`, and until it does the path is not touched. The file is then opened, its
// owner compared with that same password entry, and its group and mode brought into line through
// the open descriptor. The first failing step prints one warning and ends the work with 1.
int mkdbs_prepare(const char* path, const char* user, const char* program) {
    const WendalPasswd* pw = wendal_getpwuid(wendal_getuid());
    if (pw == nullptr) {
        Msg_Print(MSG_STDERR, "WARNING: unable to get user id information (errno = %d)\n", errno);
        return 1;
    }
    if (std::strcmp(pw->pw_name, user) != 0) {
        Msg_Print(MSG_STDERR, "WARNING: you must login as '%s' to run %s.\n", user, program);
        return 1;
    }
    const int32_t uid = pw->pw_uid;
    const int32_t gid = pw->pw_gid;
    // There is no O_TRUNC, so an existing file keeps its content. The umask may narrow 0660 here;
    // the later fchmod sets it exactly.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) {
        Msg_Print(MSG_STDERR, "WARNING: unable to open file '%s' (errno = %d).\n", path, errno);
        return 1;
    }
    // Starts as failure: the branches below only print, and the last one alone clears it.
    int status = 1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        Msg_Print(MSG_STDERR, "WARNING: unable to get information on file '%s' (errno = %d).\n",
                  path, errno);
    } else if (static_cast<int32_t>(st.st_uid) != uid) {
        Msg_Print(MSG_STDERR, "WARNING: file '%s' not owned by user '%s'.\n", path, user);
    } else if (static_cast<int32_t>(st.st_gid) != gid &&
               ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0) {
        Msg_Print(MSG_STDERR, "WARNING: unable to change group to '%s' (errno = %d).\n", user,
                  errno);
    } else if (::fchmod(fd, 0660) != 0) {
        Msg_Print(MSG_STDERR, "WARNING: unable to change file permission to '%o' (errno = %d).\n",
                  0660u, errno);
    } else {
        status = 0;
    }
    ::close(fd);
    return status;
}
