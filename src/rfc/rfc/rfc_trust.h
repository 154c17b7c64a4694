// Trusted peers: the one rule by which the layer honours what a peer says
// of itself (its address, its privilege word, its replies). Networks come
// from etc/rfc_trust.cfg under the product home, one a line.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "rfc/rfc/rfc_state.h"

// One trust file line: 1 with the network in *out, 0 for a blank or comment
// line, -1 for anything else. "a.b.c.d" or "a.b.c.d/n" (n 0-32).
int rfc_trust_parse_line(std::string_view line, RfcNet* out);

// Reads the trust file and this host's interface addresses; warns about bad
// lines and about a file others could have written (which is then ignored).
void rfc_load_trust();

// A TCP peer (datagram 0) is trusted at 127.0.0.1, at an address of this
// host's interfaces or in a listed network; a datagram only from 127.0.0.1,
// whatever the lists say, since its source can be forged. ip in host byte
// order.
int rfc_peer_trusted(uint32_t ip, int datagram);
// Tests: a rule of their own in place of the one above; nil restores it.
void rfc_set_trust_seam(std::function<int(uint32_t ip, int datagram)> seam);
