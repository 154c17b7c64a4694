// Volumes on Linux (see volume.h). The mount table comes from
// /proc/self/mountinfo, whose mount points escape blanks, tabs, newlines and
// backslashes as three octal digits.
#include "ntsupport/volume.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needs a backslash and three octal digits: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
        // A backslash without them is copied unchanged.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out.push_back(
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            // Together with the loop's own step this passes all four characters.
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The absolute form of path: resolved when it exists, else joined to the
// current directory as written.
bool absolute(const char* path, std::string* out) {
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return false;
    }
    // With a null second argument realpath allocates the result, which must be freed here.
    if (char* r = realpath(path, nullptr)) {
        *out = r;
        std::free(r);
        return true;
    }
    // Nothing is resolved from here on, so links and ".." in a path that does not exist stay in
    // the text that is compared with the mount points.
    if (path[0] == '/') {
        *out = path;
        return true;
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    *out = std::string(cwd) + "/" + path;
    return true;
}

bool under(const std::string& path, const std::string& mount) {
    // The general test below would look for a second '/' right after the first, and so would
    // refuse "/home" under "/".
    if (mount == "/") return !path.empty() && path[0] == '/';
    if (path.compare(0, mount.size(), mount) != 0) return false;
    // Keeps the match to whole names: "/data" holds "/data" and "/data/x", but not "/database",
    // where the next character is 'b'.
    return path.size() == mount.size() || path[mount.size()] == '/';
}

}  // namespace

int ntvol_mount_point(const char* path, std::string* out) {
    std::string abs;
    if (!absolute(path, &abs)) return 0;
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return 0;
    std::string line, best;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point ...
        std::istringstream fields(line);
        std::string id, parent, dev, root, mount;
        if (!(fields >> id >> parent >> dev >> root >> mount)) continue;
        // Unescaped only after the split, since a blank inside a mount point would otherwise end
        // the field early.
        mount = unescape(mount);
        // For "/srv/data/a" the mounts "/", "/srv" and "/srv/data" all match, and the last wins
        // with 9 characters. At equal length the earlier line stays.
        if (under(abs, mount) && mount.size() > best.size()) best = mount;
    }
    if (best.empty()) {
        errno = ENOENT;
        return 0;
    }
    *out = best;
    return 1;
}

bool ntvol_type_is_remote(int64_t f_type) {
    static const int64_t remote[] = {
        NFS_SUPER_MAGIC,
        SMB_SUPER_MAGIC,
        static_cast<int64_t>(CIFS_SUPER_MAGIC),
        static_cast<int64_t>(SMB2_SUPER_MAGIC),
        V9FS_MAGIC,
        CEPH_SUPER_MAGIC,
        AFS_SUPER_MAGIC,
        AFS_FS_MAGIC,
        FUSE_SUPER_MAGIC,
    };
    // statfs's f_type is signed on some ABIs; compare the low 32 bits.
    auto low = static_cast<uint32_t>(f_type);
    for (int64_t r : remote)
        if (static_cast<uint32_t>(r) == low) return true;
    return false;
}

// The result 0 covers both a remote type and a failed call; errno is set only for the failure.
// Unlike ntvol_mount_point, this needs a path that exists.
int ntvol_is_fixed(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return 0;
    }
    struct statfs sf;
    if (statfs(path, &sf) != 0) return 0;
    return ntvol_type_is_remote(static_cast<int64_t>(sf.f_type)) ? 0 : 1;
}

int ntvol_free_bytes(const char* path, uint64_t* out) {
    if (path == nullptr || out == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // f_bfree counts units of f_frsize, not f_bsize, and includes blocks that may be reserved for
    // root. Both factors are widened first: 2000000 blocks of 4096 bytes are 8192000000, which
    // does not fit in 32 bits.
    struct statvfs sv;
    if (statvfs(path, &sv) != 0) return 0;
    *out = static_cast<uint64_t>(sv.f_bfree) * static_cast<uint64_t>(sv.f_frsize);
    return 1;
}
