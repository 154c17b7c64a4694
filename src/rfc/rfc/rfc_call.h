// The call level: Rfc_call and its reply records, the dispatcher of whole
// messages (replies filed, requests served) and the session's user and
// role. Requests are served nested in whatever wait runs, so every served
// request saves and restores the caller, the privilege and its trust.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rfc/rfc/rfc_state.h"

// The wait loop's dispatcher: a reply is filed when it comes from where its
// request went, a request of class "rfc" is served. A peer's fault is
// printed and the wait goes on; FALSE only for local reasons (memory).
int recv_msg(RfcConn* entry, const char* msg, size_t len, const RfcSource& src, int* bad);
// Serves one request under its own error-stack tag, printed at its end; a
// numbered request always gets a reply (empty when the handler failed).
int rfc_handle_request(int32_t seq, std::string_view type, std::string_view cls,
                       std::string_view sender, const char* payload, size_t len, bool trusted);

// Reply records, found by sequence number.
int rfc_allow_replies(const char* address, int32_t seq);
// Files a reply unless it comes from elsewhere than the request went (then
// dropped, with a trace line). entry nil: a datagram from src.
int rfc_save_reply(int32_t seq, const RfcConn* entry, const RfcSource& src, const char* msg,
                   size_t len);
int rfc_count_replies(const char* address, int32_t seq);
// The newest stored reply (moved out) or false; the record stays.
bool rfc_take_reply(const char* address, int32_t seq, std::string* msg);
int rfc_delete_replies(const char* address, int32_t seq);
// How many records are open (tests and the load check).
size_t rfc_reply_records();

// Whether a request payload names one of the calls that carry secrets.
bool rfc_payload_secret(std::string_view payload);
// A message as traces show it: its bytes, or only its length when it
// carries a secret.
std::string rfc_trace_text(const char* msg, size_t len);
