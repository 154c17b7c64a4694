// RFC start-up: the switches read from the environment, the layer's
// context, buffers and indexes, host discovery, the settings files, the TCP
// and UDP sockets on one port, the own address and listening.
#pragma once

#include <functional>

// Creates an IPv4 socket (kind 1 stream, 2 datagram) bound to any local
// address and the port (0: any free one). Close-on-exec and non-blocking;
// the stream socket reuses addresses past TIME_WAIT. The socket, or -1
// with 6548 or 6508.
int rfc_create_socket(int kind, int port);
// The port a socket is bound to, or -1.
int rfc_socket_port(int sock);

// Tests: the port each try of the free-port search binds its stream socket
// to (attempt from 0; 0 means any). Empty restores the default.
void rfc_set_stream_port_seam(std::function<int(int attempt)> seam);
