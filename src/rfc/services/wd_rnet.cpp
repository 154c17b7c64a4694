// rexec, rcmd, rresvport, ruserok and the network credentials file over
// POSIX sockets. Waits go through the Wendal clock, so tests never wait for
// real time; the trace goes to standard error.
#include "rfc/services/wd_rnet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/os/env.h"
#include "foundation/wendal/wd_clock.h"
#include "foundation/wendal/wd_ident.h"

namespace {

// Runs a command on another host by the rexec or the rsh exchange and supplies what these need:
// host lookup, reserved ports, the .netrc and .rhosts files, and Winsock-style error numbers with
// texts. wendal_rexec and wendal_rcmd both go through remote_command, which resolves the host,
// connects, opens an error channel if one is wanted, sends zero-ended fields and reads a status
// byte. On acceptance the open sockets pass to the caller, who must close them. Time-outs, the
// first reserved port and file places come from the shared wendal_rnet_settings.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
    // Looked up at every call, and only its presence counts: a value of 0 still turns the trace
    // on.
    const char* on = Env_Get("VRX_NET_DEBUG");
    if (on == nullptr) return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

// Repeats until all bytes are taken: if 4 of 10 go out first, p moves on by 4 and n drops to 6. An
// interrupted call is repeated, and MSG_NOSIGNAL keeps a lost peer from raising SIGPIPE.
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

// A text with its terminating zero.
bool send_z(int s, const char* text, bool secret = false) {
    // The flag hides the text in the trace only; the socket gets the real one. A field holding a
    // password must be sent with it set.
    trace("[Send] '%s' on socket %d\n", secret ? "*" : text, s);
    return send_all(s, text, std::strlen(text) + 1);
}

// Whether fd becomes readable before the deadline (Wendal clock).
bool readable_within(int fd, int64_t deadline_ms) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // This look without waiting comes before the clock is read, so data already there counts
        // even after the deadline. A closed connection also makes poll return above 0, and the
        // caller's recv then finds out.
        if (poll(&p, 1, 0) > 0) return true;
        const int64_t left = deadline_ms - wendal::now_ms();
        if (left <= 0) return false;
        // The wait is cut into slices of at most 1000 ms with a new look after each: 2500 ms left
        // gives 1000, 1000 and 500.
        wendal::wait_fd_ms(fd, static_cast<int>(std::min<int64_t>(left, 1000)));
    }
}

// Takes a dotted IPv4 address only, as inet_pton looks up no names; callers resolve the host
// first.
sockaddr_in addr_of(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

std::vector<std::string> host_ips(const std::string& name) {
    std::vector<std::string> ips;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // A failed lookup gives an empty list, for which remote_command puts in the one address it
    // already has.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return ips;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        char t[INET_ADDRSTRLEN];
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, t, sizeof t) == nullptr) continue;
        bool seen = false;
        // Repeated addresses are dropped and the resolver's order is kept, so connect_host tries
        // each address once per round.
        for (const auto& ip : ips) seen = seen || ip == t;
        if (!seen) ips.push_back(t);
    }
    freeaddrinfo(res);
    return ips;
}

// Reads the status byte (and a refusal's message) within the time-out:
// 1 accepted, 0 refused, -1 timed out or lost.
int read_status(int s, int timeout_ms) {
    if (!readable_within(s, wendal::now_ms() + timeout_ms)) return -1;
    char c = 0;
    // Exactly one byte is read, so that on acceptance the command's output stays in the socket for
    // the caller.
    if (recv(s, &c, 1, 0) != 1) return -1;
    trace("[Receive] %c\n", c == 0 ? '0' : c);
    if (c == 0) return 1;
    // A nonzero status byte is itself the first character of the message, so it is kept. Reading
    // goes on to the line end, giving up when no byte comes for 1 second or the connection ends.
    std::string msg(1, c);
    while (msg.back() != '\n' && readable_within(s, wendal::now_ms() + 1000)) {
        char d = 0;
        if (recv(s, &d, 1, 0) != 1) break;
        msg += d;
    }
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return 0;
}

// The error channel: a listening socket whose port is sent, then the
// server's connection, accepted only from the server's address (and, for
// rsh, from a reserved port) within the time-out. -1 on failure.
int error_channel(int s, const std::string& server_ip, bool reserved) {
    int port = wendal_rnet_settings().resv_port_start;
    int l = -1;
    if (reserved) {
        // Starts at the configured port and gets back the one really bound. The other branch binds
        // port 0, which lets the system choose a free one.
        l = wendal_rresvport(&port);
    } else {
        l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (l >= 0 && bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(l);
            l = -1;
        }
    }
    if (l < 0 || listen(l, 1) != 0) {
        wendal_sock_perror("listen", errno);
        if (l >= 0) close(l);
        return -1;
    }
    // The port is read back from the socket because the system may have chosen it. It goes to the
    // server as decimal text with a zero, for example "1022".
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(l, reinterpret_cast<sockaddr*>(&me), &len);
    const std::string num = std::to_string(ntohs(me.sin_port));
    if (!send_z(s, num.c_str())) {
        close(l);
        return -1;
    }
    // The deadline is set once, before the loop, so connections from elsewhere that are turned
    // away do not lengthen the wait.
    const int64_t deadline = wendal::now_ms() + wendal_rnet_settings().status_timeout_ms;
    while (readable_within(l, deadline)) {
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        const int e = accept4(l, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (e < 0) continue;
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        const int pport = ntohs(peer.sin_port);
        // For rsh the peer must also use a source port from 512 to 1023: 1023 passes and 1024 is
        // refused. A refused connection is closed and the wait goes on.
        if (server_ip == ip && (!reserved || (pport >= 512 && pport < 1024))) {
            // One connection is all that is wanted, so the listener is closed and only the
            // accepted socket is returned.
            close(l);
            return e;
        }
        trace("Refused error channel from %s:%d\n", ip, pport);
        close(e);
    }
    std::fprintf(stderr, "socket: protocol failure in circuit setup.\n");
    close(l);
    return -1;
}

// Connects to one of the addresses; a refused connection is retried after
// pauses doubling from 1 s up to max_pause. With a reserved source port
// for rsh.
int connect_host(const std::vector<std::string>& ips, int port, bool reserved, int max_pause) {
    // With max_pause 16 the waits are 1, 2, 4, 8 and 16 seconds, 31 in all, and a sixth round at
    // pause 32 is the last. With 32 there are seven rounds and 63 seconds of waiting.
    for (int pause = 1;; pause *= 2) {
        bool refused = false;
        for (size_t i = 0; i < ips.size(); ++i) {
            int s = -1;
            if (reserved) {
                // The search begins again at the configured port for every attempt, since the
                // socket of a failed one has been closed.
                int p = wendal_rnet_settings().resv_port_start;
                s = wendal_rresvport(&p);
                if (s < 0) {
                    std::fprintf(stderr, "socket: All ports in use\n");
                    return -1;
                }
            } else {
                s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (s < 0) {
                    wendal_sock_perror("socket", errno);
                    return -1;
                }
            }
            trace("Connecting to server (port %u)\n", static_cast<unsigned>(port));
            const sockaddr_in a = addr_of(ips[i], port);
            if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
                trace("Connected to server (socket %d)\n", s);
                return s;
            }
            // Saved before close, which may change errno.
            const int err = errno;
            close(s);
            // One refusing address is enough for another round over the whole list; if the
            // addresses fail only in other ways, the function gives up at once.
            if (err == ECONNREFUSED) refused = true;
            if (ips.size() > 1) {
                std::fprintf(stderr, "connect to address %s: ", ips[i].c_str());
                wendal_sock_perror("connect", err);
                if (i + 1 < ips.size()) std::fprintf(stderr, "Trying %s...\n", ips[i + 1].c_str());
            } else if (err != ECONNREFUSED || pause > max_pause) {
                wendal_sock_perror("connect", err);
            }
        }
        if (!refused || pause > max_pause) return -1;
        wendal::wait_ms(pause * 1000);
    }
}

// The shared client of both protocols.
int remote_command(std::string* host, int port, const char* first, const char* second,
                   bool second_secret, const char* command, int* err_socket, bool rsh) {
    trace("Looking for host %s\n", host->c_str());
    std::string official, ip;
    if (!wendal_resolve_host(*host, &official, &ip)) {
        trace("Host (%s) Lookup failed.\n", host->c_str());
        return -1;
    }
    *host = official;
    trace("Using official host name %s\n", official.c_str());
    trace("User name: %s\n", first);
    // rsh tries all IPv4 addresses of the host, while rexec uses just the one from the lookup.
    std::vector<std::string> ips = rsh ? host_ips(official) : std::vector<std::string>{ip};
    if (ips.empty()) ips.push_back(ip);
    int timeout = wendal_rnet_settings().status_timeout_ms;
    // rexec gets up to four attempts and rsh one. Only a missing status leads to another attempt;
    // connect_host has its own retries for refused connections.
    for (int retries = rsh ? 0 : 3;; --retries) {
        const int s = connect_host(ips, port, rsh, rsh ? 32 : 16);
        if (s < 0) {
            if (!rsh) std::fprintf(stderr, "rexec failed.\n");
            return -1;
        }
        int e = -1;
        bool ok = true;
        if (err_socket != nullptr) {
            // The address is taken from the connection itself, since connect_host may have settled
            // on any in the list. The error channel accepts only this one.
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen);
            char pip[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &peer.sin_addr, pip, sizeof pip);
            // The channel comes before the names because its port number is the first field the
            // server reads.
            e = error_channel(s, pip, rsh);
            ok = e >= 0;
        } else {
            // A lone zero byte is an empty port text, which tells the server that no error channel
            // is wanted.
            ok = send_all(s, "", 1);
        }
        ok = ok && send_z(s, first) && send_z(s, second, second_secret) && send_z(s, command);
        // A failed send or error channel counts as 0, like a refusal, and ends the call. Only -1
        // from read_status, a time-out or lost connection, can be tried again.
        const int st = ok ? read_status(s, timeout) : 0;
        if (st == 1) {
            if (!rsh) trace("rexec succeeded.\n");
            if (err_socket != nullptr) *err_socket = e;
            return s;
        }
        // Both sockets belong to this attempt and are closed before another starts, so a retry
        // begins with a new connection and error channel.
        close(s);
        if (e >= 0) close(e);
        if (st == 0) return -1;
        if (retries <= 0) {
            std::fprintf(stderr, "Failed\n");
            return -1;
        }
        // Every further attempt waits a minute longer for the status, so the fourth waits 180000
        // ms more than the first.
        timeout += 60000;
    }
}

// Splits at blanks and line ends alike, so an entry may spread over several lines, and a value
// cannot hold a blank. False means the file could not be opened.
bool words_of(const std::string& path, std::vector<std::string>* words) {
    std::ifstream in(path);
    if (!in) return false;
    std::string w;
    while (in >> w) words->push_back(w);
    return true;
}

std::string own_domain() {
    char name[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the name even if it
    // is cut.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    std::string official, ip;
    std::string n = name;
    if (wendal_resolve_host(n, &official, &ip)) n = official;
    const size_t dot = n.find('.');
    // Everything after the first dot: "alpha.lab.test" gives "lab.test", and a name without a dot
    // gives an empty domain.
    return dot == std::string::npos ? "" : n.substr(dot + 1);
}

bool host_matches(const std::string& pattern, const std::string& host) {
    if (pattern == "+") return true;
    std::string p = pattern;
    // A pattern ending in a dot is completed with this machine's domain: in the domain "lab.test",
    // "alpha." becomes "alpha.lab.test". The comparison ignores case.
    if (!p.empty() && p.back() == '.') p += own_domain();
    return strcasecmp(p.c_str(), host.c_str()) == 0;
}

// 1 allowed, 0 not by this file.
int rhosts_allows(const std::string& path, const std::string& host, const std::string& ruser,
                  const std::string& luser) {
    std::ifstream in(path);
    std::string line;
    // Lines are judged from the top and the first that decides wins. With "-alpha" above "+", the
    // host alpha is refused although the later line would match it.
    while (std::getline(in, line)) {
        std::istringstream ws(line);
        std::string pattern;
        if (!(ws >> pattern)) continue;
        // A minus refuses the host at once. If it names another host the line says nothing, and
        // the next is read.
        if (pattern.size() > 1 && pattern[0] == '-') {
            if (host_matches(pattern.substr(1), host)) return 0;
            continue;
        }
        if (!host_matches(pattern, host)) continue;
        std::vector<std::string> users;
        for (std::string u; ws >> u;) users.push_back(u);
        // A host without a user list admits only the same name on both sides; otherwise later
        // lines may still decide.
        if (users.empty()) {
            if (ruser == luser) return 1;
            continue;
        }
        // The list is read from the left, so "-bob +" admits everyone but bob, while "+ -bob"
        // admits bob too, because the plus is met first.
        for (const std::string& u : users) {
            if (u == "+" || u == ruser) return 1;
            if (u.size() > 1 && u[0] == '-' && u.substr(1) == ruser) return 0;
        }
    }
    return 0;
}

}  // namespace

// One object, made at first use and shared by the process; a change made through the reference is
// seen by later calls.
WendalRnetSettings& wendal_rnet_settings() {
    static WendalRnetSettings s;
    return s;
}

bool wendal_resolve_host(const std::string& host, std::string* official, std::string* ip) {
    std::string name = host;
    // An empty name or "localhost" stands for this machine and is replaced by its own host name
    // before the lookup.
    if (name.empty() || strcasecmp(name.c_str(), "localhost") == 0) {
        char buf[256] = {};
        if (gethostname(buf, sizeof buf - 1) != 0) return false;
        name = buf;
    }
    in_addr dotted{};
    // A dotted address needs no forward lookup. A reverse lookup gives the official name and, when
    // it finds none, the address text itself is used, so this branch succeeds either way.
    if (inet_pton(AF_INET, name.c_str(), &dotted) == 1) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr = dotted;
        char back[NI_MAXHOST] = {};
        *official = getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, back, sizeof back,
                                nullptr, 0, NI_NAMEREQD) == 0
                        ? back
                        : name;
        *ip = name;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // Asks the resolver to put the official name into the first result, where it is read below.
    // The address also comes from that first result.
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    *official = res->ai_canonname != nullptr ? res->ai_canonname : name;
    char t[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, t, sizeof t);
    *ip = t;
    freeaddrinfo(res);
    return true;
}

int wendal_rexec(std::string* host, int port, const char* user, const char* password,
                 const char* command, int* err_socket) {
    if (host == nullptr || command == nullptr) return -1;
    std::string u = user != nullptr ? user : "", p = password != nullptr ? password : "";
    // Either value missing, as null or empty, sends both through the credentials file. This must
    // come before remote_command, which replaces *host with the official name.
    if (u.empty() || p.empty()) wendal_ReadNetrc(host->c_str(), &u, &p);
    const int s =
        remote_command(host, port, u.c_str(), p.c_str(), true, command, err_socket, false);
    // Wipes only this function's copy, once the exchange is over; the caller's password is not
    // touched.
    explicit_bzero(p.data(), p.size());
    return s;
}

int wendal_rcmd(std::string* host, int port, const char* local_user, const char* remote_user,
                const char* command, int* err_socket) {
    if (host == nullptr || local_user == nullptr || remote_user == nullptr || command == nullptr) {
        return -1;
    }
    // No password is sent: the second field is the remote user, which the trace may show. The last
    // argument selects reserved ports and the rsh retry rules.
    return remote_command(host, port, local_user, remote_user, false, command, err_socket, true);
}

int wendal_rresvport(int* port) {
    if (port == nullptr) return -1;
    // Goes downward from the given port: with 1023 and 1022 in use, a start at 1023 ends at 1021,
    // which is stored in *port. The bound socket belongs to the caller.
    for (int p = *port; p >= 1; --p) {
        int s = -1;
        int attempts = 0;
        // The system may be short of descriptors for a moment, so socket is tried up to 8 times
        // with 1 ms between tries.
        while ((s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0 && ++attempts < 8) {
            wendal::wait_ms(1);
        }
        if (s < 0) {
            std::fprintf(stderr, "socket function failed after %d times retrying\n", attempts);
            return -1;
        }
        const sockaddr_in a = addr_of("0.0.0.0", p);
        if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
            *port = p;
            return s;
        }
        const int err = errno;
        close(s);
        // Only a port in use is a reason to try the next lower one. For other errors errno is put
        // back after close, so the caller sees why bind failed.
        if (err != EADDRINUSE) {
            errno = err;
            return -1;
        }
    }
    // Reached when every port down to 1 is in use; the caller can tell this from a bind error by
    // errno.
    errno = EAGAIN;
    return -1;
}

int wendal_ruserok(const char* host, int superuser, const char* remote_user,
                   const char* local_user) {
    if (host == nullptr || remote_user == nullptr || local_user == nullptr) return -1;
    // The system-wide file is not consulted for a superuser, whose access rests on .rhosts alone.
    // For others, no permission there still leaves .rhosts to decide.
    if (!superuser &&
        rhosts_allows(wendal_rnet_settings().hosts_equiv, host, remote_user, local_user)) {
        return 0;
    }
    WendalPasswd* pw = wendal_getpwnam(local_user);
    if (pw == nullptr) return -1;
    // A home set in the settings replaces the account's own directory.
    const std::string& home = wendal_rnet_settings().home;
    const std::string rhosts = (home.empty() ? std::string(pw->pw_dir) : home) + "/.rhosts";
    // lstat looks at the entry itself, so a symbolic link fails the test for a regular file. The
    // owner must be the local user or root, and others must have no write permission.
    struct stat sb {};
    // A file someone else could have planted or changed is not trusted.
    if (lstat(rhosts.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) ||
        (sb.st_uid != static_cast<uid_t>(pw->pw_uid) && sb.st_uid != 0) ||
        (sb.st_mode & S_IWOTH) != 0) {
        return -1;
    }
    // Turns the yes or no into this function's convention, 0 for allowed and -1 for not.
    return rhosts_allows(rhosts, host, remote_user, local_user) ? 0 : -1;
}

// Looks for the host's entry in the .netrc of the effective user. Where nothing is found or the
// file is refused, the strings keep what the caller put in them, and no result tells the cases
// apart.
void wendal_ReadNetrc(const char* host, std::string* user, std::string* password) {
    if (host == nullptr) return;
    WendalPasswd* pw = wendal_getpwuid(wendal_geteuid());
    if (pw == nullptr) return;
    std::string path =
        wendal_rnet_settings().home.empty() ? pw->pw_dir : wendal_rnet_settings().home;
    if (path.empty() || path.back() != '/') path += '/';
    path += ".netrc";
    struct stat sb {};
    if (stat(path.c_str(), &sb) != 0) return;
    // The file holds passwords, so it must belong to the effective user and give group and others
    // no read permission: mode 0600 passes, 0640 is refused with a message.
    if (sb.st_uid != geteuid() || (sb.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        std::fprintf(stderr, "%s is refused: it must belong to you and be readable by you alone\n",
                     path.c_str());
        return;
    }
    std::vector<std::string> w;
    if (!words_of(path, &w)) return;
    bool selected = false, matched = false;
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] == "machine" || w[i] == "default") {
            // The next entry ends the matching one, so the first match wins and later entries for
            // the same host are not read.
            if (matched) break;
            if (w[i] == "default") {
                // "default" fits any host, so entries written after it are never reached.
                selected = matched = true;
            } else if (i + 1 < w.size()) {
                // The index moves past the host name so it is not read as a keyword. A different
                // host leaves selected false, and its login and password are skipped.
                selected = matched = strcasecmp(w[++i].c_str(), host) == 0;
            }
        } else if (selected && i + 1 < w.size() && w[i] == "login") {
            if (user != nullptr) *user = w[++i];
        } else if (selected && i + 1 < w.size() && w[i] == "password") {
            if (password != nullptr) *password = w[++i];
        }
    }
    // The words include passwords, other hosts' too, so each is overwritten before the list is
    // freed.
    for (std::string& s : w) explicit_bzero(s.data(), s.size());
}

int wendal_sock_code(int err, bool is_eai) {
    // Resolver errors are a separate set of numbers from errno, so the caller must say which kind
    // it has. Unknown resolver errors count as 11003.
    if (is_eai) {
        switch (err) {
            case EAI_NONAME:
                return 11001;
            case EAI_AGAIN:
                return 11002;
            case EAI_FAIL:
                return 11003;
#ifdef EAI_NODATA
            case EAI_NODATA:
                return 11004;
#endif
            default:
                return 11003;
        }
    }
    static const struct {
        int err, code;
    } map[] = {
        {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},  {EALREADY, 10037},
        {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
        {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
        {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},
        {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
        {ENETDOWN, 10050},        {ENETUNREACH, 10051},  {ENETRESET, 10052},
        {ECONNABORTED, 10053},    {ECONNRESET, 10054},   {ENOBUFS, 10055},
        {EISCONN, 10056},         {ENOTCONN, 10057},     {ESHUTDOWN, 10058},
        {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},
        {ELOOP, 10062},           {ENAMETOOLONG, 10063}, {EHOSTDOWN, 10064},
        {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},    {EUSERS, 10068},
        {EDQUOT, 10069},          {ESTALE, 10070},       {EREMOTE, 10071},
    };
    // An error not in the table gives 0, for which wendal_sock_error_text returns an empty text.
    // ECONNREFUSED, for one, gives 10061.
    for (const auto& m : map) {
        if (m.err == err) return m.code;
    }
    return 0;
}

const char* wendal_sock_error_text(int code) {
    static const struct {
        int code;
        const char* text;
    } texts[] = {
        {10035, "Last Socket call would have blocked."},
        {10036, "Last Socket call is still in progress."},
        {10037, "ALREADY"},
        {10038, "Passed handle is not a socket handle."},
        {10039, "DESTADDRREQ"},
        {10040, "Bad message size."},
        {10041, "Bad protocol type."},
        {10042, "No protocol options."},
        {10043, "Protocol not supported."},
        {10044, "Socket not supported."},
        {10045, "Option not supported."},
        {10046, "PF not supported."},
        {10047, "AF not supported."},
        {10048, "Address in use."},
        {10049, "Address not available"},
        {10050, "Network down."},
        {10051, "Network unreachable."},
        {10052, "Network reset."},
        {10053, "Connection aborted."},
        {10054, "Connection reset."},
        {10055, "No buffers available."},
        {10056, "Is connected."},
        {10057, "Not connected."},
        {10058, "Shutdown."},
        {10059, "Too many references."},
        {10060, "Timed out."},
        {10061, "Connection refused."},
        {10062, "Loop."},
        {10063, "Name too long."},
        {10064, "Host down."},
        {10065, "Host unreachable."},
        {10066, "Not Empty."},
        {10067, "PROCLIM."},
        {10068, "EUSERS."},
        {10069, "DQUOT."},
        {10070, "Stale."},
        {10071, "Remote."},
        {10091, "System not ready."},
        {10092, "Version not supported."},
        {10093, "WINSOCK not initialized."},
        {10101, "Disconnected."},
        {11001, "Host not found."},
        {11002, "Host not found or server fail, try again."},
        {11003, "No recovery."},
        {11004, "No data record of requested type."},
    };
    // Some codes here, such as 10067 and 10091, are not produced by wendal_sock_code but can still
    // be asked for. The result is a literal and must not be freed.
    for (const auto& t : texts) {
        if (t.code == code) return t.text;
    }
    return "";
}

void wendal_sock_perror(const char* step, int err) {
    // Takes errno values only; a null step prints as an empty prefix, and an unlisted error leaves
    // the text after the colon empty.
    std::fprintf(stderr, "%s: %s\n", step != nullptr ? step : "",
                 wendal_sock_error_text(wendal_sock_code(err, false)));
}
