// The product installation: the home directory (VRX_HOME) and the folders
// below it, the release, schema and build numbers, the database server's
// installation, version and environment (from the registry), the product's
// registry key, PATH ordering at start-up, and the socket start-up.
//
// Results are texts the module keeps ("valid until the process ends" for the
// cached ones); callers must not free them. Failures leave the reason in
// errno where stated.
#pragma once

#include <cstddef>
#include <vector>

// --- home and folders -------------------------------------------------------
const char* prod_GetHome();
const char* prod_GetBindir();
const char* prod_GetDbutilDir();
const char* prod_GetUtilDir();
const char* prod_GetStvBindir();
// The database server's installation directory from the registry, "" when
// unknown.
const char* prod_GetStvdir();

// --- terminal mode ------------------------------------------------------------
int prod_GetModeTty();
int prod_SetModeTty(int flag);

// --- names, versions, banners -----------------------------------------------------
const char* prod_GetProductName();
// kind 0 release, 1 schema, 2 database server, 3 patches; another kind gives
// "" with errno 22.
const char* prod_GetVersion(int kind);
// kind 0 only; another gives "" with errno 22.
const char* prod_GetBuildnum(int kind);
const char* prod_GetReleaseInfoForPrint();
char* prod_GetReleaseLine(char* buf, std::size_t size);
const char* prod_GetCopyrightInfoForPrint();
const char* prod_GetRestrictedInfoForPrint();
const char* const* prod_GetLegalTextTable();
char* prod_GetLegalText(char* buf, std::size_t size);
const char* prod_GetDefaultDbms();
const char* prod_GetDbmsAuthent();
int prod_SetDbmsAuthent(int flag);

// Whole product files, trailing white space removed; NULL when missing,
// empty or only white space. The caller frees the text with free().
char* prod_ReadHomeFile(const char* dir, const char* file);
char* prod_ReadExeRelativeFile(const char* file);

// --- registry -------------------------------------------------------------------
// "Software\Vantorel\CM Korvane\<release>" into buf; NULL for a NULL buffer
// or one too small (errno 34).
char* prod_GetRegistryKey(char* buf, std::size_t size);
int prod_GetRegMachineName(char* buf, std::size_t size);
int prod_GetServerPort();
int Prod_Set_Stolvar_Env();

// --- computer name --------------------------------------------------------------
// The computer name (host name up to its first '.', at most 15 characters);
// NULL when it cannot be read.
const char* prod_GetComputerName();
// The computer name normalised for registry keys and server names; NULL when
// the computer name cannot be read.
const char* prod_GetNormComputerName();
// Normalises `name` into buf: at most 18 characters; the first a lower-case
// letter ('a' for anything else), then lower-case letters, digits and '_'
// (anything else becomes '_'). 0 for NULL or a buffer below strlen(name)+1.
int prod_ServerNameNorm(const char* name, char* buf, std::size_t size);

// --- start-up -------------------------------------------------------------------
int prod_Init();

// A set of sockets of any descriptor value (unlike fd_set).
struct etc_SocketSet {
    std::vector<int> sockets;
};
// Ignores SIGPIPE: socket writes to a closed peer then fail with EPIPE
// instead of ending the process. Nothing else needs starting on Linux.
void etc_StartWinsock();
// 1 when the first socket of `one` is in `set`.
int etc_FdInSet(const etc_SocketSet* one, const etc_SocketSet* set);

// --- tests ------------------------------------------------------------------------
void prod_reset_for_tests();
void prod_names_reset_for_tests();
