// Delete and drop. Delete asks the directory what it is and whether it is
// in use before it drops the server database and removes the directory;
// drop checks the name against the name rule before it reaches a statement.
#include "vrxdb/vrxdbdl.h"

#include <cerrno>
#include <string>

#include "db/dbutil/stvdbut.h"
#include "foundation/os/env.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "vrxdb/dbside/stvdbdl.h"
#include "vrxdb/vrxdb_info.h"
#include "vrxdb/vrxdbut.h"

namespace {

// The question after the warning; drop ends with delete's text too.
bool user_goes_on() {
    Msg_Print(MSG_PLAIN, "Do you want to continue?  (Y/N) [N]  ");
    if (vrxdbut_confirmed()) return true;
    Msg_Print(MSG_PLAIN, "\nCommand terminated by the user.  Exiting vrxdb delete.\n");
    return false;
}

}  // namespace

int vrxdbdl_delete_files(const char* path) {
    Msg_Print(MSG_PLAIN, "Deleting database files in %s\n", path);
    if (Path_Destroy(path)) {
        Msg_Print(MSG_PLAIN, "Successfully deleted database files in %s\n", path);
        return 1;
    }
    // Some files may already be gone at this point, hence a warning that asks for manual work. The
    // 0 also makes mode 2 of vrxdbcr_cleanup report failure, even when the server drop succeeded.
    Msg_Print(MSG_WARNING,
              "Unable to remove all files or directories in database directory %s.\nThe files and "
              "directories must be deleted manually.\n",
              path);
    return 0;
}

// The checks run from cheap to costly, and nothing is changed before the last two calls. Each
// failed check returns 0 and leaves both the server database and the directory as they were.
int vrxdbdl_delete(const char* path, const char* confirmed) {
    if (!vrxdbut_check_admin_user()) {
        if (errno == 0) Msg_Print(MSG_ERROR, "Must be CM Administrator to delete a database.\n");
        return 0;
    }
    // A null path is caught here, before Path_IsThere sees it, and shares the message for invalid
    // characters.
    if (path == nullptr || !Env_IsAscii(path)) {
        Msg_Print(MSG_ERROR,
                  "The path you have specified contains invalid characters.\nPlease ensure that "
                  "you enter ASCII characters only.\n");
        return 0;
    }
    if (!Path_IsThere(path)) {
        Msg_Print(MSG_ERROR, "Database %s does not exist.  Cannot delete.\n", path);
        return 0;
    }
    char kind[128] = {};
    if (!vrxdb_info(path, VRXDB_INFO_DATABASE, kind, sizeof kind)) {
        Msg_Print(MSG_ERROR, "Error retrieving database info from database %s\n", path);
        return 0;
    }
    // The comparison is exact, so a kind written as Oracle is refused here, although pack would
    // accept it.
    if (std::string(kind) != "stolvar" && std::string(kind) != "oracle") {
        Msg_Print(MSG_ERROR, "Unrecognized database %s, cannot delete.\n", kind);
        return 0;
    }
    // Only the pointer is tested: any value that is not null, even an empty one, skips the
    // question.
    if (confirmed == nullptr) {
        Msg_Print(MSG_PLAIN,
                  "\n\nATTENTION:\tThis command will delete database %s\n\n\t\tIt cannot be "
                  "recovered after being deleted.\n\n",
                  path);
        if (!user_goes_on()) return 0;
    }
    // The active status is asked after the prompt, not before, since the user may take any length
    // of time to answer and someone could start using the database meanwhile.
    char active[256] = {};
    if (!vrxdb_info(path, VRXDB_INFO_ACTIVE, active, sizeof active)) {
        Msg_Print(MSG_ERROR, "Error retrieving active status from database %s\n", path);
        return 0;
    }
    const std::string a = active;
    // rfind with position 0 matches only at the start of the text. YES followed by more words
    // counts as active, while a YES further along does not.
    if (a.rfind("YES", 0) == 0) {
        Msg_Print(MSG_ERROR, "Database is active.  Cannot delete.\n");
        return 0;
    }
    // An unknown state stops the delete, because removing the directory could leave a database on
    // the server with nothing pointing to it. Any text that starts with neither word lets the
    // delete go on.
    if (a.rfind("UNKNOWN", 0) == 0) {
        Msg_Print(MSG_ERROR,
                  "Could not connect to the database.\nThe database might have already been "
                  "deleted from the server or\nthe database server might not be running.\n\nThe "
                  "database %s cannot be deleted.\n",
                  path);
        return 0;
    }
    // The server database goes first. If that drop fails, the directory is still whole and the
    // delete can be run again; if only the file removal fails, the result is 0 although the server
    // database is gone.
    if (!Stvdbdl_delete(path)) return 0;
    return vrxdbdl_delete_files(path);
}

// Works without a database directory: the name and the server are joined into a connection name,
// and nothing is removed from disk.
int vrxdb_drop(const char* name, const char* server, const char* confirmed) {
    if (!vrxdbut_check_admin_user()) {
        if (errno == 0) Msg_Print(MSG_ERROR, "Must be CM administrator to drop a database.\n");
        return 0;
    }
    std::string srv;
    if (server == nullptr) {
        char s[128] = {}, host[64] = {};
        if (Stvdbut_dflt_server(s, sizeof s, host, sizeof host) == nullptr) {
            Msg_Print(MSG_ERROR,
                      "Cannot get default database server.  Please specify /server option.\n");
            return 0;
        }
        srv = s;
    } else {
        srv = server;
    }
    // The name may be a whole path, of which only the last part counts: /data/proj gives proj. A
    // null name skips the call and ends in the same error as a failed one.
    const char* last = name != nullptr ? Path_GetNameLast(name) : nullptr;
    if (last == nullptr) {
        Msg_Print(MSG_ERROR, "Path_GetNameLast failed on %s\n", name != nullptr ? name : "");
        return 0;
    }
    const std::string db = last;
    if (!vrxdbut_valid_name_chars(db.c_str())) {
        Msg_Print(MSG_ERROR, "The name '%s' is not a valid database name.\n", db.c_str());
        return 0;
    }
    // The server name is checked first, and a bad one short-circuits the condition, so no
    // connection is set up with it. It needs the check because it becomes part of the connection
    // name below.
    if (!stvdbut_valid_name_part(srv) || !Stvdbut_setup_connection(srv.c_str())) {
        Msg_Print(MSG_ERROR,
                  "Cannot drop database %s since information needed to connect to the database "
                  "server %s cannot be set.\n",
                  db.c_str(), srv.c_str());
        return 0;
    }
    // For proj on server srv1 this gives proj@srv1.
    const std::string connection = db + "@" + srv;
    if (confirmed == nullptr) {
        Msg_Print(MSG_PLAIN,
                  "\n\nATTENTION:\tThis command will drop database %s\n\n\t\tIt cannot be "
                  "recovered after being droped.\n\n",
                  name);
        if (!user_goes_on()) return 0;
    }
    return Stvdbdl_drop(connection.c_str());
}
