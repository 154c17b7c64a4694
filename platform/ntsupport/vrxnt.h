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

// The library's functions, one row each: VRXNT_FORWARDED rows are also
// forwarded by the foundation (src/foundation/os/winsvc.h); VRXNT_OWN rows
// are in the table only. A row gives the return type, the name, the
// parameter list and the argument list. From this list come the function
// types (`<name>_t`), the declarations in `vrxnt::`, the lookup table and
// the foundation's forwarders; only the definitions are written by hand.
// Objects are paths, or for kind 2 an open registry key (HKEY).
//
// - Sc_IsObjSecure: the right kind, owned by the effective user, no bits
//   for others.
// - Sc_MakeObjUnsecure: adds read (and search on directories) for group
//   and others.
// - Sc_SetObjOwner, Sc_SetDirTreeOwner: chown to the user; the domain must
//   name this computer (or be empty).
// - Sc_AddAccess, Sc_AddAccessDir: a group gets chgrp and g+rw (g+rwx on
//   directories); the object's owner: 1; another user: 0 with errno ENOTSUP.
// - OS_CheckUser: 1 when `user` is exactly the effective user's name and
//   `domain` is "", "." or this computer; else 0 with errno 0, 22 for a
//   NULL argument, 34 when the own name cannot be read.
// - OS_IsSystemAccount: the system account is root.
#define VRXNT_FUNCTIONS(VRXNT_FORWARDED, VRXNT_OWN)                                             \
    VRXNT_FORWARDED(int, Sc_IsObjSecure, (const char* path, int kind, int flag, int isdir),     \
                    (path, kind, flag, isdir))                                                  \
    VRXNT_FORWARDED(int, Sc_MakeObjSecure, (const void* object, int kind, int flag, int isdir), \
                    (object, kind, flag, isdir))                                                \
    VRXNT_FORWARDED(int, Sc_MakeDirTreeSecure, (const char* path, int flag), (path, flag))      \
    VRXNT_FORWARDED(int, Sc_MakeObjUnsecure, (const char* path, int flag), (path, flag))        \
    VRXNT_FORWARDED(int, Sc_SetObjOwner,                                                        \
                    (const void* object, int kind, const char* domain, const char* user),       \
                    (object, kind, domain, user))                                               \
    VRXNT_FORWARDED(int, Sc_SetDirTreeOwner,                                                    \
                    (const char* path, const char* domain, const char* user),                   \
                    (path, domain, user))                                                       \
    VRXNT_FORWARDED(int, Sc_AddAccess,                                                          \
                    (const void* object, int kind, const char* domain, const char* account,     \
                     int mode, int iskey),                                                      \
                    (object, kind, domain, account, mode, iskey))                               \
    VRXNT_FORWARDED(int, Sc_AddAccessDir,                                                       \
                    (const char* path, const char* domain, const char* account, int mode),      \
                    (path, domain, account, mode))                                              \
    VRXNT_FORWARDED(int, OS_CheckUser, (const char* domain, const char* user), (domain, user))  \
    VRXNT_FORWARDED(int, OS_IsPrimaryDomainController, (), ())                                  \
    VRXNT_FORWARDED(int, OS_GetPrimaryDCName, (const char* domain, char* buf, int size),        \
                    (domain, buf, size))                                                        \
    VRXNT_FORWARDED(int, OS_GetComputerDomain, (char* buf, int size), (buf, size))              \
    VRXNT_OWN(int, OS_IsSystemAccount, (), ())                                                  \
    VRXNT_OWN(int, OS_IsBackupDomainController, (), ())                                         \
    VRXNT_OWN(int, OS_GetDCName, (const char* domain, char* buf, int size), (domain, buf, size))

// 1 when the library is available, else 0 with errno 2 (only after the
// test hook below). The directory is accepted and not used.
int vrxnt_Load(const char* dir);

// The function of that name; NULL with errno 22 for NULL or an unknown name.
vrxnt_proc vrxnt_GetProc(const char* name);

// Test hook: make the library unavailable (or available again).
void vrxnt_set_unavailable_for_tests(bool unavailable);

// Test hook: let the table answer `fn` for `name`; a NULL `fn` puts the
// compiled-in function back, a NULL `name` puts every one back. 0 with
// errno 22 for an unknown name. Callers that cache what they found
// (the foundation's forwarders) must forget it.
int vrxnt_set_proc_for_tests(const char* name, vrxnt_proc fn);

#define VRXNT_TYPEDEF(ret, name, params, args) using name##_t = ret(*) params;
VRXNT_FUNCTIONS(VRXNT_TYPEDEF, VRXNT_TYPEDEF)
#undef VRXNT_TYPEDEF

namespace vrxnt {
#define VRXNT_DECLARE(ret, name, params, args) ret name params;
VRXNT_FUNCTIONS(VRXNT_DECLARE, VRXNT_DECLARE)
#undef VRXNT_DECLARE
}  // namespace vrxnt
