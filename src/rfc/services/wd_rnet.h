// The classic remote-execution calls beneath module Net: rexec (user and
// password), rcmd (rsh: a trusted host and a reserved source port), the
// reserved-port bind, the trusted-host check and the user's network
// credentials file, with the socket error texts.
//
// Credentials go in clear, as the rexec and rsh peers require; the network
// trace (standard error, when VRX_NET_DEBUG is set) shows passwords as "*".
// The error channel accepts only a connection from the server's address
// (rsh: also from a reserved port), within the status time-out.
#pragma once

#include <cstddef>
#include <string>

// Connected socket, or -1. *host becomes the official name. With
// err_socket, a second connection from the server carries its errors.
int wendal_rexec(std::string* host, int port, const char* user, const char* password,
                 const char* command, int* err_socket);
int wendal_rcmd(std::string* host, int port, const char* local_user, const char* remote_user,
                const char* command, int* err_socket);
// A socket bound to a free reserved port from *port downwards (*port set),
// or -1 (errno 11 when none is left).
int wendal_rresvport(int* port);
// 0 when the host and remote user are trusted for the local user, else -1.
int wendal_ruserok(const char* host, int superuser, const char* remote_user,
                   const char* local_user);
// What the user's ~/.netrc gives for the host (each left as it was when
// the file gives nothing). A file that is not the user's own, or that group
// or others can read, is refused with a warning.
void wendal_ReadNetrc(const char* host, std::string* user, std::string* password);

// The Windows socket code for an errno (or, with is_eai, a getaddrinfo
// code), and the text of such a code ("" for unknown codes).
int wendal_sock_code(int err, bool is_eai);
const char* wendal_sock_error_text(int code);
// "step: text\n" on standard error for the errno.
void wendal_sock_perror(const char* step, int err);

// Host name resolution as the remote calls use it: "localhost" or empty is
// this host; the answer is the official name and the first IPv4 address.
bool wendal_resolve_host(const std::string& host, std::string* official, std::string* ip);

// Settings tests replace (never through the environment).
struct WendalRnetSettings {
    int resv_port_start = 1023;
    std::string hosts_equiv = "/etc/hosts.equiv";
    int status_timeout_ms = 60000;
    std::string home;  // "" : the passwd record's home (~/.netrc, ~/.rhosts)
};
WendalRnetSettings& wendal_rnet_settings();
