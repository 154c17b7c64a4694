// The database side of check. Every utility runs from an argument vector
// with its two outputs in private temporary files that a guard removes on
// every way out of a step; only the words "error" and "warning" at word
// starts count, and each table's counts are its own. When the caller's
// connection already holds the share locks (backup), the consistency
// checker runs in report-only mode, since its deletions would wait for
// those locks forever.
#include "vrxdb/dbside/stvdb_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/dbutil/indexm.h"
#include "db/dbutil/stvdbut.h"
#include "foundation/os/env.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/process.h"
#include "foundation/os/registry.h"
#include "foundation/prod/prod.h"
#include "foundation/wendal/wd_proc.h"
#include "ntsupport/ntsys.h"
#include "rfc/services/prodadm.h"
#include "vrxdb/server/stlvenv.h"
#include "vrxdb/server/user.h"

namespace {

constexpr const char* kProduct = "Brenlow Ostrale Korvane";
constexpr const char* kCanceled = "Database check canceled.\n";
// Both the table space step and the extents step walk this list, so a name added here is checked
// by both. Steps visit the tables in this order.
constexpr const char* kTables[] = {"attrib", "bind", "bsite", "compver", "control", "relate"};
// Size of the buffers that process_create_command fills. A null result from that call is treated
// as failure, so a command that cannot be built stops its step before anything runs.
constexpr std::size_t kCommandSize = 4096;

// State shared by the steps for the life of the process. Stvdbch_check fills admin_user and clears
// it again on return, TempPair::make appends to made, and Stvdbch_make_tmp_dir reads tmp_dir.
struct CheckState {
    std::string tmp_dir = "/tmp";
    // The administrator's user name, read before the first utility runs.
    std::string admin_user;
    // Every temporary file name made, for the tests.
    std::vector<std::string> made;
    // Assigning a fresh object restores the defaults, "/tmp" included, so a field added later is
    // reset without a change here.
    void reset_for_tests() { *this = CheckState{}; }
};
CheckState g_check;

// Tests the interrupt flag without clearing it, so later calls still see the interrupt while it
// stays set, and each of them prints the message again. Steps call this before building a command
// and once more right before running it, because a utility may take long once started.
bool canceled() {
    if (!interrupt_IsSet()) return false;
    Msg_Print(MSG_PLAIN, "%s", kCanceled);
    return true;
}

// A step's two output files, removed whatever the step's outcome.
class TempPair {
  public:
    TempPair() = default;
    // A copy would hold the same two names, and the first of the two objects to go would remove
    // files the other still uses.
    TempPair(const TempPair&) = delete;
    TempPair& operator=(const TempPair&) = delete;
    // A name that was never obtained is still empty and is skipped, so a pair whose make() stopped
    // halfway removes just its output file.
    ~TempPair() {
        for (const std::string* f : {&out, &err})
            if (!f->empty()) ::unlink(f->c_str());
    }
    // Gets the output name first and the error name second, and returns false after printing the
    // caller's message for the one that failed. The first name is copied into out before the
    // second call, so the pair does not depend on what that call does to the first pointer.
    bool make(const char* no_out, const char* no_err) {
        const char* a = wendal_TempCaptureName();
        if (a == nullptr) {
            Msg_Print(MSG_ERROR, "%s", no_out);
            return false;
        }
        out = a;
        g_check.made.push_back(out);
        const char* b = wendal_TempCaptureName();
        if (b == nullptr) {
            Msg_Print(MSG_ERROR, "%s", no_err);
            return false;
        }
        err = b;
        g_check.made.push_back(err);
        return true;
    }
    // Empties the output file for the next run.
    bool reset_out() const {
        // There is no O_CREAT, so the file must already exist, and O_NOFOLLOW makes the open fail
        // when the name has become a symbolic link. Callers treat a failure as a reason to end the
        // step, since findings from an earlier run could otherwise be counted again.
        const int fd = ::open(out.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }
    std::string out, err;
};

// The command line of program and its arguments, or "" after the messages.
std::string build(const char* program, std::initializer_list<const char*> args,
                  const char* no_command) {
    char buffer[kCommandSize];
    // The program and its arguments are handed over as separate items and joined by
    // process_create_command. Callers test the returned string for empty, which is the sole sign
    // of failure here.
    if (process_create_command(buffer, sizeof buffer, nullptr, program, args) == nullptr) {
        Msg_Print(MSG_ERROR, "%s", no_command);
        Msg_Print(MSG_DEBUG, "process_create_command failed.\n");
        return "";
    }
    Msg_Print(MSG_DEBUG, "About to execute command: %s\n", buffer);
    return buffer;
}

// Tells whether word stands at pos, accepting for each letter either the one given or its upper
// case form. A lower case word therefore matches in any mix of case: "error" fits "Error" and
// "ERROR". A capital in word matches a capital alone. What follows is not looked at, so "error"
// also fits the start of "errors".
bool word_at(const std::string& text, std::size_t pos, const char* word) {
    const std::size_t n = std::strlen(word);
    // Keeps the loop below inside text, so a word cut off by the end of the text does not match.
    if (pos + n > text.size()) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (c != word[i] &&
            c != static_cast<char>(std::toupper(static_cast<unsigned char>(word[i]))))
            return false;
    }
    return true;
}

// Loads the whole file into text. When the file cannot be opened, or file is null, the message is
// printed and text keeps its old content, because it is cleared after a successful open.
bool read_file(const char* file, std::string& text) {
    std::FILE* f = file != nullptr ? std::fopen(file, "rbe") : nullptr;
    if (f == nullptr) {
        Msg_Print(MSG_ERROR, "Could not open file %s\n", file != nullptr ? file : "");
        return false;
    }
    char buf[4096];
    std::size_t n = 0;
    text.clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return true;
}

// Counts the places where word stands at the start of the text or right after white space. In
// "error: 2 errors, terror" the count for "error" is 2: positions 0 and 9 qualify, while the one
// inside "terror" follows a letter. The extents step uses the same count with a full table space
// name as the word.
int32_t count_in(const std::string& text, const char* word) {
    int32_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool start = i == 0 || std::isspace(static_cast<unsigned char>(text[i - 1]));
        if (start && word_at(text, i, word)) ++count;
    }
    return count;
}

// The administrator's user name for the extent names; false after the
// message.
bool read_admin_user(std::string& user, bool quiet) {
    // The record holds the password too: wiped before the buffer goes.
    char info[1024];
    // A return of 0 means the record was read; the name is looked up only then, because info has
    // not been filled otherwise.
    const bool read = prodadm_ReadAdminInfo(info, sizeof info) == 0;
    const char* admin = nullptr;
    const bool named = read && prodadm_GetAdminUser(info, &admin) && admin != nullptr;
    // The name is copied before the wipe below, so it survives even if admin points into info.
    if (named) user = admin;
    explicit_bzero(info, sizeof info);
    // The quiet form serves the early read in Stvdbch_check, where a failure is not final because
    // the extents step tries again and prints the message then.
    if (quiet) return named;
    if (!read) {
        Msg_Print(MSG_ERROR, "Could not determine Admin User Info while checking extents.\n");
        return false;
    }
    if (!named) {
        Msg_Print(MSG_ERROR, "Could not determine Admin User name while checking extents.\n");
        return false;
    }
    return true;
}

// Prefers the name that Stvdbch_check stored before the first utility ran. An empty stored name
// means it was not read, or that the extents step was called on its own, and then the record is
// read now with messages.
bool admin_user(std::string& user) {
    if (!g_check.admin_user.empty()) {
        user = g_check.admin_user;
        return true;
    }
    return read_admin_user(user, false);
}

// The texts of one single-run step (system catalog, index key values).
struct RunTexts {
    // Passed to the utility ahead of the database name, and repeated in the heading when the
    // output is shown.
    const char* option;
    const char* first;
    // Decides whether the heading appears before the temporary files are made or after. With true,
    // a failure to make them is printed under the heading; with false, the heading is missing in
    // that case.
    bool first_before_names;
    const char* no_out;
    const char* no_err;
    // Used as a format with the database name as its one argument, as are refused and corrupt, so
    // each of these needs exactly one %s. The other texts are printed through "%s" and take no
    // argument.
    const char* no_file;
    const char* no_command;
    int also_accepted;  // a status besides 0 that counts as a run, or 0
    const char* refused;
    const char* no_count;
    const char* corrupt;
};

// Status 256 is let through for this option, so the output of such a run is still counted and its
// findings are reported. The same status from the index step ends that step as a failed run.
constexpr RunTexts kCatalog = {
    "-cc",
    "\nChecking System Catalog Tables ...\n",
    true,
    "Could not create temporary file for redirection checking system catalog tables.\n",
    "Could not create temporary error file name for checking system catalog tables.\n",
    "\nCannot open temporary file to store summary from \"twcheck -cc\" information for check on "
    "%s\n",
    "could not build \"twcheck -cc\" command\n",
    256,
    "An error occurred while running \"twcheck -cc\" on %s.\n",
    "Unable to determine errors and warnings from status file from \"twcheck -cc\".\n",
    "*\n* Corruption found in the system catalog tables of Stolvar database %s\n*\n\n",
};

// The 0 in also_accepted means no second status is accepted. Its heading is printed once the
// temporary files are ready.
constexpr RunTexts kIndexes = {
    "-cI",
    "\nChecking Index Key Values ...\n",
    false,
    "Could not create temporary file name for redirected stdout for \"twcheck -cI\".\n",
    "Could not create temporary error file name for checking index key values.\n",
    "\nCannot open temporary file to store summary from \"twcheck -cI\" information for check on "
    "%s\n",
    "could not build \"twcheck -cI\" command\n",
    0,
    "An error occurred while running \"twcheck -cI\" on %s.\n",
    "Unable to determine errors and warnings from status file from \"twcheck -cI\".\n",
    "*\n* Corruption found in the index key values of Stolvar database %s\n*\n\n",
};

// Shows the finding lines of one output and adds its counts.
void report_findings(const std::string& out, int32_t found_errors, int32_t found_warnings,
                     int32_t* errors, int32_t* warnings) {
    // Called when errors were found, so the error lines are shown without a test. A line that
    // holds both words appears twice when warnings were counted as well, once in each pass.
    Stvdbch_copy_from_pos(out.c_str(), "error", 1);
    *errors += found_errors;
    if (found_warnings > 0) {
        Stvdbch_copy_from_pos(out.c_str(), "warning", 1);
        *warnings += found_warnings;
    }
}

// Runs one utility once and returns 1 only when it ran and no errors were counted. Corruption
// returns 0 just like a run that failed; the caller tells them apart by the counts, which are
// raised for corruption alone. The order is files, command, run, count, report, and each stage
// that fails ends the step, with TempPair removing the files.
int run_once(const RunTexts& t, const char* dbname, const char* twcheck, int32_t* errors,
             int32_t* warnings) {
    if (t.first_before_names) Msg_Print(MSG_PLAIN, "%s", t.first);
    TempPair files;
    if (!files.make(t.no_out, t.no_err)) return 0;
    // The file is opened here, ahead of the run, so an output file that cannot be written is
    // reported before the utility starts.
    if (!files.reset_out()) {
        Msg_Print(MSG_ERROR, t.no_file, dbname);
        return 0;
    }
    if (!t.first_before_names) Msg_Print(MSG_PLAIN, "%s", t.first);
    if (canceled()) return 0;
    const std::string cmd = build(twcheck, {t.option, dbname}, t.no_command);
    if (cmd.empty()) return 0;
    if (canceled()) return 0;
    const int status =
        process_exec_system_redirect(cmd.c_str(), files.out.c_str(), files.err.c_str());
    // For a second accepted status of 256, both 0 and 256 go on to the counting; with 0 there, the
    // middle test makes each nonzero status a failure.
    if (status != 0 && (t.also_accepted == 0 || status != t.also_accepted)) {
        Msg_Print(MSG_DEBUG, "The command:  %s  returned a value of %d.\n", cmd.c_str(), status);
        Msg_Print(MSG_ERROR, t.refused, dbname);
        Stvdbch_print_output(files.err.c_str(), "stderr", twcheck, t.option, dbname);
        return 0;
    }
    // Stvdbch_count_words adds to what it is given, so these must start at zero.
    int32_t found_errors = 0, found_warnings = 0;
    if (!Stvdbch_count_words(files.out.c_str(), &found_errors, &found_warnings)) {
        Msg_Print(MSG_ERROR, "%s", t.no_count);
        Msg_Print(MSG_ERROR, "Aborting vrxdb check.\n");
        Stvdbch_print_output(files.out.c_str(), "stdout", twcheck, t.option, dbname);
        return 0;
    }
    // Warnings found without errors are not passed on. An output with 0 errors and 3 warnings
    // returns 1 and leaves the caller's counts as they were.
    if (found_errors == 0) return 1;
    Msg_Print(MSG_PLAIN, t.corrupt, dbname);
    report_findings(files.out, found_errors, found_warnings, errors, warnings);
    Stvdbch_print_output(files.out.c_str(), "stdout", twcheck, t.option, dbname);
    return 0;
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Sets a variable for the children started while it lives, then puts the
// old value back.
class ScopedEnv {
  public:
    // The old value is copied into a string at once, because changing the environment may
    // invalidate the pointer that getenv returned. A null value makes the whole object do nothing,
    // so a variable that is already set then stays as it is for the child.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        active_ = value != nullptr && Env_Set(name, value) != 0;
    }
    ~ScopedEnv() {
        // If the variable was not changed there is nothing to restore, and touching it here would
        // be a change of its own.
        if (!active_) return;
        // A variable that did not exist before is removed and not set to empty, since a program
        // that tests just for its presence would see the difference.
        if (had_)
            Env_Set(name_, old_.c_str());
        else
            Env_Unset(name_);
    }
    // Two copies would both restore the variable, the later one possibly over a newer value.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // The pointer is kept, not the text, so the name must outlive the object; a string literal
    // does.
    const char* name_;
    std::string old_;
    bool had_ = false;
    bool active_ = false;
};

}  // namespace

// --- words and outputs ----------------------------------------------------------------------

int32_t Stvdbch_count_word(const char* file, const char* word) {
    std::string text;
    // -1 sets an unreadable file apart from a file without the word, which gives 0.
    if (!read_file(file, text)) return -1;
    return count_in(text, word != nullptr ? word : "");
}

// Adds to both counts and does not clear them, so the caller decides whether they cover one run or
// several. On an unreadable file it returns 0 and leaves both as they were.
int Stvdbch_count_words(const char* file, int32_t* errors, int32_t* warnings) {
    std::string text;
    if (!read_file(file, text)) return 0;
    *errors += count_in(text, "error");
    *warnings += count_in(text, "warning");
    return 1;
}

// Prints every line of the file that contains word. Unlike the counting, the word may stand
// anywhere in a line, so a line with "(error 12)" is shown although it adds nothing to the count.
// Returns 0 when the file cannot be read.
int Stvdbch_copy_from_pos(const char* file, const char* word, unsigned int type) {
    if (type == MSG_WARNING || type == MSG_ERROR) type = MSG_STDERR;
    std::string text;
    if (!read_file(file, text)) return 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack a newline; its end is then the end of the text, and start below
        // moves past it and stops the loop. For "a\nb" start goes 0, 2, 4.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        bool holds = false;
        for (std::size_t i = 0; i < line.size() && !holds; ++i) holds = word_at(line, i, word);
        if (holds) {
            // Each character is passed as an argument, so a percent sign in the utility's output
            // is printed as it stands and not read as a format.
            for (char c : line) Msg_Print(type, "%c", c);
            Msg_Print(type, "\n");
        }
        start = end + 1;
    }
    return 1;
}

void Stvdbch_print_output(const char* file, const char* kind, const char* program,
                          const char* option, const char* argument) {
    // Opened just to learn whether the file can be read, so that no heading is printed without a
    // text below it.
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::close(fd);
    // Any kind other than "stderr" is labelled "output". The consistency step passes the database
    // name as option and null as argument, which gives the shorter heading.
    const char* label = std::strcmp(kind, "stderr") == 0 ? "failed" : "output";
    if (argument != nullptr)
        Msg_Print(MSG_PLAIN, "\n\n*** \"%s %s %s\" %s: ***\n", program, option, argument, label);
    else
        Msg_Print(MSG_PLAIN, "\n\n*** \"%s %s\" %s: ***\n", program, option, label);
    Msg_PrintFile(MSG_PLAIN, file);
    Msg_Print(MSG_PLAIN, "\n\n");
}

// --- the extents folder ---------------------------------------------------------------------

int Stvdbch_make_tmp_dir(std::string& folder, int* created) {
    *created = 0;
    const char* cur = Path_GetCurrent();
    Msg_Print(MSG_DEBUG, "Creating tmp dir, Path_GetCurrent() = %s\n", cur != nullptr ? cur : "");
    // The caller gets the folder name even when the function fails. The created flag is set only
    // after a successful mkdir, and the caller removes the folder on the strength of it, so a
    // folder that was already there must leave it 0.
    folder = g_check.tmp_dir;
    Msg_Print(MSG_DEBUG, "root dir is = %s\n", "/");
    struct stat sb {};
    // lstat looks at the name itself, so a symbolic link to a directory is turned down by the
    // S_ISDIR test below. Any failure leads to the mkdir, which then reports the trouble if the
    // name cannot be made.
    if (::lstat(folder.c_str(), &sb) != 0) {
        // Shared by every user like the system's own, so sticky.
        const mode_t old = ::umask(0);
        // mkdir takes the umask's bits out of the mode: with a umask of 022, 01777 would become
        // 01755 and other users could not write. The umask belongs to the whole process, so it is
        // put back straight after the call.
        const int rc = ::mkdir(folder.c_str(), 01777);
        ::umask(old);
        if (rc != 0) {
            Msg_Print(MSG_DEBUG, "Failed to Create tmp dir = %s\n", folder.c_str());
            return 0;
        }
        *created = 1;
        Msg_Print(MSG_DEBUG, "Created tmp dir, dir_name = %s\n", folder.c_str());
        return 1;
    }
    if (!S_ISDIR(sb.st_mode)) {
        Msg_Print(MSG_DEBUG, "%s is not a directory. Cannot run 'twcheck -pe'.\n", folder.c_str());
        return 0;
    }
    // access tests with the real user and group ids, not the effective ones.
    if (::access(folder.c_str(), W_OK) != 0) {
        Msg_Print(MSG_DEBUG, "%s is not writable. Cannot run 'twcheck -pe'.\n", folder.c_str());
        return 0;
    }
    if (::access(folder.c_str(), R_OK) != 0) {
        Msg_Print(MSG_DEBUG, "%s is not readable. Cannot run 'twcheck -pe'.\n", folder.c_str());
        return 0;
    }
    return 1;
}

// --- the steps ------------------------------------------------------------------------------

int Stvdbch_check_tables(const char* dbname, const char* twcheck, int32_t* errors,
                         int32_t* warnings) {
    Msg_Print(MSG_PLAIN, "\n\nChecking Table Spaces ...\n");
    // One pair serves all the tables: the output file is emptied at the top of each round, and the
    // files go when the step returns.
    TempPair files;
    if (!files.make("Could not create temporary file name for checking table space.\n",
                    "Could not create temporary error file name for checking table space.\n"))
        return 0;
    bool corrupt = false;
    // Corruption in one table does not stop the loop, so the remaining tables are still checked. A
    // command that cannot be built, a failed run, an unreadable output or an interrupt ends the
    // step at once, and the later tables are then not checked.
    for (const char* table : kTables) {
        // The utility takes the table as "database:table", for example "sales:bind" for a database
        // named sales.
        const std::string arg = std::string(dbname) + ":" + table;
        if (!files.reset_out()) {
            Msg_Print(MSG_ERROR,
                      "\nCannot open temporary file to store summary information for \"twcheck "
                      "-cD\" on %s\n",
                      arg.c_str());
            return 0;
        }
        if (canceled()) return 0;
        char buffer[kCommandSize];
        if (process_create_command(buffer, sizeof buffer, nullptr, twcheck, {"-cD", arg.c_str()}) ==
            nullptr) {
            Msg_Print(MSG_ERROR, "Could not build \"twcheck -cD\" command for table %s\n", table);
            Msg_Print(MSG_DEBUG, "process_create_command failed.\n");
            return 0;
        }
        Msg_Print(MSG_DEBUG, "About to execute command: %s\n", buffer);
        if (canceled()) return 0;
        const int status =
            process_exec_system_redirect(buffer, files.out.c_str(), files.err.c_str());
        if (status != 0) {
            Msg_Print(MSG_DEBUG, "The command:  %s  returned a value of %d.\n", buffer, status);
            Msg_Print(MSG_WARNING,
                      "An error occurred while running \"twcheck -cD\"on %s.  The table %s was "
                      "not checked.\n",
                      arg.c_str(), table);
            Stvdbch_print_output(files.err.c_str(), "stderr", twcheck, "-cD", arg.c_str());
            return 0;
        }
        // Each table's counts are its own: a table without errors keeps no
        // warnings for the next one.
        int32_t found_errors = 0, found_warnings = 0;
        if (!Stvdbch_count_words(files.out.c_str(), &found_errors, &found_warnings)) {
            Msg_Print(MSG_ERROR, "Unable to determine errors and warnings from \"twcheck -cD\".\n");
            Msg_Print(MSG_ERROR, "Aborting vrxdb check.\n");
            Stvdbch_print_output(files.out.c_str(), "stdout", twcheck, "-cD", arg.c_str());
            return 0;
        }
        if (canceled()) return 0;
        // If attrib gives 2 errors and 1 warning and bind gives 0 errors and 3 warnings, the
        // caller's totals rise by 2 and 1; the 3 are dropped here.
        if (found_errors == 0) continue;
        Msg_Print(MSG_PLAIN,
                  "*\n* Corruption found in table space %s of Stolvar database %s\n*\n\n", table,
                  dbname);
        report_findings(files.out, found_errors, found_warnings, errors, warnings);
        Stvdbch_print_output(files.out.c_str(), "stdout", twcheck, "-cD", arg.c_str());
        corrupt = true;
    }
    // The closing message sums up the step once after the last table. The 0 returned here means
    // corruption was found, with the counts already added.
    if (corrupt) {
        Msg_Print(MSG_PLAIN,
                  "\n*\n* Corruption found in the table space of Stolvar database %s\n*\n\n",
                  dbname);
        return 0;
    }
    return 1;
}

int Stvdbch_check_catalog(const char* dbname, const char* twcheck, int32_t* errors,
                          int32_t* warnings) {
    return run_once(kCatalog, dbname, twcheck, errors, warnings);
}

int Stvdbch_check_indexes(const char* dbname, const char* twcheck, int32_t* errors,
                          int32_t* warnings) {
    return run_once(kIndexes, dbname, twcheck, errors, warnings);
}

int Stvdbch_check_extents(const char* dbname, const char* twcheck, int32_t* /*errors*/,
                          int32_t* warnings, int32_t* extents_checked) {
    Msg_Print(MSG_PLAIN, "\nChecking Number of Extents ...\n");
    TempPair files;
    if (!files.make(
            "Could not create temporary file name for redirected stdout for \"twcheck -pe\".\n",
            "Could not create temporary error file name for checking database extents.\n"))
        return 0;
    // A return before the folder is tried leaves extents_checked untouched. Stvdbch_check starts
    // it at 1, so such a return counts as a skipped step there, while 0 is kept for a folder that
    // is missing or unusable.
    if (!files.reset_out()) {
        Msg_Print(MSG_ERROR,
                  "\nCannot open temporary file to store summary from \"twcheck -pe\" information "
                  "for check on %s\n",
                  dbname);
        return 0;
    }
    if (canceled()) return 0;
    std::string folder;
    int created = 0;
    if (!Stvdbch_make_tmp_dir(folder, &created)) {
        Msg_Print(MSG_WARNING,
                  "Did not check the extents of the database because the temporary directory "
                  "needed for this process could not be created.\n\n");
        *extents_checked = 0;
        return 0;
    }
    *extents_checked = 1;
    // The folder goes when this step made it, whatever the step's outcome.
    struct FolderGuard {
        // A reference is enough because folder is declared before the guard and so is destroyed
        // after it.
        const std::string& folder;
        int created;
        ~FolderGuard() {
            if (created && !Path_Destroy(folder.c_str()))
                Msg_Print(MSG_WARNING,
                          "Could not delete the %s directory that was created to run this "
                          "command.\n\n",
                          folder.c_str());
        }
    } folder_guard{folder, created};
    std::string user;
    // The guard is already in place, so a folder made above is removed on this return and on the
    // later ones.
    if (!admin_user(user)) return 0;
    // The command names no database, so its output is not limited to this one; the lines that
    // belong here are picked out by name below.
    const std::string cmd = build(twcheck, {"-pe"}, "Could not build \"twcheck -pe\" command\n");
    if (cmd.empty()) return 0;
    if (canceled()) return 0;
    const int status =
        process_exec_system_redirect(cmd.c_str(), files.out.c_str(), files.err.c_str());
    if (status != 0) {
        Msg_Print(MSG_DEBUG, "The command:  %s  returned a value of %d.\n", cmd.c_str(), status);
        Msg_Print(MSG_ERROR, "An error occurred while running \"%s -pe\" on %s.\n", twcheck,
                  dbname);
        Stvdbch_print_output(files.err.c_str(), "stderr", twcheck, "-pe", nullptr);
        return 0;
    }
    std::string text;
    if (!read_file(files.out.c_str(), text)) return 0;
    for (const char* table : kTables) {
        // For database sales and user vrx the name sought is "sales:vrx.attrib". The owner's name
        // is part of it, which is why the step cannot go on without the administrator's name.
        const std::string space = std::string(dbname) + ":" + user + "." + table;
        const int32_t n = count_in(text, space.c_str());
        // The larger limit must be tested first, or the lower one would catch its cases too. A
        // count of 32 gives no warning, 33 to 200 give the plain one, and 201 gives the serious
        // one. Either adds a single warning for the table.
        if (n > 200) {
            Msg_Print(MSG_PLAIN, "\nWARNING(SERIOUS):  TBLSpace %s:%s.%s has more than .....\n",
                      dbname, user.c_str(), table);
            ++*warnings;
        } else if (n > 32) {
            Msg_Print(MSG_PLAIN, "\nWARNING:  TBLSpace %s:%s.%s has more than .....\n", dbname,
                      user.c_str(), table);
            ++*warnings;
        }
        if (canceled()) return 0;
    }
    return 1;
}

// Runs the separate consistency checker and judges it by its exit status alone; its output is not
// searched for words. Returns 0 when the checker could not be run or was canceled before the
// start, and 1 once it has run, whatever the status.
int Stvdbch_check_references(const char* dbname, int32_t* errors, int report_only) {
    Msg_Print(MSG_PLAIN, "\nChecking Database Consistency ...\n\n");
    TempPair files;
    if (!files.make("Could not create temporary file name for redirected stdout for "
                    "\"vrxdb_refchk_stv\".\n",
                    "Could not create temporary error file name for checking database "
                    "consistency.\n"))
        return 0;
    if (!files.reset_out()) {
        Msg_Print(MSG_ERROR,
                  "\nCannot open temporary file to store summary from \"vrxdb_refchk_stv\" "
                  "information for check on %s\n",
                  dbname);
        return 0;
    }
    if (canceled()) return 0;
    const char* dir = prod_GetDbutilDir();
    const char* joined = Path_AddName(dir != nullptr ? dir : "", "vrxdb_refchk_stv");
    // Copied into a string because the name is used again after other calls. A null result becomes
    // an empty name, which the next test turns down with the same message as a file that does not
    // exist.
    const std::string program = joined != nullptr ? joined : "";
    if (program.empty() || !Path_IsFile(program.c_str())) {
        Msg_Print(MSG_ERROR,
                  "The file %s does not exist.  Cannot continue with the check of database %s.\n",
                  program.c_str(), dbname);
        return 0;
    }
    char buffer[kCommandSize];
    if (process_create_command(buffer, sizeof buffer, nullptr, program.c_str(), {dbname}) ==
        nullptr) {
        Msg_Print(MSG_ERROR, "Could not build command to call %s\n", program.c_str());
        Msg_Print(MSG_DEBUG, "process_create_command failed.\n");
        return 0;
    }
    Msg_Print(MSG_DEBUG, "About to execute command: %s\n", buffer);
    if (canceled()) return 0;
    int status = 0;
    {
        // In the checker's environment only, and only for this run.
        const ScopedEnv report("VRX_REFCHK_REPORT_ONLY", report_only ? "1" : nullptr);
        status = process_exec_system_redirect(buffer, files.out.c_str(), files.err.c_str());
    }
    // However many findings the checker prints, a nonzero status adds exactly one error. The step
    // still returns 1, so Stvdbch_check goes on to its closing summary.
    if (status != 0) {
        Msg_Print(MSG_DEBUG, "The command:  %s  returned a value of %d.\n", buffer, status);
        Msg_Print(MSG_ERROR, "An error occurred while running \"%s\" on %s.\n", program.c_str(),
                  dbname);
        Stvdbch_print_output(files.out.c_str(), "stdout", program.c_str(), dbname, nullptr);
        Stvdbch_print_output(files.err.c_str(), "stderr", program.c_str(), dbname, nullptr);
        ++*errors;
    }
    return 1;
}

// Decides whether the twcheck steps may run: reads the domain and group of the database
// administrators from the registry, then looks for membership in that group. Returns 0 both when
// the registry values cannot be read and when the user is not a member.
int Stvdbch_check_dbsa_user() {
    const char* server = prod_GetNormComputerName();
    if (server == nullptr) {
        Msg_Print(MSG_ERROR, "GetComputerName() in Dbutil_Set_Stolvar_Env()\n");
        Msg_Print(MSG_ERROR, "error no: %d\n", errno);
        return 0;
    }
    const std::string key =
        std::string("SOFTWARE\\STOLVAR\\Tidewell\\") + server + "\\Security\\SLDBSA Group";
    // Both buffers have 256 bytes, the size given to Registry_Read, and the last byte is set to
    // zero after each read so that a value filling the buffer still ends.
    char domain[256] = {};
    char group[256] = {};
    for (auto [name, buf] : {std::pair<const char*, char*>{"Domain", domain}, {"Name", group}}) {
        if (!Registry_Read(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), name, buf, 256)) {
            Msg_Print(MSG_DEBUG,
                      "Unable to read value \"%s\" from tree:HKEY_LOCAL_MACHINE\nkey:%s\n", name,
                      key.c_str());
            Msg_Print(MSG_ERROR, "no database server installed in this machine.\n");
            return 0;
        }
        buf[255] = '\0';
    }
    Msg_Print(MSG_DEBUG, "Domain Name: %s,  Group Name: %s\n", domain, group);
    const char* admin = prod_GetAdminUserName();
    // Used in the messages and in the global group lookup. A missing or empty name falls back to
    // "vrx_root".
    const std::string user = admin != nullptr && *admin != '\0' ? admin : "vrx_root";
    // A domain that names this computer means a local group, and that test asks about the current
    // user. Any other domain is asked about the user name found above.
    if (ntsys_names_this_computer(domain)) {
        if (!User_IsCurrentUserInLocalGroup(group)) {
            Msg_Print(MSG_PLAIN, "user %s is not in the \"%s\" local \"%s\" group.\n", user.c_str(),
                      domain, group);
            return 0;
        }
        Msg_Print(MSG_DEBUG, "User %s is in the \"%s\" local \"%s\" group.\n", user.c_str(), domain,
                  group);
        return 1;
    }
    if (!User_IsUserInGlobalGroup(user.c_str(), group, domain)) {
        Msg_Print(MSG_PLAIN, "user %s is not in the \"%s\" domain's \"%s\" group.\n", user.c_str(),
                  domain, group);
        return 0;
    }
    Msg_Print(MSG_DEBUG, "User %s is in the \"%s\" domain's \"%s\" group.\n", user.c_str(), domain,
              group);
    return 1;
}

// --- the whole check ------------------------------------------------------------------------

int Stvdbch_check(const char* path, int flag) {
    char conn[1024];
    if (!Stvdbut_get_database_name(path, conn, sizeof conn)) {
        Msg_Print(MSG_ERROR, "Cannot get database name for %s\n", path);
        return -1;
    }
    const std::string connection = conn;
    const std::size_t at = connection.find('@');
    // The name must have the form "database@server". For "sales@host1" at is 5, which gives
    // "sales" and "host1"; "sales@" is turned down because 5 + 1 is not below the length 6.
    if (at == std::string::npos || at + 1 >= connection.size()) {
        Msg_Print(MSG_ERROR, "Database name %s does not contain server name.\n", conn);
        return -1;
    }
    const std::string server = connection.substr(at + 1);
    if (!Stvdbut_setup_connection(server.c_str())) {
        Msg_Print(MSG_ERROR,
                  "Cannot check database %s since information needed to connect to the "
                  "database server %s cannot be set.\n",
                  path, server.c_str());
        return -1;
    }
    // Only the database part is put in lower case; the server part and the full connection string
    // keep their spelling. The utilities and the table space names in the extents step use this
    // form.
    const std::string dbname = lower(connection.substr(0, at));
    if (!Stvdbut_check_server_host(path, server.c_str())) {
        Msg_Print(MSG_ERROR, "Must run vrxdb check on the database server.\n");
        return -1;
    }
    if (!StlvEnv_SetEnv()) {
        Msg_Print(MSG_ERROR, "Could not set STOLVAR system variables.\n");
        return -1;
    }
    // Read after StlvEnv_SetEnv has run, and copied because later changes to the environment, such
    // as those of ScopedEnv, may invalidate the pointer.
    const char* stvdir_env = std::getenv("STOLVARDIR");
    const std::string stvdir = stvdir_env != nullptr ? stvdir_env : "";
    int32_t state = 0;
    if (!SrvState_Get(&state, stvdir.c_str())) {
        Msg_Print(MSG_ERROR,
                  "Cannot determine state of database.  Database check cannot continue.\n");
        return -1;
    }
    if (state != SRV_STATE_ON_LINE) {
        Msg_Print(MSG_ERROR, "Database Server %s is not On-Line.\n\n", server.c_str());
        return -1;
    }

    // The caller's connection holding the locks is what makes the checker
    // report only; the flag itself is cleared once vrxdb's own locks go.
    const bool caller_holds_locks = flag == 0;
    // Read while no child has run yet: the router call after the utilities
    // have ended is not to be relied on. The extents step reads it itself
    // when this fails.
    g_check.admin_user.clear();
    read_admin_user(g_check.admin_user, true);
    // Clears the stored name on each return from here on, so a later call of the extents step on
    // its own reads the record again.
    struct Forget {
        ~Forget() { g_check.admin_user.clear(); }
    } forget;
    int32_t errors = 0, warnings = 0, extents_checked = 1;
    bool skipped = false;
    // Has a meaning only while flag is nonzero; the unlock calls are made under that condition.
    int level = -1;
    // The work sits in a lambda so that its many early returns all pass the unlock below. False
    // makes the result -1; true keeps errors as the lambda left it, which may be -1 as well.
    const auto body = [&]() -> bool {
        if (flag) {
            Stvdbut_send_lock_message(path, "check");
            level = Stvdbut_lock_db(connection.c_str());
            if (level < 0) {
                Msg_Print(MSG_ERROR,
                          "Could not lock database %s, the check cannot complete.  Exiting vrxdb "
                          "check command.\n",
                          connection.c_str());
                // No lock is held, so the flag is cleared to keep the unlock after the lambda from
                // running.
                flag = 0;
                return false;
            }
        }
        const char* bin = Path_AddName(stvdir.c_str(), "bin");
        // Copied before the next Path_AddName call, so the path does not depend on whether that
        // call reuses the memory of the first result.
        const std::string bindir = bin != nullptr ? bin : "";
        const char* tw = bin != nullptr ? Path_AddName(bindir.c_str(), "twcheck") : nullptr;
        if (tw == nullptr) {
            Msg_Print(MSG_ERROR, "Path_AddName(%s, %s) failed.\n", bindir.c_str(), "twcheck");
            return false;
        }
        const std::string twcheck = tw;
        if (!Path_IsFile(twcheck.c_str())) {
            Msg_Print(MSG_ERROR,
                      "The file %s does not exist.  Cannot continue with the check of database "
                      "%s.\n",
                      twcheck.c_str(), dbname.c_str());
            return false;
        }
        Msg_Print(MSG_PLAIN, "\nChecking Stolvar Database \"%s\" on server %s ...\n",
                  dbname.c_str(), server.c_str());
        if (canceled()) return false;
        const char* db = dbname.c_str();
        // Just the presence of the variable counts, whatever its value. Neither this branch nor
        // the one for a user outside the group sets skipped, so the return value does not show
        // that the utilities were left out.
        if (std::getenv("VRX_NO_DB_CHECK") != nullptr) {
            Msg_Print(MSG_PLAIN, "Skip database-level checks\n");
        } else if (!Stvdbch_check_dbsa_user()) {
            for (const char* opt : {"-cD", "-cc", "-cI", "-pe"})
                Msg_Print(MSG_PLAIN, "Skipping \"twcheck %s %s\"\n", opt, db);
            Msg_Print(MSG_PLAIN, "Please run twcheck as user stolvar.\n");
        } else {
            using Step = int (*)(const char*, const char*, int32_t*, int32_t*);
            // These three share a signature and run in this order. The extents step takes one more
            // output and is called on its own below.
            const std::pair<Step, const char*> steps[] = {{Stvdbch_check_tables, "-cD"},
                                                          {Stvdbch_check_catalog, "-cc"},
                                                          {Stvdbch_check_indexes, "-cI"}};
            for (const auto& [step, opt] : steps) {
                // A step also returns 0 when it found corruption. skipped is then set too, but the
                // error count is looked at first at the end, so the result is still the number of
                // errors.
                if (!step(db, twcheck.c_str(), &errors, &warnings)) {
                    Msg_Print(MSG_PLAIN, "Skipping \"twcheck %s %s\"\n", opt, db);
                    skipped = true;
                }
                // A step that was interrupted returns 0 like a failed one, so the flag is asked
                // again here to stop the whole check and not merely the step.
                if (canceled()) return false;
            }
            // When the folder was the trouble, extents_checked is 0: the step has printed its own
            // message, and the case is reported as -999 and not as skipped.
            if (!Stvdbch_check_extents(db, twcheck.c_str(), &errors, &warnings, &extents_checked) &&
                extents_checked == 1) {
                Msg_Print(MSG_PLAIN, "Skipping \"twcheck -pe %s\"\n", db);
                skipped = true;
            }
            if (canceled()) return false;
        }
        if (std::getenv("VRX_NO_REF_CHECK") != nullptr) {
            Msg_Print(MSG_PLAIN, "Skip %s checks\n", kProduct);
        } else {
            Msg_Print(MSG_PLAIN, "\nChecking Default Index Existence ...\n");
            int bad = 0, missing = 0;
            // Bad indexes count as errors and missing ones as warnings. This runs before the
            // unlock below, so a lock taken here still covers it.
            indexm_check_all_indexes(&bad, &missing);
            errors += bad;
            warnings += missing;
            if (flag) {
                // Cleared before the unlock is tried, so the lock is not released a second time
                // after the lambda, even when this call fails. The checker that follows is a
                // separate process and runs after the release.
                flag = 0;
                if (!Stvdbut_unlock_db(level)) {
                    Msg_Print(MSG_ERROR,
                              "Could not unlock database %s.  The check did not complete "
                              "successfully.\n",
                              connection.c_str());
                }
            }
            if (!Stvdbch_check_references(db, &errors, caller_holds_locks ? 1 : 0)) {
                // The checker did not run, so the counts so far are replaced by -1 and the summary
                // is not printed.
                errors = -1;
                return true;
            }
        }
        // An interrupt during the last step also ends here, and -1 replaces counts that may cover
        // just part of the work.
        if (interrupt_IsSet()) {
            Msg_Print(MSG_PLAIN, "%s", kCanceled);
            errors = -1;
            return true;
        }
        Msg_Print(MSG_PLAIN, "%s database %s check finished.\n", kProduct, path);
        if (errors > 0)
            Msg_Print(MSG_PLAIN, "*\n* %s database check found %d%s", kProduct, errors,
                      errors == 1 ? " error.\n*\n" : " errors.\n*\n");
        if (warnings > 0)
            Msg_Print(MSG_PLAIN, "*\n* %s database check found %d%s", kProduct, warnings,
                      warnings == 1 ? " warning.\n*\n" : " warnings.\n*\n");
        return true;
    };
    if (!body()) errors = -1;
    // Reached with flag still set when the lambda left early with the lock held, or when the
    // reference checks were turned off by the variable.
    if (flag && !Stvdbut_unlock_db(level))
        Msg_Print(MSG_ERROR,
                  "Could not unlock database %s.  The check did not complete successfully.\n",
                  connection.c_str());
    // The order sets which result wins. Errors 3 with a skipped step gives 3; no errors with a
    // skipped step gives -998, even if the extents were not checked either. Warnings are printed
    // in the summary but do not change the result.
    if (errors != 0) return errors;
    if (skipped) return -998;
    if (extents_checked == 0) return -999;
    return 0;
}

namespace stvdbch_testing {
// An empty folder name brings back the default.
void set_tmp_dir(const std::string& folder) { g_check.tmp_dir = folder.empty() ? "/tmp" : folder; }
// Hands over the list and leaves it empty, so a second call returns just the names made since the
// first.
std::vector<std::string> take_made_files() {
    std::vector<std::string> out;
    out.swap(g_check.made);
    return out;
}
}  // namespace stvdbch_testing
