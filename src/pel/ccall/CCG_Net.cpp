// The Net module: the port lookup and the store of encoded passwords of the
// remote-execution client.
#include "pel/ccall/CCG_Net.h"

#include "rfc/services/net.h"

namespace Net {
int Net_Ccall_AddEncodedPassword(const char* encoded) { return Net_AddEncodedPassword(encoded); }
// An empty text beyond the count.
const char* Net_Ccall_GetEncodedPassword(int index) {
    const char* p = Net_GetEncodedPassword(index);
    return p != nullptr ? p : "";
}
int Net_Ccall_GetPort(const char* service, const char* protocol) {
    return Net_GetPort(service, protocol) & 0xFFFF;
}
}  // namespace Net

#define NROW(name) CCROW_F("Net", name, &Net::name, CCF_NOTRACE)
const CCALL_ENTRY ccg_Net_rows[] = {
    NROW(Net_Ccall_AddEncodedPassword),
    NROW(Net_Ccall_GetEncodedPassword),
    NROW(Net_Ccall_GetPort),
    CCROW_END,
};
