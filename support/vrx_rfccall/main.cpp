// vrx_rfccall: makes one typed remote call by hand, or serves the test
// module for other processes. A caller serves rfccall:echo meanwhile, so a
// server can call back to "caller"; a server prints its own address as its
// first line and serves until test:quit, SIGTERM or SIGINT.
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
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_native.h"

namespace {

const char kUsage[] =
    "usage: vrx_rfccall ADDR MODULE FUNCTION [i:|b:|t:|f:|s:|l:ARG...]\n"
    "                   [-t int|bool|time|float|string|list|none] [-w SECONDS] [-u]\n"
    "       vrx_rfccall --serve [-p PORT]\n"
    "Makes one remote call (TCP, or datagrams with -u; wait 30 s, string result by\n"
    "default) and prints its result, a list one element per line. Consecutive l:\n"
    "arguments form one list. --serve prints its address and serves module test\n"
    "(echo, add, fail, text, sleep, call_back, quit).\n";

volatile bool g_stop = false;
void on_stop(int) { g_stop = true; }

int usage_error(const std::string& why) {
    std::fprintf(stderr, "vrx_rfccall: %s\n%s", why.c_str(), kUsage);
    return 2;
}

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

void register_echo(const char* module) {
    interp_register(module, "echo", [](const interp_call_info& c) {
        if (c.args.empty()) return interp_set_string_result(c, "");
        return rfc_set_cell_result(c, c.args[0]);
    });
}

int serve(int argc, char** argv) {
    int32_t port = 0;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
            if (!to_int(argv[++i], 0, 65535, &port)) return usage_error("bad port");
        } else {
            return usage_error(std::string("unknown option ") + argv[i]);
        }
    }
    register_echo("test");
    interp_register("test", "add", [](const interp_call_info& c) {
        return interp_set_int_result(c, BT_INTEGER, rfc_arg_int(c, 0) + rfc_arg_int(c, 1));
    });
    interp_register("test", "fail", [](const interp_call_info&) { return 0; });
    interp_register("test", "text", [](const interp_call_info& c) {
        const int32_t n = rfc_arg_int(c, 0);
        return interp_set_string_result(c, std::string(n > 0 ? n : 0, 'x').c_str());
    });
    interp_register("test", "sleep", [](const interp_call_info& c) {
        // Serves other requests meanwhile.
        const int32_t s = rfc_arg_int(c, 0);
        if (s > 0) Rfc_wait(nullptr, 0, s);
        return interp_set_int_result(c, BT_INTEGER, s);
    });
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
        g_stop = true;
        return interp_set_int_result(c, BT_INTEGER, 1);
    });
    Rfc_set_request_handler(rfc_native_request);
    if (!Rfc_init(port, 0, 64) || !Rfc_listen(0, nullptr, nullptr)) {
        std::fprintf(stderr, "vrx_rfccall: cannot start RFC\n");
        emi_flush(0);
        return 1;
    }
    std::printf("%s\n", Rfc_self_addr());
    std::fflush(stdout);
    while (!g_stop) {
        if (!Rfc_wait(nullptr, 0, 1)) emi_flush(0);
    }
    Rfc_free_all_conns();
    return 0;
}

int call(int argc, char** argv) {
    if (argc < 4) return usage_error("ADDR, MODULE and FUNCTION are needed");
    const char* addr = argv[1];
    const char* module = argv[2];
    const char* function = argv[3];
    std::string type = "string";
    int32_t wait = 30;
    bool udp = false;
    std::vector<crfc_arg> args;
    std::vector<std::vector<const char*>> lists;  // stable storage of list arguments
    lists.reserve(static_cast<size_t>(argc));
    bool in_list = false;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        const bool list_item = a.rfind("l:", 0) == 0;
        if (!list_item) in_list = false;
        if (a == "-t" && i + 1 < argc) {
            type = argv[++i];
        } else if (a == "-w" && i + 1 < argc) {
            if (!to_int(argv[++i], -1, 2147483647, &wait)) return usage_error("bad wait");
        } else if (a == "-u") {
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
        if (a.code() != BT_VOID) continue;
        lists[li].push_back(nullptr);
        a = crfc_arg::string_list(lists[li++].data());
    }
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

    register_echo("rfccall");
    if (!crfc_rfc_init()) return call_failed(module, function);
    Rfc_set_request_handler(rfc_native_request);
    if (!udp && !Rfc_connect(addr, nullptr, nullptr)) return call_failed(module, function);
    if (!crfc_call(addr, result, module, function, args, wait)) {
        return call_failed(module, function);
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
    std::fflush(stdout);
    Rfc_free_all_conns();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    wendal_signal(15, on_stop);
    wendal_signal(2, on_stop);
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) return serve(argc, argv);
    return call(argc, argv);
}
