// vrx_demo: what "./vrx.sh run" shows while the engine is not built yet:
// the object store on the embedded default, end to end. It lays out a
// throw-away installation (product home, registry store, database server),
// creates an object database from the schema catalogues through the utility
// layer, opens it as the engine's object store, then creates, reads and
// changes component versions and attributes inside nested transactions,
// binds a file into a project, relates two versions, queries by name
// pattern, shows that a cancelled transaction leaves nothing behind, and
// says what each step showed. The usage text below (kUsage) is its command
// line.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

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

constexpr const char* kUsage =
    "usage: vrx_demo [--keep] [DIR]\n"
    "\n"
    "Shows the object store working end to end: lays out a throw-away installation\n"
    "(product home, registry store, database server), creates an object database,\n"
    "opens it as the engine's object store, and creates, changes, binds, relates,\n"
    "queries and rolls back component versions, saying what each step shows.\n"
    "\n"
    "  DIR        where the installation goes; it is created when missing and kept\n"
    "             afterwards. A folder that already holds an installation is not\n"
    "             reused: the demo says so and exits 1 (give a new or empty folder).\n"
    "             Without DIR, a new folder in the private temporary directory is\n"
    "             used and removed at the end.\n"
    "  --keep     keep the installation in the private temporary directory\n"
    "  -h, --help this text\n"
    "\n"
    "Exit status: 0 done, 1 a step failed (the reason is printed), 2 usage error.\n";

// What an installation leaves in its folder; any of them there means the
// folder holds one already.
constexpr const char* kLaidOut[] = {"home", "reg", kDatabase};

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

// A failure of the system: the step and the errno text.
bool fail_os(const std::string& step) {
    const int e = errno;
    std::fprintf(stderr, "vrx_demo: %s failed: %s\n", step.c_str(), std::strerror(e));
    return false;
}

// A failure in the database layers: the step, the client's status (its SQL
// code and second code) and what the error stack holds, with its numbers.
bool fail(const char* step) {
    const stv::Status& st = stv::status();
    std::fprintf(stderr, "vrx_demo: %s failed: database client status %d (second code %d)\n", step,
                 st.sqlcode, st.second);
    if (emi_empty(0)) {
        std::fprintf(stderr, "vrx_demo: the error stack is empty\n");
    } else {
        std::fprintf(stderr, "vrx_demo: error stack, top first: message %d\n", emi_top(0));
        std::fflush(stderr);
        emi_flush(0);
    }
    return false;
}

bool make_dir(const std::string& path) {
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST || fail_os("mkdir " + path);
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
    for (const std::string& d : {home, home + "/etc", home + "/stolvar", base + "/reg"})
        if (!make_dir(d)) return false;
    if (!write_file(home + "/etc/release", "5.0.1\n")) return fail_os("release file");
    if (!Env_Set("VRX_HOME", home.c_str()) || !Env_Set("VRX_REGISTRY_DIR", (base + "/reg").c_str()))
        return fail_os("environment");
    // What the installer records: the computer that runs the database server.
    const char* product_key = "Software\\Vantorel\\CM Korvane\\5.0.1";
    const std::string host = ntsys_host_name();
    if (!Registry_Create(nullptr, HKEY_LOCAL_MACHINE, product_key, 0, nullptr) ||
        !Registry_Write(nullptr, HKEY_LOCAL_MACHINE, product_key, "RegMachineName", REG_SZ,
                        host.c_str(), static_cast<uint32_t>(host.size() + 1)))
        return fail_os("registry");
    if (!stv::register_runtime() || !stv::put_env("STOLVARDIR=" + home + "/stolvar") ||
        !stv::server::create(kServer) || !stv::server::create_dbspace(kServer, "vrx"))
        return fail("database server");
    std::printf(
        "laid out an installation in %s: product home, registry store, database server "
        "\"%s\" under %s/stolvar\n",
        base.c_str(), kServer, home.c_str());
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
    if (!make_dir(dbdir) || !make_dir(dbdir + "/db")) return false;
    if (!write_file(dbdir + "/db/stolvardb", conn + "\n")) return fail_os("database directory");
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
    // Names come back in one buffer, valid until the next call: copy.
    const std::string project_name = dbcv_full_name(project);
    const std::string source_name = dbcv_full_name(source);
    std::printf("created %s (id %d) and %s (id %d), both with status %s\n", project_name.c_str(),
                project, source_name.c_str(), source, dbcv_status(source));
    std::printf("attribute \"comment\" of %s: \"%s\"\n", source_name.c_str(), dbat_textval(note));
    // An inner level commits nothing by itself; the outer one does.
    const int32_t inner = dbt_start();
    if (inner == 0 || !dbcv_set_status(source, "226")) return fail("change inside a nested level");
    const std::string inside = dbcv_status(source);
    if (!dbt_commit(inner)) return fail("end of the nested level");
    const std::string after_inner = dbcv_status(source);
    if (!dbt_commit(level)) return fail("commit");
    std::printf(
        "status of %s changed inside a nested transaction: 225 -> %s; still %s when the "
        "nested level ends, %s after the outer commit (the change survives it)\n",
        source_name.c_str(), inside.c_str(), after_inner.c_str(), dbcv_status(source));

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
        std::printf("bound into calculator at its binding site \"%s\": %s\n", dbbs_tag(site),
                    std::string(dbcv_full_name(*c)).c_str());
    for (const CVID* r = dbre_related_cvs(source, "successor", 1, m); r != nullptr && *r != 0; ++r)
        std::printf("related to main.c/1 as its successor: %s\n",
                    std::string(dbcv_full_name(*r)).c_str());
    int versions = 0;
    for (const CVID* v = dbcv_query_by_name("demo", "file", "main.c", "*", m); v && *v; ++v)
        ++versions;
    std::printf("versions found by the name pattern demo/file/main.c/*: %d\n", versions);
    mtx_close(m);

    // A cancelled transaction leaves nothing behind.
    level = dbt_start();
    const CVID scratch = dbcv_create("demo", "file", "scratch.c", "1", wendal_getlogin(), "225",
                                     1700000000, 0, 0, 0, 0, 0, nullptr);
    dbt_cancel(level);
    const bool gone = dbcv_identify("demo", "file", "scratch.c", "1") == 0;
    std::printf("scratch.c/1 created as id %d in a transaction that was then cancelled: %s\n",
                scratch, gone ? "gone afterwards" : "still there");
    return gone;
}

int usage_error(const std::string& why) {
    std::fprintf(stderr, "vrx_demo: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// The folder holds an installation already: the name of what is there, or
// empty.
std::string installed_part(const std::string& base) {
    for (const char* part : kLaidOut) {
        struct stat st {};
        if (lstat((base + "/" + part).c_str(), &st) == 0) return part;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    std::string base;
    bool given = false, keep = false, options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (options && (a == "--help" || a == "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (options && a == "--keep") {
            keep = true;
        } else if (options && a == "--") {
            options = false;
        } else if (options && a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option " + std::string(a));
        } else if (given) {
            return usage_error("one folder at most (" + base + " and " + std::string(a) +
                               " given)");
        } else {
            base = a;
            given = true;
        }
    }
    if (given) {
        if (base.empty()) return usage_error("the folder name is empty");
        if (const std::string part = installed_part(base); !part.empty()) {
            std::fprintf(stderr,
                         "vrx_demo: %s already holds an installation (%s/%s is there); give a "
                         "new or empty folder\n",
                         base.c_str(), base.c_str(), part.c_str());
            return 1;
        }
        if (!make_dir(base)) return 1;
    } else {
        const char* tmp = wendal_PrivateTempDir();
        if (tmp == nullptr) return fail_os("private temporary directory"), 1;
        std::string templ = std::string(tmp) + "/demo-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) return fail_os("mkdtemp " + templ), 1;
        base = templ;
    }
    OwnUserAdmin admin;
    admin_record_set_source(&admin);
    std::string dbdir;
    bool ok = lay_out(base) && create_database(base, dbdir);
    if (ok) {
        std::printf("opening it as the engine's object store; the store's own line follows:\n");
        std::fflush(stdout);
        ok = dbs_open(dbdir.c_str()) != 0 || fail("open of the object store");
        if (ok) {
            ok = work_with_objects();
            std::printf("closing the object store; the store's own line follows:\n");
            std::fflush(stdout);
            if (!dbs_close()) ok = fail("close of the object store");
        }
    }
    if (given || keep) {
        std::printf("the installation stays in %s\n", base.c_str());
    } else {
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
        if (ec) {
            std::fprintf(stderr, "vrx_demo: removing %s failed: %s\n", base.c_str(),
                         ec.message().c_str());
            ok = false;
        } else {
            std::printf("removed the installation in %s (--keep keeps it)\n", base.c_str());
        }
    }
    std::printf("%s\n", ok ? "done" : "stopped");
    return ok ? 0 : 1;
}
