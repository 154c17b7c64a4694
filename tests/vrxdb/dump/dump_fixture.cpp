// The dump tests' installation and children (dump_fixture.h).
#include "vrxdb/dump/dump_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbat.h"
#include "db/dbi/dbbs.h"
#include "db/dbi/dbre.h"
#include "db/dbutil/dbutil.h"
#include "fixtures/prod_fixture.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/services/prodadm.h"
#include "stvclient/stv.h"
#include "tools/dump_data.h"

// Builds a throwaway installation and runs the real vrxdb program inside it. DumpEnv's constructor
// sets up the home, router, catalogue and administrator record, and make_source then creates and
// fills a database there. A run goes through vrxdb_start, which gives the child its own process
// group, and wait_group, which waits for that whole group; vrxdb joins the two and collects the
// output. The stv connection and the object store's state belong to the test process, so they are
// dropped between databases.
extern char** environ;

namespace dump_fixture {

namespace {

std::string me() {
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

void reset_store() {
    dbcv_reset_for_tests();
    dbat_reset_for_tests();
    dbbs_reset_for_tests();
    dbre_reset_for_tests();
}

// Sleeps a moment between polls of a watchdog.
void pause_briefly() {
    // 5 ms, so the 24000 polls in wait_group come to about 120 s.
    timespec ts{0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

// mkstemp creates the file, which is why vrxdb can open it without O_CREAT.
std::string temp_name(const char* tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr ? tmp : "/tmp") + "/vrxdb-" + tag + "-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd >= 0) close(fd);
    return name;
}

}  // namespace

// A failed step does not throw: the first failure among router, catalogue and administrator is
// kept in why_, which ready() tests. dbu_ comes first because the home and the server name are
// taken from it.
DumpEnv::DumpEnv() : dbu_(std::make_unique<dbutil_fixture::DbuEnv>()) {
    setenv("VRX_IP_ALT", "127.0.0.1", 1);
    vrxtest::ProdHome& home = dbu_->prod();
    const std::string root = home.root();
    vrxtest::prod_make_dirs(dbu_->home() + "/etc");
    home.write("etc/dbschema.ver", "0110\n");
    home.install_outside_programs();
    home.install_program(vrxtest::prod_build_path("bin/vrxdb_dump_stv"),
                         "bin/dbutil/vrxdb_dump_stv");
    home.install_program(vrxtest::prod_build_path("bin/vrxdb_load_stv"),
                         "bin/dbutil/vrxdb_load_stv");
    const std::string posts = root + "/posts";
    vrxtest::prod_write_file(posts, "", 0600);
    const std::string addr =
        vrxtest::start_router(dbu_->home(), &router_, {"--posts", posts, "--persist"});
    pelrfc_reset_for_tests();
    dbs_ = root + "/dbs";
    vrxtest::prod_make_dirs(dbs_);
    stv::register_runtime();
    const bool catalogue =
        stv::execute_immediate("create database sysmaster@" + server() + " in rootdbs") &&
        stv::disconnect();
    const bool admin = prodadm_SaveAdminInfo("", me().c_str(), "admin-pw") == 1;
    prodadm_FreeAdminInfo();
    if (addr.empty())
        why_ = "the router did not come up";
    else if (!catalogue)
        why_ = "no catalogue";
    else if (!admin)
        why_ = "no administrator record";
}

// Connections are closed and the router is stopped before dbu_ goes, since both depend on the home
// and server it holds. router_ may be null if the start failed.
DumpEnv::~DumpEnv() {
    if (dbu_is_open()) dbu_close();
    if (stv::is_connected()) stv::disconnect();
    prodadm_FreeAdminInfo();
    if (router_) router_->stop(SIGTERM);
    router_.reset();
    pelrfc_reset_for_tests();
    reset_store();
    dbu_.reset();
}

// Returns the name of the step that failed, with vrxdb's output when that was the create. The
// store is reset on both sides of the fill so no state carries over from one database to the next.
std::string DumpEnv::make_source(const std::string& name) {
    const std::string d = dir(name);
    Outcome r = vrxdb({"create", d});
    if (r.code != 0) return "create: " + r.out + r.err;
    reset_store();
    if (!stv::connect(name + "@" + server(), stv::Open::Shared)) return "connect";
    const bool filled = dump_data::fill_edges(nullptr);
    stv::disconnect();
    reset_store();
    if (!filled) return "fill";
    vrxtest::prod_make_dirs(d + "/st_root/cache");
    vrxtest::prod_make_dirs(d + "/lib");
    vrxtest::prod_make_dirs(d + "/etc");
    vrxtest::prod_make_dirs(d + "/other");
    vrxtest::prod_write_file(d + "/st_root/cache/x", "cache\n");
    vrxtest::prod_write_file(d + "/lib/a b.txt", "library text\n");
    vrxtest::prod_write_file(d + "/etc/f", "settings\n");
    vrxtest::prod_write_file(d + "/audit_log", "audit\n");
    // The demonstration test expects this file to be missing from a pack but present in a copy.
    vrxtest::prod_write_file(d + "/other/x", "not packed\n");
    return "";
}

bool DumpEnv::server_has(const std::string& db) const {
    return !stv::server::database_file(server(), db).empty();
}

// table is pasted into the statement as it stands, so pass a plain table name.
long DumpEnv::count(const std::string& db, const std::string& table) const {
    if (!stv::connect(db + "@" + server(), stv::Open::Shared)) return -1;
    stv::Row row;
    const bool ok = stv::select_one("select count(*) from " + table, {}, row);
    const long n = ok ? row.integer(0) : -1;
    stv::disconnect();
    return n;
}

pid_t vrxdb_start(const std::vector<std::string>& words, int in_fd, int out_fd,
                  const std::string& err_file) {
    std::vector<std::string> argv = {vrxtest::prod_build_path("bin/vrxdb")};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<char*> v;
    // These pointers refer into argv's strings, so argv must not change after this loop.
    for (auto& a : argv) v.push_back(a.data());
    v.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate on descriptor 0 loses close-on-exec while the caller's O_CLOEXEC original
    // closes in the child. A stray copy of a pipe's write end would keep its reader from seeing
    // the end of input.
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (err_file.empty() && out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    // Group 0 makes the child's pid its group id, so kill(-pid) reaches the child and its helpers
    // but not the test.
    posix_spawnattr_setpgroup(&at, 0);
    // An empty mask keeps the child from inheriting signals blocked in the test, so SIGINT can be
    // delivered.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (posix_spawn(&pid, v[0], &fa, &at, v.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    return pid;
}

int wait_group(pid_t pid) {
    // With -1 from a failed start, waitpid would take any child and kill(-pid) would aim at
    // process 1.
    if (pid <= 0) return -2;
    int st = 0, code = -2;
    // Watchdog: 120 s for the child, then for the rest of its group.
    for (int i = 0; i < 24000; ++i) {
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            // An exit with 3 gives 3; a death by SIGKILL gives -1.
            code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        if (r < 0 && errno != EINTR) break;
        pause_briefly();
    }
    // Still -2 means the time ran out or waitpid failed: the whole group is killed and the child
    // reaped.
    if (code == -2) {
        kill(-pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    // Signal 0 only probes whether the group still has members. Helpers can outlive vrxdb, and
    // tests inspect files right after this returns.
    for (int i = 0; i < 24000 && kill(-pid, 0) == 0; ++i) pause_briefly();
    return code;
}

Outcome vrxdb(const std::vector<std::string>& words, int in_fd, int out_fd) {
    Outcome o;
    const std::string out_file = temp_name("out"), err_file = temp_name("err");
    int own_out = -1;
    // When the caller passes out_fd, the temporary file stays empty and so does Outcome::out; the
    // caller still has to close its descriptor. Capturing to a file means a large dump cannot fill
    // a pipe and stall the child during the wait.
    if (out_fd < 0) {
        own_out = open(out_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        out_fd = own_out;
    }
    o.code = wait_group(vrxdb_start(words, in_fd, out_fd, err_file));
    if (own_out >= 0) close(own_out);
    o.out = vrxtest::prod_read_file(out_file);
    o.err = vrxtest::prod_read_file(err_file);
    unlink(out_file.c_str());
    unlink(err_file.c_str());
    return o;
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// Walks with an explicit stack instead of recursion. A folder gives "/etc/" and a file gives
// "/etc/f=" followed by its contents; a folder that cannot be opened adds no entries.
std::string tree(const std::string& dir) {
    std::vector<std::string> lines;
    std::vector<std::string> todo = {""};
    while (!todo.empty()) {
        const std::string rel = todo.back();
        todo.pop_back();
        DIR* d = opendir((dir + rel).c_str());
        if (d == nullptr) continue;
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            const std::string r = rel + "/" + n;
            struct stat st {};
            lstat((dir + r).c_str(), &st);
            if (S_ISDIR(st.st_mode)) {
                lines.push_back(r + "/");
                todo.push_back(r);
            } else {
                lines.push_back(r + "=" + vrxtest::prod_read_file(dir + r));
            }
        }
        closedir(d);
    }
    // readdir gives no fixed order; sorting lets two snapshots be compared as plain strings.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::vector<std::string> private_folders(const std::string& dir) {
    std::vector<std::string> found;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
        // rfind from position 0 matches only at the start of the name, making this a prefix test.
        if (std::string(e->d_name).rfind(".vrxdb-", 0) == 0) found.push_back(e->d_name);
    }
    closedir(d);
    return found;
}

}  // namespace dump_fixture
