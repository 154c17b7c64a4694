// Server directories and the stv::server calls that make them (stv_server.h).
// Directories and files are created with their final modes; a database file
// is never opened here (closing such a descriptor would drop SQLite's locks).
#include "stvclient/stv_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "stvclient/stv.h"
#include "stvclient/stv_codes.h"
#include "stvclient/stv_dialect.h"
#include "stvclient/stv_env.h"

namespace stv::srv {
namespace {

// Maps server, dbspace and database names to paths of the form
// root/data/server/spaces/dbspace/db.db and examines or creates what lies there. open_server
// resolves and checks a server directory, which the lookup and listing functions then take as
// their dir argument. The stv::server functions start from a server name instead, pass it through
// directory and build on the same helpers. No index is kept: each lookup reads the directories
// afresh.
bool is_dir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// File systems on which the backend's shared-memory locking is unsound.
bool is_network_fs(const std::string& p) {
    struct statfs fs;
    // A file system that cannot be identified is treated as a network one, so open_server refuses
    // it.
    if (::statfs(p.c_str(), &fs) != 0) return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x564CUL:      // NCP
        case 0x01021997UL:  // 9P
        case 0x5346414FUL:  // AFS
        case 0x00C36400UL:  // Ceph
        case 0x73757245UL:  // Coda
            return true;
        default:
            return false;
    }
}

std::string read_state(const std::string& dir) {
    int fd = ::open((dir + "/state").c_str(), O_RDONLY | O_CLOEXEC);
    // A missing state file means on-line; set_state relies on this and deletes the file for that
    // state.
    if (fd < 0) return "on-line";
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

bool make_dir(const std::string& p) {
    if (::mkdir(p.c_str(), 0700) == 0) return true;
    // An existing directory counts as made, so an interrupted create can be repeated. A plain file
    // of that name does not.
    return errno == EEXIST && is_dir(p);
}

bool data_dir(std::string& out) {
    std::string root = env::get("STOLVARDIR");
    // An embedded NUL would cut the path short at c_str() and name another directory.
    if (root.empty() || root.find('\0') != std::string::npos) return false;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // Trailing slashes are gone by now: "/srv/x//" gives "/srv/x/data". The suffix is exactly what
    // create strips to get the root back.
    out = root + "/data";
    return true;
}

}  // namespace

bool open_server(std::string_view server, std::string& name, std::string& dir, int32_t& code) {
    name.assign(server);
    if (name.empty()) {
        std::string dflt = env::get("STOLVARSERVER");
        if (dflt.empty()) return (code = code::ServerUnusable), false;
        // The default is text from the environment, so check_name must bring it to its stored
        // form, lower-case unless quoted, before it serves as a directory name.
        if (!dialect::check_name(dflt, name)) return (code = code::BadName), false;
    }
    std::string data;
    if (!data_dir(data)) return (code = code::ServerUnusable), false;
    dir = data + "/" + name;
    // The spaces directory must exist too; without it the directory is not a finished server. Each
    // of these failures gives the same code.
    if (!is_dir(dir) || ::access(dir.c_str(), R_OK | W_OK | X_OK) != 0 || is_network_fs(dir) ||
        !is_dir(dir + "/spaces"))
        return (code = code::ServerUnusable), false;
    // Only off-line is refused here; a quiescent server passes.
    if (read_state(dir) == "off-line") return (code = code::OffLine), false;
    return true;
}

// Composes paths without touching the disk: "shop" in "rootdbs" gives spaces/rootdbs/shop.db and,
// beside it, shop.lock.
DbFiles files_in(const std::string& dir, std::string_view dbspace, std::string_view db) {
    DbFiles f;
    f.dbspace.assign(dbspace);
    std::string base = dir + "/spaces/" + std::string(dbspace) + "/" + std::string(db);
    f.db_path = base + ".db";
    f.lock_path = base + ".lock";
    return f;
}

bool dbspace_exists(const std::string& dir, std::string_view dbspace) {
    return is_dir(dir + "/spaces/" + std::string(dbspace));
}

bool find_database(const std::string& dir, std::string_view db, DbFiles& out) {
    DIR* d = ::opendir((dir + "/spaces").c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        std::string sp = e->d_name;
        // Through ".." the search would leave spaces and test for a database file in the server
        // directory itself.
        if (sp == "." || sp == "..") continue;
        DbFiles f = files_in(dir, sp, db);
        if (is_file(f.db_path)) {
            // The first match in readdir order ends the search; out is left untouched when nothing
            // matches.
            out = std::move(f);
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// The entries of a directory that pass `keep`, each as `keep` leaves it, sorted.
template <class Keep>
std::vector<std::string> entries(const std::string& path, Keep keep) {
    std::vector<std::string> out;
    DIR* d = ::opendir(path.c_str());
    // A directory that cannot be opened gives the same empty list as one without matches.
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && keep(n)) out.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> dbspaces(const std::string& dir) {
    const std::string spaces = dir + "/spaces/";
    return entries(spaces, [&](const std::string& n) { return is_dir(spaces + n); });
}

std::vector<std::string> databases_in(const std::string& dir, std::string_view dbspace) {
    return entries(dir + "/spaces/" + std::string(dbspace), [](std::string& n) {
        // Lock files and a bare ".db" are passed over. The name comes by reference, so the
        // trimming lasts: "shop.db" is listed as "shop".
        if (n.size() <= 3 || n.compare(n.size() - 3, 3, ".db") != 0) return false;
        n.resize(n.size() - 3);
        return true;
    });
}

std::vector<std::string> list(const std::string& dir) {
    std::vector<std::string> names;
    for (const std::string& sp : dbspaces(dir)) {
        std::vector<std::string> in = databases_in(dir, sp);
        names.insert(names.end(), in.begin(), in.end());
    }
    // Each dbspace's list is sorted, but their concatenation is not, and unique drops only
    // neighbouring duplicates.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

int create_file(const std::string& path) {
    // O_EXCL makes this fail when the path already exists, so success means the caller created the
    // file.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int open_lock_file(const std::string& path) {
    // Without O_EXCL the first connection creates the file and later ones open the same one, which
    // their byte locks need in order to meet.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace stv::srv

namespace stv::server {

std::string directory(std::string_view server) {
    std::string name, data;
    // Empty when the name is bad or the root is unset; whether the directory exists is left to the
    // callers.
    if (!dialect::check_name(server, name) || !srv::data_dir(data)) return {};
    return data + "/" + name;
}

bool create(std::string_view server) {
    std::string dir = directory(server);
    std::string data;
    if (dir.empty() || !srv::data_dir(data)) return false;
    // Drops the 5 characters of "/data" to get the root, which may have to be made first.
    std::string root = data.substr(0, data.size() - 5);
    // mkdir makes one level at a time, so parents come before children. The chain stops at the
    // first failure and leaves what it has made.
    return srv::make_dir(root) && srv::make_dir(data) && srv::make_dir(dir) &&
           srv::make_dir(dir + "/spaces") && srv::make_dir(dir + "/users") &&
           srv::make_dir(dir + "/spaces/rootdbs");
}

bool create_dbspace(std::string_view server, std::string_view dbspace) {
    std::string dir = directory(server);
    std::string sp;
    if (dir.empty() || !dialect::check_name(dbspace, sp) || !srv::is_dir(dir + "/spaces"))
        return false;
    return srv::make_dir(dir + "/spaces/" + sp);
}

bool set_state(std::string_view server, State state) {
    std::string dir = directory(server);
    if (dir.empty() || !srv::is_dir(dir)) return false;
    std::string path = dir + "/state";
    // No file to delete means the server was already on-line, which counts as success.
    if (state == State::OnLine) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    std::string tmp = path + ".new";
    ::unlink(tmp.c_str());
    // The new state is written beside the old and renamed over it, so a reader finds one or the
    // other whole. A leftover temporary file was removed first because create_file refuses an
    // existing path.
    int fd = srv::create_file(tmp);
    if (fd < 0) return false;
    std::string_view text = state == State::OffLine ? "off-line\n" : "quiescent\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first so that it runs even after a failed write; with ok in front, the
    // descriptor would leak.
    ok = (::close(fd) == 0) && ok;
    return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string database_file(std::string_view server, std::string_view db) {
    std::string dir = directory(server);
    std::string name;
    srv::DbFiles f;
    // Searches every dbspace, since the caller names none; a bad name and an absent database both
    // give "".
    if (dir.empty() || !dialect::check_name(db, name) || !srv::find_database(dir, name, f))
        return {};
    return f.db_path;
}

}  // namespace stv::server
