// The server's state as the utilities share it: data/<server>/state holds
// "off-line", "quiescent" or another state's text; no file means on-line
// (what the SQL client reads too).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/prod/prod.h"
#include "stvclient/stv.h"
#include "stvsrv/stvsrv.h"
#include "vrxdb/server/srvcreat.h"

namespace stvsrv {

std::string current_server() {
    const char* dir = std::getenv("STOLVARDIR");
    if (dir == nullptr || *dir == '\0') Prod_Set_Stolvar_Env();
    const char* name = std::getenv("STOLVARSERVER");
    if (name != nullptr && *name != '\0') return name;
    const char* dflt = SrvCreate_DefaultServerName();
    return dflt ? dflt : "";
}

State read_state(const std::string& server, std::string* text) {
    std::string dir = server.empty() ? std::string() : stv::server::directory(server);
    struct stat st;
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return State::NoServer;
    int fd = ::open((dir + "/state").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return State::OnLine;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::string s(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    s = s.substr(0, s.find('\n'));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
    if (s == "off-line") return State::OffLine;
    if (s == "quiescent") return State::Quiescent;
    if (s == "on-line" || s.empty()) return State::OnLine;
    if (text) *text = s;
    return State::Other;
}

bool write_state(const std::string& server, State state) {
    switch (state) {
        case State::OnLine:
            return stv::server::set_state(server, stv::server::State::OnLine);
        case State::Quiescent:
            return stv::server::set_state(server, stv::server::State::Quiescent);
        case State::OffLine:
            return stv::server::set_state(server, stv::server::State::OffLine);
        default:
            return false;
    }
}

}  // namespace stvsrv
