// Path: one way to handle path texts in every program: normalising, joining,
// splitting, making absolute, kinds and permissions, file times, deleting
// trees, creating directory chains, unique names, a stack of saved current
// directories and 8.3 name limits.
//
// POSIX forms: '/' is the separator and '\' in input becomes '/'; separator
// runs collapse everywhere; "/" is the root of every absolute path (there are
// no drives or UNC names, so Path_IsUNC is always 0); comparisons are exact
// on normal forms. A leading "~" or "~name" is a home directory.
//
// Every text result is the operation's own buffer, valid until that
// operation's next call; copy it before keeping it. Failures give 0, null,
// "" or -1 with errno (2 missing, 17 names exhausted, 22 bad limit or
// argument).
#pragma once

#include <sys/types.h>

#include <cstdint>

struct f64_stat_t;

// Case modes, applied as the last step of the normalising operations.
enum : int { PATH_CASE_KEEP = 1, PATH_CASE_LOWER = 2, PATH_CASE_UPPER = 3 };

const char* Path_Normalize(const char* path);
const char* Path_MakeLcd(const char* path);
const char* Path_MakeAbsolute(const char* path);
const char* Path_AddName(const char* path, const char* name);
const char* Path_Expand(const char* text);
const char* Path_RemoveNameLast(const char* path);
const char* Path_GetNameLast(const char* path);
const char* Path_GetNameFirst(const char* path);
const char* Path_RemoveNameFirst(const char* path);
// The part of path below directory; "" when it is the directory or lies
// outside it, the whole path when the directory is empty.
const char* Path_GetSubpath(const char* directory, const char* path);
const char* Path_GetSeparator();
const char* Path_GetNull();

int Path_IsUNC(const char* path);
int Path_IsAbsolute(const char* path);
int Path_IsRoot(const char* path);
int Path_IsSeparated(const char* path);
int Path_IsIdentical(const char* a, const char* b);
int Path_IsEquivalent(const char* a, const char* b);
int Path_IsSubpath(const char* directory, const char* path);
int Path_IsThere(const char* path);
// Kinds: 1 regular file, 2 directory, 3 symbolic link (GetTypeL only), else
// 0 with errno 2. GetType follows links.
int Path_GetType(const char* path);
int Path_GetTypeL(const char* path);
int Path_IsFile(const char* path);
int Path_IsDir(const char* path);
int Path_IsLink(const char* path);
int Path_IsReadable(const char* path);
int Path_IsWritable(const char* path);
int Path_IsExecutable(const char* path);
// Hidden means a last name beginning with '.'.
int Path_IsHidden(const char* path);
int Path_IsValidNameLimit(const char* limit);
int Path_CheckNameLimit(const char* path, const char* limit);

// Status of the normalised path (links followed, else the link itself).
const f64_stat_t* Path_Stat(const char* path);
int32_t Path_GetTimeAccess(const char* path);
int32_t Path_GetTimeModify(const char* path);
int32_t Path_GetTimeCreate(const char* path);
const char* Path_GetOwner(const char* path);
int Path_SetTime(const char* path, int32_t access_time, int32_t modify_time);
int Path_SetTimeAccess(const char* path, int32_t access_time);
int Path_SetTimeModify(const char* path, int32_t modify_time);

// Creates the directory and its missing parents with mode (the umask
// applies); 1, or 0 with errno.
int Path_Create(const char* path, mode_t mode);
// Deletes a file, a link (never what it points to) or a directory tree. With
// force, read-only entries are made writable first.
int Path_Delete(const char* path, int force);
int Path_Destroy(const char* path);
int Path_MakeWritable(const char* path);
// 1 when the name is already (not) hidden, else 0 with errno 22.
int Path_MakeHidden(const char* path);
int Path_ClearHidden(const char* path);
// The normalised path when it exists, else null.
const char* Path_GetAlternate(const char* path);

const char* Path_GetCurrent();
const char* Path_GetHome(const char* user);
// The process's private temporary directory (the current one when it cannot
// be had).
const char* Path_GetTemp();
int Path_PushCurrent();
int Path_PopCurrent();
int Path_Pop();
int Path_SaveCurrent();
int Path_RestoreCurrent(int handle);
int Path_Free(int handle);

// Each '*' becomes a letter: with more than five, the last four carry the
// process id, the others a counter; steps on while the name exists.
const char* Path_MakeUnique(const char* path_template);
const char* Path_GetTempUniquePrefix(const char* prefix);
const char* Path_GetTempUnique();
const char* Path_GetTempUniqueLongPrefix(const char* prefix);
const char* Path_GetTempUniqueLong();

int Path_SetCaseMode(int mode);
int Path_GetCaseMode();

namespace vrx::path_detail {
void reset_for_tests();
}
