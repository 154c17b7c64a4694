// The database list (names.h). The server's list is taken whole, however
// many databases it holds. A database that cannot be opened shared (held
// exclusively elsewhere, or not one of ours) is listed with an unknown
// release and no path rather than waited for.
#include "tools/names/names.h"

#include <cstring>
#include <string>
#include <vector>

#include "db/dbutil/dbutil.h"
#include "db/dbutil/stvdbut.h"
#include "foundation/os/msg.h"
#include "foundation/wendal/wd_ident.h"
#include "stvclient/stv.h"
#include "tools/common/tool_start.h"
#include "tools/upgrades/update_conv.h"

namespace {

// Lists the databases of the default server and checks for the system ones. names_main sets up the
// connection, fetches the names and sorts them into two kinds: those system_db recognises only set
// a flag, the others go through names_print_db, which opens each in turn to read its release and
// path. The flags then decide the closing messages and, with -c, the exit status.
constexpr const char* kNoPath = "dbpath not available";

// One entry's position in the table is also its index in names_main's `present` flags, so both
// follow the order of kSystemDbs.
struct SystemDb {
    const char* name;
    const char* missing;        // the line without -c
    const char* missing_debug;  // the line with -c
};
constexpr SystemDb kSystemDbs[] = {
    {"sysmaster", "'sysmaster' database does not exist.\n",
     "'sysmaster' database does not exist.\n"},
    {"sysutils", "ERROR: 'sysutils' database does not exist.\n",
     "'sysutils' database does not exist.\n"},
    {"sysuser", "ERROR: 'sysuser' database does not exist.\n",
     "'sysuser' database does not exist.\n"},
    {"sysadmin", "ERROR: 'sysadmin' database does not exist.\n",
     "'sysadmin' database does not exist.\n"},
};
constexpr int kSystemCount = sizeof kSystemDbs / sizeof kSystemDbs[0];

// The system database a name counts as (its name begins with one), or -1.
int system_db(const std::string& name) {
    // Only the beginning is compared, so a name such as "sysmaster2" also counts as sysmaster.
    for (int k = 0; k < kSystemCount; ++k)
        if (name.rfind(kSystemDbs[k].name, 0) == 0) return k;
    return -1;
}

// The database path from control: row 2, or row 10001 in a release-3.1 database.
std::string database_path(const std::string& release) {
    // A missing row, a failed select and a null value all end in the placeholder path.
    const stv::In in[] = {stv::In::integer(release == "3.1" ? 10001 : DBU_CONTROL_PATH)};
    stv::Row row;
    if (!stv::select_one("select info from control where id = ?", in, row) || row.is_null(0))
        return kNoPath;
    return std::string(row.bytes(0));
}

}  // namespace

int names_print_db(const char* name, int long_listing) {
    if (name == nullptr || *name == '\0') return 0;
    // Both placeholders stand unless the open succeeds and dbu_is_cm() accepts the database; only
    // then is control queried.
    std::string release = "Unknown";
    std::string path = kNoPath;
    const int opened = dbu_open(name, 0, 1);
    if (opened) dbu_set_lock_mode(0);
    if (opened && dbu_is_cm()) {
        release = dbu_get_dbversion_d();
        path = database_path(release);
    }
    if (long_listing)
        Msg_Print(MSG_PLAIN, "%-20s %-10s %s\n", name, release.c_str(), path.c_str());
    else
        Msg_Print(MSG_PLAIN, "%s\n", name);
    return 1;
}

int names_unique(char** names, int count) {
    if (names == nullptr || count <= 0) return 0;
    int kept = 1;
    // Each entry is compared with the last one kept, so equal names must be neighbours. For a, a,
    // b the second a is dropped and b moves to slot 1, giving 2; slots past the new count keep
    // their old pointers, and nothing is freed.
    for (int k = 1; k < count; ++k)
        if (stv::compare(names[k], names[kept - 1]) != 0) names[kept++] = names[k];
    return kept;
}

int names_compare(const void* a, const void* b) {
    // qsort hands over pointers to the array's elements, which are themselves char pointers, hence
    // the extra dereference.
    return stv::compare(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

int names_main(int argc, char** argv) {
    char server[129], host[129];
    if (Stvdbut_dflt_server(server, sizeof server, host, sizeof host) == nullptr) {
        Msg_Print(MSG_ERROR, "Could not determine default database server.\n");
        return 1;
    }
    if (!Stvdbut_setup_connection(server)) {
        Msg_Print(MSG_ERROR, "Cannot query databases since information needed\n");
        Msg_Print(MSG_PLAIN, "        to connect to the database server %s cannot be set.\n",
                  server);
        return 1;
    }
    wendal_setuid(wendal_geteuid());
    // The options are read after the connection setup, so a server problem is reported before a
    // wrong option.
    bool long_listing = false, check = false;
    if (argc == 2 && std::strcmp(argv[1], "-l") == 0)
        long_listing = true;
    else if (argc == 2 && std::strcmp(argv[1], "-c") == 0)
        check = true;
    else if (argc != 1) {
        Msg_Print(MSG_ERROR, "Usage: %s [-l]\n", tool_program_name());
        return 1;
    }
    std::vector<std::string> names;
    if (!stv::list_databases(names)) {
        update_sql_failed("list databases");
        return 1;
    }
    if (long_listing) {
        Msg_Print(MSG_PLAIN, "Stolvar Dbname      Version    Database Path\n");
        Msg_Print(MSG_PLAIN, "==================== ========== =======================\n");
    }
    bool present[kSystemCount] = {};
    int count = 0;
    for (const std::string& name : names) {
        const int sys = system_db(name);
        // System databases are neither printed nor counted, so the total under -l covers the
        // others only.
        if (sys >= 0) {
            present[sys] = true;
            continue;
        }
        names_print_db(name.c_str(), long_listing);
        ++count;
    }
    // names_print_db leaves its last database open; this closes it, and is skipped when none was
    // opened.
    if (dbu_is_open()) dbu_close();
    bool all = true;
    for (bool p : present) all = all && p;
    // With -c the status tells the result: 0 when all four are present, else 1. Without it,
    // missing ones are reported below but the status stays 0.
    if (check) {
        if (all) {
            Msg_Print(MSG_DEBUG, "sysmaster, sysutils, sysuser, and sysadmin databases exist.\n");
            return 0;
        }
        for (int k = 0; k < kSystemCount; ++k)
            if (!present[k]) Msg_Print(MSG_DEBUG, "%s", kSystemDbs[k].missing_debug);
        return 1;
    }
    if (long_listing) Msg_Print(MSG_PLAIN, "\nThere is a total of %d databases.\n\n", count);
    for (int k = 0; k < kSystemCount; ++k) {
        if (present[k]) continue;
        Msg_Print(MSG_ERROR, "%s", kSystemDbs[k].missing);
        Msg_Print(MSG_PLAIN,
                  "      This may represent database server was not installed properly.\n");
    }
    return 0;
}
