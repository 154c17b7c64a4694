// Staged output: the private folders and the staged file of dump and pack.
// The folder is made exclusively (mkdtemp) and the file inside it with
// O_EXCL, so nothing another user planted is written through.
#include "vrxdb/vrxdb_stage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/os/msg.h"
#include "foundation/os/path.h"

namespace {

// fsync of a folder by name; 1 or 0.
int sync_folder(const std::string& dir) {
    // O_DIRECTORY makes the open fail when the name is not a folder, so nothing else gets synced
    // by mistake. The descriptor is closed whether or not fsync worked.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    const int rc = fsync(fd);
    close(fd);
    return rc == 0 ? 1 : 0;
}

// Works on the text alone: "/a/b/x" gives "/a/b", "x" gives "." and "/x" gives "/", since cutting
// at slash 0 would leave an empty name.
std::string parent_of(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return file.substr(0, slash);
}

}  // namespace

int VrxdbPrivateFolder::make(const std::string& parent, const std::string& name) {
    remove();
    std::string templ = parent + "/.vrxdb-" + name + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    // mkdtemp overwrites the six X in place, so it needs a writable buffer that ends in a null
    // byte.
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        Msg_Print(MSG_ERROR, "Cannot create a temporary folder in %s.\n", parent.c_str());
        return 0;
    }
    path_ = buf.data();
    return 1;
}

int VrxdbPrivateFolder::remove() {
    // An empty path means no folder is held, so the call from make on a fresh object and the
    // destructor after an earlier remove have nothing to do.
    if (path_.empty()) return 1;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    const bool gone = !ec;
    path_.clear();
    return gone ? 1 : 0;
}

VrxdbStagedFile::~VrxdbStagedFile() {
    // Without a commit the descriptor is still open here. folder_ is destroyed after this body and
    // takes the unfinished file with it.
    if (fd_ >= 0) close(fd_);
}

int VrxdbStagedFile::open(const std::string& target) {
    target_ = target;
    const char* last = Path_GetNameLast(target.c_str());
    const std::string name = last != nullptr && *last != '\0' ? last : "out";
    if (!folder_.make(parent_of(target), name)) return 0;
    file_ = folder_.path() + "/" + name;
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        Msg_Print(MSG_ERROR, "Cannot create a temporary folder in %s.\n",
                  parent_of(target).c_str());
        folder_.remove();
        return 0;
    }
    return 1;
}

int VrxdbStagedFile::commit() {
    if (fd_ < 0) return 0;
    const bool synced = fsync(fd_) == 0;
    // The close runs even after a failed fsync, and its result counts because a write error may
    // first show there. With fd_ at -1 the destructor does not close again.
    const bool closed = close(fd_) == 0;
    fd_ = -1;
    if (!synced || !closed) {
        Msg_Print(MSG_ERROR, "Cannot write file %s.\n", target_.c_str());
        return 0;
    }
    // rename replaces the target in one step, so it must come after the data is synced and closed.
    if (std::rename(file_.c_str(), target_.c_str()) != 0) {
        Msg_Print(MSG_ERROR, "Could not rename %s to %s\n", file_.c_str(), target_.c_str());
        return 0;
    }
    sync_folder(parent_of(target_));
    folder_.remove();
    return 1;
}
