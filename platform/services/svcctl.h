// Service control on Linux: a service is a registered command line with a
// state. Records live in the registry store under
// SYSTEM\CurrentControlSet\Services\<name> (ImagePath, DisplayName, Type,
// Start, ObjectName, DependOnService, DeleteFlag). Start spawns the command
// detached (its own session, standard handles on /dev/null); the service
// reports its state through svcctl_report.
//
// Liveness is a lock: the starter takes an exclusive flock on
// $VRX_REGISTRY_DIR/services/<name>.lock and the service inherits it, so a
// free lock means stopped whatever the state file says (a killed service
// never reads as running). A second inherited lock (<name>.starting) is
// dropped when the service reports, so a waiter can block on it instead of
// polling. Only the local machine is served; access masks are ignored and a
// service runs as the user who starts it.
//
// Every call returns a system error code, 0 for success.
#pragma once

#include <cstdint>

struct svcctl_handle;
using SvcHandle = svcctl_handle*;

// Error codes.
inline constexpr int SVC_OK = 0;
inline constexpr int SVC_ERR_NOT_FOUND = 2;  // the program of ImagePath
inline constexpr int SVC_ERR_INVALID_HANDLE = 6;
inline constexpr int SVC_ERR_INVALID_DATA = 13;
inline constexpr int SVC_ERR_NO_MACHINE = 53;
inline constexpr int SVC_ERR_INVALID_NAME = 123;
inline constexpr int SVC_ERR_ALREADY_RUNNING = 1056;
inline constexpr int SVC_ERR_DOES_NOT_EXIST = 1060;
inline constexpr int SVC_ERR_CANNOT_ACCEPT = 1061;
inline constexpr int SVC_ERR_NOT_ACTIVE = 1062;
inline constexpr int SVC_ERR_MARKED_FOR_DELETE = 1072;
inline constexpr int SVC_ERR_EXISTS = 1073;
inline constexpr int SVC_ERR_STORE = 1015;  // the registry store failed

// States.
inline constexpr uint32_t SVC_STOPPED = 1;
inline constexpr uint32_t SVC_START_PENDING = 2;
inline constexpr uint32_t SVC_STOP_PENDING = 3;
inline constexpr uint32_t SVC_RUNNING = 4;

// The status record (the state is the second field).
struct SvcStatus {
    uint32_t service_type;
    uint32_t current_state;
    uint32_t controls_accepted;
    uint32_t win32_exit_code;
    uint32_t service_exit_code;
    uint32_t check_point;
    uint32_t wait_hint;
};

// Machine: NULL, "", ".", "localhost", the computer or host name (a leading
// "\\" removed); any other gives 53.
int svcctl_open_manager(const char* machine, uint32_t access, SvcHandle* out);
// 1060 for an unknown service, 123 for a name that cannot be a file name.
int svcctl_open_service(SvcHandle manager, const char* name, uint32_t access, SvcHandle* out);
int svcctl_close(SvcHandle handle);

struct SvcConfig {
    const char* name;
    const char* display_name;  // NULL: the name
    uint32_t service_type;
    uint32_t start_type;
    uint32_t error_control;
    const char* image_path;    // a command line; quotes group, no shell
    const char* dependencies;  // NULL or strings ending with an empty one
    const char* account;       // NULL: none recorded
};
// 1073 when the service exists; *out may be NULL.
int svcctl_create(SvcHandle manager, const SvcConfig& config, SvcHandle* out);
// Removes a stopped service's record; marks a live one, which goes when it
// is next found stopped. 1072 when already marked.
int svcctl_delete(SvcHandle service);

// Spawns the command line with the arguments appended; the service is then
// start pending. 1056 when it is live, 2 when its program cannot be run.
int svcctl_start(SvcHandle service, int argc, const char* const* argv);
int svcctl_query(SvcHandle service, SvcStatus* out);
// The stop control (SIGTERM): 1062 when stopped, 1061 while start or stop
// pending.
int svcctl_stop(SvcHandle service, SvcStatus* out);
// The process id of a live service.
int svcctl_pid(SvcHandle service, int* pid);

// Blocking waits (no polling): until the local service is no longer start
// pending (it reported, or it ended), and until it is stopped.
int svcctl_wait_start_done(const char* name);
int svcctl_wait_stopped(const char* name);

// Inside a service: reports its state (SVC_RUNNING or SVC_STOPPED). The
// service's name comes from the environment its start gave it
// (VRX_SERVICE_NAME); 1060 when the process is no service.
int svcctl_report(uint32_t state);
