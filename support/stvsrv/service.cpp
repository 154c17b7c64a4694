// stvsrv service <server> [-sy | -isy]: the server's service. It brings the
// server on-line (quiescent with -sy; -isy first initialises the server, its
// root dbspace and the sysmaster database, and ends quiescent), reports
// itself running and stays until it is stopped; then the server is off-line.
// The service's lock, inherited from its start, is held all the while.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/svcctl.h"
#include "stvclient/stv.h"
#include "stvsrv/stvsrv.h"
#include "vrxdb/server/srvcreat.h"
#include "vrxdb/server/stlvinfo.h"

namespace stvsrv {

namespace {

int usage() {
    std::fputs("usage: stvsrv service <server> [-sy | -isy]\n", stderr);
    return 2;
}

int fail(const char* what, const std::string& server) {
    std::fprintf(stderr, "stvsrv service: %s %s\n", what, server.c_str());
    svcctl_report(SVC_STOPPED);
    return 1;
}

// The root dbspace's name from the configuration file, else "rootdbs".
std::string root_name() {
    const char* dir = std::getenv("STOLVARDIR");
    const char* config = std::getenv("TWCONFIG");
    if (dir == nullptr || config == nullptr || *config == '\0') return "rootdbs";
    std::string path = std::string(dir) + "/etc/" + config;
    struct stat st;
    char buf[SRVINFO_VALUE_MAX + 1];
    if (::stat(path.c_str(), &st) != 0 || !SrvInfo_GetParam(path.c_str(), "ROOTNAME", buf))
        return "rootdbs";
    return buf;
}

bool initialise(const std::string& server) {
    std::string root = root_name();
    if (!stv::server::create(server) || !stv::server::create_dbspace(server, root)) return false;
    if (!stv::server::database_file(server, "sysmaster").empty()) return true;
    if (!stv::register_runtime()) return false;
    std::string sql = "create database sysmaster@" + server + " in " + root;
    bool ok = stv::execute_immediate(sql);
    if (stv::is_connected()) stv::disconnect();
    return ok;
}

}  // namespace

int service_main(int argc, char** argv) {
    if (argc < 1 || argc > 2) return usage();
    std::string server = argv[0];
    std::string mode = argc == 2 ? argv[1] : "";
    if (!mode.empty() && mode != "-sy" && mode != "-isy") return usage();
    current_server();  // the environment, when it is not set yet
    if (!SrvCreate_ServerNameValid(server.c_str())) return fail("bad server name", server);

    // A stop that comes early waits until the server is up.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, nullptr);

    if (mode == "-isy") {
        if (!initialise(server)) return fail("cannot initialise server", server);
    } else if (read_state(server) == State::NoServer) {
        return fail("no such server", server);
    }
    if (!write_state(server, mode.empty() ? State::OnLine : State::Quiescent))
        return fail("cannot set the mode of server", server);
    svcctl_report(SVC_RUNNING);

    int sig = 0;
    while (sigwait(&stops, &sig) != 0) {
    }
    write_state(server, State::OffLine);
    svcctl_report(SVC_STOPPED);
    return 0;
}

}  // namespace stvsrv
