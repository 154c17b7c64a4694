// The router client: the router's address from the installation, the
// process's registration, queries, and the router's calls (module
// "router"), all typed calls through crfc_call with wait 0. Inside an
// engine the engine's RFC is used. Lines of its own go to standard error,
// so that tools' data on standard output stays clean.
#pragma once

#include <cstdint>

struct RouterAttr {
    const char* name;
    const char* value;
};

// Who a process is at the router; every field may be nil.
struct PelrfcProcInfo {
    const char* process;
    const char* user;
    const char* pid;
    const RouterAttr* const* attrs;  // nil-ended
};

// Re-reads <VRX_HOME>/etc/_router.adr: its first word (ended by a blank,
// tab, line feed or carriage return; at most 255 characters). "" when it
// cannot be read.
const char* pelrfc_read_router_addr();
// The router address, read on first use; nil when none can be read.
const char* pelrfc_router_addr();
int pelrfc_router_connected();
int pelrfc_router_disconnect();

// Starts RFC and registers the process once (a descriptor without a
// process name registers nothing): TRUE on success.
int pelrfc_init(const PelrfcProcInfo* info);
// Connects to the router (an existing connection is used) and registers.
int pelrfc_router_register(const PelrfcProcInfo* info);
// Registers over whatever transport reaches the router, without connecting.
int pelrfc_router_register_unconnected(const PelrfcProcInfo* info);
// The registrations holding every pair of the descriptor: a nil-ended array
// of nil-ended pair arrays, valid until the next call; nil on failure.
RouterAttr*** pelrfc_query_all(const PelrfcProcInfo* info);
// The addresses of registrations holding every pair; nil-ended, valid until
// the next router call; nil on failure.
char** pelrfc_locate(const PelrfcProcInfo* info);
// A registration's pairs as a flat nil-ended list (name, value, ...).
char** pelrfc_attributes(const char* id);
int pelrfc_add_attrs(const PelrfcProcInfo* info);
int pelrfc_delete_attrs(const char* const* names);
// The router's help address, or nil.
const char* pelrfc_get_help_url();
// Whether the router knows the token; only tokens starting with
// "TrustedClient:" are asked about.
int pelrfc_verify_trusted_client_token(const char* first, const char* second, const char* token);

// While connected to the router, serves input until it disconnects, t is
// -1 (one pass) or t > 0 seconds passed: whether still connected.
int pelrfc_wait_router(int seconds);
// The process's first IP by host name lookup ("" when none).
const char* pelrfc_host_ip();
const char* pelrfc_self_addr();
int pelrfc_get_dump();
void pelrfc_set_dump(int on);

// Tests: forget the address, the registration and the result areas.
void pelrfc_reset_for_tests();
