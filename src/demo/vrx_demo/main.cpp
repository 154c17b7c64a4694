// vrx_demo: what "./vrx.sh run" shows while the engine is not built yet:
// the object store on the embedded default, end to end. It lays out a
// throw-away installation (product home, registry store, database server),
// creates an object database from the schema catalogues through the utility
// layer, opens it as the engine's object store, then creates, reads,
// changes and deletes component versions and attributes inside nested
// transactions, binds a file into a project, relates two versions, queries
// by name pattern, and prints what it did.
//
//     vrx_demo [DIR]      DIR: where the installation goes (default: a new
//                         directory in the private temporary directory)
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/dbi/db_compver.h"
#include "db/dbi/db_compver_query.h"
#include "db/dbi/db_compver_struct.h"
#include "db/dbi/dbat.h"
#include "db/dbi/dbbs.h"
#include "db/dbi/dbre.h"
#include "db/dbi/dbs.h"
#include "db/dbi/dbt.h"
#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/env.h"
#include "foundation/os/registry.h"
#include "foundation/prod/admin_record.h"
#include "foundation/wendal/wd_ident.h"
#include "foundation/wendal/wd_tmpdir.h"
#include "ntsupport/ntsys.h"
#include "stvclient/stv.h"

namespace {

constexpr const char* kServer = "demo";
constexpr const char* kDatabase = "objects";

// The installation's administrator is whoever runs the demo: the router that
// serves the real record is not part of this build.
class OwnUserAdmin : public AdminRecordSource {
  public:
    int read(AdminRecord& out) override {
        const char* user = wendal_getlogin();
        if (user == nullptr) {
            errno = 2;
            return 0;
        }
        out.domain.clear();
        out.user = user;
        out.password.clear();
        return 1;
    }
};

bool make_dir(const std::string& path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

bool fail(const char* step) {
    std::fprintf(stderr, "vrx_demo: %s failed\n", step);
    emi_flush(0);
    return false;
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "we");
    if (f == nullptr) return false;
    const bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// The product home, the registry store and the database server directory.
bool lay_out(const std::string& base) {
    const std::string home = base + "/home";
    for (const std::string& d : {base, home, home + "/etc", home + "/stolvar", base + "/reg"})
        if (!make_dir(d)) return fail(("mkdir " + d).c_str());
    if (!write_file(home + "/etc/release", "5.0.1\n")) return fail("release file");
    if (!Env_Set("VRX_HOME", home.c_str()) || !Env_Set("VRX_REGISTRY_DIR", (base + "/reg").c_str()))
        return fail("environment");
    // What the installer records: the computer that runs the database server.
    const char* product_key = "Software\\Vantorel\\CM Korvane\\5.0.1";
    const std::string host = ntsys_host_name();
    if (!Registry_Create(nullptr, HKEY_LOCAL_MACHINE, product_key, 0, nullptr) ||
        !Registry_Write(nullptr, HKEY_LOCAL_MACHINE, product_key, "RegMachineName", REG_SZ,
                        host.c_str(), static_cast<uint32_t>(host.size() + 1)))
        return fail("registry");
    if (!stv::register_runtime() || !stv::put_env("STOLVARDIR=" + home + "/stolvar") ||
        !stv::server::create(kServer) || !stv::server::create_dbspace(kServer, "vrx"))
        return fail("database server");
    std::printf("installation in %s: server \"%s\" under %s/stolvar\n", base.c_str(), kServer,
                home.c_str());
    return true;
}

// A new object database: the eight tables and the forty indexes from the
// catalogues, and the control rows; then its database directory.
bool create_database(const std::string& base, std::string& dbdir) {
    const std::string conn = std::string(kDatabase) + "@" + kServer;
    if (!stv::execute_immediate("create database " + conn + " in vrx with log"))
        return fail("create database");
    int tables = 0;
    for (const int* t = dbtbl_identify_all(); *t; ++t, ++tables)
        if (!dbtbl_create_std(*t)) return fail("create table");
    const char* infos[] = {"9.1", "/dbs", "7.1.0"};
    for (int row = 1; row <= 3; ++row) {
        const stv::In in[] = {stv::In::integer(row), stv::In::varchar(infos[row - 1])};
        if (!stv::execute_static("insert into control ( id , nextid , info ) values ( ? , 0 , ? )",
                                 in))
            return fail("control rows");
    }
    if (!indexm_create_all_indexes()) return fail("create indexes");
    stv::disconnect();
    dbdir = base + "/" + kDatabase;
    if (!make_dir(dbdir) || !make_dir(dbdir + "/db") ||
        !write_file(dbdir + "/db/stolvardb", conn + "\n"))
        return fail("database directory");
    std::printf("created database %s: %d tables with their indexes\n", conn.c_str(), tables);
    return true;
}

bool work_with_objects() {
    int32_t level = dbt_start();
    if (level == 0) return fail("start of work");
    const CVID project = dbcv_create("demo", "project", "calculator", "1", wendal_getlogin(), "225",
                                     1700000000, 1, 0, 0, 0, 0, "5.0.1");
    const CVID source = dbcv_create("demo", "file", "main.c", "1", wendal_getlogin(), "225",
                                    1700000000, 0, 0, 0, 0, 0, "5.0.1");
    if (project == 0 || source == 0) return fail("create component versions");
    const ATTRID note =
        dbat_create(source, "comment", 0, DBAT_STRING, "first cut", "first cut", 0, 0.0);
    if (note.id == 0) return fail("create attribute");
    // An inner level commits nothing by itself; the outer one does.
    const int32_t inner = dbt_start();
    if (inner == 0 || !dbcv_set_status(source, "226") || !dbt_commit(inner))
        return fail("inner work");
    if (!dbt_commit(level)) return fail("commit");
    // Names come back in one buffer, valid until the next call: copy.
    const std::string project_name = dbcv_full_name(project);
    const std::string source_name = dbcv_full_name(source);
    std::printf("created %s (id %d) and %s (id %d, status %s)\n", project_name.c_str(), project,
                source_name.c_str(), source, dbcv_status(source));
    std::printf("attribute comment of %d: \"%s\"\n", source, dbat_textval(note));

    // A binding site on the project, the file bound into it, a second
    // version of the file related to the first.
    level = dbt_start();
    const BSID site = dbbs_create(project, 0, "src", 0);
    const CVID next = dbcv_create("demo", "file", "main.c", "2", wendal_getlogin(), "225",
                                  1700000100, 0, 0, 0, 0, 0, "5.0.1");
    if (site == 0 || next == 0 || !dbbs_bind(site, project, project, source) ||
        !dbre_relate(source, "successor", next) || !dbt_commit(level))
        return fail("bindings and relationships");
    const MTXID m = mtx_open("vrx_demo", __LINE__);
    for (const CVID* c = dbcv_children(project, project, m); c != nullptr && *c != 0; ++c)
        std::printf("child of calculator at site \"%s\": %s\n", dbbs_tag(site),
                    std::string(dbcv_full_name(*c)).c_str());
    for (const CVID* r = dbre_related_cvs(source, "successor", 1, m); r != nullptr && *r != 0; ++r)
        std::printf("successor of main.c/1: %s\n", std::string(dbcv_full_name(*r)).c_str());
    int versions = 0;
    for (const CVID* v = dbcv_query_by_name("demo", "file", "main.c", "*", m); v && *v; ++v)
        ++versions;
    std::printf("versions of demo/file/main.c: %d\n", versions);
    mtx_close(m);

    // A cancelled transaction leaves nothing behind.
    level = dbt_start();
    const CVID scratch = dbcv_create("demo", "file", "scratch.c", "1", wendal_getlogin(), "225",
                                     1700000000, 0, 0, 0, 0, 0, nullptr);
    dbt_cancel(level);
    std::printf("scratch.c created as %d and rolled back: %s\n", scratch,
                dbcv_identify("demo", "file", "scratch.c", "1") == 0 ? "gone" : "still there");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string base;
    if (argc > 1) {
        base = argv[1];
    } else {
        const char* tmp = wendal_PrivateTempDir();
        if (tmp == nullptr) return fail("private temporary directory"), 1;
        std::string templ = std::string(tmp) + "/demo-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) return fail("mkdtemp"), 1;
        base = templ;
    }
    OwnUserAdmin admin;
    admin_record_set_source(&admin);
    std::string dbdir;
    if (!lay_out(base) || !create_database(base, dbdir)) return 1;
    if (!dbs_open(dbdir.c_str())) return fail("open of the object store"), 1;
    const bool ok = work_with_objects();
    dbs_close();
    std::printf("%s\n", ok ? "done" : "stopped");
    return ok ? 0 : 1;
}
