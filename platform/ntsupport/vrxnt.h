// The NT support library on Linux: file protection, account checks and the
// domain questions, compiled in and found by name through one table, so the
// foundation's forwarders still look each function up, cache it and report
// a missing one. Nothing is loaded from disk.
//
// Protection in POSIX terms: "secure" is owner-only (directories 0700, files
// 0600); access for an account is access for a group (chgrp and g+rw, g+rwx
// on directories). There are no ACLs, so access for another single user
// cannot be given (0). Registry keys (kind 2) are not protected one by one:
// the store's file modes protect them, so the key calls succeed when the key
// exists and the caller may write the store. Tree walks never follow
// symbolic links. There is no domain: the domain questions answer 0.
#pragma once

#include <cstddef>

// Object kinds.
inline constexpr int VRXNT_FILE = 0;
inline constexpr int VRXNT_DIR = 1;
inline constexpr int VRXNT_KEY = 2;

using vrxnt_proc = void (*)();

// 1 when the library is available, else 0 with errno 2 (only after the
// test hook below). The directory is accepted and not used.
int vrxnt_Load(const char* dir);

// The function of that name; NULL with errno 22 for NULL or an unknown name.
vrxnt_proc vrxnt_GetProc(const char* name);

// Test hook: make the library unavailable (or available again).
void vrxnt_set_unavailable_for_tests(bool unavailable);

// The functions' types, as the forwarders call them. Objects are paths,
// or for kind 2 an open registry key (HKEY).
using Sc_IsObjSecure_t = int (*)(const char* path, int kind, int flag, int isdir);
using Sc_MakeObjSecure_t = int (*)(const void* object, int kind, int flag, int isdir);
using Sc_MakeDirTreeSecure_t = int (*)(const char* path, int flag);
using Sc_MakeObjUnsecure_t = int (*)(const char* path, int flag);
using Sc_SetObjOwner_t = int (*)(const void* object, int kind, const char* domain,
                                 const char* user);
using Sc_SetDirTreeOwner_t = int (*)(const char* path, const char* domain, const char* user);
using Sc_AddAccess_t = int (*)(const void* object, int kind, const char* domain,
                               const char* account, int mode, int iskey);
using Sc_AddAccessDir_t = int (*)(const char* path, const char* domain, const char* account,
                                  int mode);
using OS_CheckUser_t = int (*)(const char* domain, const char* user);
using OS_IsPrimaryDomainController_t = int (*)();
using OS_GetPrimaryDCName_t = int (*)(const char* domain, char* buf, int size);
using OS_GetComputerDomain_t = int (*)(char* buf, int size);
using OS_IsSystemAccount_t = int (*)();
using OS_IsBackupDomainController_t = int (*)();
using OS_GetDCName_t = int (*)(const char* domain, char* buf, int size);

namespace vrxnt {

// Secure: the right kind, owned by the effective user, no bits for others.
int Sc_IsObjSecure(const char* path, int kind, int flag, int isdir);
int Sc_MakeObjSecure(const void* object, int kind, int flag, int isdir);
int Sc_MakeDirTreeSecure(const char* path, int flag);
// Adds read (and search on directories) for group and others.
int Sc_MakeObjUnsecure(const char* path, int flag);
// chown to the user; the domain must name this computer (or be empty).
int Sc_SetObjOwner(const void* object, int kind, const char* domain, const char* user);
int Sc_SetDirTreeOwner(const char* path, const char* domain, const char* user);
// A group: chgrp and g+rw (g+rwx on directories). The object's owner: 1.
// Another user: 0 with errno ENOTSUP.
int Sc_AddAccess(const void* object, int kind, const char* domain, const char* account, int mode,
                 int iskey);
int Sc_AddAccessDir(const char* path, const char* domain, const char* account, int mode);
// 1 when `user` is exactly the effective user's name and `domain` is "",
// "." or this computer; else 0 with errno 0, 22 for a NULL argument, 34
// when the own name cannot be read.
int OS_CheckUser(const char* domain, const char* user);
int OS_IsPrimaryDomainController();
int OS_GetPrimaryDCName(const char* domain, char* buf, int size);
int OS_GetComputerDomain(char* buf, int size);
// The system account is root.
int OS_IsSystemAccount();
int OS_IsBackupDomainController();
int OS_GetDCName(const char* domain, char* buf, int size);

}  // namespace vrxnt
