// Registry access for the rest of the system: read, create, delete, test and
// write keys and values on the local machine (machine NULL) or on a named
// one, and the protection calls on keys. Works on the file-backed store of
// platform/registry; each call connects, works and closes what it opened.
// Results are 1 or 0 (Registry_OpenKey: the error code); failures print
// debug messages (type 0) with the store's error code.
#pragma once

#include <cstdint>

#include "registry/regstore.h"

int Registry_Read(const char* machine, HKEY root, const char* key, const char* value, void* buffer,
                  uint32_t size);
// `security` is accepted and not used: the store's file modes protect keys.
int Registry_CreateEx(const char* machine, HKEY root, const char* key, uint32_t access,
                      const void* security, uint32_t* disposition);
int Registry_Create(const char* machine, HKEY root, const char* key, uint32_t access,
                    uint32_t* disposition);
int Registry_Delete(const char* machine, HKEY root, const char* key);
int Registry_KeyExists(const char* machine, HKEY root, const char* key, uint32_t access);
int Registry_ValueExists(const char* machine, HKEY root, const char* key, uint32_t access,
                         const char* value);
// The opened key goes to *out; the caller closes it with regstore_close_key.
int Registry_OpenKey(const char* machine, HKEY root, const char* key, uint32_t access, HKEY* out);
int Registry_MakeSecure(const char* machine, HKEY root, const char* key, int flag);
int Registry_SetOwner(const char* machine, HKEY root, const char* key, const char* domain,
                      const char* user);
int Registry_AddAccess(const char* machine, HKEY root, const char* key, const char* domain,
                       const char* account, int mode);
// Text types keep the data up to its first NUL or `size`, so sizes with and
// without the terminator store the same text; REG_DWORD takes size 4.
int Registry_Write(const char* machine, HKEY root, const char* key, const char* value,
                   uint32_t type, const void* data, uint32_t size);
