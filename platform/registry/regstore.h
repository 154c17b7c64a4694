// The file-backed registry store: the machine registries that the registry
// calls of the foundation (Registry_*), the NT support layer and the
// `vrx_reg` command work on.
//
// One text file per machine under $VRX_REGISTRY_DIR (default
// /var/lib/vrx/registry): "local.reg" for this host, "<name>.reg" for any
// other machine. Readers hold a shared flock on "<machine>.lock", writers an
// exclusive one; writers replace the data file by rename, so a reader never
// sees half a file. Key and value names compare ignoring (ASCII) case and
// keep the case they were created with. Key paths split at '\' only.
//
// Every call returns a system error code, 0 for success:
//   2 not found, 5 access denied, 53 no such machine, 87 bad argument,
//   234 buffer too small, 1015 store file corrupt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct regstore_key;
// An open key (or one of the root sentinels). Handles from open, create and
// connect are closed with regstore_close_key; the sentinels need no closing.
using HKEY = regstore_key*;

extern regstore_key regstore_hklm_sentinel;
inline HKEY const HKEY_LOCAL_MACHINE = &regstore_hklm_sentinel;

// Error codes.
inline constexpr int REGSTORE_OK = 0;
inline constexpr int REGSTORE_NOT_FOUND = 2;
inline constexpr int REGSTORE_DENIED = 5;
inline constexpr int REGSTORE_INVALID_HANDLE = 6;
inline constexpr int REGSTORE_NO_MACHINE = 53;
inline constexpr int REGSTORE_BAD_ARG = 87;
inline constexpr int REGSTORE_MORE_DATA = 234;
inline constexpr int REGSTORE_CORRUPT = 1015;

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;

// Access masks. Any bit that changes something needs write access to the
// store's files; the rest need read access.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr uint32_t REG_DELETE = 0x00010000;
inline constexpr uint32_t READ_CONTROL = 0x00020000;
inline constexpr uint32_t WRITE_DAC = 0x00040000;
inline constexpr uint32_t WRITE_OWNER = 0x00080000;
inline constexpr uint32_t KEY_READ = 0x00020019;
inline constexpr uint32_t KEY_WRITE = 0x00020006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0x000F003F;

// Dispositions of regstore_create_key.
inline constexpr uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Connects to a machine's registry: NULL, "", ".", "localhost", the computer
// name and the host name (ignoring case, a leading "\\" removed) are this
// host. Another machine's file must exist, and its name must match
// [A-Za-z0-9][A-Za-z0-9._-]{0,62}; else 53. `root` must be HKEY_LOCAL_MACHINE.
int regstore_connect(const char* machine, HKEY root, HKEY* out);

// Opens an existing key below `root` (a sentinel or an open key). An empty
// or NULL subkey opens `root` itself.
int regstore_open_key(HKEY root, const char* subkey, uint32_t access, HKEY* out);

// Creates every missing key on the path; *disposition (when given) is
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
int regstore_create_key(HKEY root, const char* subkey, uint32_t access, HKEY* out,
                        uint32_t* disposition);

int regstore_close_key(HKEY key);

// Deletes a key that has no subkeys (5 when it has some).
int regstore_delete_key(HKEY root, const char* subkey);

// Reads a value. `type` and `data` may be NULL. *size is the buffer's size
// on entry and the data's size on return; a buffer too small gives 234 with
// *size set to what is needed. Text values come back with a terminator,
// which *size counts.
int regstore_query_value(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size);

// Writes a value. REG_SZ and REG_EXPAND_SZ keep the text up to its first NUL
// or `size`; REG_DWORD needs size 4 (host order); REG_MULTI_SZ keeps its
// strings up to the empty one or `size`.
int regstore_set_value(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size);

int regstore_delete_value(HKEY key, const char* name);

// Whether the key still exists; whether the caller may write its store.
int regstore_key_exists(HKEY key);
int regstore_key_writable(HKEY key);

// Writes are durable when they return, so a flush has nothing left to do.
int regstore_flush_key(HKEY key);

// --- The whole-store operations of `vrx_reg` ---

// Creates a missing machine file (empty store), standing in for installing
// that machine. Checks the machine name as regstore_connect does.
int regstore_install_machine(const char* machine);

// The store text of `key`'s subtree (the whole store for an empty path),
// header line included; `import` reads it back.
int regstore_export(HKEY key, std::string* out);

// Merges store text into the machine's store (keys created, values set).
int regstore_import(const char* machine, std::string_view text);

// The text of the last corrupt-store failure of this thread: the file, the
// line number and the line.
const char* regstore_last_detail();

// Where the machine files live: $VRX_REGISTRY_DIR or /var/lib/vrx/registry.
std::string regstore_dir();
