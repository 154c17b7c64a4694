// Database directory helpers over the router posts, the product's Java
// server class (run from an argument vector, never a command line) and the
// DBINFO file.
#include "rfc/services/dbutils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/prod/prod.h"
#include "foundation/wendal/wd_proc.h"
#include "foundation/wendal/wd_tmpdir.h"
#include "rfc/rfc/rfc.h"
#include "rfc/services/posts.h"
#include "rfc/services/router_scope.h"

namespace {

constexpr size_t kPathMax = 1024;
constexpr size_t kPostRoom = kPathMax + 1;
// Longest protocol text taken from the Java class's output; the read buffer adds one byte for the
// terminator.
constexpr size_t kProtocolRoom = 29;

// Keeps the strings whose c_str() the getters hand out, so the pointers outlive the call. Each
// getter has its own field: a later successful call of the same getter overwrites its earlier
// result, so callers copy what they need to keep.
struct State {
    std::string post, dbpath;
};

State& st() {
    static State s;
    return s;
}

// The post's name, or false with errno 22 for a path outside 1..1024.
bool post_name(const char* path, std::string* name) {
    // A null path counts as length 0 and so fails the same check as an empty one.
    const size_t n = path != nullptr ? std::strlen(path) : 0;
    if (n == 0 || n > kPathMax) {
        errno = EINVAL;
        return false;
    }
    *name = std::string("Korvane Server for ") + path;
    return true;
}

// A new file of the template "DB******.txt" in the private temporary
// directory, created exclusively; -1 on failure.
int temp_file(std::string* path) {
    const char* dir = wendal_PrivateTempDir();
    if (dir == nullptr) return -1;
    const std::string tmpl = std::string(dir) + "/DB******.txt";
    // Another process may take a name between its making and the open. O_EXCL turns that into
    // EEXIST, and only then is a new name tried; any other error ends the loop at once.
    for (int tries = 0; tries < 100; ++tries) {
        const char* name = Path_MakeUnique(tmpl.c_str());
        if (name == nullptr) return -1;
        const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *path = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// The Java server class's answer to getServerProtocol; "http" whenever the
// run does not end with status 0 or its output cannot be read.
std::string server_protocol() {
    std::string home = prod_GetHome() != nullptr ? prod_GetHome() : "";
    std::string out_path, err_path;
    const int out = temp_file(&out_path);
    const int err = out >= 0 ? temp_file(&err_path) : -1;
    // Stays -1 unless the child was started and waited for, so a failed temporary file or fork
    // also leaves the answer at "http".
    int status = -1;
    if (out >= 0 && err >= 0) {
        std::string java = home + "/jre/bin/java";
        std::string cp = home + "/etc:" + home + "/lib/vrxjava.jar";
        std::string flag = "-cp", cls = "com.vantorel.cm.server.VrxServer",
                    op = "getServerProtocol";
        // The array points into the local strings above, which must stay alive and unchanged until
        // the fork call; the null entry ends the list.
        char* argv[] = {java.data(), flag.data(), cp.data(), cls.data(), op.data(), nullptr};
        const pid_t pid = wendal_Process_Forkexec(java.c_str(), argv, out, err, 0);
        if (pid > 0) status = wendal_Process_WaitPid(pid);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    std::string proto = "http";
    if (status == 0) {
        FILE* f = std::fopen(out_path.c_str(), "r");
        if (f == nullptr) {
            Msg_Print(MSG_WARNING, "Cannot read the output file: %s\n", out_path.c_str());
        } else {
            char buf[kProtocolRoom + 1] = {};
            const size_t n = std::fread(buf, 1, kProtocolRoom, f);
            std::fclose(f);
            buf[n] = '\0';
            // Cuts at the first newline, or at the terminator when there is none: "https\n"
            // becomes "https".
            buf[std::strcspn(buf, "\n")] = '\0';
            proto = buf;
        }
    }
    // An empty path means that file was never created, so there is nothing to remove.
    if (!out_path.empty()) unlink(out_path.c_str());
    if (!err_path.empty()) unlink(err_path.c_str());
    return proto;
}

// The port of a help URL: digits after the last ':', a trailing '/'
// allowed, 1..65535; else -1.
int url_port(const std::string& url) {
    const size_t colon = url.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string digits = url.substr(colon + 1);
    if (!digits.empty() && digits.back() == '/') digits.pop_back();
    // The limit of five digits keeps std::stoi from overflowing; 99999 still parses and is refused
    // by the range check.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    const int port = std::stoi(digits);
    return port >= 1 && port <= 65535 ? port : -1;
}

}  // namespace

const char* dbutils_GetServerPost(const char* database_path) {
    std::string name;
    if (!post_name(database_path, &name)) return nullptr;
    char buf[kPostRoom];
    size_t size = sizeof buf;
    // A post with empty text is treated like a missing one.
    if (!posts_GetMessage(name.c_str(), buf, &size, POSTS_FLAG_READ) || buf[0] == '\0') {
        return nullptr;
    }
    st().post = buf;
    return st().post.c_str();
}

int dbutils_SetServerPost(const char* database_path, const char* value) {
    std::string name;
    if (!post_name(database_path, &name)) return 0;
    // A null value is posted as empty text, which dbutils_GetServerPost reports as nullptr.
    return posts_PostMessage(name.c_str(), value != nullptr ? value : "", POSTS_FLAG_POST);
}

int dbutils_RemoveServerPost(const char* database_path) {
    std::string name;
    if (!post_name(database_path, &name)) return 0;
    return posts_DelMessage(name.c_str(), POSTS_FLAG_READ);
}

int dbutils_GetDefaultServer(char* buffer, size_t size) {
    const std::string proto = server_protocol();
    const char* host = Rfc_host_name();
    if (host == nullptr || *host == '\0') {
        Msg_Print(MSG_DEBUG, "Cannot get local host name\n");
        return -1;
    }
    const int port = dbutils_GetServerPort();
    if (port == -1) {
        Msg_Print(MSG_DEBUG, "Cannot get server port number\n");
        return -1;
    }
    const std::string url = proto + "://" + host + ":" + std::to_string(port);
    if (buffer == nullptr || size <= url.size()) return static_cast<int>(url.size());
    std::memcpy(buffer, url.c_str(), url.size() + 1);
    return 0;
}

// A positive port from prod_GetServerPort wins; otherwise the port comes from the router's help
// URL, with -1 as the fallback.
int dbutils_GetServerPort() {
    const int reg = prod_GetServerPort();
    if (reg > 0) return reg;
    return with_router(
        [](const char*) {
            const char* url = pelrfc_get_help_url();
            return url != nullptr ? url_port(url) : -1;
        },
        -1);
}

const char* dbutils_ReadDbInfo(const char* directory) {
    if (directory == nullptr || *directory == '\0') return nullptr;
    std::string file = std::string(directory) + "/db/DBINFO";
    if (access(file.c_str(), F_OK) != 0) {
        file = std::string(directory) + "/DBINFO";
        if (access(file.c_str(), F_OK) != 0) return nullptr;
    }
    std::ifstream in(file);
    if (!in) {
        Msg_Print(MSG_WARNING, "Cannot open database info file:  %s\n", file.c_str());
        return nullptr;
    }
    static constexpr char kKey[] = "DBPATH=";
    std::string word;
    // Words split at white space, so a value ends at its first blank; the first word starting with
    // the key decides.
    while (in >> word) {
        if (word.compare(0, sizeof kKey - 1, kKey) != 0) continue;
        std::string value = word.substr(sizeof kKey - 1);
        // Strips a trailing "/db": "/data/x/db" becomes "/data/x". The minimum of four characters
        // keeps a bare "/db" from becoming empty.
        if (value.size() >= 4 && value.compare(value.size() - 3, 3, "/db") == 0) {
            value.resize(value.size() - 3);
        }
        st().dbpath = value;
        return st().dbpath.c_str();
    }
    return nullptr;
}
