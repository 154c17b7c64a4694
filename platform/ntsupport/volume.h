// Volumes on Linux for the Windows-style volume calls: the mount point that
// holds a path (its "root"), whether its file system is a fixed local disk,
// and its free space.
#pragma once

#include <cstdint>
#include <string>

// The mount point of `path` (made absolute, links resolved where it exists):
// the longest mount point in /proc/self/mountinfo that is the path or a
// whole-name prefix of it. 1, or 0 with errno.
int ntvol_mount_point(const char* path, std::string* out);

// Whether a statfs type is a network or FUSE file system (nfs, smb, cifs,
// smb2, 9p, ceph, afs, fuse): not a fixed local disk.
bool ntvol_type_is_remote(int64_t f_type);

// 1 when statfs(path) works and its type is not remote; else 0.
int ntvol_is_fixed(const char* path);

// The free bytes of the file system holding `path` (f_bfree * f_frsize).
// 1, or 0 with errno.
int ntvol_free_bytes(const char* path, uint64_t* out);
