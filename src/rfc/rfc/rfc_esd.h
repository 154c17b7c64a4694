// The engine start daemon's frames on a TCP socket: an 8-character tag,
// the body length as eight decimal digits, then the body.
#pragma once

#include <cstddef>

inline constexpr int ESD_READ_MS = 30000;  // a frame's bytes must arrive in this

// 1 sent, 0 failed (with its line on standard error).
int esd_send_msg(int sock, const char* tag, const void* body, size_t len);
int esd_send_str(int sock, const char* tag, const char* text);
// Receives one frame: tag (17 bytes) NUL-terminated, the body
// NUL-terminated after its length, which must leave room for that NUL.
// Failures print a line with the label. 1 or 0.
int esd_recv_frame(int sock, char* tag, char* body, size_t size, size_t* len, const char* label);
int esd_recv_msg(int sock, char* body, size_t size, size_t* len, const char* label);
