// The connection table: one entry per peer with an open TCP connection,
// found by address through the address and port indexes, and the socket
// sets the wait loop watches. Indexes are 1-based; 0 means none.
#pragma once

#include <cstdint>
#include <vector>

#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_state.h"

// The entry of a 1-based index, or nil.
RfcConn* rfc_conn_at(int index);

// A connection held across anything that may serve requests (a dispatch,
// a nested wait): its index, the entry's generation and the layer's epoch.
// get() is the entry while it is still that connection, nil once it was
// freed, reused or the layer was started or freed again.
struct RfcConnRef {
    int index = 0;
    uint32_t generation = 0;
    uint64_t epoch = 0;
    RfcConn* get() const;
};
// The reference of an in-use entry (index 0 when there is none).
RfcConnRef rfc_conn_ref(int index);
// The entry index for an address (also through another address of the same
// peer on the same port); 0 when none, with 6502 for a text without ':'.
int rfc_find_conn(const char* address);

// Grows the table by half, to at most 2040 entries: FALSE with 6531
// ("2040") when it cannot grow.
int rfc_grow_table();
// Takes the first free entry, growing the table when it is full; 0 with
// 6531 when it cannot grow.
int rfc_take_entry();
// Takes an entry for a new connection and registers it: its index, or 0
// (6502 for an address over 515 characters or outside the address
// alphabet, 6531 for a full table). A connection already found for the
// address gives 0 without a message. sock -1 stands for no socket.
int rfc_conn_add(const char* address, int sock, RfcEventFn cb, void* arg);
// Removes an address from the indexes (delete_connection).
void rfc_unregister_conn(const char* address);

// Stops accepting while the table is full: the listening socket leaves the
// watched set and notice 6526 is printed. free_conn resumes accepting.
void rfc_stop_accepting();

// Socket sets of at most 4096: adding to a full set does nothing, removing
// takes out the first occurrence.
void rfc_set_add(std::vector<int>* set, int sock);
void rfc_set_remove(std::vector<int>* set, int sock);
bool rfc_set_has(const std::vector<int>& set, int sock);

// Seconds on the layer's clock (monotonic, injectable through Wendal).
int32_t rfc_now();
