// vrx_install: lays out a product home from the build it belongs to (the
// table in install/layout.def), writes the registry values an installer
// writes and sets up this computer's database server under the home's
// stolvar/. `cmake --install` runs it with the install prefix.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "install/install.h"

namespace {

// Turns the command line into one installation run: it reads the options, makes PREFIX an absolute
// path, lays out the files, then writes the registry values and sets up the database server unless
// an option leaves them out. The steps run in that order and the first failure ends the run with
// exit status 1; steps already done are not undone.
constexpr const char* kUsage =
    "usage: vrx_install [--link] [--no-registry] [--no-server] PREFIX\n"
    "\n"
    "Lays out a product home in PREFIX from this build: bin/ (the engine, the\n"
    "administration command and what it runs), bin/dbutil/ (the database tools),\n"
    "bin/util/, stolvar/bin/ (the database server's utilities), etc/, lib/, jre/bin/\n"
    "and include/; then writes the registry values an installer writes (into the\n"
    "store VRX_REGISTRY_DIR names) and sets up this computer's database server\n"
    "in PREFIX/stolvar. What is in PREFIX already is replaced; databases stay.\n"
    "\n"
    "  --link         link the build's programs instead of copying them\n"
    "  --no-registry  write no registry values\n"
    "  --no-server    set up no database server\n"
    "  -h, --help     this text\n"
    "\n"
    "Exit status: 0 done, 1 a step failed (the reason is printed), 2 usage error.\n";

// Wrong usage gets the full help text and status 2; fail below prints only the reason and gives 1.
int usage_error(const std::string& why) {
    std::fprintf(stderr, "vrx_install: %s\n%s", why.c_str(), kUsage);
    return 2;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "vrx_install: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool link = false, registry = true, server = true, options = true;
    std::string prefix;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Arguments are taken in order, so help wins only over what follows it: "--bad --help"
        // still ends with a usage error.
        if (options && (a == "--help" || a == "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (options && a == "--link") {
            link = true;
        } else if (options && a == "--no-registry") {
            registry = false;
        } else if (options && a == "--no-server") {
            server = false;
        } else if (options && a == "--") {
            // From here on a leading dash is plain text: "-- -home" takes -home as PREFIX, while a
            // lone "-" needs no "--".
            options = false;
        } else if (options && a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option " + std::string(a));
        } else if (!prefix.empty()) {
            return usage_error("one PREFIX only");
        } else {
            prefix = a;
        }
    }
    if (prefix.empty()) return usage_error("PREFIX is missing");
    std::error_code ec;
    std::filesystem::create_directories(prefix, ec);
    if (ec) return fail("creating " + prefix + ": " + ec.message());
    const std::string home = std::filesystem::absolute(prefix, ec).lexically_normal().string();
    // lexically_normal keeps a trailing slash, so /opt/vrx/ becomes /opt/vrx here; the size test
    // leaves the root "/" alone.
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();

    install::Source from = install::build_source();
    from.link = link;
    std::string why;
    if (!install::lay_out(h, from, install::kAll, &why)) return fail(why);
    std::printf("laid out the product home %s\n", h.c_str());
    const std::string stolvardir = h + "/stolvar";
    const std::string name = install::server_name();
    if (registry) {
        // server_given stays false, so seed_registry writes this computer's server name as the
        // default server, the same name create_server gets below.
        install::RegistryValues v;
        v.stolvardir = stolvardir;
        if (!install::seed_registry(v, &why)) return fail(why);
        std::printf("wrote the registry values for the database server \"%s\"\n", name.c_str());
    }
    if (server) {
        struct stat st {};
        const std::string dir = stolvardir + "/data/" + name;
        // The data folder decides: when it is there the server is not created again, so a repeated
        // run keeps its databases.
        if (stat(dir.c_str(), &st) == 0) {
            std::printf("the database server \"%s\" is there already (%s)\n", name.c_str(),
                        dir.c_str());
        } else {
            if (!install::create_server(stolvardir, name, &why)) return fail(why);
            std::printf("set up the database server \"%s\" in %s\n", name.c_str(), dir.c_str());
        }
    }
    return 0;
}
