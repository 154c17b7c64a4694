// Dump, and what dump and pack share: the checks on the database
// directory, the connection with the lock notice and the share locks held
// while the children read, and the target resolution. The dump writer runs
// from an argument vector; a dump to a file is staged beside it and renamed
// onto it only when the writer exited 0.
#include "vrxdb/vrxdbdump.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "db/dbutil/stvdbut.h"
#include "foundation/os/env.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/process_pipe.h"
#include "foundation/prod/prod.h"
#include "vrxdb/vrxdb_info.h"
#include "vrxdb/vrxdb_stage.h"
#include "vrxdb/vrxdbut.h"

// The shared functions take one of these two records instead of branching on the command. The word
// goes into their messages and the extension into the default file name.
const VrxdbOutKind kVrxdbDumpKind = {"dump", ".dmp", false};
const VrxdbOutKind kVrxdbPackKind = {"pack", ".vpk", true};

namespace {

constexpr std::size_t kInfoSize = 1025;
constexpr std::size_t kCommandMax = 4096;

// With ignore_case the kinds Oracle and oracle are equal, which is how pack compares; dump demands
// the exact lower-case text.
bool same(const char* a, const char* b, bool ignore_case) {
    return ignore_case ? strcasecmp(a, b) == 0 : std::string(a) == b;
}

bool canceled(const VrxdbOutKind& kind) {
    if (!interrupt_IsSet()) return false;
    Msg_Print(MSG_PLAIN, "Database %s canceled.\n", kind.word);
    return true;
}

}  // namespace

// The pointers lead straight into the strings, so the items must not be resized or changed while
// the vector is in use. Two items give three entries, the last one null, as the exec calls expect.
std::vector<char*> vrxdbdu_argv(std::vector<std::string>& items) {
    std::vector<char*> v;
    for (std::string& s : items) v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

// Text still buffered here would otherwise appear after the child's own output, or twice if a
// forked child flushed its copy of the buffer.
void vrxdbdu_flush() {
    std::fflush(stdout);
    std::fflush(stderr);
}

int vrxdbdu_program(const char* dir, const char* name, const char* word, std::string& out) {
    const char* joined = dir != nullptr ? Path_AddName(dir, name) : nullptr;
    // When there is no directory or the join fails, the bare name is stored, so the message below
    // still has something to show.
    out = joined != nullptr ? joined : name;
    if (joined == nullptr || Path_IsFile(out.c_str()) != 1) {
        Msg_Print(MSG_ERROR, "The file %s cannot be found.  The database %s cannot continue.\n",
                  out.c_str(), word);
        return 0;
    }
    return 1;
}

int vrxdbdu_checks(const VrxdbOutKind& kind, const char* path, const char* target,
                   std::string& absolute_target) {
    if (!vrxdbut_check_admin_user()) {
        if (errno == 0)
            Msg_Print(MSG_ERROR, "Must be CM Administrator to %s a database.\n", kind.word);
        return 0;
    }
    if (!Env_IsAscii(path)) {
        Msg_Print(MSG_ERROR,
                  "The path you have specified contains invalid characters.\nPlease ensure that "
                  "you enter ASCII characters only.\n");
        return 0;
    }
    if (!Path_IsThere(path)) {
        Msg_Print(MSG_ERROR, "Database path %s does not exist\n", path);
        return 0;
    }
    const char* joined = Path_AddName(path, "db");
    if (joined == nullptr) {
        Msg_Print(MSG_ERROR, "Path_AddName(%s, %s) returned NULL\n", path, "db");
        return 0;
    }
    const std::string db = joined;
    if (!Path_IsDir(db.c_str())) {
        Msg_Print(MSG_ERROR, "Database path %s does not exist\n", db.c_str());
        return 0;
    }
    // The three texts are read in one condition that stops at the first failure, so none of these
    // buffers is used before it has been filled.
    char version[kInfoSize], platform[kInfoSize], database[kInfoSize];
    if (!vrxdb_info(path, VRXDB_INFO_VERSION, version, sizeof version) ||
        !vrxdb_info(path, VRXDB_INFO_PLATFORM, platform, sizeof platform) ||
        !vrxdb_info(path, VRXDB_INFO_DATABASE, database, sizeof database)) {
        Msg_Print(MSG_ERROR, "Error retrieving information about database %s\n", path);
        return 0;
    }
    if (strcasecmp(platform, "WINDOWS_NT") != 0) {
        Msg_Print(MSG_ERROR,
                  "Incompatible database platform: %s\n  Expected database platform: %s\n",
                  platform, "WINDOWS_NT");
        return 0;
    }
    // A null release becomes an empty string, which strcasecmp can take; it then fails to match
    // any version that is not empty.
    const std::string release = prod_GetVersion(0) != nullptr ? prod_GetVersion(0) : "";
    if (strcasecmp(version, release.c_str()) != 0) {
        Msg_Print(MSG_ERROR, "Incompatible database version: %s\n  Expected version: %s\n", version,
                  release.c_str());
        return 0;
    }
    if (!same(database, "stolvar", kind.kind_ignore_case) &&
        !same(database, "oracle", kind.kind_ignore_case)) {
        Msg_Print(MSG_ERROR, "Unrecognized database %s, cannot %s\n", database, kind.word);
        return 0;
    }
    if (canceled(kind)) return 0;
    // Clearing first means that a missing target comes back as an empty string. vrxdb_dump turns
    // that back into null, which selects the default file name.
    absolute_target.clear();
    if (target != nullptr) {
        if (std::string(target) == "-") {
            absolute_target = "-";
        } else {
            const char* abs = Path_MakeAbsolute(target);
            if (abs == nullptr) {
                Msg_Print(MSG_ERROR, "Error making path absolute: %s\n", target);
                return 0;
            }
            absolute_target = abs;
        }
    }
    return 1;
}

// The order is fixed: name, connection, notice, locks, run, unlock. The callback is called
// directly and finishes before this function returns, so its data may live on the caller's stack.
int vrxdbdu_locked(const VrxdbOutKind& kind, const char* path, int lock_flag,
                   int (*run)(const char* connection_name, void* data), void* data) {
    char name[kInfoSize];
    if (!Stvdbut_get_database_name(path, name, sizeof name)) {
        Msg_Print(MSG_ERROR, "Cannot get database name for %s\n", path);
        return 0;
    }
    if (!Stvdbut_init_db_connection(path)) {
        Msg_Print(MSG_ERROR,
                  "Cannot %s database %s since information needed to connect to the database "
                  "server cannot be set.\n",
                  kind.word, path);
        return 0;
    }
    if (canceled(kind)) return 0;
    int level = 0;
    if (lock_flag) {
        // The notice goes out before the locks are requested, so users are told first.
        Stvdbut_send_lock_message(path, kind.word);
        // The returned level is handed back to Stvdbut_unlock_db later, so it must be kept; only
        // -1 means failure.
        level = Stvdbut_lock_db(name);
        if (level == -1) {
            Msg_Print(MSG_ERROR,
                      "Could not lock database %s, %s cannot complete.  Exiting vrxdb %s "
                      "command.\n",
                      name, kind.word, kind.word);
            return 0;
        }
    }
    // With the locks held, a cancel must not return straight away. It only sets the result to 0,
    // so the unlock below still takes place.
    int result = canceled(kind) ? 0 : run(name, data);
    // A failed unlock turns a good run into a failure, even though the output may already be
    // complete at its target.
    if (lock_flag && !Stvdbut_unlock_db(level)) {
        Msg_Print(MSG_ERROR,
                  "Could not unlock database %s.  The %s did not complete successfully.\n", path,
                  kind.word);
        result = 0;
    }
    return result;
}

// Take the path /data/proj and dump. No target gives proj.dmp in the current directory, the
// existing directory /out gives /out/proj.dmp, /out/a.dmp stays as it is, and a single dash
// selects standard output.
int vrxdbdu_resolve_target(const VrxdbOutKind& kind, const char* path, const char* target,
                           VrxdbOutTarget& out) {
    const char* last_text = Path_GetNameLast(path);
    if (last_text == nullptr) {
        Msg_Print(MSG_ERROR, "Path_GetNameLast(%s) failed.\n", path);
        return 0;
    }
    // Copied before the next Path_ call, so the name does not depend on how long the returned
    // pointer stays valid.
    const std::string last = last_text;
    const char* db = Path_AddName(path, "db");
    if (db == nullptr) {
        Msg_Print(MSG_ERROR, "Path_AddName(%s, %s) failed.\n", path, "db");
        return 0;
    }
    out.db = db;
    out.to_stdout = false;
    const std::string file_name = last + kind.extension;
    if (target == nullptr || *target == '\0') {
        const char* cwd = Path_GetCurrent();
        const char* joined = cwd != nullptr ? Path_AddName(cwd, file_name.c_str()) : nullptr;
        if (joined == nullptr) {
            Msg_Print(MSG_ERROR, "Path_AddName(%s, %s) failed.\n", cwd != nullptr ? cwd : "",
                      file_name.c_str());
            return 0;
        }
        out.file = joined;
    } else if (std::string(target) == "-") {
        out.to_stdout = true;
        // The caller's structure may hold an older name, so it is cleared; the db folder has
        // already been filled in and is valid in this case too.
        out.file.clear();
        return 1;
    } else {
        const char* parent_text = Path_RemoveNameLast(target);
        // An empty parent is read as the root, which fits the absolute targets that vrxdbdu_checks
        // hands on. Create uses the current directory in the same place.
        const std::string parent =
            parent_text != nullptr && *parent_text != '\0' ? parent_text : "/";
        if (!Path_IsDir(parent.c_str())) {
            Msg_Print(MSG_ERROR, "Parent %sfile directory does not exist: %s.\n", kind.word,
                      parent.c_str());
            return 0;
        }
        out.file = target;
        if (Path_IsDir(target)) {
            const char* joined = Path_AddName(target, file_name.c_str());
            if (joined == nullptr) {
                Msg_Print(MSG_ERROR, "Path_AddName(%s, %s) failed.\n", target, file_name.c_str());
                return 0;
            }
            out.file = joined;
        }
    }
    // Only a writable regular file may be replaced, and a directory that already has the default
    // file name is refused. Nothing is removed here, so a later failure does not cost the old file
    // at this step.
    if (Path_IsThere(out.file.c_str())) {
        if (Path_IsFile(out.file.c_str()) == 1 && Path_IsWritable(out.file.c_str()) == 1) {
            Msg_Print(MSG_PLAIN, "File %s already exists.  It will be recreated.\n",
                      out.file.c_str());
        } else {
            Msg_Print(MSG_ERROR,
                      "A file or directory named %s already exists and is not writeable.\n",
                      out.file.c_str());
            return 0;
        }
    }
    return 1;
}

// Runs inside vrxdbdu_locked when it is reached through Stvdbdu_dump; called directly, it takes no
// locks itself. The target is settled and the writer program found before any output file is
// opened.
int Stvdbdu_run_dump(const char* path, const char* target, const char* connection_name) {
    VrxdbOutTarget out;
    if (!vrxdbdu_resolve_target(kVrxdbDumpKind, path, target, out)) return 0;
    std::string writer;
    if (!vrxdbdu_program(prod_GetDbutilDir(), "vrxdb_dump_stv", "dump", writer)) return 0;
    if (out.to_stdout)
        Msg_Print(MSG_PLAIN, "\nDumping database %s to standard output\n\n", out.db.c_str());
    else
        Msg_Print(MSG_PLAIN, "\nDumping database %s to %s\n\n", out.db.c_str(), out.file.c_str());
    std::string conn = connection_name;
    // The array points into writer and conn, so both strings must stay unchanged until the child
    // has finished. conn exists as a copy because the vector needs writable characters.
    std::vector<char*> argv = {writer.data(), conn.data(), nullptr};
    // This line serves only for the length check and the messages; the child gets the argument
    // array, so nothing in the line is parsed again. A line of 4095 characters passes and one of
    // 4096 is refused.
    const std::string line = process_pipeline_display(argv.data(), nullptr, nullptr,
                                                      out.to_stdout ? nullptr : out.file.c_str());
    if (line.size() >= kCommandMax) {
        Msg_Print(MSG_ERROR, "could not build dump command\n");
        Msg_Print(MSG_DEBUG, "process_create_command failed.\n");
        return 0;
    }
    Msg_Print(MSG_DEBUG, "About to execute command: %s\n", line.c_str());
    if (interrupt_IsSet()) {
        Msg_Print(MSG_PLAIN, "Database dump canceled.\n");
        return 0;
    }
    VrxdbStagedFile staged;
    // For standard output no staging file is opened, and the commit further down is skipped under
    // the same condition. The two tests must stay in step.
    if (!out.to_stdout && !staged.open(out.file)) return 0;
    vrxdbdu_flush();
    const int status = process_exec_argv_redirect_fd(argv.data(), -1, staged.fd());
    vrxdbdu_flush();
    // Returning here leaves the staged file uncommitted, so a partial dump does not take the place
    // of an existing one.
    if (status != 0) {
        Msg_Print(MSG_ERROR, "%s failed during vrxdb dump.\n", writer.c_str());
        Msg_Print(MSG_DEBUG, "process_exec_system_redirect(%s) return status = %d\n", line.c_str(),
                  status);
        return 0;
    }
    if (!out.to_stdout && !staged.commit()) return 0;
    if (out.to_stdout)
        Msg_Print(MSG_PLAIN, "\nDatabase %s dumped to standard output.\n", path);
    else
        Msg_Print(MSG_PLAIN, "\nDatabase %s dumped to file %s\n", path, out.file.c_str());
    return 1;
}

namespace {

// Carries the two arguments that the callback signature has no room for. It borrows the pointers,
// so the texts must last until the locked run is over.
struct DumpRun {
    const char* path;
    const char* target;
};

int run_dump(const char* connection_name, void* data) {
    // The cast is valid only because Stvdbdu_dump pairs this callback with a DumpRun; the two must
    // be changed together.
    const DumpRun* d = static_cast<const DumpRun*>(data);
    return Stvdbdu_run_dump(d->path, d->target, connection_name);
}

}  // namespace

int Stvdbdu_dump(const char* path, const char* target, int lock_flag) {
    DumpRun d{path, target};
    return vrxdbdu_locked(kVrxdbDumpKind, path, lock_flag, run_dump, &d);
}

int vrxdb_dump(const char* path, const char* target, int lock_flag) {
    std::string absolute;
    if (!vrxdbdu_checks(kVrxdbDumpKind, path, target, absolute)) return 0;
    // The closing message appears only after the locks were released without error, since an
    // unlock failure also comes back as 0.
    if (!Stvdbdu_dump(path, absolute.empty() ? nullptr : absolute.c_str(), lock_flag)) return 0;
    Msg_Print(MSG_PLAIN, "%s is dumped\n", path);
    return 1;
}
