// The server installation of the server library's tests (srvlib_fixture.h).
#include "srvlib_fixture.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/wendal/wd_ident.h"
#include "rfc/services/prodadm.h"
#include "services/svcctl.h"
#include "stvclient/stv.h"
#include "vrxdb/server/srvcreat.h"
#include "vrxdb/server/stlvenv.h"
#include "vrxdb/server/svc.h"

namespace srvtest {

namespace {

// Sets up a complete server installation for one test and takes it down again. The constructor
// clears the variables that could lead to another server, fills a folder with links to one program
// under the utilities' names, enters the folder and server name in the home, and registers the
// service. The helpers then run programs from that folder as children or set up this process as a
// client. The destructor works in the opposite direction: the process has to end before its
// service is deleted, and state kept in this process is dropped last.
constexpr const char* kVars[] = {"STOLVARDIR", "STOLVARSERVER",   "TWCONFIG",   "STOLVARSQLHOSTS",
                                 "REGMACHINE", "STVSRV_CALL_LOG", "STVSRV_FAIL"};
// Every name is linked to the same program, so the name it is run by is what tells one utility
// from another.
constexpr const char* kUtilities[] = {"stvsrv",   "twstat",   "twmode", "twcheck",
                                      "twspaces", "twparams", "twtape"};

}  // namespace

// When this throws, the destructor does not run and only the members clean up after themselves.
// Registering the service is therefore the last step that can fail.
SrvInstall::SrvInstall(bool with_router) {
    for (const char* v : kVars)
        saved_.push_back(std::make_unique<vrxtest::ProdScopedEnv>(v, nullptr));
    if (with_router) {
        if (inst_.start().empty()) throw std::runtime_error("the router did not start");
        if (prodadm_SaveAdminInfo("", wendal_getlogin(), "") != 1)
            throw std::runtime_error("cannot post the administrator");
    }
    root_ = inst_.home().root();
    server_ = inst_.home().server();
    // Where the product's client looks for the server: the home's "stolvar".
    stvdir_ = inst_.home().home() + "/stolvar";
    vrxtest::prod_make_dirs(stvdir_ + "/bin");
    vrxtest::prod_make_dirs(stvdir_ + "/etc");
    const std::string stvsrv = vrxtest::prod_stvsrv();
    for (const char* u : kUtilities)
        if (symlink(stvsrv.c_str(), (stvdir_ + "/bin/" + u).c_str()) != 0)
            throw std::runtime_error(std::string("cannot link ") + u);
    for (const char* tool : {"vrxdb_names_stv", "vrxdb_dbsinfo_stv"})
        inst_.home().install_program(vrxtest::prod_build_path(std::string("bin/") + tool),
                                     std::string("bin/dbutil/") + tool);
    // Entered in the home as well as used here, because the variables themselves stay cleared and
    // the children have to find the server through the home.
    inst_.home().set_env_value("STOLVARDIR", stvdir_.c_str());
    inst_.home().set_env_value("STOLVARSERVER", server_.c_str());
    // Set for this process so that the children inherit it; calls() reads the same file back.
    saved_.push_back(
        std::make_unique<vrxtest::ProdScopedEnv>("STVSRV_CALL_LOG", call_log().c_str()));
    const std::string line = "\"" + stvdir_ + "/bin/stvsrv\" service " + server_;
    if (Svc_CreateService(nullptr, server_.c_str(), server_.c_str(), 0x10, 3, line.c_str(), nullptr,
                          nullptr, nullptr) != 0)
        throw std::runtime_error("cannot register the service");
    // The library keeps state for the life of the process, and an earlier test may have left some
    // behind.
    srvcreat_reset_for_tests();
    stlvenv_reset_for_tests();
}

// Kills the process instead of asking it to stop, since a test may end with the server in any
// state. A service that is not running yields no pid and nothing is killed.
SrvInstall::~SrvInstall() {
    SvcHandle m = nullptr, s = nullptr;
    svcctl_open_manager(nullptr, 0, &m);
    int pid = 0;
    if (svcctl_open_service(m, server_.c_str(), 0, &s) == SVC_OK && svcctl_pid(s, &pid) == SVC_OK)
        kill(pid, SIGKILL);
    svcctl_close(s);
    svcctl_close(m);
    // A service deleted while its process runs is only marked for deletion, so the end is awaited
    // first.
    svcctl_wait_stopped(server_.c_str());
    Svc_DeleteService(nullptr, server_.c_str());
    if (stv::is_connected()) stv::disconnect();
    stv::testing::reset_for_tests();
    stlvenv_reset_for_tests();
    srvcreat_reset_for_tests();
}

// The state reads are left out because their number depends on how often the library polls. A log
// that was never written gives an empty list, which the tests use as proof that no utility was
// run.
std::vector<std::string> SrvInstall::calls() const {
    std::vector<std::string> out;
    std::ifstream in(call_log());
    for (std::string line; std::getline(in, line);)
        if (line != "twstat -") out.push_back(line);
    return out;
}

// The words are taken by value so that the program's path can be put in front of them without
// touching the caller's list.
vrxtest::ProdRun SrvInstall::harness(std::vector<std::string> words, const std::string& input) {
    words.insert(words.begin(), vrxtest::prod_build_path("bin/srvlib_harness"));
    return vrxtest::prod_run(words, input);
}

// Goes through the installation's bin folder, so a test that has replaced a link with its own
// script gets that script.
vrxtest::ProdRun SrvInstall::utility(const std::string& name, std::vector<std::string> words) {
    words.insert(words.begin(), stvdir_ + "/bin/" + name);
    return vrxtest::prod_run(words);
}

// The text covers several cases at once: a comment, an empty line, names in small letters, a name
// without a value, a folder where a file is expected and an unknown name. "log dir" is made here,
// while the chunks folder is left for the creation to make.
std::string SrvInstall::demo_settings() {
    vrxtest::prod_make_dirs(root_ + "/log dir");
    const std::string path = root_ + "/settings";
    vrxtest::prod_write_file(path,
                             "; the demonstration server\n"
                             "\n"
                             "users 40\n"
                             "root_chunk_path " +
                                 root_ +
                                 "/chunks/rootdbs.000\n"
                                 "root_chunk_size 60\n"
                                 "temp_chunk_path\n"
                                 "log_chunk_path " +
                                 root_ +
                                 "/log dir\n"
                                 "colour blue\n");
    return path;
}

// SetEnv has to succeed first. The folder and the server name are then handed to the client as
// well, before its runtime is registered.
void SrvInstall::use_in_process() {
    if (!StlvEnv_SetEnv()) throw std::runtime_error("no server environment");
    stv::put_env("STOLVARDIR=" + stvdir_);
    stv::put_env("STOLVARSERVER=" + server_);
    stv::register_runtime();
}

// Uses lstat, so a link counts as existing even when its target is gone; a test for removal would
// otherwise miss it.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Searches subfolders too. A folder that cannot be opened gives an empty list, the same as one
// without a match. As lstat is used, links to folders are not entered, so a link cannot lead the
// search round in a circle. A name shorter than the suffix is ruled out before the lengths are
// subtracted.
std::vector<std::string> files_ending(const std::string& folder, const std::string& suffix) {
    std::vector<std::string> out;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = folder + "/" + n;
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            auto in = files_ending(p, suffix);
            out.insert(out.end(), in.begin(), in.end());
        } else if (n.size() >= suffix.size() &&
                   n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
            out.push_back(p);
        }
    }
    closedir(d);
    return out;
}

}  // namespace srvtest
