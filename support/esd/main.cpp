// esd: the engine start daemon stand-in. It listens on a TCP port; each
// start is a client connection (C1) that gets a random identifier, which
// the client's output connection (C2) must present within 30 s. After the
// start items and the password exchange, the user's password is checked
// against the owner-only account file (PBKDF2), and the one configured
// engine program is started with C1 as descriptor 3 and C2 as its output.
// Every connection runs in a thread of its own, the password exchange
// included, so one client that stalls holds up nobody else. Until a client
// is known (its login checked, or its output connection handed on) it sits
// in a bounded table: the main thread's poll loop gives each step a
// deadline and shuts the read side of a client past it, and a full table
// makes room by cutting its oldest client. A refused client always gets
// "!FAILED!" with the reason. The key pair is loaded, command lines split
// and engines spawned on the main thread, since those modules are
// single-threaded; the exchange then only reads the loaded keys.
// A second listener (--ess-port) serves the start-service protocol: a
// header, the user and password in clear with the same account check, then
// directory checks, environment entries and one engine start whose output
// is streamed back; --register announces it at the router as vrx_ess.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "esd/esd_accounts.h"
#include "foundation/base/byteorder.h"
#include "foundation/wendal/wd_clock.h"
#include "foundation/wendal/wd_proc.h"
#include "rfc/crfc/crfc.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/crypt/crypt.h"
#include "rfc/rfc/rfc_esd.h"
#include "rfc/rfc/rfc_trust.h"

extern char** environ;

namespace {

const char kUsage[] =
    "usage: esd --port P|0 [--bind IP] --engine PATH --accounts FILE [--addr-file F]\n"
    "           [--ess-port P|0 [--register]] [--step-seconds N]\n"
    "       esd --add-account FILE USER   (the password is read from standard input)\n"
    "Starts engines for clients. The account file must belong to this user with\n"
    "mode 0600. The daemon's address is printed and written to F. --ess-port also\n"
    "serves the start-service protocol there; --register announces it at the\n"
    "router of $VRX_HOME as vrx_ess. Each step of a client's start must come\n"
    "within N seconds (30).\n";

constexpr int kExitUsage = 2;
constexpr long kStepSecondsDefault = 30;
constexpr size_t kPendingMax = 256;  // clients not yet known
constexpr size_t kDrainMax = 1 << 20;
constexpr int kDrainMs = 1000;
constexpr size_t kFrameMax = 4096;
constexpr size_t kEnvMax = 1024;
constexpr size_t kFileMax = 16 << 20;
constexpr int kEngineFd = 3;

constexpr size_t kEssTextMax = 64 << 10;
constexpr int kEssIdleSeconds = 60;
// The start-service header: its text, 0, 1 and the literal's own zero.
constexpr char kEssHeader[] = "VRX_ESS HEADER\0\x01";

struct Options {
    long port = -1;
    long ess_port = -1;
    long step_seconds = kStepSecondsDefault;
    bool register_ess = false;
    std::string bind = "127.0.0.1";
    std::string engine, accounts, addr_file;
};

// A client not yet known, by the id its thread holds.
struct Pending {
    int fd = -1;
    int64_t deadline = 0;
    const char* step = "";
    std::string cut;  // why its read side was shut; empty while it may go on
};

struct Daemon {
    Options opt;
    std::vector<EsdAccount> accounts;
    int listen_fd = -1;
    int ess_fd = -1;
    int job_read = -1, job_write = -1;
    std::mutex lock;  // jobs, starts and output
    std::condition_variable c2_arrived;
    std::deque<std::function<void()>> jobs;
    std::map<std::string, int> waiting;  // start id -> C2 (-1 until it comes)
    std::map<uint64_t, Pending> pending;
    uint64_t next_client = 1;
    bool stop = false;
};

Daemon g;

// Names and items come from clients: control characters and the
// backslash are printed as \xNN, so no text can make a line of its own.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

void say(const char* format, const std::string& a, const std::string& b = "",
         const std::string& c = "") {
    std::lock_guard<std::mutex> l(g.lock);
    std::printf(format, escaped(a).c_str(), escaped(b).c_str(), escaped(c).c_str());
    std::fflush(stdout);
}

int64_t step_ms() { return g.opt.step_seconds * 1000; }

// Shuts a waiting client's read side, so whatever read its thread is in
// ends now; the thread answers with the reason. Under the lock.
void cut_client(Pending* p, std::string why) {
    p->cut = std::move(why);
    shutdown(p->fd, SHUT_RD);
}

// A new connection (main thread): its id in the table, the oldest client
// cut when the table is full.
uint64_t admit(int fd, const char* step) {
    std::lock_guard<std::mutex> l(g.lock);
    size_t live = 0;
    Pending* oldest = nullptr;
    for (auto& [id, p] : g.pending) {
        if (!p.cut.empty()) continue;
        ++live;
        if (oldest == nullptr) oldest = &p;  // ids grow with time
    }
    if (live >= kPendingMax && oldest != nullptr) cut_client(oldest, "too many clients waiting");
    const uint64_t id = g.next_client++;
    g.pending[id] = Pending{fd, wendal::now_ms() + step_ms(), step, {}};
    return id;
}

// The client's next step, with a deadline of its own.
void enter_step(uint64_t id, const char* step) {
    std::lock_guard<std::mutex> l(g.lock);
    auto it = g.pending.find(id);
    if (it == g.pending.end()) return;
    it->second.step = step;
    it->second.deadline = wendal::now_ms() + step_ms();
}

// Why the client was cut, or is past its deadline; empty while neither.
std::string cut_reason(uint64_t id) {
    std::lock_guard<std::mutex> l(g.lock);
    auto it = g.pending.find(id);
    if (it == g.pending.end()) return "";
    const Pending& p = it->second;
    if (p.cut.empty() && p.deadline <= wendal::now_ms())
        return std::string("timed out waiting for ") + p.step;
    return p.cut;
}

// The client is known or gone: out of the table before its socket is
// closed or handed on.
void leave(uint64_t id) {
    std::lock_guard<std::mutex> l(g.lock);
    g.pending.erase(id);
}

// Main thread: cuts the clients past their deadline; the wait until the
// next one's, or -1.
int expire_clients() {
    std::lock_guard<std::mutex> l(g.lock);
    const int64_t now = wendal::now_ms();
    int64_t next = -1;
    for (auto& [id, p] : g.pending) {
        if (!p.cut.empty()) continue;
        if (p.deadline <= now) {
            cut_client(&p, std::string("timed out waiting for ") + p.step);
        } else if (next < 0 || p.deadline < next) {
            next = p.deadline;
        }
    }
    return next < 0 ? -1 : static_cast<int>(std::min<int64_t>(next - now, INT_MAX));
}

// After a refusal: no more to send, and what the client still sends is
// read (a bounded amount, a bounded time) so the close does not reset the
// connection before the client has read the answer.
void close_answered(int fd) {
    shutdown(fd, SHUT_WR);
    const int64_t end = wendal::now_ms() + kDrainMs;
    char buf[4096];
    for (size_t total = 0; total < kDrainMax;) {
        const int64_t left = end - wendal::now_ms();
        pollfd pf{fd, POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    close(fd);
}

// Runs fn on the main thread and waits for it.
void on_main(const std::function<void()>& fn) {
    std::promise<void> done;
    auto fut = done.get_future();
    {
        std::lock_guard<std::mutex> l(g.lock);
        g.jobs.push_back([&] {
            fn();
            done.set_value();
        });
    }
    const char b = 'j';
    while (write(g.job_write, &b, 1) < 0 && errno == EINTR) {
    }
    fut.wait();
}

bool read_file(const std::string& path, std::string* out, std::string* why, bool owner_only) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat sb {};
    bool ok = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
    if (!ok) *why = "not a regular file";
    if (ok && owner_only && (sb.st_uid != geteuid() || (sb.st_mode & 077) != 0)) {
        *why = "it must belong to this user with mode 0600";
        ok = false;
    }
    if (ok && static_cast<size_t>(sb.st_size) > kFileMax) {
        *why = "too large";
        ok = false;
    }
    out->clear();
    char buf[8192];
    while (ok) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::strerror(errno);
            ok = false;
        }
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
        if (out->size() > kFileMax) {
            *why = "too large";
            ok = false;
        }
    }
    close(fd);
    return ok;
}

bool pbkdf2(const std::string& password, const EsdAccount& a, unsigned char out[ESD_HASH_LEN]) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), a.salt.data(),
                             static_cast<int>(a.salt.size()), static_cast<int>(a.iterations),
                             EVP_sha256(), static_cast<int>(ESD_HASH_LEN), out) == 1;
}

// An unknown user costs the same work as a known one.
bool check_password(const std::string& user, const std::string& password) {
    const EsdAccount* found = nullptr;
    for (const EsdAccount& a : g.accounts) {
        if (a.user == user) found = &a;
    }
    EsdAccount dummy;
    dummy.iterations = g.accounts.empty() ? ESD_PBKDF2_MIN_ITER : g.accounts[0].iterations;
    dummy.salt.assign(16, 0x5a);
    dummy.hash.assign(ESD_HASH_LEN, 0);
    const EsdAccount& a = found != nullptr ? *found : dummy;
    unsigned char h[ESD_HASH_LEN];
    const bool derived = pbkdf2(password, a, h);
    const bool same = CRYPTO_memcmp(h, a.hash.data(), ESD_HASH_LEN) == 0;
    OPENSSL_cleanse(h, sizeof h);
    return derived && same && found != nullptr;
}

int add_account(const std::string& file, const std::string& user) {
    if (!esd_user_ok(user)) {
        std::fprintf(stderr, "esd: '%s' is no valid user name\n", escaped(user).c_str());
        return 1;
    }
    std::string password;
    char buf[1024];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0 && password.size() <= CRYPT_PASSWORD_MAX)
        password.append(buf, n);
    OPENSSL_cleanse(buf, sizeof buf);
    const size_t nl = password.find('\n');
    if (nl != std::string::npos) password.resize(nl);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    auto wipe = [&] { OPENSSL_cleanse(password.data(), password.size()); };
    if (password.empty() || password.size() > CRYPT_PASSWORD_MAX) {
        wipe();
        std::fprintf(stderr, "esd: the password on standard input must have 1 to %zu bytes\n",
                     CRYPT_PASSWORD_MAX);
        return 1;
    }
    std::vector<EsdAccount> accounts;
    std::string text, why;
    if (access(file.c_str(), F_OK) == 0) {
        if (!read_file(file, &text, &why, true) ||
            !esd_accounts_parse(text.data(), text.size(), &accounts, &why)) {
            wipe();
            std::fprintf(stderr, "esd: %s: %s\n", file.c_str(), why.c_str());
            return 1;
        }
    }
    EsdAccount a;
    a.user = user;
    a.iterations = ESD_PBKDF2_MIN_ITER;
    a.salt.resize(16);
    a.hash.resize(ESD_HASH_LEN);
    if (RAND_bytes(a.salt.data(), static_cast<int>(a.salt.size())) != 1 ||
        !pbkdf2(password, a, a.hash.data())) {
        wipe();
        std::fprintf(stderr, "esd: cannot derive the password hash\n");
        return 1;
    }
    wipe();
    bool replaced = false;
    for (EsdAccount& b : accounts) {
        if (b.user == user) {
            b = a;
            replaced = true;
        }
    }
    if (!replaced) accounts.push_back(a);
    text = esd_accounts_format(accounts);
    std::string tmp = file + ".XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) {
        std::fprintf(stderr, "esd: %s: %s\n", tmp.c_str(), std::strerror(errno));
        return 1;
    }
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t off = 0; ok && off < text.size();) {
        const ssize_t w = write(fd, text.data() + off, text.size() - off);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) off += static_cast<size_t>(w);
    }
    ok = ok && fsync(fd) == 0;
    const int err = errno;
    close(fd);
    if (!ok || rename(tmp.c_str(), file.c_str()) != 0) {
        std::fprintf(stderr, "esd: cannot write %s: %s\n", file.c_str(),
                     std::strerror(ok ? errno : err));
        unlink(tmp.c_str());
        return 1;
    }
    std::printf("esd: account %s %s in %s\n", user.c_str(), replaced ? "replaced" : "added",
                file.c_str());
    return 0;
}

bool send_text(int fd, const char* text) {
    size_t off = 0, len = std::strlen(text);
    while (off < len) {
        const ssize_t n = send(fd, text + off, len - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string new_start_id() {
    unsigned char b[8];
    if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return "";
    char hex[17];
    for (size_t i = 0; i < sizeof b; ++i) std::snprintf(hex + 2 * i, 3, "%02x", b[i]);
    return hex;
}

bool env_name_ok(const std::string& entry) {
    const size_t eq = entry.find('=');
    if (eq == 0 || eq == std::string::npos) return false;
    for (size_t i = 0; i < eq; ++i) {
        const char c = entry[i];
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    const std::string name = entry.substr(0, eq);
    return name != "VRX_HOME" && name.compare(0, 3, "LD_") != 0;
}

// The daemon's environment with the client's accepted entries in place of
// its own of the same name.
std::vector<std::string> engine_env(const std::vector<std::string>& client) {
    std::vector<std::string> env;
    auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& c : client) {
        if (!env_name_ok(c)) continue;
        const std::string name = name_of(c);
        bool set = false;
        for (std::string& e : env) {
            if (name_of(e) == name) {
                e = c;
                set = true;
            }
        }
        if (!set) env.push_back(c);
    }
    return env;
}

// Answers a refused client with the reason (the cut's, when it was cut)
// and closes; the reason given.
std::string refuse(uint64_t cid, int c1, int c2, const std::string& why) {
    std::string reason = cut_reason(cid);
    if (reason.empty()) reason = why;
    leave(cid);
    esd_send_str(c1, "!FAILED!", reason.c_str());
    close_answered(c1);
    if (c2 >= 0) close(c2);
    return reason;
}

// One frame of a client's step into body (at most kFrameMax - 1 bytes);
// false with the reason to tell the client.
bool client_frame(uint64_t cid, int fd, const char* what, const char* want, char* tag,
                  std::vector<char>* body, size_t* n, std::string* why) {
    const int r = esd_read_frame(fd, tag, body->data(), body->size(), n);
    const std::string w = what;
    std::string cut = cut_reason(cid);
    if (!cut.empty()) {
        *why = cut;
    } else if (r == ESD_FRAME_OK && want != nullptr && std::strcmp(tag, want) != 0) {
        *why = "the " + w + " is no " + want + " frame";
    } else if (r == ESD_FRAME_OK) {
        return true;
    } else if (r == ESD_FRAME_TOO_LONG) {
        *why = "the " + w + " is too long (" + std::to_string(*n) + " bytes, at most " +
               std::to_string(body->size() - 1) + ")";
    } else if (r == ESD_FRAME_BAD_LENGTH) {
        *why = "the " + w + " has no length of eight digits";
    } else if (r == ESD_FRAME_SHORT) {
        *why = "the " + w + " ended before its length";
    } else if (r == ESD_FRAME_ENDED) {
        *why = "the connection ended before the " + w;
    } else {
        *why = "the " + w + " did not come";
    }
    return false;
}

// The key pair, loaded on the main thread once; afterwards the exchange
// only reads it.
bool keys_ready() {
    bool ok = false;
    on_main([&] { ok = crypt_have_public_key() != 0 || crypt_load_keys() != 0; });
    return ok;
}

// A start item split like a command line (on the main thread); false when
// it does not split.
bool split_item(const std::string& item, std::vector<std::string>* words) {
    bool split = false;
    on_main([&] {
        std::vector<char*> vec(item.size() / 2 + 2);
        std::vector<char> text(item.size() * 2 + 16);
        int count = static_cast<int>(vec.size()) - 1;
        split = Wendal_cmd_to_Argv(item.c_str(), &count, vec.data(), text.data(), text.size());
        if (split) words->assign(vec.data(), vec.data() + count);
    });
    return split;
}

// Every engine runs as the daemon's user, so the libraries it loads
// (-l, -ls, also spelt with '/') must be the installation's: below
// $VRX_HOME/lib once links are resolved.
bool libraries_allowed(const std::vector<std::string>& words) {
    std::string base;
    const char* home = std::getenv("VRX_HOME");
    if (home != nullptr && *home != '\0') {
        char* r = realpath((std::string(home) + "/lib").c_str(), nullptr);
        if (r != nullptr) base = std::string(r) + "/";
        std::free(r);
    }
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string& w = words[i];
        if (w != "-l" && w != "-ls" && w != "/l" && w != "/ls") continue;
        char* r = realpath(words[i + 1].c_str(), nullptr);
        const bool inside =
            r != nullptr && !base.empty() && std::strncmp(r, base.c_str(), base.size()) == 0;
        std::free(r);
        if (!inside) return false;
        ++i;
    }
    return true;
}

// A database item names a database folder: an absolute path of an
// existing folder holding DBINFO. Empty is no database. The reason, or
// empty when it does.
std::string database_refusal(const std::string& db) {
    if (db.empty()) return "";
    const std::string named = "database " + db;
    if (db[0] != '/') return named + " is no absolute path";
    struct stat sb {};
    if (stat(db.c_str(), &sb) != 0) return named + ": " + std::strerror(errno);
    if (!S_ISDIR(sb.st_mode)) return named + " is no folder";
    if (stat((db + "/DBINFO").c_str(), &sb) != 0 || !S_ISREG(sb.st_mode))
        return named + " holds no DBINFO";
    return "";
}

// The database item and every database a start item names (-d, /d).
std::string databases_refusal(const std::string& item, const std::vector<std::string>& words) {
    std::string why = database_refusal(item);
    for (size_t i = 0; why.empty() && i + 1 < words.size(); ++i) {
        if (words[i] != "-d" && words[i] != "/d") continue;
        why = words[i + 1].empty() ? "database '' is no absolute path"
                                   : database_refusal(words[i + 1]);
        ++i;
    }
    return why;
}

// Waits for an engine and prints how it ended.
void reap(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(st)) {
        say("esd: engine %s killed by signal %s\n", std::to_string(pid),
            std::to_string(WTERMSIG(st)));
    } else {
        say("esd: engine %s exited with status %s\n", std::to_string(pid),
            std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : st));
    }
}

// Spawns the engine on the main thread: its pid, or -1 with *err set.
pid_t spawn_engine(std::vector<std::string> args, const std::vector<std::string>& env, int out,
                   int keep, int* err) {
    pid_t pid = -1;
    on_main([&] {
        std::vector<char*> av, ev;
        for (std::string& a : args) av.push_back(a.data());
        av.push_back(nullptr);
        for (const std::string& e : env) ev.push_back(const_cast<char*>(e.c_str()));
        ev.push_back(nullptr);
        const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid = wendal::spawn_redirected(g.opt.engine, av.data(), null_fd, out, out, keep, ev.data());
        *err = errno;
        if (null_fd >= 0) close(null_fd);
    });
    return pid;
}

void run_start(uint64_t cid, int c1) {
    const std::string id = new_start_id();
    if (id.empty()) {
        refuse(cid, c1, -1, "no start identifier");
        return;
    }
    {
        std::lock_guard<std::mutex> l(g.lock);
        g.waiting[id] = -1;
    }
    enter_step(cid, "the output connection");
    int c2 = -1;
    if (esd_send_str(c1, "!STDOUT!", id.c_str())) {
        std::unique_lock<std::mutex> l(g.lock);
        g.c2_arrived.wait_for(l, std::chrono::milliseconds(step_ms()),
                              [&] { return g.waiting[id] >= 0; });
        c2 = g.waiting[id];
    }
    {
        std::lock_guard<std::mutex> l(g.lock);
        g.waiting.erase(id);
    }
    if (c2 < 0) {
        say("esd: start %s ended: no output connection\n", id);
        refuse(cid, c1, -1, "timed out waiting for the output connection");
        return;
    }
    if (!send_text(c2, "ready\n")) {
        refuse(cid, c1, c2, "the output connection ended");
        return;
    }
    auto refused = [&](const std::string& why) {
        say("esd: start %s refused: %s\n", id, refuse(cid, c1, c2, why));
    };
    std::vector<std::string> items;
    char tag[17];
    std::vector<char> body(kFrameMax);
    size_t n = 0;
    std::string why;
    enter_step(cid, "the start items");
    for (const char* what : {"start item", "log", "database", "user"}) {
        if (!client_frame(cid, c1, what, "!ENGINE!", tag, &body, &n, &why)) {
            refused(why);
            return;
        }
        items.emplace_back(body.data(), n);
    }
    enter_step(cid, "the password exchange");
    if (!keys_ready()) {
        refused("the daemon has no key pair");
        return;
    }
    char password[CRYPT_PASSWORD_MAX + 8];
    const int got = crypt_recv_password(c1, password, sizeof password);
    std::string pw = got ? password : "";
    OPENSSL_cleanse(password, sizeof password);
    if (!got) {
        refused("the password exchange failed");
        return;
    }
    std::vector<std::string> client_env;
    enter_step(cid, "the environment");
    for (;;) {
        if (!client_frame(cid, c1, "environment entry", "!ENGINE!", tag, &body, &n, &why)) break;
        if (n == 0) {
            why.clear();
            break;
        }
        if (client_env.size() >= kEnvMax) {
            why = "more than " + std::to_string(kEnvMax) + " environment entries";
            break;
        }
        client_env.emplace_back(body.data(), n);
    }
    const std::string& user = items[3];
    const bool login = why.empty() && check_password(user, pw);
    OPENSSL_cleanse(pw.data(), pw.size());
    if (!why.empty()) {
        refused(why);
        return;
    }
    if (!login) {
        say("esd: start %s for %s refused\n", id, user);
        refuse(cid, c1, c2, "login refused");
        return;
    }
    leave(cid);
    std::vector<std::string> words;
    if (!split_item(items[0], &words)) {
        refused("cannot start the engine: the start item is too long");
        return;
    }
    if (!libraries_allowed(words)) {
        say("esd: start %s for %s: library not allowed\n", id, user);
        refuse(cid, c1, c2, "library not allowed");
        return;
    }
    why = databases_refusal(items[2], words);
    if (!why.empty()) {
        refused(why);
        return;
    }
    std::vector<std::string> args{g.opt.engine, "-esd", std::to_string(kEngineFd)};
    if (!items[2].empty()) {
        args.emplace_back("-d");
        args.push_back(items[2]);
    }
    args.insert(args.end(), words.begin(), words.end());
    int err = 0;
    const pid_t pid = spawn_engine(args, engine_env(client_env), c2, c1, &err);
    if (pid < 0) {
        refused(std::string("cannot start the engine: ") + std::strerror(err));
        return;
    }
    close(c1);
    close(c2);
    say("esd: started engine %s for %s (start %s)\n", std::to_string(pid), user, id);
    reap(pid);
}

// The start service's texts end with a zero; false at the end of the
// connection or past max bytes.
bool recv_z(int fd, std::string* out, size_t max) {
    out->clear();
    for (;;) {
        char c = 0;
        const ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\0') return true;
        if (out->size() >= max) return false;
        *out += c;
    }
}

bool recv_exact(int fd, char* p, size_t n) {
    while (n > 0) {
        const ssize_t got = recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Answers go as 4 bytes in this host's order, little-endian.
bool answer(int fd, int32_t v) {
    unsigned char b[4];
    vrx::store_le32(b, static_cast<uint32_t>(v));
    for (size_t off = 0; off < sizeof b;) {
        const ssize_t n = send(fd, b + off, sizeof b - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The configured engine, named as given or through links.
bool is_engine(const std::string& program) {
    if (program == g.opt.engine) return true;
    char* a = realpath(program.c_str(), nullptr);
    char* b = realpath(g.opt.engine.c_str(), nullptr);
    const bool same = a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
    std::free(a);
    std::free(b);
    return same;
}

// StartEngine: 1 when refused; else 0, then the engine's output as it
// comes until it ends.
void ess_start(int fd, const std::string& command_line, const std::vector<std::string>& client_env,
               const std::string& user) {
    std::vector<std::string> words;
    if (!split_item(command_line, &words) || words.empty() || !is_engine(words[0])) {
        say("esd: start service: %s for %s refused: not the engine\n", command_line, user);
        answer(fd, 1);
        return;
    }
    if (!libraries_allowed(words)) {
        say("esd: start service: %s for %s refused: library not allowed\n", command_line, user);
        answer(fd, 1);
        return;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        answer(fd, 1);
        return;
    }
    int err = 0;
    const pid_t pid = spawn_engine(words, engine_env(client_env), p[1], -1, &err);
    close(p[1]);
    if (pid < 0) {
        say("esd: start service: cannot start the engine: %s\n", std::strerror(err));
        close(p[0]);
        answer(fd, 1);
        return;
    }
    say("esd: start service started engine %s for %s\n", std::to_string(pid), user);
    bool client = answer(fd, 0);
    char buf[4096];
    for (;;) {
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t off = 0; client && off < n;) {
            const ssize_t w = send(fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            client = w > 0;
            if (client) off += w;
        }
        // Without a client the output is drained, so the engine never blocks.
    }
    close(p[0]);
    reap(pid);
}

// One start-service connection: the header, the login, then requests
// until StartEngine or the end of the connection.
void serve_ess(int fd, uint64_t cid) {
    const timeval idle{kEssIdleSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    char header[sizeof kEssHeader];
    std::string user, pw;
    if (!recv_exact(fd, header, sizeof header) ||
        std::memcmp(header, kEssHeader, sizeof header) != 0) {
        leave(cid);
        say("esd: start service: not a start-service header\n", "");
        close(fd);
        return;
    }
    enter_step(cid, "the start-service login");
    const bool got = recv_z(fd, &user, ESD_USER_MAX) && recv_z(fd, &pw, CRYPT_PASSWORD_MAX);
    const bool login = got && check_password(user, pw);
    OPENSSL_cleanse(pw.data(), pw.size());
    leave(cid);
    if (!got) {
        // Too long, late or cut: refused like a wrong password.
        answer(fd, 1);
        close_answered(fd);
        return;
    }
    if (!answer(fd, login ? 0 : 1) || !login) {
        if (!login) say("esd: start service login for %s refused\n", user);
        close(fd);
        return;
    }
    std::vector<std::string> env;
    std::string req;
    while (recv_z(fd, &req, kEssTextMax)) {
        if (starts_with(req, "ValidateDBDir:")) {
            struct stat sb {};
            const bool dir = stat(req.c_str() + 14, &sb) == 0 && S_ISDIR(sb.st_mode);
            if (!answer(fd, dir ? 0 : 1)) break;
        } else if (starts_with(req, "SetEnv:")) {
            const std::string entry = req.substr(7);
            const bool taken = env_name_ok(entry) && env.size() < kEnvMax;
            if (taken) env.push_back(entry);
            if (!answer(fd, taken ? 0 : 1)) break;
        } else if (starts_with(req, "StartEngine:")) {
            ess_start(fd, req.substr(12), env, user);
            break;
        } else if (!answer(fd, 1)) {
            break;
        }
    }
    close(fd);
}

void serve(int fd, bool trusted, uint64_t cid) {
    char tag[17];
    std::vector<char> body(kFrameMax);
    size_t n = 0;
    std::string why;
    if (!client_frame(cid, fd, "first frame", nullptr, tag, &body, &n, &why)) {
        refuse(cid, fd, -1, why);
        return;
    }
    const std::string t = tag;
    const std::string text(body.data(), n);
    if (t == "!STDOUT!") {
        run_start(cid, fd);
        return;
    }
    if (t == "!ENGINE!") {
        leave(cid);
        std::lock_guard<std::mutex> l(g.lock);
        auto it = g.waiting.find(text);
        if (it != g.waiting.end() && it->second < 0) {
            it->second = fd;
            g.c2_arrived.notify_all();
            return;
        }
        why = "no start waits for this output connection";
    } else if (t == "!ENDNOW!" && text == "!ENDNOW!") {
        if (trusted) {
            leave(cid);
            say("esd: stop requested\n", "");
            on_main([] { g.stop = true; });
            close(fd);
            return;
        }
        say("esd: stop request from an untrusted peer ignored\n", "");
        why = "stop refused: not a trusted peer";
    } else {
        why = "unknown first frame " + t;
    }
    refuse(cid, fd, -1, why);
}

bool parse_args(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--register") {
            o->register_ess = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string v = argv[++i];
        if (a == "--port") {
            char* end = nullptr;
            o->port = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || o->port < 0 || o->port > 65535) return false;
        } else if (a == "--bind") {
            o->bind = v;
        } else if (a == "--engine") {
            o->engine = v;
        } else if (a == "--accounts") {
            o->accounts = v;
        } else if (a == "--addr-file") {
            o->addr_file = v;
        } else if (a == "--step-seconds") {
            char* end = nullptr;
            o->step_seconds = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || o->step_seconds < 1 || o->step_seconds > 3600)
                return false;
        } else if (a == "--ess-port") {
            char* end = nullptr;
            o->ess_port = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || o->ess_port < 0 || o->ess_port > 65535) return false;
        } else {
            return false;
        }
    }
    return o->port >= 0 && !o->engine.empty() && !o->accounts.empty() &&
           (!o->register_ess || o->ess_port >= 0);
}

int listen_on(const Options& o, long want, int* port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(want));
    if (inet_pton(AF_INET, o.bind.c_str(), &sin.sin_addr) != 1) {
        std::fprintf(stderr, "esd: '%s' is no IPv4 address\n", o.bind.c_str());
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        std::fprintf(stderr, "esd: cannot listen on %s:%ld: %s\n", o.bind.c_str(), want,
                     std::strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

// Registers the start service at the router; the registration lasts as long
// as this process's connection to the router.
bool register_ess(int ess_port) {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        std::fprintf(stderr, "esd: cannot read the host name: %s\n", std::strerror(errno));
        return false;
    }
    std::string host = g.opt.bind;
    if (host == "0.0.0.0") host = name;
    const std::string port = std::to_string(ess_port);
    const RouterAttr computer{"ComputerName", name}, at{"host", host.c_str()},
        ep{"essport", port.c_str()};
    const RouterAttr* attrs[] = {&computer, &at, &ep, nullptr};
    const PelrfcProcInfo me{"vrx_ess", nullptr, nullptr, attrs};
    if (!pelrfc_router_register(&me)) {
        std::fprintf(stderr, "esd: cannot register the start service at the router\n");
        return false;
    }
    return true;
}

// Takes the connections that are waiting (a bounded number a round), each
// into the table and a thread of its own.
void accept_clients(int listen_fd, bool ess) {
    constexpr int kAcceptRound = 64;
    for (int i = 0; i < kAcceptRound; ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0) return;
        const bool trusted = rfc_peer_trusted(ntohl(peer.sin_addr.s_addr), 0) != 0;
        const uint64_t cid = admit(fd, ess ? "the start-service header" : "the first frame");
        try {
            if (ess) {
                std::thread(serve_ess, fd, cid).detach();
            } else {
                std::thread(serve, fd, trusted, cid).detach();
            }
        } catch (...) {
            leave(cid);
            if (!ess) esd_send_str(fd, "!FAILED!", "the daemon cannot take more clients");
            close(fd);
        }
    }
}

void run_jobs() {
    char b[64];
    while (read(g.job_read, b, sizeof b) > 0) {
    }
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> l(g.lock);
            if (g.jobs.empty()) return;
            job = std::move(g.jobs.front());
            g.jobs.pop_front();
        }
        job();
    }
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (argc >= 2 && std::strcmp(argv[1], "--add-account") == 0) {
        if (argc != 4) {
            std::fputs(kUsage, stderr);
            return kExitUsage;
        }
        return add_account(argv[2], argv[3]);
    }
    if (!parse_args(argc, argv, &g.opt)) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    std::string text, why;
    if (!read_file(g.opt.accounts, &text, &why, true) ||
        !esd_accounts_parse(text.data(), text.size(), &g.accounts, &why)) {
        std::fprintf(stderr, "esd: account file %s refused: %s\n", g.opt.accounts.c_str(),
                     why.c_str());
        return 1;
    }
    if (access(g.opt.engine.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "esd: engine %s cannot be run: %s\n", g.opt.engine.c_str(),
                     std::strerror(errno));
        return 1;
    }
    rfc_load_trust();
    int port = 0;
    g.listen_fd = listen_on(g.opt, g.opt.port, &port);
    if (g.listen_fd < 0) return 1;
    int ess_port = 0;
    if (g.opt.ess_port >= 0) {
        g.ess_fd = listen_on(g.opt, g.opt.ess_port, &ess_port);
        if (g.ess_fd < 0) return 1;
    }
    if (g.opt.register_ess && !register_ess(ess_port)) return 1;
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "esd: pipe: %s\n", std::strerror(errno));
        return 1;
    }
    g.job_read = p[0];
    g.job_write = p[1];
    const std::string addr = g.opt.bind == "127.0.0.1"
                                 ? "localhost:" + std::to_string(port) + ":127.0.0.1"
                                 : g.opt.bind + ":" + std::to_string(port) + ":" + g.opt.bind;
    if (!g.opt.addr_file.empty()) {
        FILE* f = std::fopen(g.opt.addr_file.c_str(), "w");
        if (f == nullptr || std::fprintf(f, "%s\n", addr.c_str()) < 0 || std::fclose(f) != 0) {
            std::fprintf(stderr, "esd: cannot write %s: %s\n", g.opt.addr_file.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    std::printf("%s\n", addr.c_str());
    if (g.ess_fd >= 0) std::printf("esd: start service on port %d\n", ess_port);
    std::fflush(stdout);
    // A frame never takes longer than its step (and a little, so that the
    // step's deadline is what ends a stalled one).
    esd_set_read_ms(static_cast<int>(step_ms()) + 1000);
    while (!g.stop) {
        pollfd fds[3] = {{g.listen_fd, POLLIN, 0}, {g.job_read, POLLIN, 0}, {g.ess_fd, POLLIN, 0}};
        const int wait = expire_clients();
        if (poll(fds, g.ess_fd >= 0 ? 3 : 2, wait) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "esd: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (fds[1].revents != 0) run_jobs();
        if (fds[0].revents != 0) accept_clients(g.listen_fd, false);
        if (g.ess_fd >= 0 && fds[2].revents != 0) accept_clients(g.ess_fd, true);
    }
    say("esd: stopped\n", "");
    std::fflush(stdout);
    // Start threads may still be waiting on their clients; engines live on.
    _exit(0);
}
