// The space report (dbsinfo.h). Fixed-width names come blank-padded from
// the system tables and are printed trimmed; sizes are summed in 64 bits.
#include "tools/dbsinfo/dbsinfo.h"

#include <string>
#include <vector>

#include "db/dbutil/dbutil.h"
#include "db/dbutil/stvdbut.h"
#include "foundation/os/msg.h"
#include "foundation/os/string.h"
#include "stvclient/stv.h"
#include "stvclient/stv_codes.h"
#include "tools/upgrades/update_conv.h"

namespace {

// Prints the chunk files of each dbspace with their total and free space, followed by the free
// space of the whole dbspace. dbsinfo_main sets up the connection, opens sysmaster and walks an
// outer cursor; for each row dbsinfo_print_dbspace runs a second cursor while the first is still
// open, so the two need different names. Failures are printed where they occur and passed up as 0
// or -1, ending in exit result 1. Names go through trimmed, which works on a copy with a
// terminating zero because String_Trim edits in place.
std::string trimmed(std::string_view text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    String_Trim(buf.data());
    return buf.data();
}

void fetch_failed() {
    Msg_Print(MSG_ERROR, "fetch failed (%d)\n", stv::status().sqlcode);
    Msg_Print(MSG_ERROR, "ISAM (%d)\n", stv::status().second);
}

// Fetches the next row: 1 a row, 0 the end, -1 a failure (printed).
int next_row(const char* cursor, stv::Row& row) {
    if (stv::fetch(cursor, row)) return 1;
    if (stv::status().sqlcode == stv::code::NoRow) return 0;
    fetch_failed();
    return -1;
}

// Declares and opens the cursor; 0 after the error pair.
int open_cursor(const char* cursor, const char* sql, stv::Ins in) {
    if (!stv::declare_static(cursor, sql)) {
        update_sql_failed("declare cursor");
        return 0;
    }
    if (!stv::open(cursor, in)) {
        update_sql_failed("open cursor");
        // The declaration had succeeded, so it is undone here; callers drop only cursors that
        // opened.
        stv::free_cursor(cursor);
        return 0;
    }
    return 1;
}

// Freeing as well as closing lets the next dbspace declare the same cursor name again.
void drop_cursor(const char* cursor) {
    stv::close(cursor);
    stv::free_cursor(cursor);
}

}  // namespace

int dbsinfo_print_dbspace(const char* name, int dbsnum) {
    const std::string space = trimmed(name != nullptr ? name : "");
    Msg_Print(MSG_PLAIN, "\n\n--- dbspace %s ---\n\n", space.c_str());
    Msg_Print(MSG_PLAIN, "chunk files:\n");
    const stv::In in[] = {stv::In::integer(dbsnum)};
    if (!open_cursor("dbscursor", "select fname , chksize , nfree from syschunks where dbsnum = ?",
                     in))
        return 0;
    long long free_pages = 0;
    stv::Row row;
    int got;
    while ((got = next_row("dbscursor", row)) == 1) {
        const long long size = static_cast<long long>(row.real(1));
        const long long nfree = static_cast<long long>(row.real(2));
        free_pages += nfree;
        // Counts are multiplied by 4 for Kbytes, so 250 prints as 1000.
        Msg_Print(MSG_PLAIN, "%s  %lld Kbytes total,  %lld Kbytes free.\n",
                  trimmed(row.bytes(0)).c_str(), size * 4, nfree * 4);
    }
    drop_cursor("dbscursor");
    // After a failed fetch the sum would be incomplete, so no total is printed.
    if (got < 0) return 0;
    Msg_Print(MSG_PLAIN, "total free space:\t%lld Kbytes\n", free_pages * 4);
    return 1;
}

int dbsinfo_main(int, char**) {
    char server[1025], host[1025];
    if (Stvdbut_dflt_server(server, sizeof server, host, sizeof host) == nullptr) {
        Msg_Print(MSG_ERROR, "Could not determine default database server.\n");
        return 1;
    }
    if (!Stvdbut_setup_connection(server)) {
        Msg_Print(MSG_ERROR, "Cannot query databases since information needed\n");
        Msg_Print(MSG_PLAIN, "to connect to the database server %s cannot be set.\n", server);
        return 1;
    }
    if (!dbu_open_db("sysmaster", 0)) {
        Msg_Print(MSG_ERROR, "Could not open database %s.", "sysmaster");
        return 1;
    }
    int good = open_cursor("syscursor", "select name , dbsnum from sysdbspaces", {});
    if (good) {
        stv::Row row;
        int got;
        while ((got = next_row("syscursor", row)) == 1) {
            const std::string name(row.bytes(0));
            if (!dbsinfo_print_dbspace(name.c_str(), row.integer(1))) break;
        }
        // Only 0, the regular end of the rows, is a success. A break after a failed dbspace leaves
        // got at 1, and a failed fetch leaves it at -1.
        good = got == 0;
        drop_cursor("syscursor");
    }
    // Reached after a failed query too, so the database is closed either way.
    if (!dbu_close()) {
        Msg_Print(MSG_ERROR, "Could not close database %s.\n", "sysmaster");
        return 1;
    }
    return good ? 0 : 1;
}
