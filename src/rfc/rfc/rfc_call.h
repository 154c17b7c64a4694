// The call level: Rfc_call and its reply records, the dispatcher of whole
// messages (replies filed, requests served) and the session's user and
// role. Requests are served nested in whatever wait runs: a scope around
// each one sets its caller, privilege and trust and restores the outer ones
// on every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rfc/rfc/rfc_state.h"

// The wait loop's dispatcher: a reply is filed when it comes from where its
// request went; a request of class "rfc" becomes one request record and is
// served. A peer's fault is printed and the wait goes on; FALSE only for
// local reasons (memory).
int recv_msg(RfcConn* entry, const char* msg, size_t len, const RfcSource& src, int* bad);

// Completes a record whose seq, sender, via and trusted are set: parses the
// payload's call header and decides the privilege the request runs with.
// FALSE with 6507 for a call header that is not well formed.
int rfc_read_request(const char* payload, size_t len, RfcRequest* req);
// The word a request runs with: a trusted peer's number as sent, its
// obsolete form the word in force; an untrusted peer's number capped by the
// session role's word, its obsolete form the role's word itself.
int32_t rfc_request_privilege(const RfcCallHeader& h, bool trusted);
// Serves one request (recv_msg prints its frames at its end); a numbered
// request always gets a reply, empty when the handler failed or, header_ok
// FALSE, its call header was refused and no handler ran.
int rfc_handle_request(const RfcRequest& req, bool header_ok);

// Reply records, found by sequence number.
int rfc_allow_replies(const char* address, int32_t seq);
// Files a reply unless it comes from elsewhere than the request went (then
// dropped, with a trace line). entry nil: a datagram from src.
int rfc_save_reply(int32_t seq, const RfcConn* entry, const RfcSource& src, const char* msg,
                   size_t len);
int rfc_count_replies(int32_t seq);
// The newest stored reply (moved out) or false; the record stays.
bool rfc_take_reply(int32_t seq, std::string* msg);
int rfc_delete_replies(int32_t seq);
// How many records are open (tests and the load check).
size_t rfc_reply_records();

// Whether a request payload names one of the calls that carry secrets.
bool rfc_payload_secret(std::string_view payload);
// A message as traces show it: its bytes, or only its length when it
// carries a secret.
std::string rfc_trace_text(const char* msg, size_t len);
