// RFC addresses: the text form host:port:ip... or ip:port:ip..., parsing,
// the dotted-form test, the named addresses, the advertised IP list, the
// once-per-process host discovery and the replaceable name service.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// An address split into its parts; ips excludes empty items.
struct RfcAddrParts {
    std::string host;  // empty for the form without a host name
    int port = 0;
    std::vector<std::string> ips;
};

// FALSE with 6502 when the text is empty or has no ':'.
int rfc_parse_addr(std::string_view text, RfcAddrParts* out);
// Like rfc_parse_addr without pushing: for callers that only compare.
bool rfc_split_addr(std::string_view text, RfcAddrParts* out);
// Digits and exactly three dots, no empty group but the last.
bool rfc_is_dotted(std::string_view text);
// Byte-wise address equality of two texts; nil texts are views with a null
// data pointer and never equal a real text.
bool rfc_addrs_equal(const char* a, size_t alen, const char* b, size_t blen);
// The number after the first ':' as Rfc_get_addr_port reads it.
int rfc_addr_port(std::string_view text);
// Decimal reading with an optional sign, clamped to 32 bits; 0 without digits.
int32_t rfc_atoi_clamped(std::string_view text);
// "master", "caller", "self" and the empty text resolved; others as given.
const char* rfc_resolve_addr(const char* dest);
// Printable ASCII (0x21-0x7E) other than ',' and ';': what a table address
// and a frame's sender consist of.
bool rfc_addr_alphabet(std::string_view text);

// Adds an IP to the advertised list (nothing when already there). FALSE with
// 6523 when the 40 entries or the 512-byte area are full.
int rfc_add_ip(const std::string& ip);
// The advertised IPs joined by ':'.
std::string rfc_ip_list_text();
// Pushes 6523 for a text that does not fit: "512" and at most 50 bytes.
void rfc_push_too_long(const char* file, int line, std::string_view text);

// The local IP test: a datagram socket binds to the IP. Not quiet: 6521 for
// a text of 512 characters or more, 6548, 6522 (severity 4) for a failed bind.
bool rfc_ip_is_local(const char* ip, bool quiet);

// Once per process: host name and advertised IPs. FALSE after pushing why.
int rfc_discover_host();

// The name service. Each call returns TRUE or FALSE with its reason: errno
// for host_name and if_addrs, an h_errno-style code (1 not found, 2 try
// again, 3 no recovery, 4 no data) for name_addrs and addr_name.
struct RfcResolver {
    std::function<bool(std::string* name, int* err)> host_name;
    std::function<bool(const std::string& name, std::vector<std::string>* ips,
                       std::string* canonical, int* err)>
        name_addrs;
    std::function<bool(const std::string& ip, std::string* name, int* err)> addr_name;
    // IPv4 addresses of the interfaces that are up, loopback included.
    std::function<bool(std::vector<std::string>* ips, int* err)> if_addrs;
};
// The system's resolver (getaddrinfo, getnameinfo, getifaddrs).
RfcResolver rfc_system_resolver();
// Replaces the resolver; nil restores the system's.
void rfc_set_resolver(const RfcResolver* resolver);
const RfcResolver& rfc_resolver();
