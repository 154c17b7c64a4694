// rfc_test_engine: a small engine for tests of the engine start daemon, the
// start handshake and script callbacks. It starts the way an engine does
// (the daemon's socket, the native request handler, callback delivery as
// the wait loop's hook), listens on any free port, prints its address and
// serves a fixed table of functions until "stop" or until the client that
// started it through the daemon goes away.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/os/switch.h"
#include "foundation/value/interp_seam.h"
#include "foundation/wendal/wd_proc.h"
#include "foundation/wendal/wd_signal.h"
#include "rfc/rfc/callback.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_esd.h"
#include "rfc/rfc/rfc_native.h"

namespace {

// Command-line parsing fills the global g, which the event callback and the served functions then
// share with main. Main registers the functions and installs the request handler and the loop hook
// before it brings RFC up, so they are in place when the first request arrives. After that it only
// repeats Rfc_wait until g.stop is set, either by the "stop" function or by on_event for an engine
// started with -esd. Failures before that loop end the process with a message on stderr.
const char kUsage[] =
    "usage: rfc_test_engine [-d db] [-t] [-esd N] module function [args]\n"
    "Serves module \"engine\" over RFC. The start item \"fail <text>\" reports a\n"
    "failed start to the client with that text and exits 1.\n";

// Marks a wrong command line; a start that fails for other reasons exits 1, so a caller can tell
// the two apart.
constexpr int kExitUsage = 2;

// argv is the command line as given, switches included. events collects what "note" receives until
// cb_events hands it out. by_daemon is set by -esd and makes the engine's life depend on its
// client; connected records that a "connected" event has come.
struct Engine {
    std::vector<std::string> argv;
    std::vector<std::string> events;
    bool by_daemon = false;
    bool stop = false;
    bool connected = false;
};

Engine g;

// With by_daemon set, every event other than "connected" ends the main loop. Without it such
// events are only printed, and the engine goes on serving. The flush matters when stdout is a
// pipe, where a line would otherwise stay in the buffer.
int on_event(void*, const char* address, const char* event) {
    std::printf("engine event %s %s\n", address, event);
    std::fflush(stdout);
    // An engine the daemon started lives for its client.
    if (std::strcmp(event, "connected") == 0) {
        g.connected = true;
    } else if (g.by_daemon) {
        g.stop = true;
    }
    return 1;
}

// Passes on the status of setting the result, which the served functions return as their own.
int set_int(const interp_call_info& c, int32_t v) {
    return interp_set_int_result(c, BT_INTEGER, v);
}

void register_functions() {
    interp_register("engine", "echo", [](const interp_call_info& c) {
        if (c.args.empty()) return interp_set_string_result(c, "");
        // The argument's cell goes back as it came, without a conversion through text or integer.
        return rfc_set_cell_result(c, c.args[0]);
    });
    interp_register("engine", "add", [](const interp_call_info& c) {
        return set_int(c, rfc_arg_int(c, 0) + rfc_arg_int(c, 1));
    });
    interp_register("engine", "sleep", [](const interp_call_info& c) {
        wendal_sleep(static_cast<unsigned>(rfc_arg_int(c, 0)));
        return set_int(c, 1);
    });
    interp_register("engine", "argv",
                    [](const interp_call_info& c) { return rfc_set_list_result(c, g.argv); });
    interp_register("engine", "priv", [](const interp_call_info& c) {
        return rfc_set_list_result(c,
                                   {std::to_string(Rfc_get_active_privilege()), Rfc_caller_addr()});
    });
    interp_register("engine", "stop", [](const interp_call_info& c) {
        // Only sets the flag. Main looks at it between two Rfc_wait calls, so this function still
        // returns its result first.
        g.stop = true;
        return set_int(c, 1);
    });
    interp_register("engine", "cb_signal", [](const interp_call_info& c) {
        return set_int(
            c, Callback_signal_notify(rfc_arg_int(c, 0), rfc_arg_text(c, 1), rfc_arg_text(c, 2)));
    });
    // cb_spawn(program, args...): the child's pid, -1 when it did not start.
    interp_register("engine", "cb_spawn", [](const interp_call_info& c) {
        std::vector<std::string> words;
        // All the words are copied before any pointer is taken: a growing vector moves its
        // strings, and pointers into short ones would then dangle. The arguments "sleep" and "5"
        // give av = {"sleep", "5", nullptr}.
        for (size_t i = 0; i < c.args.size(); ++i) words.emplace_back(rfc_arg_text(c, i));
        if (words.empty()) return set_int(c, -1);
        std::vector<char*> av;
        for (std::string& w : words) av.push_back(w.data());
        av.push_back(nullptr);
        return set_int(c, wendal_spawn_async(words[0].c_str(), av.data(), WENDAL_LAUNCH_DEFAULT));
    });
    interp_register("engine", "cb_child", [](const interp_call_info& c) {
        return set_int(
            c, Callback_process_notify(rfc_arg_int(c, 0), rfc_arg_text(c, 1), rfc_arg_text(c, 2)));
    });
    interp_register("engine", "cb_wait", [](const interp_call_info& c) {
        return set_int(c, Callback_wait_child(rfc_arg_int(c, 0)));
    });
    // The callbacks' target: notes its two values; cb_events hands them out.
    interp_register("engine", "note", [](const interp_call_info& c) {
        // The values 7 and 1 are kept as the text "7 1". The function then reports success without
        // setting a result value.
        g.events.push_back(std::to_string(rfc_arg_int(c, 0)) + " " +
                           std::to_string(rfc_arg_int(c, 1)));
        return 1;
    });
    interp_register("engine", "cb_events", [](const interp_call_info& c) {
        // The reply is built before the list is emptied, so each call gives the notes made since
        // the previous one. The list is emptied even when r reports a failure.
        const int r = rfc_set_list_result(c, g.events);
        g.events.clear();
        return r;
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Copied before Switch_Parse, which takes argc by address and can change it; the "argv"
    // function thus reports the switches too.
    for (int i = 0; i < argc; ++i) g.argv.emplace_back(argv[i]);
    // Found at any position, even among the function's arguments, and before other switches are
    // checked.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    const char* db = nullptr;
    const char* esd = nullptr;
    const char* error = nullptr;
    enum { kDb = 1, kTrace, kEsd };
    if (!Switch_Parse(&argc, argv, 0, &error,
                      {{kDb, "d", SWITCH_VALUE, &db},
                       {kTrace, "t", 0, nullptr},
                       {kEsd, "esd", SWITCH_VALUE, &esd},
                       {-1, nullptr, 0, nullptr}})) {
        std::fprintf(stderr, "rfc_test_engine: %s\n%s", error, kUsage);
        return kExitUsage;
    }
    int32_t id = 0;
    const char* value = nullptr;
    bool trace = false;
    // -d and -esd put their values straight into db and esd; -t has no value, so it must be looked
    // for among the parsed switches.
    for (int ok = Switch_GetFirst(&id, &value); ok; ok = Switch_GetNext(&id, &value)) {
        if (id == kTrace) trace = true;
    }
    // The program's name counts too, so "engine echo" gives 3, the least that is accepted.
    if (argc < 3) {
        std::fprintf(stderr, "rfc_test_engine: a module and a function are needed\n%s", kUsage);
        return kExitUsage;
    }
    int daemon_sock = -1;
    if (esd != nullptr) {
        char* end = nullptr;
        const long n = std::strtol(esd, &end, 10);
        // "3x" leaves end at the x and is refused, as are an empty value and a number outside 0 to
        // 65535.
        if (*esd == '\0' || *end != '\0' || n < 0 || n > 65535) {
            std::fprintf(stderr, "rfc_test_engine: -esd needs a descriptor number\n%s", kUsage);
            return kExitUsage;
        }
        daemon_sock = static_cast<int>(n);
        Rfc_set_daemon_sock(daemon_sock);
        g.by_daemon = true;
    }
    // Handled after -esd, because the report to the client needs the daemon's descriptor. The
    // words are joined with single spaces: "fail no memory" reports "no memory".
    if (std::strcmp(argv[1], "fail") == 0) {
        std::string text;
        for (int i = 2; i < argc; ++i) text += (i > 2 ? " " : "") + std::string(argv[i]);
        if (daemon_sock >= 0) Rfc_send_ESD_engine_failed_msg(daemon_sock, text.c_str());
        std::fprintf(stderr, "engine start failed: %s\n", text.c_str());
        return 1;
    }
    if (trace) Rfc_set_dump(1);
    register_functions();
    Rfc_set_request_handler(rfc_native_request);
    Rfc_set_loop_hook(Callback_deliver);
    Callback_catch_children();
    if (!Rfc_init(0, 0, 20)) {
        emi_flush(0);
        std::fprintf(stderr, "rfc_test_engine: RFC start-up failed\n");
        return 1;
    }
    // Printed and flushed before Rfc_listen, so a reader has the address ahead of any event line
    // that on_event prints.
    std::printf("engine %s\n", Rfc_self_addr());
    std::fflush(stdout);
    if (!Rfc_listen(0, on_event, nullptr)) {
        emi_flush(0);
        std::fprintf(stderr, "rfc_test_engine: listening failed\n");
        return 1;
    }
    emi_flush(0);
    // Started through the daemon, an engine whose client never got
    // connected has nobody to serve.
    if (g.by_daemon && !g.connected) {
        std::fprintf(stderr, "rfc_test_engine: the client did not connect\n");
        return 1;
    }
    while (!g.stop) Rfc_wait(nullptr, 0, 1);
    Rfc_free_all_conns();
    return 0;
}
