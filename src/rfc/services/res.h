// The engine start service client: finding a host's start service through
// the router (registrations of `vrx_ess`), and validating a database
// directory or starting an engine there through the service's protocol or,
// where a host has none, through the remote shell of module Net.
//
// The protocol sends the user and password in clear, as the service
// requires; nothing here prints a password.
#pragma once

#include <cstddef>
#include <string>

// Result codes of the remote operations.
enum ResResult : int {
    RES_OK = 0,
    RES_NO_HOST = 3,  // unknown host, no service or unknown mode
    RES_NO_USER = 4,
    RES_NETWORK = 5,
    RES_LOGIN_REFUSED = 7,
    RES_DIR_INVALID = 8,
    RES_SECOND_DIR_INVALID = 9,
    RES_START_REFUSED = 10,
};

// 1 when a start service is registered for the host, else 2.
int res_CheckEss(const char* host);
// 1 found (the service's host copied when it fits, else 0; the port
// stored), 0 not found. A registration whose essport is not 1-65535 is
// skipped.
int res_FindEss(const char* host, char* host_buf, size_t size, unsigned short* port);
// mode 0 decides, 1 the start service, 2 the remote shell. A password that
// logs in from ~/.netrc after a refusal is handed back in `password`.
int res_ValidateDbDir(int mode, const char* host, const char* user, std::string& password,
                      const char* dbdir, const char* second_dir);
// The engine's output goes to standard output as it comes.
int res_StartEngine(int mode, const char* host, const char* user, std::string& password,
                    const char* command_line, const char* const* env);

// The rexec port mode 2 uses (512); tests replace it.
int& res_rexec_port();
