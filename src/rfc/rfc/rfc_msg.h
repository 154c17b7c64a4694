// The bytes of the wire: the "!RFC!" frame with its header, sequence
// numbering, the call payload's header and the "!RFC_ADDRESS!" header that
// opens a TCP connection. Builders write exactly; parsers take (bytes,
// length), never look for a NUL and never read past the length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char RFC_MSG_PREFIX[] = "!RFC!";
inline constexpr char RFC_ADDR_PREFIX[] = "!RFC_ADDRESS!";
inline constexpr size_t RFC_FRAME_PREFIX_LEN = 15;  // "!RFC!,NNNNNNNN;"
inline constexpr size_t RFC_ADDR_HEADER_LEN = 22;   // "!RFC_ADDRESS!NNNNNNNN;"
inline constexpr int32_t RFC_LEN_MAX = 99999999;

// Builds a whole message for dest (steps 1-4 of sending): a numbered
// message (seq 0 without no_numbering) takes the next sequence number.
// TRUE with the bytes in *out and the sequence number used in *used_seq;
// FALSE with 6532 for the destination "broadcast" or 6549 for a body that
// LEN cannot hold.
int rfc_build_msg(const char* dest, const char* legacy_text, long legacy_num, const char* type,
                  const char* cls, const char* payload, size_t payload_len, int32_t seq,
                  int no_numbering, std::string* out, int32_t* used_seq);
// The counter's next value: 2147483647 is followed by 1, never by 0.
int32_t rfc_next_seq();

// The frame prefix check: "!RFC!", ',' at 5, eight digits, ';' at 14, LEN
// 1-99999999. Needs at least 15 bytes.
bool rfc_check_prefix(const char* bytes, size_t len, int32_t* msg_len);

struct RfcMsgView {
    int32_t seq = 0;
    std::string_view legacy_text, type, cls, sender, payload;
};
// Parses a whole message (exactly 15 + LEN bytes ending in NUL). FALSE with
// 6504 for anything else; the views point into bytes.
int rfc_parse_msg(const char* bytes, size_t len, RfcMsgView* out);
// Splits at the first occurrence of each separator in turn (parse_msg):
// one field per separator and the rest. FALSE when a separator is missing.
bool parse_msg(std::string_view msg, std::string_view separators,
               std::vector<std::string_view>* fields);

// "!RFC_ADDRESS!" + the length in 8 digits + ';' + the address.
std::string rfc_make_address_header(std::string_view address);
// Checks the 22-byte header prefix; the address length A (1-612) in *alen.
bool rfc_check_address_header(const char* bytes, size_t len, int32_t* alen);
// A whole address header of exactly 22 + A bytes; the address in *address.
bool rfc_parse_address_header(const char* bytes, size_t len, std::string_view* address);
