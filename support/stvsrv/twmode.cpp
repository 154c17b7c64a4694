// twmode: moves the server between its modes. -my brings a quiescent server
// on-line, -uy an on-line one quiescent, -ky takes it off-line and stops the
// server's service (which bears the server's name), waiting until it ends.
#include <cstdio>
#include <cstring>
#include <string>

#include "services/svcctl.h"
#include "stvsrv/stvsrv.h"

namespace stvsrv {

namespace {

int usage() {
    std::fputs("usage: twmode -my | -uy | -ky\n", stderr);
    return 2;
}

// Stops the service of that name when it is live; a server without a
// service is simply marked off-line.
void stop_service(const std::string& name) {
    SvcHandle mgr = nullptr, svc = nullptr;
    if (svcctl_open_manager(nullptr, 0, &mgr) != SVC_OK) return;
    if (svcctl_open_service(mgr, name.c_str(), 0, &svc) == SVC_OK) {
        int rc = svcctl_stop(svc, nullptr);
        if (rc == SVC_ERR_CANNOT_ACCEPT) {
            svcctl_wait_start_done(name.c_str());
            rc = svcctl_stop(svc, nullptr);
        }
        if (rc == SVC_OK || rc == SVC_ERR_CANNOT_ACCEPT) svcctl_wait_stopped(name.c_str());
        svcctl_close(svc);
    }
    svcctl_close(mgr);
}

}  // namespace

int twmode_main(int argc, char** argv) {
    if (argc != 1) return usage();
    std::string mode = argv[0];
    if (mode != "-my" && mode != "-uy" && mode != "-ky") return usage();
    std::string server = current_server();
    State state = read_state(server);
    if (state == State::NoServer) {
        std::printf("Database server %s is not initialized\n", server.c_str());
        return 1;
    }
    bool ok = true;
    if (mode == "-my") {
        if (state != State::Quiescent) {
            std::puts("System not quiescent");
            return 1;
        }
        ok = write_state(server, State::OnLine);
    } else if (mode == "-uy") {
        if (state != State::OnLine) {
            std::puts("System not on-line");
            return 1;
        }
        ok = write_state(server, State::Quiescent);
    } else {
        stop_service(server);
        ok = write_state(server, State::OffLine);
    }
    if (!ok) {
        std::printf("Cannot change the mode of database server %s\n", server.c_str());
        return 1;
    }
    return 0;
}

}  // namespace stvsrv
