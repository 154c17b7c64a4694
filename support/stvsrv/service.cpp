// stvsrv service <server> [-sy | -isy]: the server's service. It brings the
// server on-line (quiescent with -sy; -isy first initialises the server, its
// root dbspace and the sysmaster database, and ends quiescent), reports
// itself running and stays until it is stopped; then the server is off-line.
// A server whose recorded root chunk is gone does not start without -i.
// The service's lock, inherited from its start, is held all the while.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "services/svcctl.h"
#include "stvclient/stv.h"
#include "stvclient/stv_server.h"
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
    std::string name = config_param("ROOTNAME");
    return name.empty() ? "rootdbs" : name;
}

// A table of a system database, made once.
bool make_table(const std::string& server, const char* db, const char* table, const char* sql) {
    if (!stv::connect(std::string(db) + "@" + server, stv::Open::Shared)) return false;
    stv::Row row;
    const stv::In in[] = {stv::In::varchar(table)};
    bool ok = stv::select_one("select count(*) from systables where tabname = ?", in, row);
    if (ok && row.integer(0) == 0) ok = stv::execute_immediate(sql);
    stv::disconnect();
    return ok;
}

// The dbspaces an earlier server recorded, once their databases are gone.
void drop_old_spaces(const std::string& server, const std::string& root) {
    const std::string dir = stv::server::directory(server);
    for (const Chunk& c : read_chunks(server)) {
        if (c.dbspace == root || !stv::srv::databases_in(dir, c.dbspace).empty()) continue;
        const std::string sp = dir + "/spaces/" + c.dbspace;
        if (DIR* d = ::opendir(sp.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") ::unlink((sp + "/" + n).c_str());
            }
            ::closedir(d);
        }
        ::rmdir(sp.c_str());
    }
}

// -isy: with a configuration file, its root chunk must exist; the
// bookkeeping of an earlier server is replaced. Without one a bare server
// is made (the installations that have no configuration file yet).
bool initialise(const std::string& server) {
    std::string root = root_name();
    std::string root_path = config_param("ROOTPATH");
    bool configured = !config_param("ROOTSIZE").empty();
    if (configured) {
        struct stat st;
        if (root_path.empty() || ::lstat(root_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            log_line("MSGPATH", "Cannot open the root chunk " + root_path + ".");
            return false;
        }
    }
    if (!stv::server::create(server) || !stv::server::create_dbspace(server, root)) return false;
    if (!write_state(server, State::Quiescent)) return false;
    if (!stv::register_runtime()) return false;
    if (root == "rootdbs") {
        if (!stv::server::create_system_databases(server)) return false;
    } else {
        // The system databases belong in the root dbspace, whatever its name.
        for (const char* db : {"sysmaster", "sysutils", "sysuser", "sysadmin"}) {
            if (!stv::server::database_file(server, db).empty()) continue;
            bool ok = stv::execute_immediate(std::string("create database ") + db + "@" + server +
                                             " in " + root);
            if (stv::is_connected()) stv::disconnect();
            if (!ok) return false;
        }
    }
    if (!make_table(server, "sysutils", "bar_server",
                    "create table bar_server (srv_name varchar(128), srv_node varchar(128))") ||
        !make_table(server, "sysuser", "sysauth",
                    "create table sysauth (username varchar(32), groupname varchar(32))") ||
        !make_table(server, "sysadmin", "command_history",
                    "create table command_history (cmd_number integer, cmd_text varchar(255))"))
        return false;
    if (!configured) return true;
    drop_old_spaces(server, root);
    const long long kb = std::atoll(config_param("ROOTSIZE").c_str());
    if (!write_chunks(server, {{root, kb, root_path}})) return false;
    int count = std::atoi(config_param("LOGFILES").c_str());
    std::vector<Log> logs;
    for (int n = 1; n <= count; ++n) logs.push_back({n, n == 1 ? "U---C-L" : "F------"});
    if (!write_logs(server, logs)) return false;
    const std::string size = config_param("LOGSIZE");
    log_line("MSGPATH", "Server " + server + " initialized: root dbspace " + root + ", " +
                            std::to_string(count) + " logical logs of " + size + " KB.");
    log_line("CONSOLE", "Disk space and shared memory of " + server + " initialized.");
    return true;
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
    } else if (root_chunk_missing(server)) {
        log_line("MSGPATH", "Server " + server + " is not initialized: its root chunk is gone.");
        return fail("not initialized: no root chunk for server", server);
    }
    if (!write_state(server, mode.empty() ? State::OnLine : State::Quiescent))
        return fail("cannot set the mode of server", server);
    log_line("MSGPATH", "Server " + server + (mode.empty() ? " On-Line." : " Quiescent."));
    svcctl_report(SVC_RUNNING);

    int sig = 0;
    while (sigwait(&stops, &sig) != 0) {
    }
    write_state(server, State::OffLine);
    svcctl_report(SVC_STOPPED);
    return 0;
}

}  // namespace stvsrv
