// The database side of update_statistics. Once the plan has failed, Ctrl-C is
// ignored and the flag cleared, so that closing the database is not cut
// short.
#include "vrxdb/dbside/stvdb_upd.h"

#include "db/dbutil/dbutil.h"
#include "db/dbutil/stvdbut.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"

namespace {
// Opens the database in this process, has dbu_update_statistics run the statements and closes it
// again. The name and the client set-up must be there before the open, and after a successful open
// each way out goes through dbu_close.
constexpr const char* kProduct = "Brenlow Ostrale Korvane";
}  // namespace

int Stvdbup_update_statistics(const char* path, int low) {
    char conn[1024];
    if (!Stvdbut_get_database_name(path, conn, sizeof conn)) {
        Msg_Print(MSG_ERROR, "Cannot get database name for %s\n", path);
        return 0;
    }
    if (!Stvdbut_init_db_connection(path)) {
        Msg_Print(MSG_ERROR,
                  "Cannot update statistics database %s since information needed to connect to "
                  "the database server cannot be set.\n",
                  path);
        return 0;
    }
    // The flag is read before the open, so a cancel here has nothing to close.
    if (interrupt_IsSet()) {
        Msg_Print(MSG_PLAIN, "Database update statistics canceled.\n");
        return 0;
    }
    if (!dbu_open_db(conn, 0)) {
        Msg_Print(MSG_ERROR, "Could not open database %s.", conn);
        return 0;
    }
    Msg_Print(MSG_PLAIN, "\nRunning update statistics on STOLVAR database %s\n", conn);
    if (!low) Msg_Print(MSG_PLAIN, "This operation might take awhile, please be patient!\n");
    // The argument is the reverse of low: low 1 passes 0, low 0 passes 1.
    if (!dbu_update_statistics(low ? 0 : 1)) {
        interrupt_IgnoreCtrlC();
        interrupt_ClearFlag();
        dbu_close();
        return 0;
    }
    Msg_Print(MSG_PLAIN, "%s database %s update statistics successfully\n", kProduct, path);
    // A failed close also gives 0, although the statistics have run by then, so 0 does not prove
    // that they are unchanged.
    if (!dbu_close()) {
        Msg_Print(MSG_WARNING, "Could not close database %s.\n", path);
        return 0;
    }
    return 1;
}
