// Pack, in two steps: the dump writer piped into the compressor writes
// DBdump.Z into a private folder; then the archiver, piped into the
// compressor, writes the pack from the database directory's entries, with
// DBdump.Z taken from the private folder by a second -C so that it keeps
// its name and second place. Every stage of both pipelines must exit 0.
#include "vrxdb/vrxdbpa.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/process_pipe.h"
#include "foundation/prod/prod.h"
#include "foundation/wendal/wd_tmpdir.h"
#include "vrxdb/vrxdb_stage.h"
#include "vrxdb/vrxdbdump.h"

namespace {

// Bounds both the text of a command line and the entry list. A line of 4095 characters passes and
// one of 4096 is refused.
constexpr std::size_t kCommandMax = 4096;
constexpr const char* kDumpZ = "DBdump.Z";

// The order here is the order of the members in the pack. Names must hold no blank, because
// run_pack's list is split at blanks, and "DBdump.Z" must stay spelled as kDumpZ, because strcmp
// picks it out for the private folder.
constexpr const char* kEntries[] = {
    "db/dbmode.inf", "DBdump.Z",
    "st_root/cache", "st_root/archive",
    "lib",           "bin",
    "include",       "qk",
    "db/MDL_INFO",   "db/patches.dat",
    "guild",         "bitmaps",
    "etc",           "xsm",
    "options",       "save",
    "audit_log",
};

// Asked just before each of the two pipelines starts, so an interrupt seen there stops the pack
// before any further program is run.
bool canceled() {
    if (!interrupt_IsSet()) return false;
    Msg_Print(MSG_PLAIN, "Database pack canceled.\n");
    return true;
}

// Removes DBdump.Z once step one's command was built (step 13).
struct DumpZ {
    std::string file;
    bool armed = false;
    // Does nothing until armed is set. The object is declared after staged and own, so it is
    // destroyed before them and removes the file ahead of their own destructors.
    ~DumpZ() {
        if (armed && Path_IsThere(file.c_str()) && !Path_Destroy(file.c_str()))
            Msg_Print(MSG_WARNING, "Could not remove file %s\n", file.c_str());
    }
};

}  // namespace

int Stvdbpa_entry_count() { return static_cast<int>(std::size(kEntries)); }
// With the 17 entries above, 0 to 16 are valid; -1 and 17 give null.
const char* Stvdbpa_entry(int index) {
    return index >= 0 && index < Stvdbpa_entry_count() ? kEntries[index] : nullptr;
}

int Stvdbpa_tar_list(char* list, std::size_t size, const char* path, const char* entry) {
    const char* joined = Path_AddName(path, entry);
    if (joined == nullptr) {
        Msg_Print(MSG_ERROR, "Path_AddName(%s, %s) failed.\n", path, entry);
        return 0;
    }
    // Copied at once, so that nothing below depends on how long the returned pointer stays good.
    const std::string file = joined;
    // A missing entry counts as success and leaves the list as it was, so a database without, say,
    // "guild" still packs.
    if (!Path_IsThere(file.c_str())) return 1;
    if (Path_IsReadable(file.c_str()) != 1) {
        Msg_Print(MSG_ERROR, "Cannot read '%s'\n.%s cannot be added to pack file.\n", file.c_str(),
                  file.c_str());
        return 0;
    }
    const std::size_t used = std::strlen(list), add = std::strlen(entry);
    // The entry needs room for itself, one blank and the terminator. With size 10 and 4 characters
    // used, an entry of 4 gives 9 and fills the buffer exactly; an entry of 5 gives 10 and is
    // refused before anything is written.
    if (used + add + 1 >= size) {
        Msg_Print(MSG_ERROR,
                  "The tar list string is not large enough to contain all of the filenames.\n");
        return 0;
    }
    std::memcpy(list + used, entry, add);
    list[used + add] = ' ';
    list[used + add + 1] = '\0';
    return 1;
}

int Stvdbpa_run_pack(const char* path, const char* target, const char* connection_name,
                     const char* level_text) {
    VrxdbOutTarget out;
    // The target and the first two programs are settled before any folder or file is made, so
    // these failures leave nothing to undo.
    if (!vrxdbdu_resolve_target(kVrxdbPackKind, path, target, out)) return 0;
    std::string writer, zip, tar;
    if (!vrxdbdu_program(prod_GetDbutilDir(), "vrxdb_dump_stv", "pack", writer)) return 0;
    if (!vrxdbdu_program(prod_GetUtilDir(), "vrx_zip", "pack", zip)) return 0;
    // The archive names members relative to the directory: make it absolute.
    const char* abs_text = Path_MakeAbsolute(path);
    if (abs_text == nullptr) {
        Msg_Print(MSG_ERROR, "Error making path absolute: %s\n", path);
        return 0;
    }
    const std::string dir = abs_text;
    // DBdump.Z lives in a private folder: beside the staged pack, or in the
    // private temporary directory for a pack to standard output.
    VrxdbStagedFile staged;
    VrxdbPrivateFolder own;
    std::string private_dir;
    // Both branches end with private_dir set: a folder made under the temporary directory for
    // standard output, or the one that staged opened for a pack file.
    if (out.to_stdout) {
        const char* tmp = wendal_PrivateTempDir();
        const char* last = Path_GetNameLast(dir.c_str());
        if (tmp == nullptr) {
            // TMPDIR is read here just to word the message, with /tmp named when it is unset or
            // empty.
            const char* base = std::getenv("TMPDIR");
            Msg_Print(MSG_ERROR, "Cannot create a temporary folder in %s.\n",
                      base != nullptr && *base != '\0' ? base : "/tmp");
            return 0;
        }
        const std::string tmpdir = tmp;
        if (!own.make(tmpdir, last != nullptr ? last : "pack")) return 0;
        private_dir = own.path();
    } else {
        if (!staged.open(out.file)) return 0;
        private_dir = staged.folder().path();
    }
    // Must come after staged and own, since the order of declaration decides that the file is
    // removed first.
    DumpZ dumpz;
    dumpz.file = private_dir + "/" + kDumpZ;
    if (out.to_stdout)
        Msg_Print(MSG_PLAIN, "\nPacking database %s to standard output.\n", out.db.c_str());
    else
        Msg_Print(MSG_PLAIN, "\nPacking database %s to file %s\n\n", out.db.c_str(),
                  out.file.c_str());

    // Step one: the compressed dump.
    std::string conn = connection_name, level = level_text;
    std::vector<std::string> dump_items = {writer, conn};
    // The same zip words serve both steps, so one level applies to the dump and to the archive
    // around it.
    std::vector<std::string> zip_items = {zip, level};
    std::vector<char*> dump_argv = vrxdbdu_argv(dump_items), zip_argv = vrxdbdu_argv(zip_items);
    std::string line =
        process_pipeline_display(dump_argv.data(), zip_argv.data(), nullptr, dumpz.file.c_str());
    // The limit is tested on the display text, while the pipeline itself runs from the argument
    // vectors.
    if (line.size() >= kCommandMax) {
        Msg_Print(MSG_ERROR, "Command was too long.\n");
        Msg_Print(MSG_DEBUG, "Could not finish building command\n");
        return 0;
    }
    Msg_Print(MSG_DEBUG, "About to execute command: %s\n", line.c_str());
    if (canceled()) return 0;
    // Set before the pipeline runs, so that a partly written DBdump.Z is removed as well when a
    // stage fails. A cancel just above returns unarmed, as no file has been started.
    dumpz.armed = true;
    vrxdbdu_flush();
    int status =
        process_exec_pipe(dump_argv.data(), zip_argv.data(), nullptr, dumpz.file.c_str(), nullptr);
    vrxdbdu_flush();
    if (status != 0) {
        Msg_Print(MSG_ERROR, "%s or %s failed during vrxdb pack.\n", writer.c_str(), zip.c_str());
        Msg_Print(MSG_DEBUG, "process_exec_system_redirect(%s) return status = %d\n", line.c_str(),
                  status);
        return 0;
    }

    // Step two: the archive.
    char list[kCommandMax] = {};
    // Every entry is checked before the archiver starts, so one that exists but cannot be read
    // ends the pack here and not halfway through the archive.
    for (const char* entry : kEntries) {
        const bool z = std::strcmp(entry, kDumpZ) == 0;
        // DBdump.Z is looked up where step one wrote it; the other entries are looked up in the
        // database directory.
        if (!Stvdbpa_tar_list(list, sizeof list, z ? private_dir.c_str() : dir.c_str(), entry))
            return 0;
    }
    if (!vrxdbdu_program(prod_GetUtilDir(), "bsdtar", "pack", tar)) return 0;
    // The archive goes to standard output ("-") for the compressor to read, and the first -C makes
    // the names that follow relative to dir.
    std::vector<std::string> tar_items = {tar, "cf", "-", "-C", dir};
    // strtok cuts list up in place, so the list cannot be used again after this loop. The blank
    // after the last entry yields no empty word.
    for (char* word = std::strtok(list, " "); word != nullptr; word = std::strtok(nullptr, " ")) {
        if (std::strcmp(word, kDumpZ) == 0) {
            // With dir /d/a and private folder /d/p the words run: -C /d/a db/dbmode.inf -C /d/p
            // DBdump.Z -C /d/a lib. The last -C returns to the database directory for the
            // remaining entries. It works because dir is absolute; a relative one would be
            // resolved from the folder the archiver had just changed to.
            tar_items.insert(tar_items.end(), {"-C", private_dir, kDumpZ, "-C", dir});
        } else {
            tar_items.emplace_back(word);
        }
    }
    std::vector<char*> tar_argv = vrxdbdu_argv(tar_items);
    // The display names the final pack file, although the output really goes through the staged
    // descriptor below.
    line = process_pipeline_display(tar_argv.data(), zip_argv.data(), nullptr,
                                    out.to_stdout ? nullptr : out.file.c_str());
    if (line.size() >= kCommandMax) {
        Msg_Print(MSG_ERROR, "Command was too long.\n");
        Msg_Print(MSG_DEBUG, "could not finish building command\n");
        return 0;
    }
    Msg_Print(MSG_DEBUG, "About to execute command: %s\n", line.c_str());
    if (canceled()) return 0;
    vrxdbdu_flush();
    // Output goes to the descriptor that staged holds open, or -1 is passed when the pack is meant
    // for standard output.
    status = process_exec_pipe_fd(tar_argv.data(), zip_argv.data(), -1,
                                  out.to_stdout ? -1 : staged.fd(), nullptr);
    vrxdbdu_flush();
    if (status != 0) {
        Msg_Print(MSG_ERROR, "%s or %s failed during vrxdb pack.\n", tar.c_str(), zip.c_str());
        Msg_Print(MSG_DEBUG, "process_exec_system_redirect(%s) return status = %d\n", line.c_str(),
                  status);
        return 0;
    }
    // The commit comes last, once both stages have ended with 0; every earlier failure returns
    // without it.
    if (!out.to_stdout && !staged.commit()) return 0;
    if (out.to_stdout)
        Msg_Print(MSG_PLAIN, "\nDatabase %s packed to standard output.\n", path);
    else
        Msg_Print(MSG_PLAIN, "\nDatabase %s packed to file %s\n", path, out.file.c_str());
    return 1;
}

namespace {

struct PackRun {
    const char* path;
    const char* target;
    int level;
};

// Fits the callback form that vrxdbdu_locked expects: the connection name comes from there, the
// rest from the PackRun behind data.
int run_pack(const char* connection_name, void* data) {
    const PackRun* p = static_cast<const PackRun*>(data);
    // Turns the number into the compressor's option: level 6 becomes "-6". No range is checked
    // here.
    const std::string level = "-" + std::to_string(p->level);
    return Stvdbpa_run_pack(p->path, p->target, connection_name, level.c_str());
}

}  // namespace

int Stvdbpa_pack(const char* path, const char* target, int level, int lock_flag) {
    // Lives in this stack frame, so run_pack has to be called before vrxdbdu_locked returns.
    PackRun p{path, target, level};
    return vrxdbdu_locked(kVrxdbPackKind, path, lock_flag, run_pack, &p);
}

int vrxdbpa_pack(const char* path, const char* target, int level, int lock_flag) {
    std::string absolute;
    if (!vrxdbdu_checks(kVrxdbPackKind, path, target, absolute)) return 0;
    // An empty absolute name is passed on as a null target, not as an empty string.
    if (!Stvdbpa_pack(path, absolute.empty() ? nullptr : absolute.c_str(), level, lock_flag))
        return 0;
    Msg_Print(MSG_PLAIN, "%s is packed\n", path);
    return 1;
}
