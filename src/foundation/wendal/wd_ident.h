// Wendal identity, time and system information: the real POSIX user and
// group ids and their passwd and group records, sleeping with signal
// delivery, the uname record, time of day, option parsing and a few string
// helpers. Records are static and shared: each call returns the same storage,
// valid until the next call of the same kind.
#pragma once

#include <cstddef>
#include <cstdint>

struct WendalPasswd {
    char* pw_name;
    char* pw_passwd;  // always "*": no hash ever leaves the lookup
    int32_t pw_uid;
    int32_t pw_gid;
    char* pw_gecos;
    char* pw_dir;    // "/" when the entry has none
    char* pw_shell;  // "/bin/sh" when the entry has none
};

struct WendalGroup {
    char* gr_name;
    char* gr_passwd;  // "*"
    int32_t gr_gid;
    char** gr_mem;  // null-ended
};

struct WendalUtsname {
    char sysname[65];
    char nodename[65];
    char release[65];
    char version[65];
    char machine[65];
    char hostid[65];
};

struct WendalTimeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

struct WendalTimezone {
    int32_t tz_minuteswest;  // positive west of Greenwich
    int32_t tz_dsttime;
};

int32_t wendal_getuid();
int32_t wendal_geteuid();
int wendal_setuid(int32_t uid);
int wendal_setruid(int32_t uid);
int wendal_seteuid(int32_t uid);
int32_t wendal_getgid();
int32_t wendal_getegid();
int wendal_setgid(int32_t gid);
int wendal_setrgid(int32_t gid);
int wendal_setegid(int32_t gid);
int wendal_getgroups(int count, int32_t* list);

// The walks return the caller's own record once per rewind; they never
// enumerate the user database.
WendalPasswd* wendal_getpwent();
void wendal_setpwent();
void wendal_endpwent();
WendalPasswd* wendal_getpwuid(int32_t uid);
WendalPasswd* wendal_getpwnam(const char* name);
WendalGroup* wendal_getgrent();
void wendal_setgrent();
void wendal_endgrent();
WendalGroup* wendal_getgrgid(int32_t gid);
WendalGroup* wendal_getgrnam(const char* name);
// The passwd name of the effective user; "user" when it has no entry.
const char* wendal_getlogin();
const char* wendal_getosuser();
// The uid of the passwd entry named `name`, exactly (no "user" stand-in):
// 1, or 0 with errno ENOENT when there is none (22 for NULL arguments).
int wendal_lookup_uid(const char* name, int32_t* uid);

int wendal_uname(WendalUtsname* u);
int wendal_IsWin32s();
int wendal_gettimeofday(WendalTimeval* tv, WendalTimezone* tz);
int wendal_settimeofday(const WendalTimeval* tv, const WendalTimezone* tz);

// Options begin with '-' or '/'. The state lives in these variables.
extern int wendal_optind;
extern char* wendal_optarg;
extern int wendal_optopt;
int wendal_getopt(int argc, char* const* argv, const char* letters);

// ASCII-only: bytes 0x80 and above compare as themselves.
int wendal_strcasecmp(const char* a, const char* b);
int wendal_strncasecmp(const char* a, const char* b, size_t n);
char wendal_LastChar(const char* text);
int wendal_ffs(int32_t value);
char* wendal_index(const char* text, int c);
char* wendal_rindex(const char* text, int c);

namespace wendal {
void ident_reset_for_tests();
}
