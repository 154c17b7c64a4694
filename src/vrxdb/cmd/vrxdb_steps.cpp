// The parse steps of the administration command: the common steps (usage
// when no word follows, the parser, the count check, the interrupt test,
// the worker) and each subcommand's own checks and follow-up lines. What a
// step needs outside itself it asks through the worker table.
#include "vrxdb/cmd/vrxdb_steps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/os/env.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "vrxdb/cmd/vrxdb_cmdtab.h"
#include "vrxdb/cmd/vrxdb_main.h"
#include "vrxdb/cmd/vrxdb_sink.h"
#include "vrxdb/cmd/vrxdb_workers.h"

namespace {

// Turns the words of one subcommand into a worker call. Most steps build a Step, let it parse and
// count the words, read the options from it, test for an interrupt and only then call the worker,
// whose 1 becomes the step's 1. The option strings are read from the Step's parser result, which
// is freed when the step returns. upgrade and sa_mdlinst use no Step and hand on their words as
// one joined text. After a successful delete, drop, load or unpack the active database list is
// brought up to date as well.
constexpr int kAny = INT_MAX;
constexpr std::size_t kArgTextMax = 4097;

// Fetched at each use and not kept, so a table installed by vrxdb_set_workers serves the next
// call.
const VrxdbWorkers& W() { return vrxdb_workers(); }

// Null is no match, so the value of an option that was not given can be passed without a test.
bool is(const char* text, const char* want) {
    return text != nullptr && std::strcmp(text, want) == 0;
}

struct ResultFree {
    void operator()(ParserResult* r) const { Parser_free(r); }
};

// One run of a parse step: steps 1 to 3 of every subcommand, then access to
// the parsed values. The result is freed on every path.
class Step {
  public:
    Step(int32_t id, int argc, const char* const* argv) : id_(id), argc_(argc), argv_(argv) {}

    // Parses the words from `first` on (the word after the subcommand word
    // for all but backup and standard-input loads) and checks that between
    // `min` and `max` positional arguments came. With `need_word`, no word
    // after the subcommand word gives the usage.
    bool parse(int first, int min, int max, bool need_word = true) {
        // argc_ counts the subcommand word itself. With sub_ 0 a lone subcommand word has argc_ 1,
        // and 1 <= 1 gives the usage; backup has sub_ 1, so the program name and "backup" alone
        // give 2 <= 2.
        if (need_word && argc_ <= sub_ + 1) {
            usage();
            return false;
        }
        ParserResult* r = nullptr;
        // The row is dereferenced on the next line, so each id given to a Step needs a row in the
        // command table.
        const VrxdbCommand* row = vrxdb_command_row(id_);
        const ParserOption* rows = vrxdb_command_options(*row, vrxdb_get_kind());
        // Keeps the count from going negative; "load -" has argc_ 2 and first 2, which leaves 0
        // words to parse.
        const int n = argc_ > first ? argc_ - first : 0;
        const int rc = Parser_parse(rows, rows != nullptr ? "-/" : nullptr, n, argv_ + first, &r);
        // Takes ownership before the return code is tested, so that whatever a failed parse left
        // in r is freed too.
        result_.reset(r);
        if (rc != PARSER_DONE) {
            usage();
            return false;
        }
        const int count = Parser_arg_count(r);
        // Both limits are inclusive: copy passes 2 and 2 and so takes exactly two paths, while a
        // max of kAny sets no upper limit.
        if (count < min || count > max) {
            vrxdb_print_count(id_, count);
            usage();
            return false;
        }
        return true;
    }

    // Backup's subcommand word is word 1.
    void subcommand_at(int index) { sub_ = index; }

    void usage() const { vrxdb_print_usage(id_); }
    const char* opt(const char* name) const { return Parser_option_value(name, result_.get()); }
    const char* arg(int n) const { return Parser_get_arg(n, result_.get()); }
    int arg_count() const { return Parser_arg_count(result_.get()); }

  private:
    int32_t id_;
    int argc_;
    const char* const* argv_;
    int sub_ = 0;
    std::unique_ptr<ParserResult, ResultFree> result_;
};

// The administrator check of the steps that need it: the message names the
// administrator when the check failed without a reason.
bool admin_check(const char* format) {
    // Cleared first so that an older error is not taken for the check's own reason. After a
    // failure, errno 0 means just another user, and the message is printed here; with a reason in
    // errno this function stays silent.
    errno = 0;
    if (W().vrxdbut_check_admin_user()) return true;
    if (errno == 0) {
        const char* name = W().prod_GetAdminUserName();
        const std::string admin = name != nullptr ? name : "vrx_root";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        Msg_Print(MSG_ERROR, format, admin.c_str());
#pragma GCC diagnostic pop
    }
    return false;
}

// The words after the subcommand word joined with one blank each, at most
// kArgTextMax characters. A word that does not fit fails the whole text:
// running without it would skip the databases it names.
bool argument_text(int argc, const char* const* argv, std::string& text) {
    text.clear();
    for (int i = 1; i < argc; ++i) {
        // Counts the joining blank as well: with "ab" in text, the word "cd" needs 3 more
        // characters and makes 5. A text of exactly kArgTextMax characters still passes.
        const std::size_t extra = std::strlen(argv[i]) + (text.empty() ? 0 : 1);
        if (text.size() + extra > kArgTextMax) {
            // Nothing has been appended yet, so the message shows the text that fitted and the
            // word that did not.
            Msg_Print(MSG_ERROR, "Command (%s %s) is too long.\n", text.c_str(), argv[i]);
            return false;
        }
        if (!text.empty()) text += ' ';
        text += argv[i];
    }
    return true;
}

// One path for the positional-only subcommands.
int path_only(int32_t id, int argc, const char* const* argv, int (*worker)(const char*),
              const char* success) {
    Step s(id, argc, argv);
    if (!s.parse(1, 1, 1)) return 0;
    if (interrupt_IsSet()) return 0;
    const char* path = s.arg(1);
    const int rc = worker(path);
    // success is a format that takes the path as its one argument; shutdown passes null and so
    // prints nothing here.
    if (rc == 1 && success != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        Msg_Print(MSG_PLAIN, success, path);
#pragma GCC diagnostic pop
    }
    // Any result but 1 counts as failure, so other nonzero values of a worker do not reach the
    // caller.
    return rc == 1 ? 1 : 0;
}

// Builds the key under which the active list is asked and changed, so adding and removing must
// both use it. When no absolute form can be had, the path serves as given. The result is a string
// of its own, independent of the pointer from Path_MakeAbsolute.
std::string absolute(const char* path) {
    if (Path_IsAbsolute(path)) return path;
    const char* abs = Path_MakeAbsolute(path);
    return abs != nullptr ? abs : path;
}

// After a successful delete or drop: the post under the word as given and
// under a recorded path that differs.
void remove_posts(const char* given, const std::string* recorded) {
    vrxdb_remove_active_db(given);
    // The comparison is on the plain text: "db1" and a recorded "/data/db1" differ, so both are
    // tried. A path without a post counts as removed, so the second try does no harm. The results
    // are dropped: a failed removal warns but does not undo the success of the delete.
    if (recorded != nullptr && *recorded != given) vrxdb_remove_active_db(recorded->c_str());
}

// load and unpack: the input, the stderr sink for standard input, /to, the
// worker, then the active list.
int load_or_unpack(int32_t id, int argc, const char* const* argv, const char* stdin_name,
                   const char* no_to) {
    Step s(id, argc, argv);
    // Looked for before the parse because "-" is also one of the parser's switch characters; the
    // parse then starts at word 2 and never sees it.
    const bool from_stdin = argc >= 2 && is(argv[1], "-");
    if (from_stdin) {
        vrxdb_install_sink(vrxdb_print_stderr);
        Env_Set("VRX_STDIN", "TRUE");
        // No positional word is required here, and any that come are not used, as the input is
        // stdin_name.
        if (!s.parse(2, 0, kAny)) return 0;
    } else if (!s.parse(1, 1, 1)) {
        return 0;
    }
    const char* to = s.opt("to");
    if (to == nullptr) {
        Msg_Print(MSG_ERROR, "%s", no_to);
        s.usage();
        return 0;
    }
    if (is(vrxdb_get_kind(), "oracle")) {
        // The name travels through the environment because neither worker has a parameter for it.
        // Without /user the variable is left as it was.
        if (const char* user = s.opt("user")) Env_Set("VRX_ORA_USER", user);
    }
    if (interrupt_IsSet()) return 0;
    // The two workers are given different names for standard input: load gets "stdin", unpack gets
    // "-".
    const char* input = from_stdin ? stdin_name : s.arg(1);
    int rc;
    // Only load has a nocreate parameter; the other arguments are the same for both.
    if (id == VRXDB_LOAD) {
        rc = W().vrxdb_load(input, to, s.opt("server"), s.opt("space"), s.opt("overwrite"),
                            s.opt("nocreate"));
    } else {
        rc = W().vrxdbunp_unpack(input, to, s.opt("server"), s.opt("space"), s.opt("overwrite"));
    }
    if (rc != 1) return 0;
    // Reached only after the worker succeeded. The result is ignored, so a database that was
    // loaded but could not be listed gives a warning and still 1.
    vrxdb_add_active_db(to, s.opt("url"));
    return 1;
}

}  // namespace

int vrxdb_compress_level(const char* text, int* level) {
    if (text == nullptr) return 0;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good value fail.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // A word without digits gives 0 and fails here, as "10" does, while "9x" gives 9 and passes.
    // On failure *level is not touched.
    if (errno == ERANGE || v < 1 || v > 9) return 0;
    *level = static_cast<int>(v);
    return 1;
}

int vrxdb_cmd_backup(int argc, const char* const* argv) {
    // Comes before any parsing: the whole command line is handed on unchanged, and the outcome of
    // that run is the answer of this step.
    if (W().OS_IsSystemAccount() == 1) return W().vrxdb_exec_as_admin(argc, argv);
    Step s(VRXDB_BACKUP, argc, argv);
    s.subcommand_at(1);
    // Starts at word 2, since word 0 is the program and word 1 is "backup".
    if (!s.parse(2, 1, 1)) return 0;
    const char* path = s.arg(1);
    const char* to = s.opt("to");
    const bool no_check = s.opt("no_check") != nullptr;
    const bool no_pack = s.opt("no_pack") != nullptr;
    // Tested before /outfile is opened, since opening truncates the file. Having nothing to do
    // counts as success.
    if (no_check && no_pack) {
        Msg_Print(MSG_WARNING,
                  "The backup command will perform no actions since\nboth /no_pack and "
                  "/no_check were specified.\n");
        return 1;
    }
    // With "-" the backup itself goes to standard output, so plain messages must not be mixed into
    // it.
    if (is(to, "-")) vrxdb_install_sink(vrxdb_print_stderr);
    if (const char* outfile = s.opt("outfile")) {
        // Open first: standard error stays where it was when the file
        // cannot be had, so the message below reaches the caller.
        const int fd = open(outfile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            Msg_Print(MSG_ERROR, "Cannot redirect output to %s\n", outfile);
            return 0;
        }
        std::fflush(stdout);
        // Text still buffered for the old standard error would otherwise come out in the file once
        // the descriptor has moved.
        std::fflush(stderr);
        // The copy at descriptor 2 does not inherit O_CLOEXEC, so programs run later write their
        // errors to the file too. After this fd is no longer needed and is closed whether or not
        // the move worked.
        const bool moved = dup2(fd, STDERR_FILENO) >= 0;
        close(fd);
        if (!moved) {
            Msg_Print(MSG_ERROR, "Cannot redirect output to %s\n", outfile);
            return 0;
        }
        // Both streams become stderr, which now leads to the file. This also keeps plain messages
        // off standard output when /to is "-", because the split sink replaces the stderr sink
        // installed above.
        vrxdb_set_streams(stderr, stderr);
        vrxdb_install_sink(vrxdb_print_split);
    }
    // The level used when /z is not given. The check follows the redirection, so with /outfile a
    // bad level is reported in that file.
    int level = 6;
    if (const char* z = s.opt("z")) {
        if (!vrxdb_compress_level(z, &level)) {
            Msg_Print(MSG_ERROR, "compress level should be in the range of 1 to 9.\n");
            s.usage();
            return 0;
        }
    }
    if (interrupt_IsSet()) return 0;
    if (W().vrxdbba_backup(path, to, level, no_check ? 1 : 0, no_pack ? 1 : 0) == 1) return 1;
    Msg_Print(MSG_ERROR, "The backup of database %s has failed.\n", path);
    return 0;
}

int vrxdb_cmd_check(int argc, const char* const* argv) {
    Step s(VRXDB_CHECK, argc, argv);
    if (!s.parse(1, 1, 1)) return 0;
    const bool database = s.opt("database") != nullptr;
    const bool cm = s.opt("cm") != nullptr;
    // Rejected before either variable is set, so at most one of the two is set by this step.
    if (database && cm) {
        s.usage();
        return 0;
    }
    // The worker takes only a path and a flag, so the choice reaches it through the environment,
    // which has to be set before the call.
    if (database) Env_Set("VRX_NO_REF_CHECK", "TRUE");
    if (cm) Env_Set("VRX_NO_DB_CHECK", "TRUE");
    if (interrupt_IsSet()) return 0;
    return W().vrxdbch_check(s.arg(1), 1) == 1 ? 1 : 0;
}

int vrxdb_cmd_clr_binvals(int argc, const char* const* argv) {
    return path_only(VRXDB_CLR_BINVALS, argc, argv, W().vrxdbcl_clr_binvals,
                     "Successfully cleared the values in %s.\n");
}

int vrxdb_cmd_copy(int argc, const char* const* argv) {
    Step s(VRXDB_COPY, argc, argv);
    if (!s.parse(1, 2, 2)) return 0;
    if (interrupt_IsSet()) return 0;
    if (W().vrxdbcp_copy(s.arg(1), s.arg(2), s.opt("space")) == 1) return 1;
    Msg_Print(MSG_ERROR, "The copy of database %s to %s has failed.\n", s.arg(1), s.arg(2));
    return 0;
}

int vrxdb_cmd_create(int argc, const char* const* argv) {
    Step s(VRXDB_CREATE, argc, argv);
    if (!s.parse(1, 1, 1)) return 0;
    if (interrupt_IsSet()) return 0;
    // The worker takes an int, so the mere presence of /empty becomes 1; the last argument, reuse,
    // is 0 for this subcommand.
    const int empty = s.opt("empty") != nullptr ? 1 : 0;
    return W().vrxdbcr_create(s.opt("server"), s.arg(1), s.opt("space"), s.opt("filelimit"), empty,
                              0) == 1
               ? 1
               : 0;
}

int vrxdb_cmd_delete(int argc, const char* const* argv) {
    Step s(VRXDB_DELETE, argc, argv);
    if (!s.parse(1, 1, 1)) return 0;
    const char* path = s.arg(1);
    // Read before the directory goes.
    const char* rec = W().dbutils_ReadDbInfo(path);
    // Copied at once, so the list update after the delete does not depend on how long the returned
    // pointer stays good. Null stands for no recorded path.
    const std::unique_ptr<std::string> recorded(rec != nullptr ? new std::string(rec) : nullptr);
    if (interrupt_IsSet()) return 0;
    // A failed delete leaves the active list alone, so a database that is still there keeps its
    // post.
    if (W().vrxdbdl_delete(path, s.opt("y")) != 1) return 0;
    remove_posts(path, recorded.get());
    return 1;
}

int vrxdb_cmd_drop(int argc, const char* const* argv) {
    Step s(VRXDB_DROP, argc, argv);
    if (!s.parse(1, 1, 1)) return 0;
    const char* name = s.arg(1);
    // Read and copied before the drop for the same reason as in delete: afterwards the record may
    // be gone.
    const char* rec = W().dbutils_ReadDbInfo(name);
    const std::unique_ptr<std::string> recorded(rec != nullptr ? new std::string(rec) : nullptr);
    if (interrupt_IsSet()) return 0;
    if (W().vrxdb_drop(name, s.opt("server"), s.opt("y")) != 1) return 0;
    remove_posts(name, recorded.get());
    return 1;
}

int vrxdb_cmd_info(int argc, const char* const* argv) {
    Step s(VRXDB_INFO, argc, argv);
    if (!s.parse(1, 1, 1)) return 0;
    if (interrupt_IsSet()) return 0;
    // The two options pick the worker: both together set a value, a keyword alone asks for that
    // keyword, and without a keyword the reading worker is called with null.
    const char* keyword = s.opt("keyword");
    const char* value = s.opt("value");
    // A value without a keyword is ignored.
    const int rc = keyword != nullptr && value != nullptr
                       ? W().vrxdb_info_set(s.arg(1), keyword, value)
                       : W().vrxdb_info_get(s.arg(1), keyword);
    return rc == 1 ? 1 : 0;
}

int vrxdb_cmd_dump(int argc, const char* const* argv) {
    Step s(VRXDB_DUMP, argc, argv);
    if (!s.parse(1, 1, 1)) return 0;
    const char* to = s.opt("to");
    // As in backup, "-" puts the data on standard output, so the sink must change before the
    // worker can print a message.
    if (is(to, "-")) vrxdb_install_sink(vrxdb_print_stderr);
    if (interrupt_IsSet()) return 0;
    if (W().vrxdb_dump(s.arg(1), to, 1) == 1) return 1;
    Msg_Print(MSG_ERROR, "The dump of database %s has failed.\n", s.arg(1));
    return 0;
}

int vrxdb_cmd_pack(int argc, const char* const* argv) {
    Step s(VRXDB_PACK, argc, argv);
    if (!s.parse(1, 1, 1)) return 0;
    const char* to = s.opt("to");
    // Installed ahead of the /z check, so that a complaint about the level already goes to
    // standard error and not into the packed data.
    if (is(to, "-")) vrxdb_install_sink(vrxdb_print_stderr);
    int level = 6;
    if (const char* z = s.opt("z")) {
        if (!vrxdb_compress_level(z, &level)) {
            Msg_Print(MSG_ERROR, "compress level should be in the range of 1 to 9.\n");
            s.usage();
            return 0;
        }
    }
    if (interrupt_IsSet()) return 0;
    if (W().vrxdbpa_pack(s.arg(1), to, level, 1) == 1) return 1;
    Msg_Print(MSG_ERROR, "The pack of database %s has failed.\n", s.arg(1));
    return 0;
}

int vrxdb_cmd_protect(int argc, const char* const* argv) {
    return path_only(VRXDB_PROTECT, argc, argv, W().vrxdbpr_protect, "%s successfully protected\n");
}

int vrxdb_cmd_refresh(int argc, const char* const* argv) {
    return path_only(VRXDB_REFRESH, argc, argv, W().vrxdbref_refresh,
                     "%s successfully refreshed\n");
}

int vrxdb_cmd_unprotect(int argc, const char* const* argv) {
    return path_only(VRXDB_UNPROTECT, argc, argv, W().vrxdbunpr_unprotect,
                     "%s successfully unprotected\n");
}

int vrxdb_cmd_shutdown(int argc, const char* const* argv) {
    return path_only(VRXDB_SHUTDOWN, argc, argv, W().vrxdbsh_shutdown, nullptr);
}

int vrxdb_cmd_repair(int argc, const char* const* argv) {
    Step s(VRXDB_REPAIR, argc, argv);
    if (!s.parse(1, 1, 1)) return 0;
    const char* index = s.opt("repair_index");
    const char* table = s.opt("repair_table");
    // This test and the next leave exactly one of the two options set. Only this one prints the
    // usage after its message.
    if (index != nullptr && table != nullptr) {
        Msg_Print(MSG_ERROR,
                  "vrxdb repair cannot have both the repair_index and repair_table options "
                  "specified.\nOnly one of these options is allowed.\n");
        s.usage();
        return 0;
    }
    if (index == nullptr && table == nullptr) {
        Msg_Print(MSG_ERROR,
                  "vrxdb repair command must have repair_index [i] or repair_table [t] "
                  "specified.\n");
        return 0;
    }
    if (interrupt_IsSet()) return 0;
    // Since exactly one option is set here, name cannot be null, and which always tells the worker
    // what kind of name it gets.
    const char* which = index != nullptr ? "repair_index" : "repair_table";
    const char* name = index != nullptr ? index : table;
    return W().vrxdbre_repair(s.arg(1), which, name, s.opt("y")) == 1 ? 1 : 0;
}

int vrxdb_cmd_load(int argc, const char* const* argv) {
    return load_or_unpack(VRXDB_LOAD, argc, argv, "stdin",
                          "vrxdb load must have a database path specified.\n");
}

int vrxdb_cmd_unpack(int argc, const char* const* argv) {
    return load_or_unpack(VRXDB_UNPACK, argc, argv, "-",
                          "vrxdb unpack must have a database path specified.\n");
}

int vrxdb_cmd_update_statistics(int argc, const char* const* argv) {
    // The kind decides before any word is looked at: for "oracle" the step succeeds without doing
    // anything, even with no path given, and for any kind but "stolvar" it fails without a
    // message.
    if (is(vrxdb_get_kind(), "oracle")) return 1;
    if (!is(vrxdb_get_kind(), "stolvar")) return 0;
    Step s(VRXDB_UPDATE_STATISTICS, argc, argv);
    if (!s.parse(1, 1, 1)) return 0;
    if (interrupt_IsSet()) return 0;
    return W().vrxdb_upd_statistics(s.arg(1), s.opt("low")) == 1 ? 1 : 0;
}

int vrxdb_cmd_prepare_admin_user_change(int argc, const char* const* argv) {
    // Comes before the parse, so another user gets this message and not the usage, even when the
    // words are wrong.
    if (!admin_check("Must be user %s to prepare to change the admin user.\n")) return 0;
    Step s(VRXDB_PREPARE_ADMIN_USER_CHANGE, argc, argv);
    // The parser accepts any count, zero included, because a missing database has its own message
    // below.
    if (!s.parse(1, 0, kAny)) return 0;
    const char* user = s.opt("u");
    const char* domain = s.opt("d");
    // The first match wins: with both the databases and the user missing, only the databases are
    // named.
    const char* missing =
        s.arg_count() == 0  ? "vrxdb prepare_admin_user_change must have at least one database "
                              "specified.\n"
        : user == nullptr   ? "vrxdb prepare_admin_user_change must have a user name specified.\n"
        : domain == nullptr ? "vrxdb prepare_admin_user_change must have a domain specified.\n"
                            : nullptr;
    if (missing != nullptr) {
        Msg_Print(MSG_ERROR, "%s", missing);
        s.usage();
        return 0;
    }
    // Positional arguments are numbered from 1. The loop ends at the first failure or interrupt,
    // and nothing here undoes the databases already prepared.
    for (int i = 1; i <= s.arg_count(); ++i) {
        if (interrupt_IsSet()) return 0;
        if (W().vrxdbpauc_prepare_admin_user_change(s.arg(i), user, domain) != 1) return 0;
    }
    return 1;
}

int vrxdb_cmd_update(int argc, const char* const* argv) {
    Step s(VRXDB_UPDATE, argc, argv);
    if (!s.parse(1, 1, 1)) return 0;
    // The schema tool connects with the administrator's credentials.
    if (!admin_check("Must be CM Administrator to update a database.\n")) return 0;
    if (interrupt_IsSet()) return 0;
    return W().vrxdb_run_update(s.arg(1)) == 1 ? 1 : 0;
}

int vrxdb_cmd_upgrade(int argc, const char* const* argv) {
    // This step answers an exit status, so each early return gives 1 for failure where the other
    // steps give 0.
    if (argc < 2) {
        vrxdb_print_usage(VRXDB_UPGRADE);
        return 1;
    }
    if (!admin_check("Must be user %s to upgrade a database. \n")) return 1;
    std::string text;
    if (!argument_text(argc, argv, text)) return 1;
    // Passed on as it is; comparing it with 1, as the other steps do, would turn the meaning
    // round.
    return W().vrxdb_run_upgrade(text.c_str());
}

int vrxdb_cmd_sa_mdlinst(int argc, const char* const* argv) {
    if (!admin_check("Must be user %s to install model. \n")) return 0;
    std::string text;
    // There is no count check: with the subcommand word alone the text is empty, and the worker is
    // called with it.
    if (!argument_text(argc, argv, text)) return 0;
    return W().vrxdb_run_sa_mdlinst(text.c_str()) == 1 ? 1 : 0;
}

int vrxdb_cmd_auth(int argc, const char* const* argv) {
    // At most one word may follow the subcommand word, whatever it is; this is settled before the
    // parser runs.
    if (argc > 2) {
        vrxdb_print_usage(VRXDB_AUTH);
        return 0;
    }
    Step s(VRXDB_AUTH, argc, argv);
    // need_word is false because auth without an option is a valid call. The maximum of 0 turns
    // away a positional word.
    if (!s.parse(1, 0, 0, false)) return 0;
    if (!admin_check("Must be user %s to run this command. \n")) return 0;
    if (interrupt_IsSet()) return 0;
    const bool database = s.opt("database") != nullptr;
    const bool external = s.opt("external") != nullptr;
    if (database && external) {
        Msg_Print(MSG_ERROR, "Bad options specified.\n");
        return 0;
    }
    // Without either option the switch is "-s".
    const char* sw = database ? "-d" : external ? "-e" : "-s";
    return W().vrxdb_run_auth(sw) == 1 ? 1 : 0;
}

int vrxdb_remove_active_db(const char* path) {
    const std::string abs = absolute(path);
    // A path that has no post is already in the wanted state, so it gives 1 without a removal or a
    // warning.
    if (W().dbutils_GetServerPost(abs.c_str()) != nullptr &&
        !W().dbutils_RemoveServerPost(abs.c_str())) {
        Msg_Print(MSG_WARNING,
                  "Failed to remove the database from the active database list. Use the admin "
                  "interface on the server to remove this database from the active database "
                  "list.\n");
        return 0;
    }
    return 1;
}

int vrxdb_add_active_db(const char* path, const char* url) {
    const std::string abs = absolute(path);
    static constexpr const char* kWarning =
        "Failed to add the database to the active database list. Use the admin interface on "
        "the server to add this database to the active database list.\n";
    std::string value;
    if (url == nullptr) {
        // Without a URL an existing post is kept as it is; a URL given by the caller replaces it
        // further down without this test.
        if (W().dbutils_GetServerPost(abs.c_str()) != nullptr) return 1;
        char buf[1000] = {0};
        const int rc = W().dbutils_GetDefaultServer(buf, static_cast<int>(sizeof buf));
        if (rc != 0) {
            Msg_Print(MSG_DEBUG, "dbutils_getDefaultServer failed (%d)", rc);
            Msg_Print(MSG_WARNING, "%s", kWarning);
            return 0;
        }
        // Ends the text inside the buffer even if it was filled to the last byte, so at most 999
        // characters are read.
        buf[sizeof buf - 1] = '\0';
        value = buf;
    } else {
        value = url;
    }
    // The failure is only warned about and answered with 0; load and unpack still report their own
    // success.
    if (!W().dbutils_SetServerPost(abs.c_str(), value.c_str())) {
        Msg_Print(MSG_WARNING, "%s", kWarning);
        return 0;
    }
    return 1;
}
