// vrx_rfccall: makes one typed remote call by hand, or serves the test
// module for other processes. A caller serves rfccall:echo meanwhile, so a
// server can call back to "caller"; a server prints its own address as its
// first line and serves until test:quit, SIGTERM or SIGINT (or, started by
// the start daemon, until its client goes). With --esd the call goes to an
// engine the start daemon starts for it, which ends with this program.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/value/dval.h"
#include "foundation/value/interp_seam.h"
#include "foundation/wendal/wd_signal.h"
#include "rfc/crfc/crfc.h"
#include "rfc/crypt/crypt.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_esd.h"
#include "rfc/rfc/rfc_native.h"
#include "rfc/rfc/rfc_state.h"

namespace {

const char kUsage[] =
    "usage: vrx_rfccall ADDR MODULE FUNCTION [i:|b:|t:|f:|s:|l:ARG...]\n"
    "                   [-t int|bool|time|float|string|list|none] [-w SECONDS] [-u]\n"
    "       vrx_rfccall --esd DAEMON --user USER --database DBFOLDER --start ITEM\n"
    "                   [--log FILE] MODULE FUNCTION [ARG...] [-t TYPE] [-w SECONDS]\n"
    "       vrx_rfccall --serve [-p PORT] [-esd N [-d DB]]\n"
    "Makes one remote call (TCP, or datagrams with -u; wait 30 s, string result by\n"
    "default) and prints its result, a list one element per line. Consecutive l:\n"
    "arguments form one list. --esd has the start daemon start an engine with the\n"
    "start item, calls it on that connection and ends it, waiting up to 10 s for\n"
    "the engine's last output to reach the engine log; the password is read from\n"
    "standard input. --serve prints its address and serves module test\n"
    "(echo, add, fail, text, sleep, call_back, quit); -esd names the socket a\n"
    "start daemon handed down (-d, the daemon's database, is not used).\n";

// Tells the loop in serve() to end. It is set by the signal handler, by test:quit and, in a server
// the daemon started, by a connection event. It is volatile so that the loop reads it afresh each
// time round.
volatile bool g_stop = false;
void on_stop(int) { g_stop = true; }

int usage_error(const std::string& why) {
    std::fprintf(stderr, "vrx_rfccall: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Accepts a decimal number only if the whole text is used and it lies in lo..hi: "12" passes,
// "12x" and "" do not. errno is cleared first because strtol sets it on overflow but does not
// reset it on success. The range test comes before the narrowing to 32 bits, and *out is untouched
// on failure.
bool to_int(const char* text, long lo, long hi, int32_t* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Prints the frames on the error stack, or a line of its own when none.
int call_failed(const char* module, const char* function) {
    if (emi_gettop(0) != nullptr && *emi_gettop(0) != '\0') {
        emi_flush(0);
    } else {
        std::fprintf(stderr, "vrx_rfccall: %s:%s failed\n", module, function);
    }
    return 1;
}

// Registered as "test" by a server and as "rfccall" by a caller. The first argument is handed back
// as a cell, not turned into text first; a call without arguments returns the empty string.
void register_echo(const char* module) {
    interp_register(module, "echo", [](const interp_call_info& c) {
        if (c.args.empty()) return interp_set_string_result(c, "");
        return rfc_set_cell_result(c, c.args[0]);
    });
}

// A server the daemon started lives for its client.
bool g_by_daemon = false;
// Any event other than "connected" stops a server the daemon started, since its client is then
// taken to be gone. A server started by hand ignores all events and goes on for the next client.
int on_serve_event(void*, const char*, const char* event) {
    if (g_by_daemon && std::strcmp(event, "connected") != 0) g_stop = true;
    return 1;
}

// Reads the options, registers the test functions, then listens until g_stop is set. An option
// that lacks its value fails the i + 1 < argc test and is reported as unknown.
int serve(int argc, char** argv) {
    int32_t port = 0;
    int32_t daemon_sock = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
            if (!to_int(argv[++i], 0, 65535, &port)) return usage_error("bad port");
        } else if (std::strcmp(argv[i], "--serve") == 0) {
            continue;
        } else if (std::strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
            ++i;  // the daemon's database: the test module has none
        } else if (std::strcmp(argv[i], "-esd") == 0 && i + 1 < argc) {
            if (!to_int(argv[++i], 0, INT32_MAX, &daemon_sock)) {
                return usage_error("-esd needs a descriptor number");
            }
        } else {
            return usage_error(std::string("unknown option ") + argv[i]);
        }
    }
    // All functions and the request handler are in place before Rfc_listen, so the first request
    // already finds them.
    register_echo("test");
    interp_register("test", "add", [](const interp_call_info& c) {
        return interp_set_int_result(c, BT_INTEGER, rfc_arg_int(c, 0) + rfc_arg_int(c, 1));
    });
    // A handler that returns 0 reports failure; this one does so every time, to let a caller
    // exercise its error path.
    interp_register("test", "fail", [](const interp_call_info&) { return 0; });
    interp_register("test", "text", [](const interp_call_info& c) {
        const int32_t n = rfc_arg_int(c, 0);
        // Returns n letters x. A negative count is raised to 0, because std::string would take it
        // as an enormous length.
        return interp_set_string_result(c, std::string(n > 0 ? n : 0, 'x').c_str());
    });
    interp_register("test", "sleep", [](const interp_call_info& c) {
        // Serves other requests meanwhile.
        const int32_t s = rfc_arg_int(c, 0);
        if (s > 0) Rfc_wait(nullptr, 0, s);
        return interp_set_int_result(c, BT_INTEGER, s);
    });
    // Calls MODULE:FUNCTION with one text back in the process that made this request, and returns
    // that answer. A nested call that fails, or gets no answer in 30 seconds, makes this one fail
    // too.
    interp_register("test", "call_back", [](const interp_call_info& c) {
        const std::string module = rfc_arg_text(c, 0), function = rfc_arg_text(c, 1),
                          text = rfc_arg_text(c, 2);
        char* got = nullptr;
        const crfc_arg args[] = {crfc_arg::string(text.c_str())};
        if (!crfc_call("caller", crfc_result::string(&got), module.c_str(), function.c_str(), args,
                       30)) {
            return 0;
        }
        return interp_set_string_result(c, got);
    });
    interp_register("test", "quit", [](const interp_call_info& c) {
        // Only sets the flag, so the handler can still return its result; the loop in serve() ends
        // after the current wait returns.
        g_stop = true;
        return interp_set_int_result(c, BT_INTEGER, 1);
    });
    Rfc_set_request_handler(rfc_native_request);
    // The inherited socket has to be announced before Rfc_init and Rfc_listen run. Descriptor 0 is
    // valid, which is why -1 stands for "not given".
    if (daemon_sock >= 0) {
        Rfc_set_daemon_sock(daemon_sock);
        g_by_daemon = true;
    }
    if (!Rfc_init(port, 0, 64) || !Rfc_listen(0, on_serve_event, nullptr)) {
        std::fprintf(stderr, "vrx_rfccall: cannot start RFC\n");
        emi_flush(0);
        return 1;
    }
    std::printf("%s\n", Rfc_self_addr());
    // Standard output is usually fully buffered on a pipe. Without the flush, a parent waiting for
    // the address line would not get it while the server runs.
    std::fflush(stdout);
    while (!g_stop) {
        // The one-second wait bounds how long an idle server takes to notice g_stop. A failed wait
        // has its errors printed and does not end the server.
        if (!Rfc_wait(nullptr, 0, 1)) emi_flush(0);
    }
    Rfc_free_all_conns();
    return 0;
}

// What --esd asks the start daemon for.
struct EsdStart {
    // The pointers refer to argv and are not owned. A null user, database or item means that the
    // option was missing, which call_through_daemon refuses; log is optional and stays "" when not
    // given.
    const char* daemon = nullptr;
    const char* user = nullptr;
    const char* database = nullptr;
    const char* item = nullptr;
    const char* log = "";
};

// The password is one line of standard input, read unbuffered so that no
// stdio buffer keeps a copy. False when there is none or it is too long.
bool read_password(char* buf, size_t size) {
    size_t n = 0;
    char c = 0;
    ssize_t k = 0;
    // Reads up to the first newline or the end of input, so a last line without a newline also
    // counts. Later input is left unread.
    while ((k = read(0, &c, 1)) == 1 && c != '\n') {
        // One place is kept for the closing zero: with size 4, "abc" fits and a fourth byte is
        // refused. The bytes read so far are wiped before giving up.
        if (n + 1 >= size) {
            explicit_bzero(buf, size);
            return false;
        }
        buf[n++] = c;
    }
    // A read error discards what came before it, so half a password is never used.
    if (k < 0) n = 0;
    // Drops the carriage return of a CRLF line. A line that holds nothing else becomes empty and
    // is refused.
    if (n > 0 && buf[n - 1] == '\r') --n;
    buf[n] = '\0';
    return n > 0;
}

// Frees the connections. An engine the daemon started ends when its
// connection goes, and its last output (the database's close line) still
// has to reach the engine log, which this process copies: it waits for
// that, for a while.
void finish(bool started_engine) {
    // To be called once the result or the error has been printed. Freeing the connections comes
    // first, since that is what makes the engine end and its output close. The 10000 is in
    // milliseconds, and running out of time only prints a warning; the exit status stays as it
    // was.
    Rfc_free_all_conns();
    if (started_engine && !rfc_esd_wait_log_threads(10000))
        std::fprintf(stderr, "vrx_rfccall: the engine's output did not end within 10 s\n");
}

// Connects to a new engine through the daemon: the engine's address, or
// "" when the start failed (with its reason on standard error).
std::string start_engine(const EsdStart& e) {
    // Room for the longest password, a carriage return and the closing zero.
    char password[CRYPT_PASSWORD_MAX + 2];
    if (!read_password(password, sizeof password)) {
        std::fprintf(stderr,
                     "vrx_rfccall: standard input must hold the password (1 to %zu bytes)\n",
                     CRYPT_PASSWORD_MAX);
        return "";
    }
    // The connect call does not hand back the new address. The addresses in use are therefore
    // noted beforehand, and the one that appears only afterwards is the engine's. They are copied,
    // because the table may change during the call.
    std::vector<std::string> before;
    for (const RfcConn& c : rfc_state().table) {
        if (c.in_use()) before.push_back(c.address);
    }
    const int rc = Rfc_connect_esd_engine(e.item, e.daemon, e.user, password, e.database, e.log,
                                          nullptr, nullptr);
    // Wiped as soon as the call returns and before rc is looked at, so the failure paths below are
    // covered as well.
    explicit_bzero(password, sizeof password);
    if (rc != 0) {
        if (emi_gettop(0) != nullptr && *emi_gettop(0) != '\0') emi_flush(0);
        // A negative code means that the daemon was not reached, a positive one that it was
        // reached but started no engine.
        if (rc < 0) {
            std::fprintf(stderr, "vrx_rfccall: cannot reach the start daemon at %s\n", e.daemon);
        } else {
            std::fprintf(stderr, "vrx_rfccall: the start daemon at %s did not start the engine\n",
                         e.daemon);
        }
        return "";
    }
    for (const RfcConn& c : rfc_state().table) {
        if (!c.in_use()) continue;
        bool known = false;
        for (const std::string& b : before) known = known || b == c.address;
        if (!known) return c.address;
    }
    std::fprintf(stderr, "vrx_rfccall: the engine's connection is missing\n");
    return "";
}

// Parses arguments and options from index first on, makes the call and prints the result. With esd
// set, addr is null on entry and is filled in once the engine runs. All usage errors are found
// before anything is connected or started.
int call(int argc, char** argv, int first, const char* addr, const char* module,
         const char* function, const EsdStart* esd) {
    std::string type = "string";
    int32_t wait = 30;
    bool udp = false;
    std::vector<crfc_arg> args;
    std::vector<std::vector<const char*>> lists;  // stable storage of list arguments
    lists.reserve(static_cast<size_t>(argc));
    bool in_list = false;
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        const bool list_item = a.rfind("l:", 0) == 0;
        // Anything but another l: item closes the current list, even an option such as -t. So "l:a
        // l:b s:x l:c" gives three arguments: the list a, b, the string x and the list c.
        if (!list_item) in_list = false;
        if (a == "-t" && i + 1 < argc) {
            type = argv[++i];
        } else if (a == "-w" && i + 1 < argc) {
            if (!to_int(argv[++i], -1, 2147483647, &wait)) return usage_error("bad wait");
        } else if (a == "-u") {
            // What follows the colon is the value and may be empty: "s:" passes an empty string,
            // while "i:" is refused by to_int.
            udp = true;
        } else if (a.size() >= 2 && a[1] == ':') {
            const char* v = argv[i] + 2;
            int32_t n = 0;
            switch (a[0]) {
                case 'i':
                case 'b':
                case 't':
                    if (!to_int(v, INT32_MIN, INT32_MAX, &n)) return usage_error("bad number " + a);
                    args.push_back(crfc_arg::integer(a[0] == 'i'   ? BT_INTEGER
                                                     : a[0] == 'b' ? BT_BOOLEAN
                                                                   : BT_TIME,
                                                     n));
                    break;
                case 'f':
                    args.push_back(crfc_arg::real(std::strtod(v, nullptr)));
                    break;
                case 's':
                    args.push_back(crfc_arg::string(v));
                    break;
                case 'l':
                    if (!in_list) {
                        lists.emplace_back();
                        // An empty argument holds the list's place among the others. It cannot
                        // point at the items yet, because the vector may still move its storage as
                        // items are added.
                        args.push_back(crfc_arg{});
                    }
                    in_list = true;
                    lists.back().push_back(v);
                    break;
                default:
                    return usage_error("bad argument " + a);
            }
        } else {
            return usage_error("bad argument " + a);
        }
    }
    // The lists are complete now: point their arguments at them.
    size_t li = 0;
    for (crfc_arg& a : args) {
        // Only the placeholders are still void, and they stand in the same order as the lists, so
        // li pairs each with its own. The null added to the items marks the end of the list.
        if (a.code() != BT_VOID) continue;
        lists[li].push_back(nullptr);
        a = crfc_arg::string_list(lists[li++].data());
    }
    // The result descriptor holds the addresses of these variables, so they have to outlive the
    // call. The three whole-number types share word.
    int32_t word = 0;
    double real = 0;
    char* text = nullptr;
    char** items = nullptr;
    int32_t count = 0;
    crfc_result result;
    if (type == "int") {
        result = crfc_result::integer(BT_INTEGER, &word);
    } else if (type == "bool") {
        result = crfc_result::integer(BT_BOOLEAN, &word);
    } else if (type == "time") {
        result = crfc_result::integer(BT_TIME, &word);
    } else if (type == "float") {
        result = crfc_result::real(&real);
    } else if (type == "string") {
        result = crfc_result::string(&text);
    } else if (type == "list") {
        result = crfc_result::string_list(&items, &count);
    } else if (type == "none") {
        result = crfc_result::none();
    } else {
        return usage_error("bad result type " + type);
    }

    if (esd != nullptr && udp) return usage_error("-u cannot be used with --esd");

    // Registered before the connection is made, so that a server can call back to this process
    // while it is still handling the call.
    register_echo("rfccall");
    if (!crfc_rfc_init()) return call_failed(module, function);
    Rfc_set_request_handler(rfc_native_request);
    std::string engine;
    if (esd != nullptr) {
        engine = start_engine(*esd);
        if (engine.empty()) return 1;
        // addr now points into engine, which is declared outside this block so that it lives until
        // the call is over.
        addr = engine.c_str();
    } else if (!udp && !Rfc_connect(addr, nullptr, nullptr)) {
        return call_failed(module, function);
    }
    if (!crfc_call(addr, result, module, function, args, wait)) {
        // The errors are printed before the connections are freed, so that nothing finish() does
        // can get in between.
        const int status = call_failed(module, function);
        finish(esd != nullptr);
        return status;
    }
    if (type == "float") {
        std::printf("%.9g\n", real);
    } else if (type == "string") {
        std::printf("%s\n", text);
    } else if (type == "list") {
        for (int32_t k = 0; k < count; ++k) std::printf("%s\n", items[k]);
    } else if (type != "none") {
        std::printf("%d\n", word);
    }
    // finish() may wait up to ten seconds for the engine, so the result is pushed out first for
    // whoever reads it.
    std::fflush(stdout);
    finish(esd != nullptr);
    return 0;
}

int call_through_daemon(int argc, char** argv) {
    EsdStart e;
    int i = 1;
    // Options are read only up to the first word without "--", which is MODULE. Short options such
    // as -t and -w come after FUNCTION and are left to call(). If an option is repeated, the last
    // value counts.
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string o = argv[i];
        if (i + 1 >= argc) return usage_error(o + " needs a value");
        const char* v = argv[++i];
        if (o == "--esd") {
            e.daemon = v;
        } else if (o == "--user") {
            e.user = v;
        } else if (o == "--database") {
            e.database = v;
        } else if (o == "--start") {
            e.item = v;
        } else if (o == "--log") {
            e.log = v;
        } else {
            return usage_error("unknown option " + o);
        }
    }
    // The daemon needs no test here: main comes this way only when the first word is --esd, and
    // the loop has already insisted on its value.
    if (e.user == nullptr || e.database == nullptr || e.item == nullptr) {
        return usage_error("--esd needs --user, --database and --start");
    }
    if (argc - i < 2) return usage_error("MODULE and FUNCTION are needed");
    return call(argc, argv, i + 2, nullptr, argv[i], argv[i + 1], &e);
}

}  // namespace

int main(int argc, char** argv) {
    // SIGTERM is 15 and SIGINT is 2. Both are set up before the mode is chosen, so a server can be
    // stopped from its very start.
    wendal_signal(15, on_stop);
    wendal_signal(2, on_stop);
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // The daemon starts "PROGRAM -esd N -d DB ITEM...": a start item of
    // "--serve" makes this a server.
    if (argc >= 2 && (std::strcmp(argv[1], "--serve") == 0 || std::strcmp(argv[1], "-esd") == 0)) {
        // serve() reads the command line again from argv[1], which is why it skips the word
        // --serve itself.
        return serve(argc, argv);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--esd") == 0) return call_through_daemon(argc, argv);
    if (argc < 4) return usage_error("ADDR, MODULE and FUNCTION are needed");
    return call(argc, argv, 4, argv[1], argv[2], argv[3], nullptr);
}
