// The demonstration's installation (demo_install.h): folders, programs
// linked from the build, the registry keys, the server directory. The
// environment set here is inherited by every child, so the router, the
// start daemon, vrxdb and the engines all see the same installation.
#include "demo/vrx_demo/demo_install.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "foundation/os/env.h"
#include "foundation/os/registry.h"
#include "foundation/prod/prod.h"
#include "foundation/wendal/wd_ident.h"
#include "ntsupport/ntsys.h"
#include "stvclient/stv.h"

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

bool copy(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        std::fprintf(stderr, "vrx_demo: copying %s to %s failed: %s\n", from.c_str(), to.c_str(),
                     ec.message().c_str());
        return false;
    }
    return true;
}

bool link(const std::string& to, const std::string& from) {
    return symlink(to.c_str(), from.c_str()) == 0 || say_os("linking " + from + " to " + to);
}

bool write_text(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "we");
    if (f == nullptr) return say_os("writing " + path);
    const bool ok = std::fputs(text.c_str(), f) >= 0;
    return (std::fclose(f) == 0 && ok) || say_os("writing " + path);
}

bool set_value(const std::string& key, const char* name, const std::string& value) {
    if (!Registry_Create(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr) ||
        !Registry_Write(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value.c_str(),
                        static_cast<uint32_t>(value.size() + 1))) {
        std::fprintf(stderr, "vrx_demo: writing the registry value %s\\%s failed\n", key.c_str(),
                     name);
        return false;
    }
    return true;
}

// The keys an installer writes: the database server's environment, its
// administrators' group and host entry, and the product's own key.
bool seed_registry(const Installation& inst) {
    const std::string computer = ntsys_computer_name();
    const std::string host = ntsys_host_name();
    const std::string tidewell = "SOFTWARE\\STOLVAR\\Tidewell\\" + inst.server;
    const std::string env = tidewell + "\\Environment";
    const std::string hosts = "SOFTWARE\\STOLVAR\\SQLHOSTS\\" + inst.server;
    const std::string product = "Software\\Vantorel\\CM Korvane\\5.0.1";
    const struct group* gr = getgrgid(getegid());
    const struct {
        std::string key;
        const char* name;
        std::string value;
    } values[] = {
        {env, "STOLVARDIR", inst.home + "/stolvar"},
        {env, "STOLVARSERVER", inst.server},
        {env, "TWCONFIG", "twconfig." + inst.server},
        {env, "STOLVARSQLHOSTS", computer},
        {env, "REGMACHINE", computer},
        {tidewell + "\\Security\\SLDBSA Group", "Domain", computer},
        {tidewell + "\\Security\\SLDBSA Group", "Name", gr != nullptr ? gr->gr_name : "root"},
        {hosts, "HOST", host},
        {hosts, "PROTOCOL", "tdsoctcp"},
        {hosts, "SERVICE", "turbo"},
        {hosts, "OPTIONS", ""},
        {product, "RegMachineName", computer},
    };
    for (const auto& v : values)
        if (!set_value(v.key, v.name, v.value)) return false;
    const uint32_t port = 8080;
    if (!Registry_Write(nullptr, HKEY_LOCAL_MACHINE, product.c_str(), "ServerPort", REG_DWORD,
                        &port, 4)) {
        std::fprintf(stderr, "vrx_demo: writing the registry value ServerPort failed\n");
        return false;
    }
    return true;
}

}  // namespace

std::string programs_dir() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

bool lay_out(const std::string& base, Installation* inst) {
    Installation& in = *inst;
    in.base = base;
    in.home = base + "/home";
    in.dbs = base + "/dbs";
    in.programs = programs_dir();
    const char* me = wendal_getlogin();
    if (me == nullptr || *me == '\0') {
        std::fprintf(stderr, "vrx_demo: the name of the account running the demo is unknown\n");
        return false;
    }
    in.user = me;
    const char* norm = prod_GetNormComputerName();
    if (norm == nullptr || *norm == '\0') {
        std::fprintf(stderr, "vrx_demo: the computer's name is unknown\n");
        return false;
    }
    in.server = norm;
    const std::string stolvar = in.home + "/stolvar";
    for (const std::string& d :
         {in.home, in.home + "/bin", in.home + "/etc", in.home + "/lib", in.home + "/jre",
          in.home + "/jre/bin", stolvar, stolvar + "/bin", base + "/reg", base + "/user", in.dbs})
        if (!make_dir(d)) return false;
    // The compile driver looks for headers here; the demo compiles none.
    if (!make_dir(in.home + "/include", 0755)) return false;
    if (!write_text(in.home + "/etc/release", "5.0.1\n")) return false;
    // The programs are links to the build's: an installation stays small.
    for (const char* p : {"vrx_eng", "vrx_pel", "router", "esd", "vrxdb", "stvsrv"})
        if (!link(in.programs + "/" + p, in.bin(p))) return false;
    // The daemon's password exchange runs the Java stand-in.
    if (!link(in.programs + "/javahelper", in.home + "/jre/bin/javaw")) return false;
    // The daemon refuses a library outside the home's lib/, so it is a copy.
    if (!copy(in.programs + "/../lib/vrx_session.a", in.library())) return false;
    // The server's utilities are one program that acts on the name it runs as.
    for (const char* u : {"stvsrv", "twstat", "twmode"})
        if (!link(in.programs + "/stvsrv", stolvar + "/bin/" + u)) return false;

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
    if (!seed_registry(in)) return false;
    if (!stv::register_runtime() || !stv::server::create(in.server) ||
        !stv::server::create_dbspace(in.server, "vrx") ||
        !stv::execute_immediate("create database sysmaster@" + in.server + " in rootdbs") ||
        !stv::disconnect()) {
        std::fprintf(stderr,
                     "vrx_demo: the database server %s could not be set up: database client "
                     "status %d\n",
                     in.server.c_str(), stv::status().sqlcode);
        return false;
    }
    return true;
}

}  // namespace demo
