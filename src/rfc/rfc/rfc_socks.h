// Connecting one stream socket to a destination, through the SOCKS proxy of
// fw.cfg when one is set and the destination is not this host (version 4,
// or 5 with or without user id and password).
#pragma once

#include <netinet/in.h>

#include "rfc/rfc/rfc_state.h"

inline constexpr int RFC_PROXY_STEP_MS = 10000;  // each proxy reply must arrive in this

// Connects *sock to ip:port (a name only through a SOCKS5 proxy). *slot,
// when given, gets the socket address connected to. A kind-1 setting that
// fails with SOCKS4 connects a new socket into *sock for SOCKS5. 1
// connected; 0 failed, with the reason in *err and *sock closed and set to
// -1 when the failure was past the connect.
int do_connect(sockaddr_in* slot, int* sock, const char* ip, int port, const RfcProxy& proxy,
               int* err);
