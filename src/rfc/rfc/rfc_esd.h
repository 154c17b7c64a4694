// The engine start daemon's frames on a TCP socket: an 8-character tag,
// the body length as eight decimal digits, then the body.
#pragma once

#include <cstddef>

inline constexpr int ESD_READ_MS = 30000;  // a frame's bytes must arrive in this

// The time a frame's bytes may take, for every later read of the process
// (a daemon's setting); 0 or less restores ESD_READ_MS.
void esd_set_read_ms(int ms);

// 1 sent, 0 failed (with its line on standard error).
int esd_send_msg(int sock, const char* tag, const void* body, size_t len);
int esd_send_str(int sock, const char* tag, const char* text);

// What reading a frame came to.
enum EsdFrameResult {
    ESD_FRAME_OK = 1,
    ESD_FRAME_ENDED = 0,        // the peer closed before a whole header
    ESD_FRAME_FAILED = -1,      // a receive error or the time ran out
    ESD_FRAME_BAD_LENGTH = -2,  // the length field is not eight digits
    ESD_FRAME_TOO_LONG = -3,    // *len holds the length announced; the body stays unread
    ESD_FRAME_SHORT = -4,       // the body ended or timed out before its length
};
// Receives one frame quietly: tag (17 bytes) NUL-terminated, the body
// NUL-terminated after its length, which must leave room for that NUL.
int esd_read_frame(int sock, char* tag, char* body, size_t size, size_t* len);
// The same, failures printing a line with the label. 1 or 0.
int esd_recv_frame(int sock, char* tag, char* body, size_t size, size_t* len, const char* label);
int esd_recv_msg(int sock, char* body, size_t size, size_t* len, const char* label);

#include <cstdint>
#include <string>

#include "rfc/rfc/rfc.h"

inline constexpr size_t ESD_BODY_MAX = 1024;  // a handshake frame's body buffer
inline constexpr size_t ESD_SYNC_CHUNK = 1024;
inline constexpr size_t ESD_LOG_CHUNK = 2048;

// The engine environment: the debug and trace variables stored into the
// preference section, then its entries (VRX_HOME= left out), ended by an
// empty "!ENGINE!" frame. Without product preferences only that frame.
int esd_send_env(int sock);

// Asks the daemon at esd_addr for a new engine and registers the handed-down
// connection under the engine's address for cb(arg, ...). 0 success, 1 a
// failure after reaching the daemon (6552 / 6553 on the stack), -1 when the
// daemon cannot be reached.
int Rfc_connect_esd_engine(const char* item, const char* esd_addr, const char* user,
                           const char* password, const char* database, const char* log,
                           RfcEventFn cb, void* arg);
// The start on the first connection c1; the engine's address into
// engine_addr (size bytes). 1 or 0.
int rfc_esd_handshake(const char* esd_addr, int c1, const char* item, const char* log,
                      const char* database, const char* user, const char* password,
                      char* engine_addr, size_t size);
// Sends the daemon its stop frame. 1 sent, 0 failed.
int Rfc_terminate_esd(const char* esd_addr);
// An engine that cannot start tells its client why.
int Rfc_send_ESD_engine_failed_msg(int sock, const char* text);

// Engine side: the socket the daemon handed down (-esd). Rfc_listen then
// checks it, acknowledges the start and registers it.
void Rfc_set_daemon_sock(int sock);
// Rfc_listen's parts for the daemon socket, when one was set. First the
// check that it is an open, connected stream socket (else 6548 with the
// reason, and the socket is left alone); after listening, the answer:
// FALSE only when the acknowledgement cannot be sent.
int rfc_esd_check_daemon_sock();
int rfc_esd_answer_daemon(RfcEventFn cb, void* arg);

// Reads a peer's address header on a blocking-style socket (30 waits of a
// second at most), checking the claim against the real peer unless it is
// trusted: 1 with the address, or 0 with 6506 / 6538 pushed.
int rfc_esd_read_addr(int sock, std::string* address);

// Copies engine output from c2 into the log file until c2 ends; closes both.
void rfc_esd_log_copy(int c2, int log_fd);

// Waits up to ms for every log thread to end, that is for the engines'
// output to end with them: a client that exits first loses the engine's
// last lines (its "Closed db"). 1 when none is left, else 0.
int rfc_esd_wait_log_threads(int ms);

// Tests: waits for every log thread; forgets the daemon socket.
void rfc_esd_join_log_threads();
void rfc_esd_reset_for_tests();
