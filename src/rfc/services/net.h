// Module Net: a remote shell over rexec or rsh, with environment values,
// one command and its exit status; the port lookup; the store of encoded
// passwords. A password equal to NET_NO_PASSWORD selects rsh.
//
// Values are exported single-quoted and only under names that are shell
// names, so nothing in them runs on the remote host. The exit status comes
// back on the output stream after a marker line with a random token per
// run, which Net_Read keeps from the caller.
#pragma once

#include <cstddef>

inline constexpr char NET_NO_PASSWORD[] = "NET\nNO\nPASSWORD";
// Passed as the password: try only the stored passwords.
inline const char* const NET_STORED_PASSWORDS = reinterpret_cast<const char*>(1);
// Passed as the environment: the whole process environment.
inline const char* const* const NET_WHOLE_ENVIRONMENT = reinterpret_cast<const char* const*>(1);
inline constexpr int NET_LOOKUP_PORT = 65535;
inline constexpr int NET_MAX_PASSWORDS = 10;

struct NetRun;

// "exec" 512, "shell" 514, "turbo" from the services file (0 without an
// entry), only for "tcp"; otherwise errno 2 and 0.
int Net_GetPort(const char* service, const char* protocol);
int Net_AddEncodedPassword(const char* encoded);
const char* Net_GetEncodedPassword(int index);
int Net_AddPassword(const char* password);
int Net_ClearPasswords();
// 1 and the decoded text; 0 when it does not fit or is no encoding.
int Net_GetDecodedPassword(const char* encoded, char* buffer, size_t size);
// The keyless encoding of a text with its zero.
int Net_EncodePassword(const char* password, char* buffer, size_t size);

// 1 and *run, or 0. env: null, NET_WHOLE_ENVIRONMENT, or a null-ended list
// of "name=value"; leave_out: null-ended names not to export.
int Net_Exec(NetRun** run, const char* host, const char* user, const char* password, int port,
             const char* command, const char* const* env, const char* const* leave_out);
// Output bytes (at most size - 1, zero-ended), 0 at the end, -1 on error.
int Net_Read(NetRun* run, char* buffer, size_t size);
// The command's exit status, -1 when it cannot be fetched; *run freed and
// cleared.
int Net_Close(NetRun** run);
// 1 and the whole output (one final newline removed); 0 on failure or
// when it does not fit.
int Net_GetOutput(const char* host, const char* user, const char* password, int port,
                  const char* command, char* buffer, size_t size);
int Net_HostKnown(const char* host);
int Net_UserKnown(const char* host, const char* user);
int Net_LoginWorks(const char* host, const char* user, const char* password, int port);
int Net_DirExists(const char* host, const char* user, const char* password, int port,
                  const char* directory);

// The shell for a remote system: "/usr/old/bin/sh" on HP-UX from release
// "B.10.00" on, else "/bin/sh".
const char* net_shell_for(const char* system, const char* release);
// Forgets the remote-shell table and the stored passwords (tests).
void net_reset_for_tests();
