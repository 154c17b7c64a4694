// Module Net over the Wendal rexec and rcmd calls. A run starts the host's
// shell, synchronises on an echoed delimiter (dropping banners), exports the
// environment, sends the command and then a marker line carrying the exit
// status; Net_Read hands out everything before that line.
#include "rfc/services/net.h"

#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "foundation/crypt/crypt.h"
#include "foundation/wendal/wd_ident.h"
#include "rfc/services/wd_rnet.h"

// Runs a command on a remote host and brings back its output and exit status. Net_Exec resolves
// the host, settles on a password with choose_password, opens a shell through connect_shell and
// sends the whole script before any output is read. Net_Read then moves bytes from the socket to
// pending, lets take_output split them at the end marker into ready, and copies ready out;
// Net_Close drains what is left and yields the status. Net_GetOutput and Net_DirExists are built
// on these three. The stored passwords and the table of remote shells are process-wide state
// behind st().
extern char** environ;

// One run, created by Net_Exec and freed by Net_Close. Received bytes pass through pending, where
// a marker that arrives in pieces can be completed, and then wait in ready until a caller's buffer
// has room.
struct NetRun {
    std::string host, user, password, token;
    std::string pending;  // received, not yet sorted
    std::string ready;    // output before the marker, not yet handed out
    int port = 0;
    int64_t start = 0;
    int sock = -1;
    bool done = false;  // the marker line was read (or the output ended)
    // Stays -1 when the output ends without a marker line, and Net_Close returns it as it stands.
    int status = -1;

    // Runs on the failed returns of Net_Exec too, since a unique_ptr holds the run there, so a run
    // that never started gives back its socket.
    ~NetRun() {
        explicit_bzero(password.data(), password.size());
        if (sock >= 0) close(sock);
    }
};

namespace {

constexpr char kDelimiter[] = "!Net@API#delim$";
// Limit for a value after quoting, quotes included: 1020 plain characters make 1022 and are
// exported, 1021 are not. Longer values are left out, not cut.
constexpr size_t kExportMax = 1022;
constexpr size_t kShellTable = 10;

struct ShellEntry {
    std::string host, shell;
};

struct State {
    std::vector<std::string> passwords;  // encoded
    std::vector<ShellEntry> shells;
};

State& st() {
    static State s;
    return s;
}

// NET_STORED_PASSWORDS is the address 1, so it must be ruled out before strcmp reads through the
// pointer. The marker itself is compared by content, which lets the copy kept in NetRun::password
// still select rsh.
bool is_marker(const char* pw) {
    return pw != nullptr && pw != NET_STORED_PASSWORDS && std::strcmp(pw, NET_NO_PASSWORD) == 0;
}

// Names go into the script unquoted, so they may hold nothing but letters, digits and underscores
// and may not start with a digit: "A1" passes, "1A" and "A-B" do not. The casts keep negative char
// values away from isalpha and isalnum, which are undefined for them.
bool shell_name(const std::string& n) {
    if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) {
        return false;
    }
    for (char c : n) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    return true;
}

// 'text' for the shell: every ' becomes '\''.
std::string single_quoted(const std::string& text) {
    // The quote is closed, an escaped quote is added and a new quote is opened, so it's becomes
    // 'it'\''s'.
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Gives an empty text when there is no login name either; Net_Exec and Net_UserKnown treat that as
// failure.
std::string user_or_login(const char* user) {
    if (user != nullptr && *user != '\0') return user;
    const char* login = wendal_getlogin();
    return login != nullptr ? login : "";
}

// Eight bytes written as 16 hex digits. The token makes the end marker differ from run to run, so
// a command that prints the bare delimiter does not end its own output. Time and process id stand
// in when getrandom does not deliver all eight bytes.
std::string random_token() {
    unsigned char b[8] = {};
    if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        const uint64_t t =
            static_cast<uint64_t>(std::time(nullptr)) ^ static_cast<uint64_t>(getpid());
        std::memcpy(b, &t, sizeof b);
    }
    char hex[17] = {};
    for (size_t i = 0; i < sizeof b; ++i) std::snprintf(hex + 2 * i, 3, "%02x", b[i]);
    return hex;
}

// send may accept part of the text, so the loop goes on from the offset reached. MSG_NOSIGNAL
// turns a closed connection into a false result instead of a SIGPIPE that would end the process.
bool send_text(int s, const std::string& t) {
    size_t off = 0;
    while (off < t.size()) {
        const ssize_t w = send(s, t.data() + off, t.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

// Everything the socket gives until its end.
bool read_to_end(int s, std::string* out) {
    char buf[1024];
    for (;;) {
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buf, static_cast<size_t>(n));
    }
}

// A connection running the command (or, without one, nothing yet).
int connect_command(std::string* host, const std::string& user, const char* password, int port,
                    const char* command) {
    // The marker selects rcmd, everything else rexec. NET_LOOKUP_PORT therefore means 514 in the
    // first case and 512 in the second; other port numbers are passed on as given.
    if (is_marker(password)) {
        return wendal_rcmd(host, port == NET_LOOKUP_PORT ? Net_GetPort("shell", "tcp") : port,
                           user.c_str(), user.c_str(), command, nullptr);
    }
    return wendal_rexec(host, port == NET_LOOKUP_PORT ? Net_GetPort("exec", "tcp") : port,
                        user.c_str(), password, command, nullptr);
}

// Takes the host by value, so the connect call works on a copy and the caller's name stays as it
// was. Trailing line ends are removed because net_shell_for compares the whole text: "HP-UX\n"
// would not match.
bool capture(std::string host, const std::string& user, const char* password, int port,
             const char* command, std::string* out) {
    const int s = connect_command(&host, user, password, port, command);
    if (s < 0) return false;
    const bool ok = read_to_end(s, out);
    close(s);
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
    return ok;
}

// The shell for the host: the table, else asked of the host's uname.
std::string shell_of(const std::string& host, const std::string& user, const char* password,
                     int port) {
    // Host names are compared without regard to case; a hit saves the two extra connections made
    // below.
    for (const ShellEntry& e : st().shells) {
        if (strcasecmp(e.host.c_str(), host.c_str()) == 0) return e.shell;
    }
    std::string system, release;
    if (!capture(host, user, password, port, "/bin/uname -s", &system) ||
        !capture(host, user, password, port, "/bin/uname -r", &release)) {
        // The fallback is not put in the table, so the next run asks the host again.
        return "/bin/sh";
    }
    ShellEntry e{host, net_shell_for(system.c_str(), release.c_str())};
    auto& t = st().shells;
    // With ten entries in place the last one is overwritten, so the first nine stay for the life
    // of the process.
    if (t.size() < kShellTable) {
        t.push_back(e);
    } else {
        t.back() = e;
    }
    return e.shell;
}

// Starts the host's shell and reads up to the echoed delimiter line; what
// came before (banners) is dropped. -1 on failure or an end before it.
int connect_shell(std::string* host, const std::string& user, const char* password, int port) {
    const std::string shell = shell_of(*host, user, password, port);
    const int s = connect_command(host, user, password, port, shell.c_str());
    if (s < 0) return -1;
    const std::string line = std::string(kDelimiter) + "\n";
    // Whole lines are compared below, so the delimiter counts only when it stands alone on its
    // line, as this echo prints it.
    if (!send_text(s, "/bin/echo " + line)) {
        close(s);
        return -1;
    }
    std::string seen;
    for (;;) {
        // Reading single bytes stops exactly after the delimiter line; a larger read could swallow
        // output that Net_Read has to see.
        char c = 0;
        const ssize_t n = recv(s, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(s);
            return -1;
        }
        seen += c;
        if (c == '\n') {
            if (seen == line) return s;
            seen.clear();
        }
    }
}

// Goes through the full delimiter exchange, so an accepted connection without a working shell does
// not count. The result of sending "exit" is ignored, as the login is proven by then.
bool login_works(std::string host, const std::string& user, const char* password, int port) {
    const int s = connect_shell(&host, user, password, port);
    if (s < 0) return false;
    send_text(s, "exit\n");
    close(s);
    return true;
}

// The password that logs in: the marker for rsh, the given one, or the
// first stored one that works.
bool choose_password(const std::string& host, const std::string& user, const char* given, int port,
                     std::string* chosen) {
    // The rsh cases are accepted without a trial login. The test for NET_STORED_PASSWORDS comes
    // before *given because that value must not be dereferenced.
    if (given == nullptr || (given != NET_STORED_PASSWORDS && *given == '\0') || is_marker(given)) {
        *chosen = NET_NO_PASSWORD;
        return true;
    }
    // A given password that fails is not the end: the stored ones are tried after it, in the order
    // they were added.
    if (given != NET_STORED_PASSWORDS && login_works(host, user, given, port)) {
        *chosen = given;
        return true;
    }
    for (const std::string& enc : st().passwords) {
        // Two encoded characters stand for one byte. "ab" is stored with its zero as 6 characters,
        // so 6 / 2 + 1 = 4 bytes are enough. An entry that does not decode is passed over.
        std::vector<char> plain(enc.size() / 2 + 1);
        if (!Net_GetDecodedPassword(enc.c_str(), plain.data(), plain.size())) continue;
        const bool ok = login_works(host, user, plain.data(), port);
        if (ok) *chosen = plain.data();
        explicit_bzero(plain.data(), plain.size());
        if (ok) return true;
    }
    return false;
}

// What ends a run's output: a line feed, the delimiter, the run's token and
// a blank, then the status and a line feed. The line feed in front lets the
// marker follow output that did not end its last line.
std::string marker(const NetRun& r) { return "\n" + std::string(kDelimiter) + r.token + " "; }

// Takes output from pending up to the marker: the bytes handed out. A tail
// that may begin the marker waits for more input unless at the end.
std::string take_output(NetRun* r, bool at_end) {
    if (r->done) return "";
    // For the output "hi\n" the socket delivers "hi\n", the marker with its own leading line feed,
    // and "0\n"; the caller gets "hi\n". For "hi" without a line feed the caller gets "hi".
    const std::string m = marker(*r);
    const size_t at = r->pending.find(m);
    if (at != std::string::npos) {
        const size_t nl = r->pending.find('\n', at + m.size());
        // Without the line feed the number may be incomplete: "12" could still become "127". Until
        // it arrives the output in front is handed out and the marker stays at the start of
        // pending, where the next call finds it again.
        if (nl != std::string::npos || at_end) {
            const size_t end = nl != std::string::npos ? nl : r->pending.size();
            r->status = std::atoi(r->pending.substr(at + m.size(), end - at - m.size()).c_str());
            r->done = true;
        }
        std::string out = r->pending.substr(0, at);
        // Once the status is read, whatever follows it is thrown away.
        r->pending.erase(0, r->done ? std::string::npos : at);
        return out;
    }
    size_t keep = 0;
    if (!at_end) {
        // Looks for the longest end of pending that is also a beginning of the marker. With
        // "abc\n" pending, "abc" is handed out and "\n" held back, since the delimiter may follow.
        // A complete marker was handled above, hence the size less one.
        for (size_t k = std::min(m.size() - 1, r->pending.size()); k > 0; --k) {
            if (r->pending.compare(r->pending.size() - k, k, m, 0, k) == 0) {
                keep = k;
                break;
            }
        }
    }
    std::string out = r->pending.substr(0, r->pending.size() - keep);
    r->pending.erase(0, r->pending.size() - keep);
    return out;
}

}  // namespace

int Net_GetPort(const char* service, const char* protocol) {
    if (service == nullptr || protocol == nullptr || std::strcmp(protocol, "tcp") != 0) {
        errno = ENOENT;
        return 0;
    }
    if (std::strcmp(service, "exec") == 0) return 512;
    if (std::strcmp(service, "shell") == 0) return 514;
    if (std::strcmp(service, "turbo") == 0) {
        // A missing "turbo" entry gives 0 without errno being set here, unlike an unknown service.
        // s_port is in network byte order, so it is converted before it is returned.
        servent result{};
        servent* found = nullptr;
        char buf[1024];
        if (getservbyname_r("turbo", "tcp", &result, buf, sizeof buf, &found) != 0 ||
            found == nullptr) {
            return 0;
        }
        return ntohs(static_cast<uint16_t>(found->s_port));
    }
    errno = ENOENT;
    return 0;
}

// The text is stored unchecked, and duplicates are kept. An eleventh password is refused.
int Net_AddEncodedPassword(const char* encoded) {
    if (encoded == nullptr || st().passwords.size() >= NET_MAX_PASSWORDS) return 0;
    st().passwords.emplace_back(encoded);
    return 1;
}

// The pointer leads into the store and must not be used after a password is added or the store is
// cleared.
const char* Net_GetEncodedPassword(int index) {
    if (index < 0 || static_cast<size_t>(index) >= st().passwords.size()) return nullptr;
    return st().passwords[static_cast<size_t>(index)].c_str();
}

// The terminating zero is encoded as well, so "abc" needs 2 * 4 + 1 = 9 bytes. The byte's position
// goes into the encoder, and the decoder must be given the same position.
int Net_EncodePassword(const char* password, char* buffer, size_t size) {
    if (password == nullptr || buffer == nullptr) return 0;
    const size_t n = std::strlen(password) + 1;
    if (2 * n + 1 > size) return 0;
    for (size_t i = 0; i < n; ++i) {
        crypt_encode_pair(static_cast<unsigned char>(password[i]), i, buffer + 2 * i);
    }
    buffer[2 * n] = '\0';
    return 1;
}

int Net_AddPassword(const char* password) {
    if (password == nullptr) return 0;
    std::vector<char> enc(2 * std::strlen(password) + 3);
    const int ok =
        Net_EncodePassword(password, enc.data(), enc.size()) && Net_AddEncodedPassword(enc.data());
    explicit_bzero(enc.data(), enc.size());
    return ok;
}

// The bytes are wiped before clear, which by itself would leave them in freed memory.
int Net_ClearPasswords() {
    for (std::string& p : st().passwords) explicit_bzero(p.data(), p.size());
    st().passwords.clear();
    return 1;
}

// Decodes pair by pair up to the encoded zero or the end of the text. One byte is kept for the
// terminator, so a buffer of 4 takes three characters; a longer text is wiped from the buffer
// instead of being returned cut.
int Net_GetDecodedPassword(const char* encoded, char* buffer, size_t size) {
    if (encoded == nullptr || buffer == nullptr || size == 0) return 0;
    const size_t len = std::strlen(encoded);
    size_t out = 0;
    for (size_t i = 0; i + 1 < len; i += 2) {
        unsigned char b = 0;
        if (!crypt_decode_pair(encoded[i], encoded[i + 1], i / 2, &b)) return 0;
        if (b == 0) break;
        if (out + 1 >= size) {
            explicit_bzero(buffer, size);
            return 0;
        }
        buffer[out++] = static_cast<char>(b);
    }
    buffer[out] = '\0';
    return 1;
}

int Net_Exec(NetRun** run, const char* host, const char* user, const char* password, int port,
             const char* command, const char* const* env, const char* const* leave_out) {
    if (run == nullptr || command == nullptr) return 0;
    *run = nullptr;
    std::string official, ip;
    if (!wendal_resolve_host(host != nullptr ? host : "", &official, &ip)) return 0;
    const std::string u = user_or_login(user);
    if (u.empty()) return 0;
    std::string pw;
    // This may already have opened and closed trial shells; the connection that carries the
    // command is opened separately below.
    if (!choose_password(official, u, password, port, &pw)) return 0;
    auto r = std::make_unique<NetRun>();
    r->host = official;
    r->user = u;
    r->password = pw;
    explicit_bzero(pw.data(), pw.size());
    r->port = port;
    r->start = static_cast<int64_t>(std::time(nullptr));
    r->token = random_token();
    r->sock = connect_shell(&r->host, r->user, r->password.c_str(), port);
    if (r->sock < 0) return 0;

    std::string script;
    // NET_WHOLE_ENVIRONMENT is the address 1 and has to be replaced before the loop reads through
    // the list. A null list exports nothing.
    const char* const* list = env == NET_WHOLE_ENVIRONMENT ? environ : env;
    for (const char* const* e = list; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            script += "\n";
            continue;
        }
        const std::string name = entry.substr(0, eq);
        bool skip = !shell_name(name);
        for (const char* const* l = leave_out; !skip && l != nullptr && *l != nullptr; ++l) {
            skip = name == *l;
        }
        if (skip) continue;
        // Quoting keeps the value as one literal word: A=1;2 is sent as A='1;2';export A.
        const std::string value = single_quoted(entry.substr(eq + 1));
        if (value.size() > kExportMax) continue;
        script += name + "=" + value + ";export " + name + "\n";
    }
    // The status line comes from the shell's exit trap, so a command that
    // ends the shell ("exit 3") still reports its status.
    std::string mark;
    for (char c : std::string(kDelimiter) + r->token) {
        // The trap text is parsed again when the trap fires, and the backslashes disappear then.
        // Without the one before $, the shell would take the token right behind it for a variable
        // name, and the printed line would no longer match marker().
        if (c == '!' || c == '#' || c == '$') mark += '\\';
        mark += c;
    }
    // $? is saved first because the echo commands replace it. The bare echo supplies the line feed
    // the marker begins with. The trap has to be set before the command, which may end the shell
    // itself.
    script += "trap 'NET_API_STATUS=$?; /bin/echo; /bin/echo " + mark + " $NET_API_STATUS' 0\n";
    // exit without a number keeps the status of the last command, and the trap reports that one.
    script += std::string(command) + "\nexit\n";
    if (!send_text(r->sock, script)) return 0;
    *run = r.release();
    return 1;
}

// Waits until there is at least one byte to hand out or the output has ended. Sizes below 2 are
// refused, since they leave no room for a byte and its zero and the result 0 would look like the
// end.
int Net_Read(NetRun* run, char* buffer, size_t size) {
    if (run == nullptr || buffer == nullptr || size < 2) return -1;
    while (run->ready.empty() && !run->done) {
        // The connection has ended, so a tail held back as a possible marker start is now released
        // as ordinary output.
        if (run->sock < 0) {
            run->ready = take_output(run, true);
            run->done = true;
            break;
        }
        char chunk[1024];
        const ssize_t n = recv(run->sock, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
            close(run->sock);
            run->sock = -1;
            continue;
        }
        run->pending.append(chunk, static_cast<size_t>(n));
        run->ready = take_output(run, false);
    }
    // What does not fit stays in ready for the next call: ten bytes read with a size of 4 come out
    // as 3, 3, 3 and 1.
    const size_t n = std::min(run->ready.size(), size - 1);
    std::memcpy(buffer, run->ready.data(), n);
    buffer[n] = '\0';
    run->ready.erase(0, n);
    return static_cast<int>(n);
}

int Net_Close(NetRun** run) {
    if (run == nullptr || *run == nullptr) return -1;
    // The marker comes last, so the remaining output is read and dropped to reach the status. The
    // call therefore waits for the command to finish.
    char buf[256];
    while (Net_Read(*run, buf, sizeof buf) > 0) {
    }
    const int status = (*run)->status;
    delete *run;
    *run = nullptr;
    return status;
}

int Net_GetOutput(const char* host, const char* user, const char* password, int port,
                  const char* command, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    NetRun* run = nullptr;
    if (!Net_Exec(&run, host, user, password, port, command, nullptr, nullptr)) return 0;
    std::string all;
    char buf[1024];
    int n = 0;
    while ((n = Net_Read(run, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    // Closed before n is examined, so the run is freed after a read error too. The command's exit
    // status is not passed on: output of a failing command still counts as success.
    Net_Close(&run);
    if (n < 0) return 0;
    if (!all.empty() && all.back() == '\n') all.pop_back();
    if (all.size() + 1 > size) return 0;
    std::memcpy(buffer, all.c_str(), all.size() + 1);
    return 1;
}

int Net_HostKnown(const char* host) {
    std::string official, ip;
    return wendal_resolve_host(host != nullptr ? host : "", &official, &ip) ? 1 : 0;
}

// The host is not asked about the user; a resolvable host and a non-empty name are enough.
int Net_UserKnown(const char* host, const char* user) {
    return Net_HostKnown(host) && !user_or_login(user).empty() ? 1 : 0;
}

int Net_LoginWorks(const char* host, const char* user, const char* password, int port) {
    if (!Net_UserKnown(host, user)) return 0;
    std::string official, ip, pw;
    wendal_resolve_host(host != nullptr ? host : "", &official, &ip);
    // The stored passwords take part here as well, so 1 can mean that one of them worked and not
    // the given one.
    const bool ok = choose_password(official, user_or_login(user), password, port, &pw);
    explicit_bzero(pw.data(), pw.size());
    return ok ? 1 : 0;
}

int Net_DirExists(const char* host, const char* user, const char* password, int port,
                  const char* directory) {
    if (directory == nullptr) return 0;
    NetRun* run = nullptr;
    // Quoted, so a path with blanks reaches the test as one argument. Status 0 means the directory
    // exists; any other status, -1 included, gives 0.
    const std::string cmd = "[ -d " + single_quoted(directory) + " ]";
    if (!Net_Exec(&run, host, user, password, port, cmd.c_str(), nullptr, nullptr)) return 0;
    return Net_Close(&run) == 0 ? 1 : 0;
}

const char* net_shell_for(const char* system, const char* release) {
    // Releases are compared as text, which works for two-digit numbers: "B.09.04" sorts below
    // "B.10.00" because '0' comes before '1'.
    if (system != nullptr && release != nullptr && std::strcmp(system, "HP-UX") == 0 &&
        std::strcmp(release, "B.10.00") >= 0) {
        return "/usr/old/bin/sh";
    }
    return "/bin/sh";
}

void net_reset_for_tests() {
    Net_ClearPasswords();
    st().shells.clear();
}
