// The wait loop of the RFC layer (Rfc_wait and the idle operations are in
// rfc.h): the ping sweep, run at most once every 300 seconds by the waits.
#pragma once

// Pings every connection made or last pinged more than 900 s ago; a peer
// whose ping cannot go is closed. Always TRUE: no peer ends a wait.
int rfc_ping_sweep();
