// The product administrator's record, the change-request product's service
// user and the user domains, kept as router posts ("admin_user_info",
// "change_user_info2", "user_domains_info"). The two account posts hold
// their text obfuscated (crypt kind 1), never in clear.
//
// Administrator text before obfuscation: domain, '\', user, ' ', password
// (an empty domain leaves the text starting with '\'; no user means
// "vrx_root"). Info buffers hold domain, user and password back to back,
// each ended by a zero byte.
//
// Passwords are secrets: every decoded text is wiped after use, nothing here
// prints or logs one, and the cached info keeps no password.
#pragma once

#include <cstddef>
#include <string>

// 0 filled; above 0 the size needed (buffer untouched); -1 failed (errno 2
// when the post is missing or unreadable).
int prodadm_ReadAdminInfo(char* buffer, size_t size);
// 1 and the field; 0 with errno 22 for a null out pointer or (domain and
// password) a null buffer. The user with a null buffer reads the post once
// into the module's cache.
int prodadm_GetAdminDomain(const char* info, const char** out);
int prodadm_GetAdminUser(const char* info, const char** out);
int prodadm_GetAdminPassword(const char* info, const char** out);
void prodadm_FreeAdminInfo();
// Whether the administrator is this process's user (the NT support check);
// 0 on failure, with the reason printed.
int prodadm_CheckAdmin();
// 1 when posted. A domain holding '\' or a user holding a blank would read
// back as another account: 0 with errno 22.
int prodadm_SaveAdminInfo(const char* domain, const char* user, const char* password);
// The administrator post's name and the value prodadm_SaveAdminInfo posts,
// for a router that holds the record itself; the same refusals.
inline constexpr const char* PRODADM_ADMIN_POST = "admin_user_info";
int prodadm_AdminPostValue(const char* domain, const char* user, const char* password,
                           std::string* value);
// The cached administrator's user name, null on failure.
const char* prod_GetAdminUserName();
// 0 and "domain\user" (or the user alone) written; above 0 the size
// needed; -1 on failure.
int prod_GetQualifiedAdminUserName(char* buffer, size_t size);

// 1 when both fitted; 0 otherwise (errno 2 when the post is missing, empty
// or holds no blank); the sizes are set to the lengths needed + 1.
int prodadm_ReadChangeUserInfo(char* user, size_t* user_size, char* password,
                               size_t* password_size);
// The change user's name (at most 127 bytes), or null; never a cut name.
const char* prod_GetChangeUserName();
// 1 when posted; a user holding a blank: 0 with errno 22.
int prod_SaveChangeUserInfo(const char* user, const char* password);
int prod_ClearChangeUserInfo();
// Posted as it is (null is the empty text): 1 when posted.
int prodadm_SetUserDomainsInfo(const char* text);
// 0 when read; -1 with errno 2 otherwise (also when it does not fit).
int prodadm_GetUserDomainsInfo(char* buffer, size_t* size);

// Makes the administrator post the process-wide administrator record source
// (foundation/prod/admin_record.h). Programs call this once at start-up.
void prodadm_use_router_source();
