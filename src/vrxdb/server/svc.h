// Service control for the server's library: start, stop, query, create and
// delete services through the platform's service manager (services/svcctl.h).
// Results are system error codes, 0 for success (13 for a missing name or
// output), except Svc_Start and Svc_QueryService, which give 1 or 0.
// Wait counts poll once a second through the Wendal clock; 0 waits not at
// all and SVC_WAIT_FOREVER is never counted down.
#pragma once

#include <cstdint>

#include "services/svcctl.h"

inline constexpr uint32_t SVC_WAIT_FOREVER = 0xFFFFFFFFu;

int Svc_StartAndWait(const char* machine, const char* service, uint32_t wait, int argc,
                     const char** argv);
int Svc_QueryStatus(SvcHandle service, SvcStatus* status);
int Svc_Stop(const char* machine, const char* service, uint32_t wait);
int Svc_StopAndWait(SvcHandle service, uint32_t wait);
int Svc_IsRunning(const char* machine, const char* service, int* answer);
int Svc_Start(const char* machine, const char* service, int argc, const char** argv);
int Svc_QueryService(const char* machine, uint32_t manager_access, const char* service,
                     uint32_t service_access, SvcStatus* status);
// `dependencies`: NULL or strings ending with an empty one.
int Svc_CreateService(const char* machine, const char* service, const char* display_name,
                      uint32_t service_type, uint32_t start_type, const char* program,
                      const char* dependencies, const char* account, const char* password);
int Svc_DeleteService(const char* machine, const char* service);
// Stores no password: the services run as the user who starts them. 0 when
// the service exists.
int Svc_SetPassword(const char* machine, const char* service, const char* password);
