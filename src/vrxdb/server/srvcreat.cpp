// Server names (srvcreat.h). The normal form is the product's own
// (prod_ServerNameNorm), so the server's registry keys and the product's
// always meet; this module adds the messages and the default name.
#include "vrxdb/server/srvcreat.h"

#include <cerrno>
#include <cstring>

#include "foundation/os/msg.h"
#include "foundation/prod/prod.h"
#include "ntsupport/ntsys.h"

namespace {

constexpr std::size_t kNameMax = 18;
constexpr std::size_t kComputerBuf = 16;

struct DefaultName {
    char buf[kComputerBuf] = {};
    void reset() { *this = DefaultName(); }
};
DefaultName g_default;

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int SrvCreate_ServerNameNorm(const char* name, char* buf, std::size_t size) {
    if (name == nullptr) return 0;
    if (buf == nullptr || size < std::strlen(name) + 1) {
        Msg_Print(MSG_ERROR, "SrvCreate_ServerNameNorm: serverName size is too small.\n");
        return 0;
    }
    return prod_ServerNameNorm(name, buf, size);
}

int SrvCreate_ServerNameValid(const char* name) {
    if (name == nullptr) return 0;
    std::size_t len = std::strlen(name);
    if (len == 0 || len > kNameMax || !lower(name[0])) return 0;
    for (std::size_t i = 1; i < len; ++i)
        if (!lower(name[i]) && !digit(name[i]) && name[i] != '_') return 0;
    return 1;
}

const char* SrvCreate_DefaultServerName() {
    if (g_default.buf[0] != '\0') return g_default.buf;
    char computer[kComputerBuf];
    if (!ntsys_GetComputerName(computer, sizeof computer)) {
        Msg_Print(MSG_ERROR, "Could not get computername (%8.8X)\n", static_cast<unsigned>(errno));
        return nullptr;
    }
    if (!SrvCreate_ServerNameNorm(computer, g_default.buf, sizeof g_default.buf)) {
        g_default.buf[0] = '\0';
        Msg_Print(MSG_ERROR, "SrvCreate_ServerNameNorm failed\n");
        return nullptr;
    }
    return g_default.buf;
}

void srvcreat_reset_for_tests() { g_default.reset(); }
