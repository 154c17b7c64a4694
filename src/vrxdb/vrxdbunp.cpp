// Unpack. The archiver extracts without owners or stored permissions and
// never DBINFO, DBLOCK or db/stolvardb, which stay create's: a pack cannot
// point the new directory at another server database or plant setuid
// files. A failure drops the server database and removes the directory; a
// reused directory (overwrite) keeps its files and only loses the server
// database, as load does.
#include "vrxdb/vrxdbunp.h"

#include <string>
#include <vector>

#include "db/dbutil/stvdbut.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/process_pipe.h"
#include "foundation/prod/prod.h"
#include "vrxdb/vrxdb_load.h"
#include "vrxdb/vrxdbcr.h"
#include "vrxdb/vrxdbdump.h"
#include "vrxdb/vrxdbunpr.h"

int vrxdbunp_unpack(const char* input, const char* path, const char* server, const char* space,
                    const char* overwrite_opt) {
    // Whether the option is present decides; its value is not read.
    const bool overwrite = overwrite_opt != nullptr;
    VrxdbLoadSetup setup;
    // A failure here returns without clean-up, since nothing has been created yet.
    if (!vrxdbld_checks(true, input, path, server, overwrite, overwrite, setup)) return 0;
    // clean_up is defined after this call, so a failed create returns directly and what it leaves
    // is not dealt with here.
    if (!vrxdbcr_create(setup.server.c_str(), path, space, nullptr, 1, overwrite ? 1 : 0)) {
        Msg_Print(MSG_ERROR, "Database create failed for database %s.\n", path);
        return 0;
    }
    // Chosen once for all later failures: 1 for a reused directory, whose files must survive, and
    // 2 for a new one.
    const int mode = overwrite ? 1 : 2;
    // Gives back 0 so that a failing step can clean up and report failure in one return statement.
    // Every failure from here to the end has to leave through it.
    auto clean_up = [&]() {
        vrxdbcr_cleanup(mode, path);
        return 0;
    };
    if (interrupt_IsSet()) {
        Msg_Print(MSG_PLAIN, "Database unpack canceled.  Cleaning up.\n");
        return clean_up();
    }
    // A source of "-" means standard input; this choice decides the message, the display line and
    // the way the archiver is run.
    const bool from_stdin = setup.source == "-";
    if (from_stdin)
        Msg_Print(MSG_PLAIN, "Extracting pack file from standard input.\n");
    else
        Msg_Print(MSG_PLAIN, "Extracting pack file %s.\n", setup.source.c_str());
    Msg_Print(MSG_DEBUG, "About to create command for execution\n");
    std::string tar, unzip;
    // The programs are looked up after the create, so a missing one also undoes the new database.
    if (!vrxdbdu_program(prod_GetUtilDir(), "bsdtar", "unpack", tar) ||
        !vrxdbdu_program(prod_GetUtilDir(), "vrx_unzip", "unpack", unzip))
        return clean_up();
    const char* abs = Path_MakeAbsolute(path);
    if (abs == nullptr) {
        Msg_Print(MSG_ERROR, "process_create_command failed.\n");
        return clean_up();
    }
    const std::string dir = abs;
    // The archive is read from standard input ("-"), whichever side feeds it, and -C puts the
    // members into the new directory. The owner option matters most for root, for whom the
    // archiver would otherwise restore the owners stored in the pack.
    std::vector<std::string> tar_items = {tar,
                                          "xf",
                                          "-",
                                          "-C",
                                          dir,
                                          "--no-same-owner",
                                          "--no-same-permissions",
                                          "--exclude",
                                          "db/DBINFO",
                                          "--exclude",
                                          "db/stolvardb",
                                          "--exclude",
                                          "db/DBLOCK"};
    std::vector<std::string> unzip_items = {unzip};
    std::vector<char*> tar_argv = vrxdbdu_argv(tar_items), unzip_argv = vrxdbdu_argv(unzip_items);
    // With standard input the archiver runs alone and inherits the stream; with a file, vrx_unzip
    // reads it and feeds the archiver. The two cases must match those of the execution below.
    const std::string line =
        from_stdin ? process_pipeline_display(tar_argv.data(), nullptr, nullptr, nullptr)
                   : process_pipeline_display(unzip_argv.data(), tar_argv.data(),
                                              setup.source.c_str(), nullptr);
    // The same bound as in pack, again measured on the display text: 4095 characters are accepted
    // and 4096 are not.
    if (line.size() >= 4096) {
        Msg_Print(MSG_ERROR, "process_create_command failed.\n");
        return clean_up();
    }
    Msg_Print(MSG_DEBUG, "About to chdir to %s\n", path);
    Msg_Print(MSG_DEBUG, "About to execute command: %s\n", line.c_str());
    vrxdbdu_flush();
    // Both ways deliver a single status, and anything but 0 counts as a failed extraction even if
    // some files have already arrived.
    const int status = from_stdin ? process_exec_argv_redirect(tar_argv.data(), nullptr, nullptr)
                                  : process_exec_pipe(unzip_argv.data(), tar_argv.data(),
                                                      setup.source.c_str(), nullptr, nullptr);
    vrxdbdu_flush();
    if (status != 0) {
        Msg_Print(MSG_ERROR, "Cannot extract pack file %s\n", setup.source.c_str());
        return clean_up();
    }
    // Asked again between extraction and load, as an interrupt during the extraction would
    // otherwise go unnoticed until the load had run.
    if (interrupt_IsSet()) {
        Msg_Print(MSG_PLAIN, "Database unpack canceled.  Cleaning up.\n");
        return clean_up();
    }
    Msg_Print(MSG_DEBUG, "Packfile extracted successfully.\n");
    // Asks for the server's kind, not the pack's, and stops before the load when that kind is
    // unknown.
    const std::string kind = Stvdbut_dbms_name();
    if (!vrxdbld_known_kind(kind.c_str())) {
        Msg_Print(MSG_ERROR, "Unknown database vendor: %s.\n", kind.c_str());
        return clean_up();
    }
    const std::string dumpz = dir + "/DBdump.Z";
    // A pack's DBdump.Z must be a plain file of its own, not a link.
    if (Path_IsLink(dumpz.c_str()) == 1) {
        Msg_Print(MSG_ERROR, "Cannot load database.\n");
        return clean_up();
    }
    // Loads from the extracted file into the server database that the create step made. A failure
    // drops that database again through clean_up.
    if (!Stvdbut_load(path, setup.server.c_str(), dumpz.c_str(), 1)) return clean_up();
    // A leftover DBdump.Z is no reason to undo a finished load, so this gives just a warning.
    if (!Path_Destroy(dumpz.c_str()))
        Msg_Print(MSG_WARNING, "Cannot remove file DBdump.Z\n");
    else
        Msg_Print(MSG_DEBUG, "Removed file DBdump.Z.\n");
    Msg_Print(MSG_DEBUG, "Successfully loaded database.\n");
    // Left until the load is done, so the database is not opened for use half filled. A failure
    // here undoes the whole unpack, loaded data included, because the caller would get a database
    // that is still protected.
    if (!vrxdbunpr_unprotect(path)) {
        Msg_Print(MSG_ERROR, "Database unprotect failed for %s.\n", path);
        return clean_up();
    }
    Msg_Print(MSG_PLAIN, "Database unpacked successfully.\n");
    return 1;
}
