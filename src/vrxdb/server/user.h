// User: questions about accounts and groups for check and the server
// library, on the system's users and groups (platform/accounts).
//
// Names are UTF-8; wide names are UTF-16 (char16_t). A user name over 32
// characters, or a group or domain name over 65, fails the operation; no
// name is cut. There are no domains: a domain that is absent, "." or this
// computer's name means this computer (OS_GetDCName), any other gets the
// "no controller" answer. Global and local groups are both the system's
// groups, and membership is what the system grants (primary group
// included). Account and user names compare exactly, since "Bob" and "bob"
// are two accounts; a group name may match in another case only when
// exactly one group fits. The Administrators group is gid 0.
//
// The membership tests answer 1 for a member and 0 otherwise or on failure
// (printed).
#pragma once

#include <cstdint>

int User_IsUserInGlobalGroup(const char* user, const char* group, const char* domain);
int User_IsCurrentUserInGlobalGroup(const char* group, const char* domain);
// account: "<domain>\<user>" (or a bare user name).
int User_IsUserInLocalGroup(const char* account, const char* group);
int User_IsCurrentUserInLocalGroup(const char* group);
int User_IsUserInAdministratorsGroup(const char* account, const char* domain);
// 1 when the effective user is root or gid 0 is among the process's groups.
int User_IsCurrentUserAdmin();
// The Administrators group's name into name (size in and out, in
// characters with the terminator); 0 with *error set when it fails (122:
// the buffer is short, *size then the size needed), 0 with *error 0 when
// the domain has no controller.
int User_GetAdministratorsGroupName(const char* domain, char16_t* name, uint32_t* size,
                                    uint32_t* error);
// 0 when the user exists, 2221 when not, 2453 for a domain other than this
// computer's; 87 for a bad name.
int User_UserExists(const char16_t* domain, const char16_t* user);

// The account changes would create or change system accounts as root and
// have no caller: each does nothing and returns 120 (not supported).
constexpr int kUserNotSupported = 120;
int User_AddUser(const char16_t* domain, const char16_t* name, const char16_t* password,
                 uint32_t privilege, const char16_t* comment, uint32_t flags);
int User_DeleteUser(const char16_t* domain, const char16_t* name);
int User_AddGroup(const char16_t* domain, const char16_t* name, const char16_t* comment);
int User_AddUserToGlobalGroup(const char16_t* domain, const char16_t* group,
                              const char16_t* account);
int User_AddUserToLocalGroup(const char16_t* domain, const char16_t* group,
                             const char16_t* account);
int User_OpenPolicy(const char16_t* machine, uint32_t access, void** policy);
// Null (not supported).
void* User_GetAccountSid(void* policy, const char16_t* account);
int User_AddAccountRight(void* policy, const char16_t* account, const char16_t* right);
int User_RemoveAccountRights(void* policy, const char16_t* account);
// 0: no right was removed.
int User_RemoveAllAccountRights(const char16_t* domain, const char16_t* account);
