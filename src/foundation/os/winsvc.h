// Windows services for the rest of the system: the NT support library
// (looked up by name, each function found at its first use and cached), the
// file-protection calls of scripts' FileSys module, and the volume and disk
// queries. On Linux the support library is compiled in (platform/ntsupport)
// and counts as loaded; the volume calls work on mount points.
#pragma once

#include "ntsupport/vrxnt.h"

// --- the support library ------------------------------------------------------
// 1 when the library is available (trying once), else 0 with errno 2.
int LoadDll_Load(const char* dir);
// The named function; NULL with errno 22 (NULL or unknown name) or 2
// (library unavailable).
vrxnt_proc LoadDll_GetProc(const char* name);

// Forwarders: each passes its arguments to the library function of its name
// and returns its result; a function that cannot be found prints
// "Cannot locate function <name>()!!!" (type 3) and gives 0.
// One per VRXNT_FORWARDED row of the library's list (ntsupport/vrxnt.h),
// with the same name and parameters.
#define WINSVC_FORWARDER(ret, name, params, args) ret name params;
#define WINSVC_NOT_FORWARDED(ret, name, params, args)
VRXNT_FUNCTIONS(WINSVC_FORWARDER, WINSVC_NOT_FORWARDED)
#undef WINSVC_FORWARDER
#undef WINSVC_NOT_FORWARDED

// --- file protection (scripts: FileSys) -----------------------------------------
int Fs_MakeDirSecure(const char* path, int flag);
int Fs_MakeFileSecure(const char* path, int flag);
int Fs_MakeDirTreeSecure(const char* path, int flag);
int Fs_MakeUnsecure(const char* path);
int Fs_IsDirSecure(const char* path, int flag);
int Fs_IsFileSecure(const char* path, int flag);
int Fs_SetDirOwner(const char* path, const char* domain, const char* user);
int Fs_SetFileOwner(const char* path, const char* domain, const char* user);
int Fs_AddAccessDir(const char* path, const char* domain, const char* account, int mode);
int Fs_AddAccess(const char* path, const char* domain, const char* account, int mode);
// Creates the directory owner-only (0700) and secures it; a failed creation
// prints "CreateDirectory failed (%d).\n" with errno on standard output.
int Fs_mksecuredir(const char* path, int flag);

// --- volumes and disks -------------------------------------------------------------
// 1 when the path's file system keeps POSIX owners and modes (what NTFS
// meant to the callers); failures are reported with "GetVolumeInformation()".
int Win_IsNTFS(const char* path);
// The mount point holding the path; valid until the next call.
const char* Win_GetRootPath(const char* path);
// Free megabytes (2^20 bytes) of the path's file system.
int Win_GetDiskFreeSpace(const char* path, float* megabytes);
// 1 unless the path's file system is a network or FUSE one or cannot be
// asked.
int Win_IsFixedDrive(const char* path);
// Prints "<label>: <text of the error>\n" as a debug message and gives 0; for
// a code without text, the unknown-error line and 1.
int winerr_Print(const char* label, int code);

namespace winsvc {
// Forget the support library's state and the cached functions.
void reset_for_tests();
}  // namespace winsvc
