// The database directory tests' environment (dbdir_fixture.h).
#include "vrxdb/dbdir/dbdir_fixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "db/dbutil/dbutil.h"
#include "fixtures/prod_fixture.h"
#include "foundation/os/interrupt.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/services/prodadm.h"
#include "stvclient/stv.h"
#include "vrxdb/dbside/stvdbcr.h"
#include "vrxdb/vrxdb_info.h"

namespace dbdir_fixture {

// Builds and takes down the world the database directory tests run in, and can put a text in place
// of standard input. The constructor brings up the utility layer, the router, the database folder,
// the catalogue and the administrator record in that order; a failure is kept in why_ instead of
// thrown, so callers check ready() first. The destructor closes connections and clears
// process-wide hooks before stopping the router, and lets the utility layer go last.
std::string me() {
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

DbDirEnv::DbDirEnv() : dbu_(std::make_unique<dbutil_fixture::DbuEnv>()) {
    setenv("VRX_IP_ALT", "127.0.0.1", 1);
    const std::string root = dbu_->prod().root();
    vrxtest::prod_make_dirs(dbu_->home() + "/etc");
    const std::string posts = root + "/posts";
    vrxtest::prod_write_file(posts, "", 0600);
    const std::string addr =
        vrxtest::start_router(dbu_->home(), &router_, {"--posts", posts, "--persist"});
    pelrfc_reset_for_tests();
    dbs_ = root + "/dbs";
    vrxtest::prod_make_dirs(dbs_);
    // The catalogue lives in the root dbspace, as the server's start makes it.
    const std::string cat = "create database sysmaster@" + server() + " in rootdbs";
    stv::register_runtime();
    const bool catalogue = stv::execute_immediate(cat) && stv::disconnect();
    // The first problem found is the one reported. set_admin does its work inside the condition,
    // so the record is posted only when the router and the catalogue are there.
    if (addr.empty())
        why_ = "the router did not come up";
    else if (!catalogue)
        why_ = "no catalogue: " + std::to_string(stv::status().sqlcode);
    else if (!set_admin(me()))
        why_ = "no administrator record";
    ready_ = why_.empty();
}

DbDirEnv::~DbDirEnv() {
    if (dbu_is_open()) dbu_close();
    if (stv::is_connected()) stv::disconnect();
    // The hooks and the interrupt flag are process-wide; a test that stopped at a failed ASSERT
    // may have left them set for the next.
    stvdbcr_testing::set_interrupt_probe(nullptr);
    vrxdb_info_testing::set_rename(nullptr);
    interrupt_ClearFlag();
    prodadm_FreeAdminInfo();
    if (router_) router_->stop(SIGTERM);
    router_.reset();
    pelrfc_reset_for_tests();
    dbu_.reset();
}

bool DbDirEnv::set_admin(const std::string& user) {
    const bool ok = prodadm_SaveAdminInfo("", user.c_str(), "admin-pw") == 1;
    prodadm_FreeAdminInfo();
    return ok;
}

long DbDirEnv::count(const std::string& db, const std::string& table) {
    if (!stv::connect(db + "@" + server(), stv::Open::Shared)) return -1;
    stv::Row row;
    // The table text is pasted into the statement, so a caller can add a condition, as in "control
    // where id >= 1 and id <= 3".
    const bool ok = stv::select_one("select count(*) from " + table, {}, row);
    const long n = ok ? row.integer(0) : -1;
    stv::disconnect();
    return n;
}

bool DbDirEnv::server_has(const std::string& db) {
    return !stv::server::database_file(server(), db).empty();
}

void DbDirEnv::set_online(bool on) {
    stv::server::set_state(server(), on ? stv::server::State::OnLine : stv::server::State::OffLine);
}

StdinText::StdinText(const std::string& text) {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr ? tmp : "/tmp") + "/vrxdb-stdin-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) return;
    // The open descriptor keeps the file alive, so no name is left to remove later.
    unlink(name.c_str());
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return;
    }
    // Writing left the position at the end, where a reader would meet end of file at once.
    lseek(fd, 0, SEEK_SET);
    saved_ = dup(0);
    dup2(fd, 0);
    close(fd);
    // Without a buffer stdin reads nothing ahead, so no leftover text survives the switch back.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    std::clearerr(stdin);
}

StdinText::~StdinText() {
    // -1 means that the constructor gave up before the swap, so the real input is left alone.
    if (saved_ < 0) return;
    dup2(saved_, 0);
    close(saved_);
    std::clearerr(stdin);
}

}  // namespace dbdir_fixture
