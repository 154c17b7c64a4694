// The demonstration's installation (demo_install.h): the product home laid
// out by the installer's library (programs linked from the build), the
// registry values and the database server it writes. The environment set
// here is inherited by every child, so the router, the start daemon, vrxdb
// and the engines all see the same installation.
#include "demo/vrx_demo/demo_install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "foundation/os/env.h"
#include "foundation/wendal/wd_ident.h"
#include "install/install.h"

namespace demo {

namespace {

bool say_os(const std::string& step) {
    const int e = errno;
    std::fprintf(stderr, "vrx_demo: %s failed: %s\n", step.c_str(), std::strerror(e));
    return false;
}

bool make_dir(const std::string& path, mode_t mode = 0700) {
    return mkdir(path.c_str(), mode) == 0 || errno == EEXIST || say_os("mkdir " + path);
}

bool say(const std::string& why) {
    std::fprintf(stderr, "vrx_demo: %s\n", why.c_str());
    return false;
}

}  // namespace

std::string programs_dir() { return install::build_source().bin; }

bool lay_out(const std::string& base, Installation* inst) {
    Installation& in = *inst;
    in.base = base;
    in.home = base + "/home";
    in.dbs = base + "/dbs";
    in.programs = programs_dir();
    const char* me = wendal_getlogin();
    if (me == nullptr || *me == '\0')
        return say("the name of the account running the demo is unknown");
    in.user = me;
    in.server = install::server_name();
    if (in.server.empty()) return say("the computer's name is unknown");
    for (const std::string& d : {in.home, base + "/reg", base + "/user", in.dbs})
        if (!make_dir(d)) return false;
    const std::string stolvar = in.home + "/stolvar";
    const struct {
        const char* name;
        std::string value;
    } env[] = {
        {"VRX_HOME", in.home},           {"VRX_REGISTRY_DIR", base + "/reg"},
        {"HOME", base + "/user"},  // any key files go here
        {"VRX_ENGLOG", in.engine_log()}, {"VRX_IP_ALT", "127.0.0.1"},
        {"STOLVARDIR", stolvar},         {"STOLVARSERVER", in.server},
    };
    for (const auto& e : env)
        if (!Env_Set(e.name, e.value.c_str())) return say_os(std::string("setting ") + e.name);
    // The programs are links to the build's: an installation stays small.
    install::Source from = install::build_source();
    from.link = true;
    std::string why;
    install::RegistryValues values;
    values.stolvardir = stolvar;
    if (!install::lay_out(in.home, from, install::kAll, &why) ||
        !install::seed_registry(values, &why) || !install::create_server(stolvar, in.server, &why))
        return say(why);
    return true;
}

}  // namespace demo
