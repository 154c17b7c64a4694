// The installation's lay-out (install.h) from the rows of layout.def.
// Programs are copied, or linked when the caller asks (an installation for
// the demonstration or a test stays small); library files are always
// copies, since the start daemon takes no library that resolves outside the
// home's lib/.
#include "install/install.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "foundation/prod/prod.h"
#include "ntsupport/ntsys.h"
#include "registry/regstore.h"
#include "stvclient/stv.h"

namespace install {

namespace {

namespace fs = std::filesystem;

// Builds a product home row by row from the table in layout.def, then fills the registry and the
// database server to match. lay_out and lay_out_row both go through lay_out_one, which writes a
// row as its kind asks: folder, copy, link or text. Registry rows pass through seed_registry,
// which puts this computer's values into their placeholders before write_value stores them. A
// failure returns false with the reason in *why and stops the work; what was written before it
// stays, and a new lay-out replaces it.
struct RegRow {
    bool dword;
    const char* key;
    const char* name;
    const char* value;
};

// The order of the rows matters: lay_out walks them from first to last, and only folder rows
// create directories, so a folder must come before what lies in it.
const std::vector<Row> kRows = {
#define VRX_DIR(path) {Kind::Dir, path, ""},
#define VRX_PROGRAM(path, target) {Kind::Program, path, target},
#define VRX_ALIAS(path, to) {Kind::Alias, path, to},
#define VRX_LIBRARY(path, file) {Kind::Library, path, file},
#define VRX_TEXT(path, text) {Kind::Text, path, text},
#define VRX_SYSTEM(path, program) {Kind::System, path, program},
#include "install/layout.def"
};

// Numbers are kept as text too, so a placeholder such as {port} can be replaced first and
// write_value converts the result.
const RegRow kRegistry[] = {
#define VRX_REG(key, name, value) {false, key, name, value},
#define VRX_REG_DWORD(key, name, value) {true, key, name, value},
#include "install/layout.def"
};

bool say(std::string* why, const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
}

// Reads errno, so call it straight after the failing call, before another call can change it.
bool say_errno(std::string* why, const std::string& what) {
    return say(why, what + ": " + std::strerror(errno));
}

bool say_ec(std::string* why, const std::string& what, const std::error_code& ec) {
    return say(why, what + ": " + ec.message());
}

// Gives each row one bit. With parts 3 (folders and files) a program row gives 4, 4 & 3 is 0, and
// lay_out skips it.
unsigned part_of(Kind k) {
    switch (k) {
        case Kind::Dir:
            return kFolders;
        case Kind::Library:
        case Kind::Text:
            return kFiles;
        default:
            return kPrograms;
    }
}

std::string on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    const std::string rest = path != nullptr ? path : "";
    // With "/bin::/usr/bin" at takes the values 0, 5 and 6: the empty entry at 5 is skipped, and
    // after the last one at is 15, past the size of 14, which ends the loop.
    for (std::size_t at = 0; at <= rest.size();) {
        std::size_t end = rest.find(':', at);
        if (end == std::string::npos) end = rest.size();
        if (end > at) {
            const std::string cand = rest.substr(at, end - at) + "/" + program;
            if (access(cand.c_str(), X_OK) == 0) return cand;
        }
        at = end + 1;
    }
    return "";
}

// Whatever is at `to` goes first: a link must not be written through.
bool clear(const std::string& to, std::string* why) {
    if (unlink(to.c_str()) == 0 || errno == ENOENT) return true;
    return say_errno(why, "removing " + to);
}

bool make_link(const std::string& target, const std::string& to, std::string* why) {
    if (!clear(to, why)) return false;
    // The target is stored as given and not looked up, so a relative one is resolved from the
    // folder that holds the link.
    return symlink(target.c_str(), to.c_str()) == 0 ||
           say_errno(why, "linking " + to + " to " + target);
}

bool copy_file(const std::string& from, const std::string& to, mode_t mode, std::string* why) {
    if (!clear(to, why)) return false;
    std::error_code ec;
    // Without an overwrite option this fails when the target exists, so the clear above is needed
    // for a repeated installation.
    fs::copy_file(from, to, ec);
    if (ec) return say_ec(why, "copying " + from + " to " + to, ec);
    return chmod(to.c_str(), mode) == 0 || say_errno(why, "chmod " + to);
}

bool write_text(const std::string& text, const std::string& to, std::string* why) {
    if (!clear(to, why)) return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk shows up in the stream's state tested next.
    out.close();
    if (!out) return say_errno(why, "writing " + to);
    return chmod(to.c_str(), 0644) == 0 || say_errno(why, "chmod " + to);
}

bool lay_out_one(const std::string& home, const Source& from, const Row& r, std::string* why) {
    const std::string to = home + "/" + r.path;
    switch (r.kind) {
        case Kind::Dir: {
            std::error_code ec;
            fs::create_directories(to, ec);
            if (ec) return say_ec(why, "creating " + to, ec);
            return chmod(to.c_str(), 0755) == 0 || say_errno(why, "chmod " + to);
        }
        case Kind::Program: {
            const std::string p = from.bin + "/" + r.from;
            // symlink would accept a missing target, so this test catches a missing program; it
            // also runs before the old file is removed.
            if (access(p.c_str(), X_OK) != 0) return say_errno(why, "the program " + p);
            return from.link ? make_link(p, to, why) : copy_file(p, to, 0755, why);
        }
        case Kind::Alias:
            return make_link(r.from, to, why);
        case Kind::Library:
            return copy_file(from.lib + "/" + r.from, to, 0644, why);
        case Kind::Text:
            return write_text(r.from, to, why);
        case Kind::System: {
            const std::string p = on_path(r.from);
            if (p.empty()) return say(why, std::string(r.from) + " is not on PATH");
            return make_link(p, to, why);
        }
    }
    return say(why, "unknown row kind");
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // Moves on past the inserted text, so a replacement that contains the searched text is not
    // expanded again and the loop ends. The searched text must not be empty.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

bool write_value(const RegRow& r, const std::string& key, const std::string& value,
                 std::string* why) {
    HKEY k = nullptr;
    int rc = regstore_create_key(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS, &k, nullptr);
    if (rc != REGSTORE_OK)
        return say(why, "creating the registry key " + key + ": error " + std::to_string(rc));
    if (r.dword) {
        const uint32_t n = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        rc = regstore_set_value(k, r.name, REG_DWORD, &n, sizeof n);
    } else {
        rc = regstore_set_value(k, r.name, REG_SZ, value.c_str(),
                                static_cast<uint32_t>(value.size()));
    }
    // Closed before rc is tested, so the handle is released when the write fails too.
    regstore_close_key(k);
    if (rc != REGSTORE_OK)
        return say(why, "writing the registry value " + key + "\\" + r.name + ": error " +
                            std::to_string(rc));
    return true;
}

}  // namespace

const std::vector<Row>& rows() { return kRows; }

std::string system_program(const std::string& name) { return on_path(name); }

Source build_source() {
    std::error_code ec;
    // For /b/bin/vrx_install this gives /b/bin and /b/lib. If the link cannot be read, the
    // fallback is "." and "lib", relative to the current directory.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const fs::path dir = ec ? fs::path(".") : exe.parent_path();
    return {dir.string(), (dir.parent_path() / "lib").string(), false};
}

bool lay_out(const std::string& home, const Source& from, unsigned parts, std::string* why) {
    for (const Row& r : kRows)
        if ((part_of(r.kind) & parts) != 0 && !lay_out_one(home, from, r, why)) return false;
    return true;
}

bool lay_out_row(const std::string& home, const Source& from, const std::string& path,
                 std::string* why) {
    for (const Row& r : kRows)
        if (path == r.path) return lay_out_one(home, from, r, why);
    return say(why, path + " is no part of the installation");
}

std::string release() {
    for (const Row& r : kRows)
        if (r.kind == Kind::Text && std::strcmp(r.path, "etc/release") == 0) {
            std::string t = r.from;
            while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
            return t;
        }
    return "";
}

std::string server_name() {
    const char* norm = prod_GetNormComputerName();
    return norm != nullptr ? norm : "";
}

bool seed_registry(const RegistryValues& values, std::string* why) {
    const std::string server = server_name();
    if (server.empty()) return say(why, "the computer's name is unknown");
    const struct group* gr = getgrgid(getegid());
    // The server name replaces {stolvarserver} unless server_given is set; the flag lets an empty
    // string be written as a value, which a test for emptiness could not tell from no value.
    const std::pair<std::string, std::string> subst[] = {
        {"{server}", server},
        {"{computer}", ntsys_computer_name()},
        {"{host}", ntsys_host_name()},
        {"{group}", gr != nullptr ? gr->gr_name : "root"},
        {"{stolvardir}", values.stolvardir},
        {"{stolvarserver}", values.server_given ? values.stolvarserver : server},
        {"{release}", release()},
        {"{port}", std::to_string(values.port)},
    };
    for (const RegRow& r : kRegistry) {
        std::string key = r.key, value = r.value;
        for (const auto& [from, to] : subst) {
            key = replace_all(key, from, to);
            value = replace_all(value, from, to);
        }
        if (!write_value(r, key, value, why)) return false;
    }
    return true;
}

bool create_server(const std::string& stolvardir, const std::string& server, std::string* why) {
    // Each step runs only if the one before succeeded, in this order: client runtime, environment,
    // server, dbspace, database. The first failure skips the rest.
    if (!stv::register_runtime() || !stv::put_env("STOLVARDIR=" + stolvardir) ||
        !stv::put_env("STOLVARSERVER=" + server) || !stv::server::create(server) ||
        !stv::server::create_dbspace(server, "vrx") ||
        !stv::execute_immediate("create database sysmaster@" + server + " in rootdbs")) {
        // Read before disconnect, which could replace the status of the step that failed.
        const int code = stv::status().sqlcode;
        stv::disconnect();
        return say(why, "the database server " + server +
                            " could not be set up: database client status " + std::to_string(code));
    }
    if (!stv::disconnect()) return say(why, "closing the database server's catalogue failed");
    return true;
}

}  // namespace install
