// vrx_demo: what "./vrx.sh run" shows: the system's own main program at
// work on a fresh installation. It lays out a throw-away installation
// (product home with the session library, registry store, database
// server), starts the router and the start daemon as children on
// loopback, creates a database with vrxdb, has the daemon start the engine
// on it and, as the engine's client, calls the session's served functions
// and the demo module's: a component version made through the built-ins
// and read back. Then it administers the database through vrxdb (dump,
// load, compare, check, pack, unpack, backup, info, delete), stops the
// daemon and the router, and says what each step showed. The usage text below (kUsage) is its
// command line.
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "demo/vrx_demo/demo_child.h"
#include "demo/vrx_demo/demo_install.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dval.h"
#include "foundation/wendal/wd_tmpdir.h"
#include "install/install.h"
#include "rfc/crfc/crfc.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_esd.h"
#include "rfc/rfc/rfc_native.h"
#include "rfc/rfc/rfc_state.h"

namespace {

// Goes to standard output for --help and to standard error after a usage error.
constexpr const char* kUsage =
    "usage: vrx_demo [--keep] [DIR]\n"
    "\n"
    "Shows the engine served end to end: lays out a throw-away installation\n"
    "(product home with the session library, registry store, database server),\n"
    "starts the router and the start daemon, creates a database with vrxdb, has\n"
    "the daemon start the engine on it and calls the engine: hello, the database\n"
    "version, a component version created through the built-ins and read back.\n"
    "Then it administers the database through vrxdb: dump, load into a second\n"
    "database and compare the dumps, check both, pack and unpack into a third,\n"
    "back up, show the copy's facts and delete the extra databases. Last it ends\n"
    "the daemon and the router, saying what each step does before doing it.\n"
    "\n"
    "  DIR        where the installation goes; it is created when missing and kept\n"
    "             afterwards. A folder that already holds an installation is not\n"
    "             reused: the demo says so and exits 1 (give a new or empty folder).\n"
    "             Without DIR, a new folder in the private temporary directory is\n"
    "             used and removed at the end.\n"
    "  --keep     keep the installation in the private temporary directory\n"
    "  -h, --help this text\n"
    "\n"
    "Exit status: 0 done, 1 a step failed (the reason is printed), 2 usage error.\n";

// What an installation leaves in its folder; any of them there means the
// folder holds one already.
constexpr const char* kLaidOut[] = {"home", "reg", "dbs", "user"};

// How long a child may take to answer: generous, since it is only a bound
// for a child that hangs.
constexpr int kAnswerMs = 30000;
// The bound for one call to the engine, in seconds, whereas kAnswerMs is in milliseconds.
constexpr int kCallWaitSeconds = 30;

// Returns false so that a bool step can report and leave in one statement. errno is read first,
// since printing may change it.
bool fail_os(const std::string& step) {
    const int e = errno;
    std::fprintf(stderr, "vrx_demo: %s failed: %s\n", step.c_str(), std::strerror(e));
    return false;
}

bool fail(const std::string& why) {
    std::fprintf(stderr, "vrx_demo: %s\n", why.c_str());
    return false;
}

// The messages the RFC layer left, then the step that failed.
bool fail_rfc(const std::string& why) {
    // Flushed first so that the step's text stands before the messages about it when both streams
    // go to one place.
    std::fflush(stdout);
    if (!emi_empty(0)) emi_flush(0);
    return fail(why);
}

// The flush puts the heading out before the step starts its children, whose own output would
// otherwise overtake it.
void step(const std::string& text) {
    std::printf("\n%s\n", text.c_str());
    std::fflush(stdout);
}

// Prints the command and runs nothing. An argument with a space is put in quotes for reading, so
// {"a", "b c"} shows as $ a "b c"; the child gets the vector itself, without quotes.
void command(const std::vector<std::string>& argv, const char* note = nullptr) {
    std::string line = "  $";
    for (const std::string& a : argv)
        line += " " + (a.find(' ') == std::string::npos ? a : "\"" + a + "\"");
    if (note != nullptr) line += std::string("   ") + note;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A child's output, each line marked as its own.
void show_output(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A last line without a line feed is still shown: "a\nb" gives two lines. "a\n" gives one,
        // because at then equals the size and the loop ends.
        if (nl == std::string::npos) nl = text.size();
        std::printf("  | %s\n", text.substr(at, nl - at).c_str());
        at = nl + 1;
    }
    std::fflush(stdout);
}

// A password for the demo's one account: random, never shown or stored in
// the clear (the daemon keeps a salted hash).
bool new_password(std::string* out) {
    unsigned char raw[16];
    // A short count is a failure too, so the password is never made from bytes that were not
    // filled.
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
        return fail_os("getrandom");
    out->clear();
    static const char hex[] = "0123456789abcdef";
    // Each byte gives two digits, high half first: 0xa7 becomes "a7", and 16 bytes become 32
    // characters. Hex digits also keep line feeds out of the password, which is handed over as one
    // line.
    for (unsigned char c : raw) {
        out->push_back(hex[c >> 4]);
        out->push_back(hex[c & 15]);
    }
    // A plain memset before the return could be optimised away; explicit_bzero is not.
    explicit_bzero(raw, sizeof raw);
    return true;
}

// One run of the demonstration over a laid-out installation. The steps depend on each other
// through the members: database() sets dbdir_, daemon() sets the password and the daemon's
// address, and engine() uses all three. Call run() once, then shut_down() whatever run() returned.
class Demo {
  public:
    explicit Demo(demo::Installation inst) : in_(std::move(inst)) {}
    // Covers a run that stopped before engine() wiped the password; wiping it twice does no harm.
    ~Demo() { explicit_bzero(password_.data(), password_.size()); }

    // The first step that fails ends the chain, and children started before it go on running until
    // shut_down().
    bool run() { return router() && database() && daemon() && engine() && administration(); }
    // Stops whatever still runs, in the reverse order; false when one of
    // them did not end cleanly.
    bool shut_down();

  private:
    bool router();
    bool database();
    bool daemon();
    bool engine();
    bool administration();
    // Runs `vrxdb args...` as a step: the command, its output, and false
    // with the reason when it fails or its output lacks `expect`.
    bool vrxdb(const std::vector<std::string>& args, const std::string& expect = "");
    // One call with text arguments; a text result, or with `number` an
    // integer one, shown as text.
    bool call(const char* module, const char* function, const std::vector<std::string>& args,
              std::string* result, bool number = false);
    // Prints the whole log, so it belongs after the engine's last lines have been written.
    void show_engine_log();
    // Shows the daemon's lines until one holds `text`.
    bool daemon_says(const std::string& text);

    demo::Installation in_;
    // Members are destroyed in reverse order, so if shut_down() was not reached the daemon is
    // ended before the router.
    demo::Running router_, esd_;
    // engine_addr_ is filled just while the engine's connection is held; shut_down() takes a
    // non-empty one as a connection still to be freed.
    std::string esd_addr_, engine_addr_, password_;
    std::string dbdir_;
};

// Comes before the other steps because opening a database needs the administrator record the
// router keeps.
bool Demo::router() {
    step(
        "2. Start the router. It keeps the registrations and posts of the installation, among\n"
        "   them the administrator record that every database open reads; --admin writes it.");
    const std::vector<std::string> argv = {in_.bin("router"), "--home", in_.home, "--admin",
                                           in_.user};
    command(argv, "&");
    const std::string adr = in_.home + "/etc/_router.adr";
    // The file's existence is the sign that the router is ready, so one left from before would end
    // the wait too early. It is normally absent, and the result does not matter.
    unlink(adr.c_str());
    if (!router_.start(argv)) return fail("the router did not start: " + router_.why());
    // Ready once it has written its address.
    std::string line;
    // read_line serves as the 20 ms pause between two looks at the file. With waited going up by
    // 20 a round, the wait ends after at most 1500 rounds. A line from the router before the file
    // exists also ends it, as a failure.
    for (int waited = 0; access(adr.c_str(), F_OK) != 0; waited += 20) {
        if (waited >= kAnswerMs || router_.read_line(&line, 20))
            return fail("the router did not write " + adr);
    }
    FILE* f = std::fopen(adr.c_str(), "re");
    char buf[256] = {};
    const bool got = f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr;
    if (f != nullptr) std::fclose(f);
    if (!got) return fail_os("reading " + adr);
    // Cuts the line feed that fgets keeps; without one, strcspn gives the length and the write
    // changes nothing.
    buf[std::strcspn(buf, "\n")] = '\0';
    std::printf("  the router listens at %s (pid %d)\n", buf, static_cast<int>(router_.pid()));
    return true;
}

bool Demo::database() {
    // Kept as a member because engine() and administration() work on the same database.
    dbdir_ = in_.dbs + "/demo";
    step(
        "3. Create a database: the administration command makes its directory, the server\n"
        "   database with its tables, control rows, root model and indexes.");
    const std::vector<std::string> argv = {in_.bin("vrxdb"), "create", dbdir_};
    command(argv);
    const demo::Finished r = demo::run(argv);
    show_output(r.output);
    // why is filled when the command could not be started, and the status is then -1; a command
    // that ran and failed shows its own exit status.
    if (r.status != 0)
        return fail("vrxdb create failed" + (r.why.empty() ? "" : ": " + r.why) + " (exit status " +
                    std::to_string(r.status) + ")");
    // Under LOWER the engine lowers every name it is given, while the root
    // model that create writes is named in capitals.
    std::printf(
        "  names are kept as given, so the database's case mode goes from LOWER (what\n"
        "  vrxdb create writes) to PRESERVE:\n");
    // Has to come before the engine opens the database, so that the names used there already
    // follow the new mode.
    const std::vector<std::string> mode = {in_.bin("vrxdb"), "info", dbdir_,    "/k",
                                           "case",           "/v",   "PRESERVE"};
    command(mode);
    const demo::Finished m = demo::run(mode);
    show_output(m.output);
    if (m.status != 0)
        return fail("vrxdb info failed (exit status " + std::to_string(m.status) + ")");
    return true;
}

// The account is written before the daemon starts, and both commands get the same account file.
// The password stays in password_ until engine() has used it.
bool Demo::daemon() {
    step("4. Start the start daemon, with an account for " + in_.user +
         ". The password is a new random one,\n"
         "   given on standard input; the account file keeps only a salted hash.");
    const std::string accounts = in_.home + "/etc/esd.acc";
    const std::vector<std::string> add = {in_.bin("esd"), "--add-account", accounts, in_.user};
    command(add, "(the password on standard input)");
    if (!new_password(&password_)) return false;
    // The line feed ends the password line. The password goes through the pipe and is not in argv,
    // where command() would have printed it.
    const demo::Finished r = demo::run(add, password_ + "\n");
    show_output(r.output);
    if (r.status != 0)
        return fail("esd --add-account failed" + (r.why.empty() ? "" : ": " + r.why));
    const std::vector<std::string> argv = {
        in_.bin("esd"), "--port",           "0",
        "--engine",     in_.bin("vrx_eng"), "--accounts",
        accounts,       "--addr-file",      in_.home + "/etc/esd.adr"};
    command(argv, "&");
    if (!esd_.start(argv)) return fail("the start daemon did not start: " + esd_.why());
    // The first line of the daemon's output is taken as its address; an empty line counts as no
    // answer. Later lines are left for daemon_says() and shut_down().
    if (!esd_.read_line(&esd_addr_, kAnswerMs) || esd_addr_.empty())
        return fail("the start daemon did not say its address");
    std::printf("  the start daemon listens at %s (pid %d)\n", esd_addr_.c_str(),
                static_cast<int>(esd_.pid()));
    return true;
}

// Lines are used up as they are read, so calls must come in the order in which the daemon prints
// the texts. The bound applies to the silence before each line, not to the whole wait.
bool Demo::daemon_says(const std::string& text) {
    std::string line;
    while (esd_.read_line(&line, kAnswerMs)) {
        show_output(line);
        if (line.find(text) != std::string::npos) return true;
    }
    return fail("the start daemon did not say \"" + text + "\"");
}

// Calls the engine at engine_addr_, which engine() must have set. The arguments are shown in
// quotes, separated by commas, and passed on as text, numbers too: "1" goes as a string.
bool Demo::call(const char* module, const char* function, const std::vector<std::string>& args,
                std::string* result, bool number) {
    std::string shown;
    std::vector<crfc_arg> cargs;
    for (const std::string& a : args) {
        shown += (shown.empty() ? "\"" : ", \"") + a + "\"";
        cargs.push_back(crfc_arg::string(a.c_str()));
    }
    std::printf("  call %s:%s(%s)\n", module, function, shown.c_str());
    std::fflush(stdout);
    char* text = nullptr;
    int32_t value = 0;
    // Names the one variable the answer is written to; the other keeps its starting value. The
    // choice has to fit what the function returns.
    const crfc_result want =
        number ? crfc_result::integer(BT_INTEGER, &value) : crfc_result::string(&text);
    // The call needs args only while it runs, and the caller's vector outlives it, so the c_str
    // pointers stay valid.
    if (!crfc_call(engine_addr_.c_str(), want, module, function, cargs, kCallWaitSeconds))
        return fail_rfc(std::string("the call of ") + module + ":" + function + " failed");
    *result = number ? std::to_string(value) : text != nullptr ? text : "";
    // A null text has become "" by now, so an empty answer shows as an arrow with nothing after
    // it.
    std::printf("    -> %s\n", result->c_str());
    std::fflush(stdout);
    return true;
}

// Connects, makes the calls, ends the engine and then shows its log. A failure after the
// connection leaves engine_addr_ set, which tells shut_down() to free the connection.
bool Demo::engine() {
    const std::string item = "-l " + in_.library() + " session main";
    const std::string db = dbdir_ + "/db";
    step(
        "5. Have the daemon start the engine on the database, and call it. This program is\n"
        "   the client: it sends the start item, the database, the user and the password\n"
        "   over the daemon's connection, which becomes its connection to the engine.");
    std::printf("  start item \"%s\", database %s, user %s\n", item.c_str(), db.c_str(),
                in_.user.c_str());
    // For the reader alone: the line is put together here and nothing is run from it.
    std::printf("  the daemon runs: %s -esd 3 -d %s %s\n", in_.bin("vrx_eng").c_str(), db.c_str(),
                item.c_str());
    std::fflush(stdout);
    if (!crfc_rfc_init()) return fail_rfc("the remote-call layer did not start");
    // Set before the connection is made, so that the handler is in place for whatever comes over
    // it.
    Rfc_set_request_handler(rfc_native_request);
    // The connect call returns just a status, so the new connection is found by comparison: these
    // are the addresses in use before it. If A was in use before and A and B are afterwards, B is
    // the engine.
    std::vector<std::string> before;
    for (const RfcConn& c : rfc_state().table)
        if (c.in_use()) before.push_back(c.address);
    const int rc = Rfc_connect_esd_engine(item.c_str(), esd_addr_.c_str(), in_.user.c_str(),
                                          password_.c_str(), db.c_str(), "", nullptr, nullptr);
    // Wiped right after its one use, before the result is looked at, so the failure path is
    // covered too. The string keeps its length, with zero bytes in it.
    explicit_bzero(password_.data(), password_.size());
    if (rc != 0) {
        // Called to show the daemon's own lines about the failure; the result is ignored because
        // the step has failed already.
        daemon_says("esd:");
        show_engine_log();
        return fail_rfc("the start daemon did not start the engine");
    }
    for (const RfcConn& c : rfc_state().table) {
        if (!c.in_use()) continue;
        bool known = false;
        for (const std::string& b : before) known = known || b == c.address;
        // There is no early exit: if more than one new address appeared, the last in the table
        // would be taken.
        if (!known) engine_addr_ = c.address;
    }
    if (engine_addr_.empty()) return fail("the engine's connection is missing");
    // Reads the daemon's output up to this line, so the search for the exit line further down
    // starts after it.
    if (!daemon_says("started engine")) return false;
    std::printf("  the engine answers at %s\n", engine_addr_.c_str());
    std::string out;
    if (!call("session", "hello", {in_.user}, &out)) return false;
    if (!call("session", "db_version", {}, &out)) return false;
    std::printf("  a component version created through the built-ins, in the root model:\n");
    std::string made;
    if (!call("demo", "create_project", {"demo", "calculator", "1"}, &made)) return false;
    // The call itself worked, but an empty name means that no version was made, and there would be
    // nothing to read back.
    if (made.empty()) return fail("the engine refused to create demo/asm/calculator/1");
    std::printf("  a second call reads it back by its full name:\n");
    // Uses the name the engine returned, not one built here, so both calls are sure to mean the
    // same version.
    if (!call("demo", "show", {made}, &out)) return false;
    std::printf(
        "  (every new version starts with status code 225; the root model names no\n"
        "  statuses, so the code shows in the store's own form)\n");
    std::printf("  end of the session:\n");
    // This function returns an integer, hence the last argument; asking for text would not match
    // it.
    if (!call("session", "stop", {}, &out, true)) return false;
    Rfc_free_all_conns();
    // Cleared together with the connections, so shut_down() does not free them a second time.
    engine_addr_.clear();
    // The engine is the daemon's child, not this program's, so its exit status can be learned just
    // from the daemon's output.
    if (!daemon_says("exited with status 0")) return false;
    // The engine's last lines reach its log through a thread of their own.
    rfc_esd_wait_log_threads(10000);
    show_engine_log();
    return true;
}

// args must not be empty, as its first element names the command in the messages. The exit status
// is checked before the text, so a failed command is reported as such and not as a missing phrase.
bool Demo::vrxdb(const std::vector<std::string>& args, const std::string& expect) {
    std::vector<std::string> argv = {in_.bin("vrxdb")};
    argv.insert(argv.end(), args.begin(), args.end());
    command(argv);
    // No input is given, so the command finds its standard input at end of file and cannot wait
    // for an answer.
    const demo::Finished r = demo::run(argv);
    show_output(r.output);
    const std::string what = "vrxdb " + args.front();
    if (r.status != 0)
        return fail(what + " failed" + (r.why.empty() ? "" : ": " + r.why) + " (exit status " +
                    std::to_string(r.status) + ")");
    // The text is looked for in standard output and standard error together, since run() collects
    // both in one string.
    if (!expect.empty() && r.output.find(expect) == std::string::npos)
        return fail(what + " did not say \"" + expect + "\"");
    return true;
}

// Runs after engine() has seen the engine exit, so the tools work on a database the engine no
// longer serves.
bool Demo::administration() {
    // The files lie directly in the base folder and the extra databases in dbs, so removing the
    // installation removes them too.
    const std::string dump = in_.base + "/demo.dump", again = in_.base + "/loaded.dump";
    const std::string loaded = in_.dbs + "/loaded", unpacked = in_.dbs + "/unpacked";
    const std::string pack = in_.base + "/demo.vpk", backup = in_.base + "/backup.vpk";
    step(
        "6. Administer the database through vrxdb and the database tools it runs: dump it\n"
        "   to a file, load the dump into a second database and dump that one: the two\n"
        "   dumps are byte for byte the same.");
    // The order matters: the load reads the first dump, and the second dump reads the loaded
    // database. Each || stops at the first command that fails.
    if (!vrxdb({"dump", dbdir_, "/to", dump}) || !vrxdb({"load", dump, "/to", loaded}) ||
        !vrxdb({"dump", loaded, "/to", again}))
        return false;
    const std::string cmp_program = install::system_program("cmp");
    if (cmp_program.empty()) return fail("cmp is not on PATH");
    const std::vector<std::string> cmp = {cmp_program, dump, again};
    command(cmp);
    const demo::Finished c = demo::run(cmp);
    show_output(c.output);
    // cmp gives 0 for equal files, 1 for different ones and more when it could not compare;
    // anything but 0 fails the step.
    if (c.status != 0)
        return fail("the dump of the loaded database differs from the original's" +
                    (c.why.empty() ? "" : ": " + c.why));
    std::printf("  the dumps are the same\n");
    std::printf("  both databases pass the consistency check:\n");
    // The phrase is required besides status 0, so a check that ends without its verdict does not
    // pass.
    if (!vrxdb({"check", dbdir_}, "checked out OK") || !vrxdb({"check", loaded}, "checked out OK"))
        return false;
    std::printf("  pack the database into one file and unpack it as a third database:\n");
    if (!vrxdb({"pack", dbdir_, "/to", pack}) || !vrxdb({"unpack", pack, "/to", unpacked}))
        return false;
    std::printf("  a checked backup, and the facts vrxdb keeps about the loaded copy:\n");
    if (!vrxdb({"backup", dbdir_, "/to", backup}) || !vrxdb({"info", loaded})) return false;
    std::printf("  delete the extra databases, directory and server database both:\n");
    // The second delete runs only if the first succeeded. The demo database itself is left in
    // place.
    return vrxdb({"delete", loaded, "/y"}) && vrxdb({"delete", unpacked, "/y"});
}

void Demo::show_engine_log() {
    std::string text;
    // A log that cannot be opened is shown like an empty one; this is no reason to fail the step.
    if (FILE* f = std::fopen(in_.engine_log().c_str(), "re")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
    }
    std::printf("  the engine's standard error, as the client logged it (%s): %s\n",
                in_.engine_log().c_str(), text.empty() ? "empty" : "");
    std::string lines;
    // Carriage returns are dropped so that they do not move the cursor on a terminal and overwrite
    // the line's mark.
    for (char c : text)
        if (c != '\r') lines += c;
    // With the final line feed removed, a log of just "\n" shows no line at all instead of an
    // empty marked one.
    if (!lines.empty() && lines.back() == '\n') lines.pop_back();
    if (!lines.empty()) show_output(lines);
}

// Works after a run that stopped at any step, since each part is tested before it is stopped. A
// failure is noted in ok and the rest is still stopped.
bool Demo::shut_down() {
    bool ok = true;
    // Reached with an address when engine() stopped between the connection and the end of the
    // session.
    if (!engine_addr_.empty()) Rfc_free_all_conns();
    // running() means started and not yet waited for, so a child that has died by itself is still
    // handled here and its status reported.
    if (esd_.running() || router_.running())
        step(
            "7. Stop the start daemon (its stop request, from this host) and the router\n"
            "   (SIGTERM).");
    if (esd_.running()) {
        std::printf("  stop request to the start daemon at %s\n", esd_addr_.c_str());
        std::fflush(stdout);
        // A refused or lost request does not skip the wait below: finish() then ends the daemon
        // with a signal.
        if (Rfc_terminate_esd(esd_addr_.c_str()) != 1) ok = fail_rfc("the stop request failed");
        std::string line;
        while (esd_.read_line(&line, kAnswerMs)) show_output(line);
        // Called after the output has been read to its end or fallen silent, so the daemon is not
        // held up by a full pipe while it is waited for.
        const int st = esd_.finish(kAnswerMs);
        std::printf("  the start daemon ended with status %d\n", st);
        if (st != 0) ok = false;
    }
    if (router_.running()) {
        std::printf("  $ kill -TERM %d   (the router)\n", static_cast<int>(router_.pid()));
        std::fflush(stdout);
        // With 0 the router is looked at once and then gets SIGTERM. It has to handle the signal
        // and exit with 0 to count as a clean end; killed by the signal, it gives -1.
        const int st = router_.finish(0);
        std::printf("  the router ended with status %d\n", st);
        if (st != 0) ok = false;
    }
    std::fflush(stdout);
    return ok;
}

// Returns the exit status for main to pass on.
int usage_error(const std::string& why) {
    std::fprintf(stderr, "vrx_demo: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// The folder holds an installation already: the name of what is there, or
// empty.
std::string installed_part(const std::string& base) {
    for (const char* part : kLaidOut) {
        struct stat st {};
        // lstat does not follow links, so a link whose target is gone also counts as something
        // there. Other files in the folder do not matter.
        if (lstat((base + "/" + part).c_str(), &st) == 0) return part;
    }
    return "";
}

// Makes one level, so the parent must exist. A path that exists already is accepted with the mode
// it has.
bool make_dir(const std::string& path) {
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST || fail_os("mkdir " + path);
}

}  // namespace

// Reads the arguments, settles the folder, runs the demonstration in it and cleans up. Once the
// installation has begun, a failure no longer returns early: it goes into ok, so the clean-up
// below is reached.
int main(int argc, char** argv) {
    std::string base;
    bool given = false, keep = false, options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Takes effect at its place in the arguments: an unknown option before it is reported
        // first, and anything after it is not looked at.
        if (options && (a == "--help" || a == "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (options && a == "--keep") {
            keep = true;
        } else if (options && a == "--") {
            // From here on everything is a folder name, so "--keep -- -x" keeps the installation
            // and uses the folder "-x". A single "-" counts as a folder name even without this.
            options = false;
        } else if (options && a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option " + std::string(a));
        } else if (given) {
            return usage_error("one folder at most (" + base + " and " + std::string(a) +
                               " given)");
        } else {
            base = a;
            // Tracked apart from base, because an empty argument also counts as given and is then
            // refused below, not replaced by a temporary folder.
            given = true;
        }
    }
    if (given) {
        if (base.empty()) return usage_error("the folder name is empty");
        // Looked at before anything is created, so a folder in use is left as it was.
        if (const std::string part = installed_part(base); !part.empty()) {
            std::fprintf(stderr,
                         "vrx_demo: %s already holds an installation (%s/%s is there); give a "
                         "new or empty folder\n",
                         base.c_str(), base.c_str(), part.c_str());
            return 1;
        }
        if (!make_dir(base)) return 1;
        // The children get absolute paths, whatever folder they run in.
        std::error_code ec;
        // From /w, "a/../b/" becomes "/w/b/", and the loop below takes off the last slash, so
        // paths built from base have no double one. The root folder keeps its single slash.
        base = std::filesystem::absolute(base, ec).lexically_normal().string();
        while (base.size() > 1 && base.back() == '/') base.pop_back();
    } else {
        const char* tmp = wendal_PrivateTempDir();
        // fail_os returns false, which would be exit status 0; the comma makes it 1.
        if (tmp == nullptr) return fail_os("private temporary directory"), 1;
        std::string templ = std::string(tmp) + "/demo-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so templ holds the real path
        // afterwards.
        if (mkdtemp(templ.data()) == nullptr) return fail_os("mkdtemp " + templ), 1;
        base = templ;
    }
    std::printf(
        "1. Lay out an installation in %s with the installer's table: the product\n"
        "   home (programs, database tools, the session library), the registry store\n"
        "   and a database server directory.\n",
        base.c_str());
    std::fflush(stdout);
    demo::Installation inst;
    bool ok = demo::lay_out(base, &inst);
    if (ok) {
        std::printf("  product home %s, database server \"%s\" under %s/stolvar\n",
                    inst.home.c_str(), inst.server.c_str(), inst.home.c_str());
        // The inner block ends the object, and with it any child still running, before the folder
        // is removed below.
        Demo d(inst);
        ok = d.run();
        // shut_down() stands first so that it runs even when ok is already false; the other way
        // round, a failed run would leave the children to the destructor.
        ok = d.shut_down() && ok;
    }
    std::printf("\n");
    // The choice does not depend on success: a temporary installation is removed after a failure
    // too, unless --keep was given.
    if (given || keep) {
        std::printf("the installation stays in %s\n", base.c_str());
    } else {
        std::error_code ec;
        // The form with an error code reports a failure through ec instead of throwing.
        std::filesystem::remove_all(base, ec);
        if (ec) {
            std::fprintf(stderr, "vrx_demo: removing %s failed: %s\n", base.c_str(),
                         ec.message().c_str());
            // A folder left behind makes the exit status 1, even if every step succeeded.
            ok = false;
        } else {
            std::printf("removed the installation in %s (--keep keeps it)\n", base.c_str());
        }
    }
    std::printf("%s\n", ok ? "done" : "stopped");
    return ok ? 0 : 1;
}
