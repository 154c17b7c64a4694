// The engine start service client over the router client (the lookup), one
// TCP connection per operation (the start protocol: 4-byte answers in the
// sending host's order, little-endian here) and module Net (the remote
// shell where a host has no service).
#include "rfc/services/res.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/base/byteorder.h"
#include "foundation/wendal/wd_ident.h"
#include "rfc/crfc/crfc.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/crypt/sso.h"
#include "rfc/rfc/rfc.h"
#include "rfc/services/net.h"
#include "rfc/services/prodadm.h"
#include "rfc/services/wd_rnet.h"

namespace {

// Looks up a host's start service through the router and has it check a database directory or
// start an engine; where no service is registered, the same two jobs go through the remote shell
// calls of module Net. Both operations first settle the mode. On the service path they then find
// the port, log in, send zero-ended requests and read 4-byte answers, all on one socket. The login
// helpers close that socket on failure; once they report RES_OK, the operation that asked for it
// must close it.
constexpr char kHeader[] = "VRX_ESS HEADER\0\x01";  // and the literal's own zero: 17 bytes
constexpr const char* kProduct = "Brenlow Ostrale Tessor";

// One send may take only part of the bytes, so the loop carries on from where it stopped.
// MSG_NOSIGNAL turns a connection closed by the peer into a failed call instead of a SIGPIPE,
// which would end the process by default.
bool send_all(int s, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = send(s, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The zero goes out with the text because it is what ends one field and lets the next begin; no
// length is sent.
bool send_z(int s, const std::string& t) { return send_all(s, t.c_str(), t.size() + 1); }

// One answer, or false when the connection ends first.
bool read_answer(int s, int32_t* answer) {
    unsigned char b[4];
    size_t got = 0;
    // TCP may deliver the four bytes in pieces, so reading goes on until all are in. The bytes 01
    // 00 00 00 give the answer 1. Nothing after them is taken, which leaves following engine
    // output in the socket for copy_output.
    while (got < sizeof b) {
        const ssize_t n = recv(s, b + got, sizeof b - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    *answer = static_cast<int32_t>(vrx::load_le32(b));
    return true;
}

// A null or empty user means the login name. With no login name either, the result is empty, which
// connect_service turns into RES_NO_USER before it opens a connection.
std::string user_or_login(const char* user) {
    if (user != nullptr && *user != '\0') return user;
    const char* login = wendal_getlogin();
    return login != nullptr ? login : "";
}

// Opens the service and logs in: RES_OK and the socket, or a result code.
int login_once(const std::string& ip, int port, const std::string& user,
               const std::string& password, int* sock) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return RES_NETWORK;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port comes from res_FindEss, which accepts only 1 to 65535, so the cast cuts nothing
    // off.
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    int32_t answer = 0;
    // Header, user and password all go out before the single answer is read. The header needs
    // sizeof: it holds a zero after 14 characters, where strlen would stop and leave out 3 of the
    // 17 bytes.
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        !send_all(s, kHeader, sizeof kHeader) || !send_z(s, user) || !send_z(s, password) ||
        !read_answer(s, &answer)) {
        close(s);
        return RES_NETWORK;
    }
    if (answer != 0) {
        close(s);
        // Only the answer 1 is translated; other nonzero answers reach the caller as the service
        // gave them.
        return answer == 1 ? RES_LOGIN_REFUSED : answer;
    }
    *sock = s;
    return RES_OK;
}

// Connects to the service; after a refused login the user's ~/.netrc is
// tried, and its password handed back on success.
int connect_service(const std::string& host, int port, const char* user, std::string& password,
                    int* sock) {
    std::string official, ip;
    if (!wendal_resolve_host(host, &official, &ip)) return RES_NO_HOST;
    const std::string u = user_or_login(user);
    if (u.empty()) return RES_NO_USER;
    int r = login_once(ip, port, u, password, sock);
    // Only a refusal is worth a second login with other credentials; success, network trouble and
    // other answers are final here.
    if (r != RES_LOGIN_REFUSED) return r;
    std::string nu, np;
    // The entry is looked up under the official host name from the resolver, not under the name
    // the caller passed.
    wendal_ReadNetrc(official.c_str(), &nu, &np);
    if (nu.empty() || np.empty()) return r;
    // The refused connection is already closed, so this opens a new one and sends the header
    // again.
    r = login_once(ip, port, nu, np, sock);
    // The caller's password changes only when the new one has logged in, and it must be copied
    // before the wipe below.
    if (r == RES_OK) password = np;
    explicit_bzero(np.data(), np.size());
    return r;
}

// "/data" becomes "/data/db", while "/data/db" and plain "db" stay as they are, so a caller may
// name either the parent or the folder itself.
std::string db_folder(const std::string& dir) {
    const size_t slash = dir.find_last_of('/');
    const std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
    return last == "db" ? dir : dir + "/db";
}

// Mode 0 becomes 1 when a service is registered and 2 otherwise. Other values pass unchanged, so
// an unknown mode falls to the default case of the callers and gives RES_NO_HOST.
int decide(int mode, const char* host) {
    if (mode == 0) return res_CheckEss(host) == 1 ? 1 : 2;
    return mode;
}

bool starts_with_nocase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// The engine's output to standard output as it comes, in pieces of at most
// 1023 bytes.
void copy_output(int s) {
    char buf[1023];
    for (;;) {
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A reset ends the output quietly, just like a normal close; other read errors are
            // reported. Either way the caller still returns its own result, since this function
            // gives none.
            if (errno != ECONNRESET) {
                std::fprintf(stderr, "Net read failed with error %d.\n",
                             wendal_sock_code(errno, false));
            }
            return;
        }
        if (n == 0) return;
        std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
        std::fflush(stdout);
    }
}

// Runs the command line over the remote shell and copies its output: 1
// when it ran.
bool shell_run(const char* host, const char* user, const char* password, const char* command_line,
               const char* const* env) {
    NetRun* run = nullptr;
    if (!Net_Exec(&run, host, user, password, res_rexec_port(), command_line, env, nullptr)) {
        return false;
    }
    char buf[1024];
    // A result of zero or below ends the copy, so true from this function says that Net_Exec
    // succeeded, not how the command itself ended.
    for (int n; (n = Net_Read(run, buf, sizeof buf)) > 0;) {
        std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
        std::fflush(stdout);
    }
    Net_Close(&run);
    return true;
}

// The change-request service user's post, read in up to four attempts with
// growing buffers.
bool change_user(std::string* user, std::string* password, int* cause) {
    size_t us = 1025, ps = 1025;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<char> u(us), p(ps);
        size_t un = us, pn = ps;
        // Cleared so that a cause of 0 after a failure means no reason was given; res_StartEngine
        // prints its "not found" line only for a nonzero cause.
        errno = 0;
        const int ok = prodadm_ReadChangeUserInfo(u.data(), &un, p.data(), &pn);
        if (ok) {
            *user = u.data();
            *password = p.data();
        }
        // The password buffer is wiped on every attempt, failed ones too, before it is freed or
        // replaced by a larger one.
        explicit_bzero(p.data(), p.size());
        if (ok) return true;
        *cause = errno;
        // If both reported sizes fit the buffers, space was not the problem and another attempt
        // would not help. A password needing 2000 bytes reports 2000 against 1025, so the next
        // attempt uses 2000; the user buffer keeps its size.
        if (un <= us && pn <= ps) return false;
        us = std::max(us, un);
        ps = std::max(ps, pn);
    }
    return false;
}

}  // namespace

int& res_rexec_port() {
    static int port = 512;
    return port;
}

int res_FindEss(const char* host, char* host_buf, size_t size, unsigned short* port) {
    if (host == nullptr || !crfc_rfc_init()) return 0;
    // A connection that was already open belongs to the rest of the process, so only one made here
    // is closed at the end.
    const bool was_connected = pelrfc_router_connected() != 0;
    if (!was_connected) {
        const PelrfcProcInfo me{"vrx_seng", nullptr, nullptr, nullptr};
        if (!pelrfc_router_register(&me)) return 0;
    }
    int found = 0;
    const PelrfcProcInfo want{"vrx_ess", nullptr, nullptr, nullptr};
    RouterAttr*** regs = pelrfc_query_all(&want);
    for (RouterAttr*** r = regs; r != nullptr && *r != nullptr && found == 0; ++r) {
        const char *computer = nullptr, *name = nullptr, *essport = nullptr;
        // The three values are collected before anything is judged, because the attributes may
        // come in any order.
        for (RouterAttr** a = *r; *a != nullptr; ++a) {
            if (std::strcmp((*a)->name, "ComputerName") == 0) computer = (*a)->value;
            if (std::strcmp((*a)->name, "host") == 0) name = (*a)->value;
            if (std::strcmp((*a)->name, "essport") == 0) essport = (*a)->value;
        }
        const bool mine = (computer != nullptr && strcasecmp(computer, host) == 0) ||
                          (name != nullptr && strcasecmp(name, host) == 0);
        // Even when ComputerName matched, the "host" value is required, since that is the name
        // handed back for connecting.
        if (!mine || name == nullptr || essport == nullptr) continue;
        char* end = nullptr;
        const long p = std::strtol(essport, &end, 10);
        // The whole text must be a number: an empty text, "80x", "0" and "70000" are all passed
        // over, and the search goes on with the next registration.
        if (end == essport || *end != '\0' || p < 1 || p > 65535) continue;
        found = 1;
        if (host_buf != nullptr) {
            // The ending zero needs room too: a name of 5 characters takes a size of 6. A name
            // that does not fit sets -1, which stops the search and is returned as 0, though the
            // port is still stored.
            if (std::strlen(name) + 1 > size) {
                found = -1;
            } else {
                std::memcpy(host_buf, name, std::strlen(name) + 1);
            }
        }
        if (port != nullptr) *port = static_cast<unsigned short>(p);
    }
    if (!was_connected) pelrfc_router_disconnect();
    return found == 1 ? 1 : 0;
}

int res_CheckEss(const char* host) { return res_FindEss(host, nullptr, 0, nullptr) ? 1 : 2; }

int res_ValidateDbDir(int mode, const char* host, const char* user, std::string& password,
                      const char* dbdir, const char* second_dir) {
    if (host == nullptr || dbdir == nullptr) return RES_NO_HOST;
    const std::string dir = db_folder(dbdir);
    switch (decide(mode, host)) {
        case 1: {
            char ess[256];
            unsigned short port = 0;
            // The service is looked up again here, even after mode 0 has just found it. If it has
            // gone in between, the result is RES_NO_HOST; there is no switch to the remote shell.
            if (!res_FindEss(host, ess, sizeof ess, &port)) return RES_NO_HOST;
            int s = -1;
            const int r = connect_service(ess, port, user, password, &s);
            if (r != RES_OK) return r;
            int32_t answer = 0;
            const std::string req = "ValidateDBDir:" + dir;
            const bool ok = send_z(s, req) && read_answer(s, &answer);
            close(s);
            if (!ok) return RES_NETWORK;
            return answer == 1 ? RES_DIR_INVALID : answer;
        }
        case 2: {
            // The checks run from host to user to login to directory, so the code returned names
            // the first thing that fails.
            if (!Net_HostKnown(host)) return RES_NO_HOST;
            if (!Net_UserKnown(host, user)) return RES_NO_USER;
            const int port = res_rexec_port();
            if (!Net_LoginWorks(host, user, password.c_str(), port)) return RES_LOGIN_REFUSED;
            if (!Net_DirExists(host, user, password.c_str(), port, dir.c_str())) {
                return RES_DIR_INVALID;
            }
            // The second directory is optional and is tested as given, without the "db" folder
            // being added.
            if (second_dir != nullptr &&
                !Net_DirExists(host, user, password.c_str(), port, second_dir)) {
                return RES_SECOND_DIR_INVALID;
            }
            return RES_OK;
        }
        default:
            return RES_NO_HOST;
    }
}

int res_StartEngine(int mode, const char* host, const char* user, std::string& password,
                    const char* command_line, const char* const* env) {
    if (host == nullptr || command_line == nullptr) return RES_NO_HOST;
    switch (decide(mode, host)) {
        case 1: {
            char ess[256];
            unsigned short port = 0;
            if (!res_FindEss(host, ess, sizeof ess, &port)) return RES_NO_HOST;
            int s = -1;
            const int r = connect_service(ess, port, user, password, &s);
            if (r != RES_OK) return r;
            bool ok = true;
            for (const char* const* e = env; ok && e != nullptr && *e != nullptr; ++e) {
                // VRX_HOME is left out whatever the case of its letters; on the remote shell path
                // the environment is passed whole.
                if (starts_with_nocase(*e, "VRX_HOME=")) continue;
                int32_t ignored = 0;
                // Each SetEnv answer must be read even though its value is not used. Left in the
                // socket, it would be taken for the answer to StartEngine.
                ok = send_z(s, std::string("SetEnv:") + *e) && read_answer(s, &ignored);
            }
            int32_t answer = 0;
            ok = ok && send_z(s, std::string("StartEngine:") + command_line) &&
                 read_answer(s, &answer);
            if (!ok) {
                close(s);
                return RES_NETWORK;
            }
            // After the answer 0 the same connection carries the engine's output, so this call
            // does not return until the peer ends it or a read fails.
            if (answer == 0) copy_output(s);
            close(s);
            return answer == 0 ? RES_OK : answer == 1 ? RES_START_REFUSED : answer;
        }
        case 2: {
            // The caller's own account is tried first. Only if that fails, and sso_check gives
            // nonzero for the host, is the command run once more as the change-request service
            // user.
            if (shell_run(host, user, password.c_str(), command_line, env)) return RES_OK;
            if (!sso_check(host)) return RES_NETWORK;
            std::string cu, cp;
            int cause = 0;
            if (!change_user(&cu, &cp, &cause)) {
                if (cause != 0) {
                    std::fprintf(stderr, "%s startup information not found (%u)\n", kProduct,
                                 static_cast<unsigned>(cause));
                }
                std::fprintf(stderr, "Please check %s tsuser information\n", kProduct);
                return RES_NETWORK;
            }
            const bool ran = shell_run(host, cu.c_str(), cp.c_str(), command_line, env);
            explicit_bzero(cp.data(), cp.size());
            return ran ? RES_OK : RES_NETWORK;
        }
        default:
            return RES_NO_HOST;
    }
}
