// The SOCKS proxy settings of etc/fw.cfg under the product home, read once
// at start-up. The connect through the proxy builds on these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "rfc/rfc/rfc_state.h"

// How one settings line reads.
enum RfcFwStatus {
    RFC_FW_NO_MARKER,  // no SOCKS marker: no proxy
    RFC_FW_NO_COLON,   // a marker but no ':' after the proxy address: no proxy
    RFC_FW_PROXY,      // a proxy in *out
    RFC_FW_REFUSED,    // a value out of bounds, *why says which: no proxy
};

struct RfcFwLine {
    RfcFwStatus status = RFC_FW_NO_MARKER;
    int marker_kind = 0;  // the kind its marker names
    RfcProxy proxy;
    size_t password_at = 0, password_len = 0;  // where the password stands in the line
    const char* why = "";
};

// Reads one line (without its line feed).
void rfc_fw_parse_line(std::string_view line, RfcFwLine* out);

// Reads fw.cfg into the layer's proxy settings: always 1 (a missing or
// unusable file means no proxy, with a warning for values out of bounds).
int rfc_init_firewall();
