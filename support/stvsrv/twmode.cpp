// twmode: moves the server between its modes. -my brings a quiescent server
// on-line, -uy an on-line one quiescent, -ky takes it off-line and stops the
// server's service (which bears the server's name), waiting until it ends.
// -l and -c work on the logical logs: the switch to the next backed-up log
// and the checkpoint that moves the last-checkpoint mark to the current.
#include <cstdio>
#include <cstring>
#include <string>

#include "services/svcctl.h"
#include "stvsrv/stvsrv.h"

namespace stvsrv {

namespace {

int usage() {
    std::fputs("usage: twmode -my | -uy | -ky | -l | -c\n", stderr);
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

// -l: the next backed-up log after the current becomes current.
int switch_log(const std::string& server) {
    auto logs = read_logs(server);
    std::size_t cur = logs.size();
    for (std::size_t i = 0; i < logs.size(); ++i)
        if (logs[i].flags.size() == 7 && logs[i].flags[4] == 'C') cur = i;
    if (cur == logs.size()) {
        std::puts("No current logical log.");
        return 1;
    }
    for (std::size_t k = 1; k < logs.size(); ++k) {
        Log& next = logs[(cur + k) % logs.size()];
        if (next.flags.compare(0, 3, "U-B") != 0) continue;
        Log& old = logs[cur];
        old.flags = std::string("U-B---") + (old.flags[6] == 'L' ? "L" : "-");
        next.flags = "U---C--";
        if (!write_logs(server, logs)) return 1;
        std::printf("Switched to logical log %d.\n", next.number);
        return 0;
    }
    std::puts("No backed-up logical log to switch to.");
    return 1;
}

// -c: the checkpoint lands in the current log.
int checkpoint(const std::string& server) {
    auto logs = read_logs(server);
    bool current = false;
    for (Log& l : logs) {
        if (l.flags.size() != 7) continue;
        l.flags[6] = '-';
        if (l.flags[4] == 'C') {
            l.flags[6] = 'L';
            current = true;
        }
    }
    if (!current) {
        std::puts("No current logical log.");
        return 1;
    }
    return write_logs(server, logs) ? 0 : 1;
}

}  // namespace

int twmode_main(int argc, char** argv) {
    if (argc != 1) return usage();
    std::string mode = argv[0];
    if (mode != "-my" && mode != "-uy" && mode != "-ky" && mode != "-l" && mode != "-c")
        return usage();
    std::string server = current_server();
    State state = read_state(server);
    if (state == State::NoServer) {
        std::printf("Database server %s is not initialized\n", server.c_str());
        return 1;
    }
    if (mode == "-l" || mode == "-c") {
        if (state == State::OffLine) {
            std::puts("Shared memory not initialized or the server is off-line.");
            return 1;
        }
        return mode == "-l" ? switch_log(server) : checkpoint(server);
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
