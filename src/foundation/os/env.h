// Env: the system's access to environment variables, PATH-style lists,
// variable expansion, the operating-system identity and the login name.
//
// Values handed out live in the module's own cache of NAME=value texts and
// stay valid until that variable is set or unset again; every change is
// mirrored into the process environment (setenv/unsetenv) so children and
// the C library see it. Failures return 0/null with errno: 2 missing or walk
// ended, 7 text too long, 22 invalid name.
//
// Names: an exact match wins; only when no variable of exactly that name
// exists (cache or environment) is a match ignoring ASCII case used, so
// "path" finds PATH. Set and Unset act on the exact name.
//
// Lists are written with ':' and read with ':' or ';'. A separator goes in
// only between two non-empty parts (an empty element means the current
// directory).
#pragma once

#include <cstddef>
#include <string_view>

// The most a single NAME=value (or list, or expansion pass) may take,
// counting "=" and the terminator: what execve accepts for one string.
inline constexpr std::size_t ENV_MAX_TEXT = 131072;

const char* Env_Get(const char* name);
const char* Env_GetAnsi(const char* name);  // the active code page is UTF-8
const char* Env_GetEntry(const char* name);
int Env_Set(const char* name, const char* value);
int Env_SetAnsi(const char* name, const char* value);
int Env_SetTraditional(const char* text);
int Env_Unset(const char* name);

// Walk a snapshot of the process environment, NAME=value texts.
const char* Env_GetFirst();
const char* Env_GetNext();

const char* Env_PrependPath(const char* list, const char* directory);
const char* Env_PostpendPath(const char* list, const char* directory);
const char* Env_GetPathFirst(const char* list);
const char* Env_GetPathNext();

// %NAME% forms first, then $NAME and ${NAME}.
const char* Env_Expand(const char* text);
int Env_IsAscii(const char* text);

int Env_GetOsSpecific();
int Env_GetOs();
int Env_GetOsVersionMajor();
int Env_GetOsVersionMinor();
const char* Env_GetLoginName();

// The UTF-8 file calls' view of the environment.
const char* utf8_getenv(const char* name);

namespace vrx::env_detail {
// Code of a system name (whole, exact), 0 when unknown.
int os_code_of(std::string_view sysname);
// Major and minor numbers for a code from uname's release and version.
void os_version_of(int code, const char* release, const char* version, int* major, int* minor);
void reset_for_tests();
}  // namespace vrx::env_detail

// --- the tools' name for the walk -----------------------------------------------
// Restarts the walk and returns the first entry (Env_GetFirst).
const char* Env_ResetFirst();
