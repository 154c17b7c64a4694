// Server deletion (srvdelet.h). Chunk paths are taken whole from the
// listing (a blank in a path never shifts which word is deleted), deletes
// never follow links, and a log is emptied only once its copy is safely in
// place: copied to a temporary file beside it, then renamed to ".sav".
#include "vrxdb/server/srvdelet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/os/env.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "vrxdb/server/srvcreat.h"
#include "vrxdb/server/srvstatu.h"
#include "vrxdb/server/stlvenv.h"
#include "vrxdb/server/stlvinfo.h"

namespace {

// The retry budget belongs to the whole deletion, not to one chunk file: at most 5 pauses of 3000
// ms, so 15 seconds of waiting in total.
constexpr int kDeleteRetries = 5;
constexpr int kRetryPauseMs = 3000;

// The result is a view into the caller's text, so that text must outlive it. Stripping '\r' lets
// lines ending in CR LF parse like plain ones.
std::string_view trim(std::string_view s) {
    std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// write may take only part of the data, so the loop advances by what was accepted until nothing is
// left. A return of 0 counts as failure, which keeps the loop from spinning without progress.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies an existing regular file to path.sav through a temporary file in
// the same folder; false leaves any earlier .sav as it was.
bool save_copy(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so a link
    // in place of the log is neither copied nor, later, emptied.
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    struct stat st;
    // The check is made on the open descriptor, so the file tested is the same one that is read
    // below. Folders, devices and pipes are refused.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    // Keeping the temporary file in the log's own folder keeps the rename below within one file
    // system. mkostemp overwrites the six X's in place, so tmp holds the real name afterwards.
    std::string tmp = path + ".sav.XXXXXX";
    int out = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A negative count is a read error and spoils the copy; 0 is the normal end of the file.
        // Both leave the loop on the next line.
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!write_all(out, buf, static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    // mkostemp creates the file readable by its owner only, so the log's own permission bits are
    // put on the copy. The fsync comes before the rename, so the ".sav" name is not given to data
    // that has yet to reach the disk.
    ok = ok && ::fchmod(out, st.st_mode & 0777) == 0 && ::fsync(out) == 0;
    // close stands on the left of && so that it runs even after an earlier failure, and its own
    // error also counts against the copy.
    ok = ::close(out) == 0 && ok;
    ::close(in);
    // rename replaces an earlier ".sav" in one step; until then the old copy is untouched. If
    // anything failed, only the temporary file is removed.
    ok = ok && ::rename(tmp.c_str(), (path + ".sav").c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// Saves and empties one log named by a configuration parameter.
void save_log(const char* config, const char* param, const char* missing, const char* copy_failed,
              const char* open_failed) {
    char path[SRVINFO_VALUE_MAX + 1];
    // A parameter that can't be read, like the failures below, gives only a warning: the function
    // returns nothing, and the deletion goes on with its next step.
    if (!SrvInfo_GetParam(config, param, path)) {
        Msg_Print(MSG_WARNING, "%s", missing);
        return;
    }
    std::string p = path;
    if (!save_copy(p)) {
        // The log stays whole when its copy could not be made.
        Msg_Print(MSG_WARNING, copy_failed, path);
        return;
    }
    Msg_Print(MSG_DEBUG, "A copy of the %s has been saved as %s\n", path, (p + ".sav").c_str());
    // Opening with O_TRUNC empties the log but keeps the file itself, with its owner and
    // permissions. Without O_CREAT, a log that has vanished since the copy is reported rather than
    // created anew.
    int fd = ::open(path, O_RDWR | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        Msg_Print(MSG_WARNING, open_failed, path);
        return;
    }
    ::close(fd);
}

}  // namespace

// For a row "a1 1 1 0 500 300 /data/my chunk", six passes cut off a1, 1, 1, 0, 500 and 300, and
// "/data/my chunk" is stored with its blank. A null listing, or one without the header word, gives
// an empty list.
std::vector<std::string> SrvDelete_ParseChunks(const char* listing) {
    std::vector<std::string> out;
    std::string_view text = listing ? listing : "";
    std::size_t at = text.find("pathname");
    if (at == std::string_view::npos) return out;
    at = text.find('\n', at);
    // At the top of each pass, at is the index of the line end just before the row to be read. A
    // last row without a line end runs to the end of the text, and at then becomes npos and ends
    // the loop.
    while (at != std::string_view::npos && at < text.size()) {
        std::size_t end = text.find('\n', at + 1);
        std::string_view line =
            text.substr(at + 1, (end == std::string_view::npos ? text.size() : end) - at - 1);
        at = end;
        // Six fields, then the path.
        std::string_view rest = trim(line);
        bool six = true;
        for (int f = 0; f < 6 && six; ++f) {
            std::size_t sp = rest.find_first_of(" \t");
            // The row was trimmed, so finding no blank means that the current field is the last
            // one and no path follows. Short lines and blank lines drop out here.
            if (sp == std::string_view::npos) {
                six = false;
                break;
            }
            rest = trim(rest.substr(sp));
        }
        if (six && !rest.empty() && rest[0] == '/') out.emplace_back(rest);
    }
    return out;
}

// The list and the count are written only on success; after a return of 0 they hold what the
// caller put there. A null output means the utility could not be run, a non-zero code that it ran
// and failed.
int SrvDelete_ChunkFiles(const char* stvdir, std::vector<std::string>* chunks, int* count) {
    int code = 0;
    std::string cmd;
    const char* out = StlvEnv_RunUtility(stvdir, "twstat", {"-D"}, &code, &cmd);
    if (out == nullptr) {
        Msg_Print(MSG_ERROR, "Failed to run command \"%s\"\n", cmd.c_str());
        return 0;
    }
    std::string text = out;
    Msg_Print(MSG_DEBUG, "%s return ==> %d.\n%s", cmd.c_str(), code, text.c_str());
    if (code != 0) {
        Msg_Print(MSG_ERROR, "Failed to execute \"%s\"\n%s", cmd.c_str(), text.c_str());
        return 0;
    }
    *chunks = SrvDelete_ParseChunks(text.c_str());
    *count = static_cast<int>(chunks->size());
    return 1;
}

// The order matters: the server is brought up so that its databases and chunk paths can be listed,
// and goes off-line before a file is removed. Up to the last chunk a failure returns 0; after
// that, problems with the logs or the configuration file are only warnings and the result is 1.
int SrvDelete_Server(const char* config_path, int ask) {
    if (!SrvCreate_ConfigFileExists(config_path)) return 0;
    const char* stvdir = Env_Get("STOLVARDIR");
    if (stvdir == nullptr || *stvdir == '\0') {
        Msg_Print(MSG_ERROR, "No STOLVARDIR was set.\n");
        return 0;
    }
    const std::string dir = stvdir;
    if (!SrvMode_GoUp(config_path)) {
        Msg_Print(MSG_WARNING, "Unable to bring the server to On-Line state.\n");
        return 0;
    }
    Msg_Print(MSG_PLAIN, "\n*** WARNING ***\n");
    Msg_Print(MSG_PLAIN, "\nThis operation will delete the database server\n");
    Msg_Print(MSG_PLAIN, "\nThe following databases will be deleted:\n");
    SrvStatus_ListDatabases(1, SRV_STATE_ON_LINE);
    if (ask) {
        Msg_Print(MSG_PLAIN, "*** WARNING ***\n");
        Msg_Print(MSG_PLAIN, "the above databases will all be *DESTROYED* if you continue.\n");
        Msg_Print(MSG_PLAIN, "Continue (Y/N)? [N] ");
        // The default answer is no. Declining returns 0 before any file is touched, with the
        // server left up. With ask at 0 the question is skipped and the deletion goes ahead.
        if (!SrvCreate_AskYesNo(0)) return 0;
    }
    std::vector<std::string> chunks;
    int count = 0;
    // The paths come from the status utility, so they are collected before SrvMode_OffLine and
    // kept in memory for the loop below.
    if (!SrvDelete_ChunkFiles(dir.c_str(), &chunks, &count)) {
        Msg_Print(MSG_ERROR, "Unable to get chunk file listing.\n");
        return 0;
    }
    Msg_Print(MSG_PLAIN, "Database server is being brought down.\n");
    if (!SrvMode_OffLine()) {
        Msg_Print(MSG_WARNING, "Unable to bring the server to Off-Line state.\n");
        return 0;
    }
    // Set once outside the loop, so the files share it: if the first takes 3 retries, 2 remain for
    // the others. A file that is already gone (ENOENT) counts as deleted and uses none.
    int retries = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const char* path = chunks[i].c_str();
        Msg_Print(MSG_DEBUG, "chunkFiles[%d]: %s\n", static_cast<int>(i), path);
        // unlink: a link is removed itself, a folder is never taken.
        while (::unlink(path) != 0 && errno != ENOENT) {
            // With the budget spent, the next failed unlink ends the deletion. Chunks removed so
            // far stay removed, while the logs, the host-table key and the configuration file have
            // not been touched yet.
            if (retries >= kDeleteRetries) {
                Msg_Print(MSG_ERROR, "Could not delete chunk file: %s\n", path);
                return 0;
            }
            ++retries;
            Msg_Print(MSG_DEBUG, "Could not delete chunk file: %s, retry %d\n", path, retries);
            StlvEnv_Pause(kRetryPauseMs);
        }
    }
    save_log(config_path, "MSGPATH", "No MSGPATH was found in TWCONFIG.\n",
             "Unable to save a copy of \"%s\".\n", "Failed to open MSGPATH file: %s\n");
    save_log(config_path, "CONSOLE", "No CONSOLE was found in TWCONFIG.\n",
             "Unable to save a copy of %s\n", "Failed to open CONSOLE file: %s\n");
    SrvDelete_SqlhostsKey();
    // The configuration file goes last because both save_log calls read their log paths from it.
    if (!Path_Delete(config_path, 1))
        Msg_Print(MSG_WARNING, "Could not delete the TWCONFIG file: %s\n", config_path);
    Msg_Print(MSG_PLAIN, "Database Server has been deleted.\n");
    return 1;
}
