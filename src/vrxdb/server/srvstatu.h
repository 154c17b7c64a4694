// The local server's status report: number, state, user limit and users,
// archive device and network service; optionally its logical logs, its
// dbspaces and chunks (the space report tool) and its databases (the
// database list tool). Results are 1 or 0 after messages.
#pragma once

#include <cstdint>

inline constexpr int SRVSTATUS_DATABASES = 0;
inline constexpr int SRVSTATUS_DBSPACES = 1;
inline constexpr int SRVSTATUS_LOGS = 2;
inline constexpr int SRVSTATUS_ALL = 3;

int SrvStatus_Report(const char* config_path, int kind);
int SrvStatus_Server(const char* stvdir, const char* server, const char* config_path,
                     int32_t state);
int SrvStatus_Logs(const char* stvdir, const char* config_path, int32_t state);
int SrvStatus_DbSpaces(const char* stvdir, int32_t state);
int SrvStatus_ListDatabases(int long_listing, int32_t state);
