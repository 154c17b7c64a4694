// Copy. The destination is marked (protected) and names its own server
// database from the moment it exists: its directory and db folder are made,
// DBLOCK and db/stolvardb written first, and the file copy leaves out the
// source's stolvardb and DBLOCK; DBPATH is rewritten right after the files
// land. A kill at any point leaves a protected directory that names only
// the destination's database, which delete removes without touching the
// source. The source is dumped with -l, so writers wait while it is read.
#include "vrxdb/vrxdbcp.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "db/dbutil/stvdbut.h"
#include "foundation/os/env.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/process_pipe.h"
#include "foundation/os/winsvc.h"
#include "foundation/prod/prod.h"
#include "vrxdb/dbside/stvdbcr.h"
#include "vrxdb/vrxdb_info.h"
#include "vrxdb/vrxdbcr.h"
#include "vrxdb/vrxdbdump.h"
#include "vrxdb/vrxdbpr.h"
#include "vrxdb/vrxdbunpr.h"
#include "vrxdb/vrxdbut.h"

namespace {

constexpr std::size_t kInfoSize = 1025;
constexpr std::size_t kCommandMax = 4096;

bool canceled() {
    if (!interrupt_IsSet()) return false;
    Msg_Print(MSG_PLAIN, "Database copy canceled.\n");
    return true;
}

// A null result from Path_AddName becomes an empty string, so callers test with empty() instead of
// building a std::string from null.
std::string joined(const std::string& a, const char* b) {
    const char* p = Path_AddName(a.c_str(), b);
    return p != nullptr ? p : "";
}

// Step 8's rule: the destination's name on the first line, then what
// followed the source file's first word. The new file is made exclusively.
bool write_name_file(const std::string& from, const std::string& to, const std::string& name) {
    std::FILE* in = std::fopen(from.c_str(), "re");
    if (in == nullptr) {
        Msg_Print(MSG_ERROR, "Could not open file %s.  Cannot continue with the database copy.\n",
                  from.c_str());
        return false;
    }
    // O_EXCL refuses a name that already exists, so a leftover file has to go first. O_NOFOLLOW
    // also refuses a symbolic link in the last part of the path.
    unlink(to.c_str());
    const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        // When fdopen fails, the bare descriptor still belongs to this function. Once it succeeds,
        // fclose on out closes the descriptor too.
        if (fd >= 0) close(fd);
        std::fclose(in);
        Msg_Print(MSG_ERROR, "Could not open file %s.  Cannot continue with the database copy.\n",
                  to.c_str());
        return false;
    }
    bool ok = std::fprintf(out, "%s\n", name.c_str()) > 0;
    // Three loops skip leading blanks, the first word and the blanks after it; the rest is copied
    // as it is. A source of "old@srv", newline, "x" with the name "new@srv" gives "new@srv",
    // newline, "x". A file holding just one word gives the new name alone.
    int c = std::fgetc(in);
    while (c != EOF && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) c = std::fgetc(in);
    while (c != EOF && !(c == ' ' || c == '\t' || c == '\n' || c == '\r')) c = std::fgetc(in);
    while (c != EOF && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) c = std::fgetc(in);
    for (; ok && c != EOF; c = std::fgetc(in)) ok = std::fputc(c, out) != EOF;
    // fgetc returns EOF for a read error as well as for the end of the file, so ferror has to tell
    // them apart, and before the stream is closed.
    ok = !std::ferror(in) && ok;
    std::fclose(in);
    // fclose stands first in the expression so that it runs even when ok is already false. Its
    // result counts because buffered text may be written only now.
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        Msg_Print(MSG_ERROR, "Could not open file %s.  Cannot continue with the database copy.\n",
                  to.c_str());
        return false;
    }
    if (!Fs_MakeFileSecure(to.c_str(), 1)) {
        Msg_Print(MSG_ERROR, "Failed to make file secure: %s.\n", to.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Returns 0 whatever happens, so a failing step can end with "return vrxdbcp_cleanup(...)". The
// copy passes mode 0 until the server database has been created and mode 2 after that.
int vrxdbcp_cleanup(const char* destination, int mode) {
    if (!vrxdbcr_cleanup(mode, destination)) Msg_Print(MSG_ERROR, "Could not cleanup properly.\n");
    return 0;
}

int Stvdbcp_copy_files(const char* source, const char* destination) {
    if (!Stvdbut_init_db_connection(source)) {
        Msg_Print(MSG_ERROR,
                  "Cannot copy database %s since information needed to connect to the database "
                  "server cannot be set.\n",
                  source);
        return 0;
    }
    std::string tar;
    if (!vrxdbdu_program(prod_GetUtilDir(), "bsdtar", "copy", tar)) return 0;
    // The first tar writes the archive of the source to its standard output and the second unpacks
    // it from standard input, with no archive file between. Packing "." gives member names that
    // start with "./", which is why the excludes are written that way; unpacking then cannot
    // replace a db/stolvardb or db/DBLOCK already in the destination.
    std::vector<std::string> out_items = {
        tar,         "cf",          "-", "-C", source, "--exclude", "./db/stolvardb",
        "--exclude", "./db/DBLOCK", "."};
    std::vector<std::string> in_items = {tar, "xf", "-", "-C", destination};
    // The argv vectors hold plain char pointers and own no text, so the item lists have to stay
    // alive until the pipeline has finished.
    std::vector<char*> out_argv = vrxdbdu_argv(out_items), in_argv = vrxdbdu_argv(in_items);
    const std::string line =
        process_pipeline_display(out_argv.data(), in_argv.data(), nullptr, nullptr);
    // The joined line is used for this limit and for messages; the programs are started from the
    // argv vectors. A line of 4095 characters passes, one of 4096 is refused.
    if (line.size() >= kCommandMax) {
        Msg_Print(MSG_ERROR, "could not build tar command\n");
        Msg_Print(MSG_DEBUG, "command length too long\n");
        return 0;
    }
    Msg_Print(MSG_DEBUG, "About to execute command: %s\n", line.c_str());
    if (canceled()) return 0;
    Msg_Print(MSG_PLAIN, "\nCopying database files.  This could take a few minutes.\n");
    vrxdbdu_flush();
    const int status =
        process_exec_pipe(out_argv.data(), in_argv.data(), nullptr, nullptr, nullptr);
    vrxdbdu_flush();
    if (status != 0) {
        Msg_Print(MSG_ERROR, "%s failed during vrxdb copy.\n", tar.c_str());
        Msg_Print(MSG_DEBUG, "process_exec_system(%s) returned %d\n", line.c_str(), status);
        return 0;
    }
    return 1;
}

// Takes the server's database names, not paths. Dump and load run as one pipeline, so the data is
// not stored on disk between them, and the destination database must already exist.
int Stvdbcp_dump_load(const char* source_name, const char* destination_name) {
    std::string loader, writer;
    // Both programs are looked up before anything starts, so a missing one does not leave half a
    // pipeline running.
    if (!vrxdbdu_program(prod_GetDbutilDir(), "vrxdb_load_stv", "copy", loader) ||
        !vrxdbdu_program(prod_GetDbutilDir(), "vrxdb_dump_stv", "copy", writer))
        return 0;
    std::vector<std::string> dump_items = {writer, source_name, "-l"};
    std::vector<std::string> load_items = {loader, destination_name};
    std::vector<char*> dump_argv = vrxdbdu_argv(dump_items), load_argv = vrxdbdu_argv(load_items);
    const std::string line =
        process_pipeline_display(dump_argv.data(), load_argv.data(), nullptr, nullptr);
    if (line.size() >= kCommandMax) {
        Msg_Print(MSG_ERROR, "Command length is too long\n");
        Msg_Print(MSG_DEBUG, "Cannot finsh making command\n");
        return 0;
    }
    if (canceled()) return 0;
    Msg_Print(MSG_DEBUG, "About to execute command:  %s\n", line.c_str());
    Msg_Print(MSG_PLAIN, "Dumping data from %s and loading it into %s.\n", source_name,
              destination_name);
    vrxdbdu_flush();
    const int status =
        process_exec_pipe(dump_argv.data(), load_argv.data(), nullptr, nullptr, nullptr);
    vrxdbdu_flush();
    // Part of the data may already be loaded when this fails; nothing is undone here, and the
    // caller's clean-up in mode 2 deals with the destination.
    if (status != 0) {
        Msg_Print(MSG_ERROR, "Cannot dump or load database.\n");
        Msg_Print(MSG_DEBUG, "process_exec_system(%s) returned %d\n", line.c_str(), status);
        return 0;
    }
    return 1;
}

// Does the work without the administrator, version and existing-destination checks, which are in
// vrxdbcp_copy. source, destination and kind must not be null. Whatever can be refused is refused
// before the first directory is made; after that, each failure goes through vrxdbcp_cleanup.
int vrxdbcp_copy_database(const char* source, const char* destination, const char* space,
                          const char* kind) {
    if (!Env_IsAscii(source)) {
        Msg_Print(MSG_ERROR,
                  "The source path you have specified contains invalid characters.\nPlease ensure "
                  "that you enter ASCII characters only.\n");
        return 0;
    }
    if (!Env_IsAscii(destination)) {
        Msg_Print(MSG_ERROR,
                  "The destination path you have specified contains invalid characters. \nPlease "
                  "ensure that you enter ASCII characters only.\n");
        return 0;
    }
    const char* name_file = strcasecmp(kind, "oracle") == 0 ? "oracledb" : "stolvardb";
    const char* dbspace = space != nullptr ? space : "vrx";
    char src_name[kInfoSize], dst_name[kInfoSize];
    if (!Stvdbut_get_database_name(source, src_name, sizeof src_name)) {
        Msg_Print(MSG_ERROR, "Unable to read database name from stolvar file.\n");
        return 0;
    }
    const std::string src_conn = src_name;
    // The part after '@' is the server: "abc@srv1" has '@' at 3, so the server is "srv1". The
    // destination's name is built with the same server, so both databases live on one.
    const std::size_t at = src_conn.find('@');
    if (at == std::string::npos) {
        Msg_Print(MSG_ERROR, "Database name %s does not contain server name.\n", src_name);
        return 0;
    }
    const std::string server = src_conn.substr(at + 1);
    if (Stvdbut_create_database_name(destination, server.c_str(), dst_name, sizeof dst_name) ==
        nullptr) {
        Msg_Print(MSG_ERROR, "Cannot create STOLVAR database %s name\n", destination);
        return 0;
    }
    const std::string dst_conn = dst_name;
    for (const char* p : {source, destination}) {
        if (Path_GetNameLast(p) == nullptr) {
            Msg_Print(MSG_ERROR, "Path_GetNameLast(%s) failed.\n", p);
            return 0;
        }
    }
    const std::string src_db = joined(source, "db"), dst_db = joined(destination, "db");
    const std::string src_file = joined(src_db, name_file), dst_file = joined(dst_db, name_file);
    if (src_db.empty() || dst_db.empty() || src_file.empty() || dst_file.empty()) {
        Msg_Print(MSG_ERROR, "PathAddName(%s, %s) returned NULL\n", destination, "db");
        return 0;
    }
    // The source's own mark decides whether the copy stays marked at the end.
    const bool source_marked = Path_IsFile(joined(src_db, "DBLOCK").c_str()) == 1;

    Msg_Print(MSG_DEBUG, "Creating directory %s.\n", destination);
    if (!Fs_mksecuredir(destination, 1)) {
        Msg_Print(MSG_ERROR, "Cannot create directory %s.\n", destination);
        // A plain 0, since the destination directory was not made and there is nothing to clean
        // up. From the next step on there is.
        return 0;
    }
    if (!Fs_mksecuredir(dst_db.c_str(), 1)) {
        Msg_Print(MSG_ERROR, "Cannot create directory %s.\n", dst_db.c_str());
        return vrxdbcp_cleanup(destination, 0);
    }
    // The mark goes on before any file is copied and comes off only at the very end, so an
    // unfinished copy stays protected.
    if (!vrxdbpr_protect(destination)) return vrxdbcp_cleanup(destination, 0);
    if (!write_name_file(src_file, dst_file, dst_conn)) return vrxdbcp_cleanup(destination, 0);
    if (!Stvdbcp_copy_files(source, destination)) {
        Msg_Print(MSG_ERROR,
                  "Could not copy source database directory to destination database directory.\n");
        return vrxdbcp_cleanup(destination, 0);
    }
    const std::string dst_info = joined(dst_db, "DBINFO");
    // DBINFO arrived with the source's files and still carries the source's DBPATH, so it is
    // corrected before any further step can fail.
    if (!vrxdb_info_write_value(dst_info.c_str(), "DBPATH", destination, dst_db.c_str())) {
        Msg_Print(MSG_ERROR, "Could not change value of DBPATH in DBINFO file for %s\n",
                  destination);
        return vrxdbcp_cleanup(destination, 0);
    }
    if (canceled()) return vrxdbcp_cleanup(destination, 0);
    // If this fails, the clean-up still uses mode 0; once it has succeeded, the later failures use
    // mode 2, because a server database now exists as well.
    if (!Stvdbcr_create(server.c_str(), destination, dbspace, 1, 1)) {
        Msg_Print(MSG_ERROR, "STOLVAR database create failed.\n");
        return vrxdbcp_cleanup(destination, 0);
    }
    if (!Stvdbcp_dump_load(src_conn.c_str(), dst_conn.c_str())) {
        Msg_Print(MSG_ERROR, "Could not dump source database or load into destination database.\n");
        return vrxdbcp_cleanup(destination, 2);
    }
    if (!dbu_open_db(dst_conn.c_str(), 1)) {
        Msg_Print(MSG_ERROR, "Cannot open database %s\n", dst_conn.c_str());
        return vrxdbcp_cleanup(destination, 2);
    }
    // Takes no database argument and works on the connection opened just above. The indexes are
    // built after the load, so they cover the loaded rows.
    if (!indexm_create_all_indexes()) {
        Msg_Print(MSG_ERROR, "Cannot create indices for new database.\n");
        return vrxdbcp_cleanup(destination, 2);
    }
    Msg_Print(MSG_DEBUG, "Successfully created indices.\n");
    if (!dbu_close()) {
        Msg_Print(MSG_ERROR, "Cannot close database.\n");
        return vrxdbcp_cleanup(destination, 2);
    }
    // Written a second time so that the final value is the destination, whatever the create and
    // load steps left in the file.
    if (!vrxdb_info_write_value(dst_info.c_str(), "DBPATH", destination, dst_db.c_str())) {
        Msg_Print(MSG_ERROR, "Could not change value of DBPATH in DBINFO file for %s\n",
                  destination);
        return vrxdbcp_cleanup(destination, 2);
    }
    // A marked source gives a marked copy. Otherwise the mark is lifted as the last change, and a
    // failure here still discards the whole copy.
    if (!source_marked && !vrxdbunpr_unprotect(destination)) return vrxdbcp_cleanup(destination, 2);
    Msg_Print(MSG_PLAIN,
              "\nDatabase %s has DBPATH=%s.  It can be changed (if needed) by using:  \n\n\tvrxdb "
              "info /keyword DBPATH /value <newdbpath>\n\n",
              destination, destination);
    return 1;
}

int vrxdbcp_copy(const char* source, const char* destination, const char* space) {
    if (!vrxdbut_check_admin_user()) {
        // The message is printed only when errno is 0; with another value the function returns 0
        // without adding one.
        if (errno == 0) Msg_Print(MSG_ERROR, "Must be CM Administrator to copy a database.\n");
        return 0;
    }
    if (source == nullptr || *source == '\0') {
        Msg_Print(MSG_ERROR, "A path is required for the source database.\n");
        return 0;
    }
    if (destination == nullptr || *destination == '\0') {
        Msg_Print(MSG_ERROR, "A path is required for the destination database.\n");
        return 0;
    }
    const char* parent_text = Path_RemoveNameLast(destination);
    // A bare name has no parent text, so the current folder stands in for the tests that follow; a
    // relative destination is then refused by the absolute path test below.
    const std::string parent = parent_text != nullptr && *parent_text != '\0' ? parent_text : ".";
    if (!Path_IsDir(parent.c_str())) {
        Msg_Print(MSG_ERROR, "Destination database parent directory does not exist: %s.\n",
                  parent.c_str());
        return 0;
    }
    // The destination must be new: the copy creates this directory itself, and its failure
    // clean-ups are given this path.
    if (Path_IsThere(destination)) {
        Msg_Print(MSG_ERROR, "Destination database path already exists: %s.\n", destination);
        return 0;
    }
    if (!Path_IsThere(source)) {
        Msg_Print(MSG_ERROR, "Source database path %s does not exist\n", source);
        return 0;
    }
    // The name goes into the server's statements.
    if (!vrxdbut_require_db_name(destination)) return 0;
    if (!Path_IsAbsolute(destination)) {
        Msg_Print(MSG_ERROR, "Path specified for destination database is not a UNC path: %s\n",
                  destination);
        return 0;
    }
    if (!Win_IsNTFS(source)) {
        Msg_Print(MSG_ERROR, "Path specified for source database is not on an NTFS drive: %s\n",
                  source);
        return 0;
    }
    // The parent is tested in place of the destination, which does not exist yet, though the
    // message names the destination.
    if (!Win_IsNTFS(parent.c_str())) {
        Msg_Print(MSG_ERROR,
                  "Path specified for destination database is not on an NTFS drive: %s\n",
                  destination);
        return 0;
    }
    const char* db_text = Path_AddName(source, "db");
    if (db_text == nullptr) {
        Msg_Print(MSG_ERROR, "Path_AddName(%s, %s) returned NULL\n", source, "db");
        return 0;
    }
    const std::string db = db_text;
    if (!Path_IsDir(db.c_str())) {
        Msg_Print(MSG_ERROR, "Database path %s does not exist\n", db.c_str());
        return 0;
    }
    char version[kInfoSize], platform[kInfoSize], filelimit[kInfoSize], database[kInfoSize];
    // The values are read in turn and the first failure ends the copy, so all four buffers are
    // filled when the comparisons below use them.
    if (!vrxdb_info(source, VRXDB_INFO_VERSION, version, sizeof version) ||
        !vrxdb_info(source, VRXDB_INFO_PLATFORM, platform, sizeof platform) ||
        !vrxdb_info(source, VRXDB_INFO_FILELIMIT, filelimit, sizeof filelimit) ||
        !vrxdb_info(source, VRXDB_INFO_DATABASE, database, sizeof database)) {
        Msg_Print(MSG_ERROR, "Could not retrieve information about database %s\n", source);
        return 0;
    }
    // A missing product version becomes an empty string, which matches only a database whose
    // version is empty too; strcasecmp is thus not given a null.
    const std::string release = prod_GetVersion(0) != nullptr ? prod_GetVersion(0) : "";
    if (strcasecmp(version, release.c_str()) != 0) {
        Msg_Print(MSG_ERROR, "Incompatible database version: %s\n  Expected version: %s\n", version,
                  release.c_str());
        return 0;
    }
    if (strcasecmp(platform, "WINDOWS_NT") != 0) {
        Msg_Print(MSG_ERROR,
                  "Incompatible database platform: %s\n  Expected database platform: %s\n",
                  platform, "WINDOWS_NT");
        return 0;
    }
    if (strcasecmp(database, "stolvar") != 0 && strcasecmp(database, "oracle") != 0) {
        Msg_Print(MSG_ERROR, "Unrecognized database %s, cannot copy\n", database);
        return 0;
    }
    const char* last = Path_GetNameLast(destination);
    const std::string dst_last = last != nullptr ? last : destination;
    // The new name is tested only when the source has a limit that Path_IsValidNameLimit accepts;
    // an empty or unknown limit lets any name through here.
    if (*filelimit != '\0' && Path_IsValidNameLimit(filelimit) &&
        !Path_CheckNameLimit(dst_last.c_str(), filelimit)) {
        Msg_Print(MSG_ERROR,
                  "Destination database name %s does not conform to %s file name format.\n",
                  dst_last.c_str(), filelimit);
        return 0;
    }
    Msg_Print(MSG_PLAIN, "Copying database %s to %s\n", source, destination);
    // The last chance to stop with nothing created; interrupts seen later, inside
    // vrxdbcp_copy_database, go through its clean-up.
    if (canceled()) return 0;
    // The database value read from the source is passed on as kind, where "oracle" selects
    // oracledb as the name file and "stolvar" selects stolvardb.
    if (!vrxdbcp_copy_database(source, destination, space, database)) return 0;
    Msg_Print(MSG_PLAIN, "%s is copied to %s\n", source, destination);
    return 1;
}
