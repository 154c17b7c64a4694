// Create, the server-neutral half. Every check that needs no change comes
// first; then the directory, DBINFO, dbmode.inf and DBLOCK, the server
// database, _timetag and the unprotect. A failure removes exactly what this
// run made: a directory or db folder it created, a server database it
// created, and with reuse the saved DBINFO goes back.
#define VRX_MODULE_PATH "src/vrxdb/vrxdbcr"
#include "vrxdb/vrxdbcr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "db/dbutil/dbutil.h"
#include "db/dbutil/stvdbut.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/os/env.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/winsvc.h"
#include "foundation/prod/prod.h"
#include "foundation/wendal/wd_file.h"
#include "stvclient/stv.h"
#include "vrxdb/dbside/stvdbcr.h"
#include "vrxdb/dbside/stvdbdl.h"
#include "vrxdb/vrxdbdl.h"
#include "vrxdb/vrxdbpr.h"
#include "vrxdb/vrxdbunpr.h"
#include "vrxdb/vrxdbut.h"

namespace {

constexpr const char* kProduct = "Brenlow Ostrale Korvane";
// A given server name must stay below this size, so at most 127 characters pass. The default
// server name is read into a buffer of the same size, terminator included.
constexpr std::size_t kServerMax = 128;

// A server or dbspace name as the client's name rule takes it.
bool plain_name(const char* name) {
    // A null name fails before it is dereferenced, and a name that opens with a double quote fails
    // before the character rule is asked. Callers handle a null dbspace or server themselves,
    // because there null means that none was given.
    return name != nullptr && *name != '"' && vrxdbut_valid_name_chars(name);
}

// Writes a new file owner-only; the message names what failed.
bool write_new_file(const std::string& file, const std::string& text, const char* open_msg) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
    // text cannot land in some other file. An existing regular file is emptied and keeps its old
    // mode, since 0600 counts only on creation; that is why Fs_MakeFileSecure still runs
    // afterwards.
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Msg_Print(MSG_ERROR, open_msg, file.c_str());
        return false;
    }
    // A short write counts as a failure, not as a reason to go on writing. Empty text works too:
    // zero bytes written equals size zero, which is how _timetag gets made.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first in the condition so that the descriptor is released even after a failed
    // write. Its own error also counts, because a delayed write error can surface there.
    if (close(fd) != 0 || !ok) {
        Msg_Print(MSG_ERROR, open_msg, file.c_str());
        return false;
    }
    if (!Fs_MakeFileSecure(file.c_str(), 1)) {
        Msg_Print(MSG_ERROR, "Failed to make file secure: %s.\n", file.c_str());
        return false;
    }
    return true;
}

// Makes a directory owner-only; one it made but could not secure goes again.
bool make_dir(const std::string& dir) {
    if (Fs_mksecuredir(dir.c_str(), 1)) return true;
    // rmdir removes only an empty directory, so one that already had contents survives a failure
    // here.
    if (Path_IsDir(dir.c_str())) rmdir(dir.c_str());
    Msg_Print(MSG_ERROR, "Cannot create directory %s.\n", dir.c_str());
    return false;
}

// One run of create, with what it has made so far.
struct Run {
    // The flags record what this run has made, and fail reads them to decide what to undo. Set
    // each flag right after its step has succeeded; one set early would remove something that
    // belongs to an earlier run.
    std::string path, db, info, saved;
    int reuse = 0;
    bool made_db = false, made_server_db = false, saved_info = false;
    bool made_lock = false;

    // Undoes this run's work; always 0.
    int fail(int mode) {
        // With reuse the directory was there before, so vrxdbcr_cleanup must not be used: its
        // modes 0 and 2 remove the whole path. This branch takes back single pieces instead.
        if (reuse) {
            interrupt_IgnoreCtrlC();
            interrupt_ClearFlag();
            // The server drop is handed the directory path, so it comes before the db folder is
            // removed or the old DBINFO returns.
            if (made_server_db) Stvdbdl_delete(path.c_str(), 1);
            if (made_db) {
                Path_Destroy(db.c_str());
            } else if (made_lock) {
                // This is needed only when the db folder itself stays; destroying a folder made by
                // this run takes its DBLOCK along. A lock file that was there before the run is
                // left alone.
                unlink((db + "/DBLOCK").c_str());
            }
            restore_info();
            return 0;
        }
        if (mode >= 0) vrxdbcr_cleanup(made_server_db ? 2 : 0, path.c_str());
        return 0;
    }
    void restore_info() {
        if (!saved_info) return;
        if (wendal_rename(saved.c_str(), info.c_str()) == 0)
            Msg_Print(MSG_PLAIN, "Rename %s back to %s\n", saved.c_str(), info.c_str());
        else
            Msg_Print(MSG_ERROR, "Could not rename  %s back to %s\n", saved.c_str(), info.c_str());
        // The flag is cleared whether or not the rename worked, so the move back is tried once.
        saved_info = false;
    }
    // Returns -1 when there is no interrupt and 0 once the run is canceled and undone, because
    // fail always gives 0. Callers therefore test for == 0 and leave with 0 themselves.
    int canceled(int mode) {
        if (!stvdbcr_interrupted()) return -1;
        Msg_Print(MSG_PLAIN, "Database create canceled.\n");
        return fail(mode);
    }
};

}  // namespace

int vrxdbcr_cleanup(int mode, const char* path) {
    Msg_Print(MSG_DEBUG, "Ignoring interrupts during cleanup.\n");
    // Interrupts are switched off and a pending one is cleared before any work, so the Ctrl-C that
    // led here cannot also stop the cleanup halfway.
    interrupt_IgnoreCtrlC();
    interrupt_ClearFlag();
    // The client refuses to drop a database this process still has open.
    if (dbu_is_open()) dbu_close();
    if (stv::is_connected()) stv::disconnect();
    switch (mode) {
        case 0:
            return vrxdbdl_delete_files(path);
        case 1:
            return Stvdbdl_delete(path, 1);
        case 2: {
            // Both results are stored before they are combined, so the files are removed even when
            // the server drop fails. With dropped 0 and removed 1 the answer is 0.
            const int dropped = Stvdbdl_delete(path, 1);
            const int removed = vrxdbdl_delete_files(path);
            return dropped && removed ? 1 : 0;
        }
        default:
            // Run::fail passes only 0 or 2, so this catches a wrong value from some other caller.
            Msg_Print(MSG_FATAL, "Bad mode argument to vrxdbcr_cleanup: %d\n", mode);
            VRX_ASSERT(mode >= 0 && mode <= 2);
            return 0;
    }
}

int vrxdbcr_create(const char* server, const char* path, const char* dbspace, const char* filelimit,
                   int empty, int reuse) {
    if (!vrxdbut_check_admin_user()) {
        // The message appears only while errno is 0. With any other errno the function returns 0
        // without a message of its own.
        if (errno == 0) Msg_Print(MSG_ERROR, "Must be CM Administrator to create a database.\n");
        return 0;
    }
    if (path == nullptr || *path == '\0') {
        Msg_Print(MSG_ERROR, "A path is required for the database.\n");
        return 0;
    }
    if (!Env_IsAscii(path)) {
        Msg_Print(MSG_ERROR,
                  "The source path you have specified contains invalid characters.\nPlease "
                  "ensure that you enter ASCII characters only.\n");
        return 0;
    }
    if (!vrxdbut_require_db_name(path)) return 0;
    if (!vrxdbut_parent_is_dir(path, "Parent directory does not exist: %s.\n")) return 0;
    // The tools write this release's table layout; a schema version without
    // a number ('0' and digits) would make the loader expect an old one, so
    // the new database's own dump would not load back.
    if (const char* schema = prod_GetVersion(1); schema[0] != '0') {
        Msg_Print(MSG_ERROR,
                  "Installed schema version '%s' is not a schema number (etc/dbschema.ver); "
                  "cannot create database %s.\n",
                  schema, path);
        return 0;
    }
    const char* parent_text = Path_RemoveNameLast(path);
    // A path without a parent part falls back to the current directory, so the file system check
    // further down always has a directory name to ask about.
    const std::string parent = parent_text != nullptr && *parent_text != '\0' ? parent_text : ".";
    // Names that go into statements are checked before anything is made.
    if (dbspace != nullptr && !plain_name(dbspace)) {
        Msg_Print(MSG_ERROR, "The dbspace '%s' does not exist on the server.\n", dbspace);
        return 0;
    }
    if (server != nullptr && (std::string(server).size() >= kServerMax || !plain_name(server))) {
        Msg_Print(MSG_ERROR, "Cannot get hostname for database server %s.\n", server);
        return 0;
    }

    // From here on a failure must go through run.fail once something has been changed. The plain
    // returns in the next block are right only because at those points nothing has been made or
    // renamed.
    Run run;
    run.path = path;
    run.reuse = reuse;
    run.db = Path_AddName(path, "db");
    run.info = Path_AddName(run.db.c_str(), "DBINFO");
    run.saved = run.info + ".sav";
    if (Path_IsThere(path)) {
        if (!reuse) {
            Msg_Print(MSG_ERROR, "Database path already exists: %s.\n", path);
            return 0;
        }
        Msg_Print(MSG_PLAIN, "Database path %s exists.\n", path);
        if (Path_IsDir(run.db.c_str())) {
            if (Path_IsFile(run.info.c_str())) {
                // The old DBINFO is moved aside before the new one is written, and fail moves it
                // back. After a successful create this function leaves DBINFO.sav where it is.
                if (wendal_rename(run.info.c_str(), run.saved.c_str()) != 0) {
                    Msg_Print(MSG_ERROR, "Could not rename %s to %s\n", run.info.c_str(),
                              run.saved.c_str());
                    return 0;
                }
                Msg_Print(MSG_PLAIN, "Rename %s to %s\n", run.info.c_str(), run.saved.c_str());
                run.saved_info = true;
            }
        } else {
            // No saved DBINFO can exist in this branch, as there was no db folder to hold one, so
            // a plain return loses nothing.
            if (!make_dir(run.db)) return 0;
            run.made_db = true;
        }
    }

    // These checks come after the reuse preparation, so they leave through fail(-1). With reuse
    // that restores DBINFO and removes a new db folder; without reuse it does nothing, since the
    // directory is not made yet.
    if (!Path_IsAbsolute(path)) {
        Msg_Print(MSG_ERROR, "Path specified for database is not a UNC path: %s\n", path);
        return run.fail(-1);
    }
    // The path may not exist yet: its parent tells the file system.
    if (!Win_IsNTFS(Path_IsThere(path) ? path : parent.c_str())) {
        Msg_Print(MSG_ERROR, "Path specified for database is not on an NTFS drive: %s\n", path);
        return run.fail(-1);
    }
    if (filelimit != nullptr) {
        if (!Path_IsValidNameLimit(filelimit)) {
            Msg_Print(MSG_ERROR, "File limit specified is invalid (%s), should be of form '%s'.\n",
                      filelimit, "<file_length>.<ext_length>");
            return run.fail(-1);
        }
        if (!Path_CheckNameLimit(path, filelimit)) {
            Msg_Print(MSG_ERROR, "File name specified (%s) does not conform to file limit (%s).\n",
                      path, filelimit);
            return run.fail(-1);
        }
    }
    if (run.canceled(-1) == 0) return 0;

    std::string srv, host;
    {
        // The default server lookup fills in both the server and the host name, while a given
        // server needs only its host looked up. Both end as strings that outlive these buffers.
        char s[kServerMax] = {}, h[64] = {};
        if (server == nullptr) {
            if (Stvdbut_dflt_server(s, sizeof s, h, sizeof h) == nullptr) {
                Msg_Print(MSG_ERROR,
                          "Cannot get default database server.  Please specify /server option.\n");
                return run.fail(-1);
            }
            srv = s;
        } else {
            if (!Stvdbut_server_host(server, h, sizeof h)) {
                Msg_Print(MSG_ERROR, "Cannot get hostname for database server %s.\n", server);
                return run.fail(-1);
            }
            srv = server;
        }
        host = h;
    }
    Msg_Print(MSG_PLAIN, "Creating %s database %s.\n", kProduct, path);
    Msg_Print(MSG_DEBUG, "Server=%s, hostname=%s, path=%s, dbspace=%s, filelimit=%s, empty=%d.\n",
              srv.c_str(), host.c_str(), path, dbspace != nullptr ? dbspace : "NULL",
              filelimit != nullptr ? filelimit : "NULL", empty);

    if (!reuse) {
        Msg_Print(MSG_DEBUG, "Creating directory %s.\n", path);
        // make_dir clears up after itself, so a plain return is enough here. Once the path exists,
        // a failure to make db has to use fail(0), which removes the path again.
        if (!make_dir(path)) return 0;
        if (!make_dir(run.db)) return run.fail(0);
    }
    // Marked before DBINFO exists: a run killed from here on leaves a
    // directory that never looks whole.
    run.made_lock = !Path_IsFile((run.db + "/DBLOCK").c_str());
    if (!vrxdbpr_protect(path)) {
        Msg_Print(MSG_ERROR, "Database protect failed for %s.\n", path);
        return run.fail(0);
    }

    const std::string version = prod_GetVersion(0);
    const std::string kind = Stvdbut_dbms_name();
    Msg_Print(MSG_DEBUG, "VERSION=%s\nPLATFORM=%s\nDATABASE=%s\nHOSTNAME=%s\nDBPATH=%s\n",
              version.c_str(), "WINDOWS_NT", kind.c_str(), host.c_str(), path);
    Msg_Print(MSG_DEBUG, "Creating DBINFO file.\n");
    if (stvdbcr_interrupted()) {
        Msg_Print(MSG_PLAIN, "Database create canceled.\n");
        return run.fail(0);
    }
    // vrxdbdu_checks later compares a database's version, platform and kind with
    // prod_GetVersion(0), WINDOWS_NT and the two known kinds. A change to these values has to be
    // matched there, or dump and pack will refuse the new database.
    const std::string info_text = "VERSION=" + version + "\nPLATFORM=WINDOWS_NT\nDATABASE=" + kind +
                                  "\nHOSTNAME=" + host + "\nORHOST=" + host + "\nDBPATH=" + path +
                                  "\n";
    if (!write_new_file(run.info, info_text, "Cannot create file %s.\n")) return run.fail(0);

    Msg_Print(MSG_DEBUG, "Creating dbmode.inf file.\n");
    const std::string mode_file = Path_AddName(run.db.c_str(), "dbmode.inf");
    // With reuse an existing dbmode.inf is kept as it is, and a filelimit given to this run is
    // then not written. Otherwise a limit of 8.3 yields FILELIMIT=8.3 followed by CASE=LOWER, and
    // no limit yields the CASE line alone.
    if (!(reuse && Path_IsFile(mode_file.c_str()))) {
        std::string mode_text;
        if (filelimit != nullptr) mode_text += std::string("FILELIMIT=") + filelimit + "\n";
        mode_text += "CASE=LOWER\n";
        if (!write_new_file(mode_file, mode_text, "Cannot create file %s\n")) return run.fail(0);
    }

    if (run.canceled(0) == 0) return 0;
    if (kind != "stolvar" && kind != "oracle") {
        Msg_Print(MSG_ERROR, "Unknown database vendor: %s.\n", kind.c_str());
        return run.fail(0);
    }
    if (!Stvdbcr_create(srv.c_str(), path, dbspace, empty, 0)) {
        // The database side dropped whatever it created itself.
        Msg_Print(MSG_ERROR, "Database create failed.\n");
        return run.fail(0);
    }
    // This is set only after success. Set earlier, it would make fail drop a database that the
    // server side has already dropped; from here on each failure drops the database as well as the
    // files.
    run.made_server_db = true;
    if (run.canceled(2) == 0) return 0;

    Msg_Print(MSG_DEBUG, "Creating _timetag file.\n");
    const std::string tag = Path_AddName(path, "_timetag");
    if (!write_new_file(tag, "", "Cannot create timetag file.\n")) return run.fail(2);
    // With the empty flag this step is skipped, so this function does not lift the protection it
    // set above before it returns to the caller.
    if (!empty && !vrxdbunpr_unprotect(path)) {
        Msg_Print(MSG_ERROR, "Database unprotect failed for %s.\n", path);
        return run.fail(2);
    }
    Msg_Print(MSG_PLAIN, "Database create succeeded.\n");
    return 1;
}
