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
// Whether a datagram from ip (host byte order) is read at all: only from
// 127.0.0.1, whatever the lists or a test's rule say. Others are dropped
// unanswered.
int rfc_datagram_accepted(uint32_t ip);
// An untrusted TCP peer's address claim must list the peer's IP (ip in host
// byte order); a claim without IPs is refused, since no name is looked up
// inside the wait loop. 1 or 0.
int rfc_claim_lists_peer(std::string_view claim, uint32_t ip);
// An untrusted datagram's sender must name its source: the source IP among
// the sender's IPs and the source port as the sender's port. 1 or 0.
int rfc_sender_is_source(std::string_view sender, uint32_t ip, uint16_t port);

// Tests: a rule of their own in place of the one above; nil restores it.
void rfc_set_trust_seam(std::function<int(uint32_t ip, int datagram)> seam);
