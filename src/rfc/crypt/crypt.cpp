// The key helper module. Helpers are started with an argument vector by
// wendal::spawn_redirected over close-on-exec pipes and kept out of the
// process table, so their ends raise no emulated child signal; the module
// reaps each one by its pid. Private keys and passwords travel only over
// those pipes and the daemon socket, and every buffer that held one is
// wiped. Key files are replaced through a new 0600 file renamed over the
// path, so neither an old mode nor a link at the path carries over.
#define VRX_MODULE_PATH "src/rfc/crypt"
#include "rfc/crypt/crypt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/os/path.h"
#include "foundation/prod/prod.h"
#include "foundation/wendal/wd_clock.h"
#include "foundation/wendal/wd_proc.h"
#include "rfc/rfc/rfc_esd.h"

namespace {

// XOR with one value undoes itself, so writing and reading run the same loop: the digit '0' (0x30)
// is stored as 0x97 and comes back as 0x30.
constexpr unsigned char kKeyMask = 0xA7;  // the key-file format's mask byte
// Ten length digits and at least two bytes of key data.
constexpr size_t kKeyFileMin = 12;
constexpr size_t kWork = 1024;
// How long a helper may take to end after its pipes are closed before it is killed.
constexpr int kReapMs = 2000;

// Nothing is released by itself: whoever starts a helper must pass it to end_helper or
// kill_helper. The value -1 marks a closed end or no child, which both functions accept.
struct Helper {
    pid_t pid = -1;
    int w = -1, r = -1;  // our ends: its standard input, its standard output
};

// An empty pub means that no key pair is held; pub and priv are replaced together so that they
// belong to each other.
struct CryptState {
    int debug = 0;
    std::vector<unsigned char> pub, priv;
    std::string user_home;  // tests
    bool user_home_set = false;
    // Index 0 creates signed messages and 1 reads them. Both stay running between calls, which
    // saves a start for each message.
    Helper signer[2];
};

CryptState& st() {
    static CryptState s;
    return s;
}

// explicit_bzero is not optimised away as a plain memset before the end of a buffer's life may be.
// Zero length is skipped because an empty vector's data may be null.
void wipe(void* p, size_t n) {
    if (n > 0) explicit_bzero(p, n);
}

template <typename T>
void wipe_vec(std::vector<T>* v) {
    // Wiped before clear(), which sets the size to 0 but keeps the storage and the bytes in it.
    wipe(v->data(), v->size() * sizeof(T));
    v->clear();
}

void dbg(const char* format, ...) __attribute__((format(printf, 1, 2)));
void dbg(const char* format, ...) {
    if (st().debug == 0) return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

void err(const char* format, ...) __attribute__((format(printf, 1, 2)));
void err(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

// Takes the address so that the -1 is stored and a second call does nothing; closing the old
// number again could hit a descriptor opened since.
void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// A false return may follow a partial write, after which the reader can no longer find the next
// frame.
bool write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        // A result of 0 counts as a failure too, since repeating it could loop without progress.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Exactly n bytes within the read limit on the injectable clock: the count
// read (short at the end of the pipe or on a time-out).
size_t read_exact(int fd, unsigned char* p, size_t n) {
    // One deadline covers the whole read, so bytes trickling in do not extend it.
    const int64_t deadline = wendal::now_ms() + CRYPT_READ_MS;
    size_t off = 0;
    while (off < n) {
        pollfd pf{fd, POLLIN, 0};
        // Polls without waiting; the waiting is left to wait_fd_ms in slices of at most a second,
        // with the remaining time taken anew from the injectable clock.
        const int ready = poll(&pf, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            const int64_t left = deadline - wendal::now_ms();
            if (left <= 0) break;
            wendal::wait_fd_ms(fd, static_cast<int>(std::min<int64_t>(left, 1000)));
            continue;
        }
        const ssize_t r = read(fd, p + off, n - off);
        if (r < 0 && errno == EINTR) continue;
        // The end of the pipe and a read error both stop here, and the caller sees a count below
        // n.
        if (r <= 0) break;
        off += static_cast<size_t>(r);
    }
    return off;
}

std::string helper_class(const char* cls) {
    std::string c = cls != nullptr ? cls : "";
    // "QVNP" becomes "com.vantorel.cm.util.QVNP", while a name that already has a dot is used as
    // given.
    if (c.find('.') == std::string::npos) c = "com.vantorel.cm.util." + c;
    return c;
}

// Takes over the child's ends, in[0] and out[1], and closes them on success and failure alike; the
// caller keeps in[1] and out[0].
pid_t spawn_helper(const char* argv0, const char* cls, const char* const* args, int* in, int* out,
                   bool quiet = false) {
    const char* h = prod_GetHome();
    const std::string home = h != nullptr ? h : "";
    const std::string program = home + "/jre/bin/javaw";
    // argv0 changes just the name the child sees for itself; the program started is the one under
    // the product home either way.
    std::vector<std::string> v = {argv0 != nullptr ? argv0 : program, "-cp",
                                  home + "/etc:" + home + "/lib/vrxjava.jar", helper_class(cls)};
    for (const char* const* a = args; a != nullptr && *a != nullptr; ++a) v.emplace_back(*a);
    if (st().debug != 0) {
        std::string shown;
        for (const std::string& a : v) {
            if (!shown.empty()) shown += ' ';
            // The quoting serves the debug line alone; the child gets the arguments unquoted from
            // v.
            shown += wendal_QuoteArg(a.c_str());
        }
        dbg("creating process to run command: %s\n", shown.c_str());
    }
    std::vector<char*> argv;
    // Pointers are taken once v is complete, because a later addition could move the strings.
    for (std::string& a : v) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = wendal::spawn_redirected(program, argv.data(), in != nullptr ? in[0] : -1,
                                               out != nullptr ? out[1] : -1, -1);
    // Saved before the closes below can overwrite it, then put back for the caller.
    const int e = errno;
    if (in != nullptr) close_fd(&in[0]);
    // Were this end left open here, reading out[0] would not see the end of the pipe after the
    // helper ended.
    if (out != nullptr) close_fd(&out[1]);
    if (pid < 0) {
        if (!quiet)
            err("CreateProcess failed: GetLastError returned %u\n", static_cast<unsigned>(e));
        errno = e;
        return -1;
    }
    return pid;
}

// Waits for the helper within a bound; the exit code, or -1 when it had to
// be killed or did not exit normally.
int wait_helper(pid_t pid, int limit_ms) {
    // waitpid takes 0 and negative values as a group or any child, so a helper that was not
    // started must not get that far.
    if (pid <= 0) return -1;
    // The descriptor becomes readable when the process ends, which cuts the sleep below short; the
    // end itself is established by waitpid.
    const int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const int64_t deadline = wendal::now_ms() + limit_ms;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        // Covers a child that is already gone or reaped elsewhere: there is no exit code left to
        // collect.
        if (r < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        const int64_t left = deadline - wendal::now_ms();
        if (left <= 0) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is collected, so that it does not stay behind as a
            // zombie.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            status = -1;
            break;
        }
        wendal::wait_fd_ms(pfd, static_cast<int>(std::min<int64_t>(left, 100)));
    }
    if (pfd >= 0) close(pfd);
    // The marker is tested before the macros, which expect a real wait status. Exit codes run from
    // 0 to 255, so -1 stays distinct.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Closing the pipes first lets the helper see the end of its input and finish by itself; one that
// does not is killed after the bound.
void end_helper(Helper* h) {
    close_fd(&h->w);
    close_fd(&h->r);
    if (h->pid > 0) wait_helper(h->pid, kReapMs);
    h->pid = -1;
}

// Ends a helper without a grace period, for a conversation that broke off halfway. It does nothing
// on a helper that was not started, so it may be called twice.
void kill_helper(Helper* h) {
    close_fd(&h->w);
    close_fd(&h->r);
    if (h->pid > 0) {
        kill(h->pid, SIGKILL);
        int status;
        while (waitpid(h->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    h->pid = -1;
}

// A helper with pipes on both standard streams.
bool start_piped(const char* cls, const char* const* args, Helper* h) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (!crypt_create_pipe(in)) return false;
    if (!crypt_create_pipe(out)) {
        close_fd(&in[0]);
        close_fd(&in[1]);
        return false;
    }
    // From here the child's ends are closed whatever the outcome, which leaves just our two ends
    // to release on failure.
    h->pid = crypt_run_helper(cls, args, in, out);
    h->w = in[1];
    h->r = out[0];
    if (h->pid < 0) {
        close_fd(&h->w);
        close_fd(&h->r);
        return false;
    }
    return true;
}

std::string debug_text() { return std::to_string(st().debug); }

// An empty vector still goes out as a frame, "00000", so the helper's count of frames stays right.
bool frame_of(int fd, const std::vector<unsigned char>& v) {
    return crypt_write_msg(fd, v.data(), v.size()) != 0;
}

// The old key is wiped first, since assign may free its storage. For the same reason p must not
// point into the key being replaced.
bool replace_key(std::vector<unsigned char>* key, const unsigned char* p, size_t n) {
    wipe_vec(key);
    key->assign(p, p + n);
    return true;
}

std::string user_key_path() {
    CryptState& s = st();
    // The flag separates an override with an empty home, which means no user key, from no override
    // at all.
    std::string home = s.user_home_set ? s.user_home : "";
    if (!s.user_home_set) {
        const char* h = Path_GetHome(nullptr);
        home = h != nullptr ? h : "";
    }
    if (home.empty()) return "";
    return Path_AddName(home.c_str(), ".vrxpks");
}

// A user key file counts only when it is this user's own private regular file.
bool user_file_usable(const std::string& path) {
    // lstat looks at the link itself, where stat would describe its target.
    struct stat sb {};
    if (lstat(path.c_str(), &sb) != 0) return false;
    // The mask 077 covers all group and other bits: modes 0600 and 0400 pass, 0640 is refused. The
    // owner is compared with the effective user.
    if (S_ISLNK(sb.st_mode) || !S_ISREG(sb.st_mode) || sb.st_uid != geteuid() ||
        (sb.st_mode & 077) != 0) {
        err("%s is a link, another user's or open to group or others; it is not used\n",
            path.c_str());
        return false;
    }
    return true;
}

// Reverses the answer, then XORs each byte with the byte at n/3 unless
// that would fall below 32.
void post_process(char* s, size_t n) {
    std::reverse(s, s + n);
    if (n == 0) return;
    // Taken after the reversal and kept in a local. The loop meets this byte too, where the XOR
    // gives 0, so it stays as it is.
    const unsigned char c = static_cast<unsigned char>(s[n / 3]);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        // With 'b' (0x62) as the key byte, 'A' (0x41) gives 0x23 and becomes '#', while 'c' gives
        // 1 and is kept. No zero byte is written, so the text does not end early.
        if ((b ^ c) >= 32) s[i] = static_cast<char>(b ^ c);
    }
}

// One conversation with a long-lived signing helper; frames go in, one
// answer (at most size - 1 bytes) comes back NUL-terminated.
struct SignStep {
    // Borrowed, and needed until sign_talk returns, because a second attempt sends the same bytes
    // again.
    const void* bytes;
    size_t len;
    const char* fail_line;
};

// Sends the key, then each step as its own frame, and reads one answer. Returns the answer's
// length plus one, so an empty answer gives 1 and 0 is left for failure.
int sign_talk(int which, const char* opt, const char* key, const std::vector<SignStep>& steps,
              const char* read_fail, char* out, size_t size) {
    if (out == nullptr || size == 0) return 0;
    out[0] = '\0';
    Helper& h = st().signer[which];
    const size_t klen = key != nullptr ? std::strlen(key) : 0;
    // A helper kept from an earlier call may have died since; a failure on
    // it is tried once more on a fresh one, which alone reports.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool reused = attempt == 0 && h.pid > 0;
        // On a kept helper the key frame is sent as part of this test, so a closed pipe shows up
        // here and leads straight to a new helper.
        if (!reused || !crypt_write_msg(h.w, key, klen)) {
            // Also closes the old pipe ends, which start_piped would otherwise overwrite and leak.
            kill_helper(&h);
            const char* args[] = {opt, nullptr};
            if (!start_piped("MacUtilities", args, &h) || !crypt_write_msg(h.w, key, klen)) {
                err("attempt to write encrypter failed\n");
                kill_helper(&h);
                return 0;
            }
        }
        // A helper replaced in this same round counts as not fresh: a failure on it stays silent
        // and leads to the second round, which starts another.
        const bool fresh = !reused;
        bool sent = true;
        for (const SignStep& s : steps) {
            if (!crypt_write_msg(h.w, s.bytes, s.len)) {
                if (fresh) err("%s", s.fail_line);
                sent = false;
                break;
            }
        }
        size_t n = size - 1;
        if (sent && crypt_read_msg(h.r, out, &n)) {
            out[n] = '\0';
            // The helper is left running with its pipes open for the next call.
            return static_cast<int>(n) + 1;
        }
        // Clears the whole buffer, which may hold part of an answer, and leaves an empty string
        // for the caller.
        wipe(out, size);
        if (sent && fresh) err("%s", read_fail);
        // A helper with unread or half-sent frames would answer the next call out of step, so it
        // is not kept.
        kill_helper(&h);
        if (fresh) return 0;
    }
    return 0;
}

}  // namespace

void crypt_set_debug(int level) { st().debug = level; }
int crypt_get_debug() { return st().debug; }

int crypt_create_pipe(int fds[2]) {
    // Close-on-exec keeps other children from inheriting the ends; a stray copy of a write end
    // would hide the end of the pipe from its reader.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        err("unable to create pipe (%u)\n", static_cast<unsigned>(errno));
        // Set to -1 so that close_fd passes over both after a failure.
        fds[0] = fds[1] = -1;
        return 0;
    }
    return 1;
}

// A frame is five decimal digits and then the bytes: hello travels as 00005hello. After a failure
// the pipe may hold part of a frame, so the conversation must be given up.
int crypt_write_msg(int fd, const void* bytes, size_t count) {
    if (count > CRYPT_FRAME_MAX) {
        err("attempt to write message too large to crypter (length=%d)\n", static_cast<int>(count));
        return 0;
    }
    if (fd < 0) return 0;
    char head[6];
    std::snprintf(head, sizeof head, "%05zu", count);
    // Sends the five digits without the terminator that snprintf added.
    if (!write_all(fd, reinterpret_cast<const unsigned char*>(head), 5)) {
        dbg("attempt to write message size to crypter failed (%u)\n", static_cast<unsigned>(errno));
        dbg("wrote %d bytes\n", 0);
        return 0;
    }
    // With count 0 the pointer is not touched, so it may be null.
    if (count > 0 && !write_all(fd, static_cast<const unsigned char*>(bytes), count)) {
        dbg("attempt to write message to crypter failed (%u)\n", static_cast<unsigned>(errno));
        dbg("wrote %d bytes\n", 0);
        return 0;
    }
    return 1;
}

// On entry *size is the room in buf, on return the length read, and 0 after a failure. Callers
// must set it again before each call. No terminator is added.
int crypt_read_msg(int fd, void* buf, size_t* size) {
    const size_t cap = *size;
    *size = 0;
    if (fd < 0) return 0;
    unsigned char head[5];
    const size_t got = read_exact(fd, head, 5);
    if (got != 5) {
        dbg("attempt to read message size from pipe failed (%u)\n", static_cast<unsigned>(errno));
        dbg("read %d bytes\n", static_cast<int>(got));
        return 0;
    }
    size_t n = 0;
    for (unsigned char c : head) {
        // Padding with blanks or a sign is refused, as just the zero-padded form is written.
        if (c < '0' || c > '9') {
            dbg("attempt to read message size from pipe failed (%u)\n", 0u);
            return 0;
        }
        // 00042 gives 42, and five digits end at 99999, so the sum cannot overflow.
        n = n * 10 + (c - '0');
    }
    // The body stays unread in the pipe, so the next read would take it for a length; the helper
    // has to be ended after this.
    if (n > cap) {
        dbg("message is too long (length=%d,max=%d)\n", static_cast<int>(n), static_cast<int>(cap));
        return 0;
    }
    const size_t body = read_exact(fd, static_cast<unsigned char*>(buf), n);
    if (body != n) {
        dbg("attempt to read message from pipe failed (%u)\n", static_cast<unsigned>(errno));
        dbg("read %d bytes\n", static_cast<int>(body));
        // The part that arrived may belong to a key or password, so it is not left with the
        // caller.
        wipe(buf, body);
        return 0;
    }
    *size = n;
    return 1;
}

pid_t crypt_run_helper(const char* cls, const char* const* args, int* in, int* out) {
    return spawn_helper(nullptr, cls, args, in, out);
}

// Waits at most two seconds, then kills; the exit code is dropped.
void crypt_reap(pid_t pid) { wait_helper(pid, kReapMs); }

// Starts a class with an input pipe at most. A failed start prints nothing and leaves errno for
// the caller, who must reap the pid.
pid_t crypt_run_java(const char* cls, const char* const* args, int* in) {
    return spawn_helper("java", cls, args, in, nullptr, true);
}

int crypt_wait_helper(pid_t pid, int limit_ms) { return wait_helper(pid, limit_ms); }

int crypt_make_keys() {
    dbg("Generating public key\n");
    const std::string d = debug_text();
    const char* args[] = {d.c_str(), "makekey", nullptr};
    int out[2];
    if (!crypt_create_pipe(out)) return 0;
    // This helper gets no input pipe, so w stays -1 and end_helper passes over it.
    Helper h;
    h.pid = crypt_run_helper("QVNP", args, nullptr, out);
    h.r = out[0];
    if (h.pid < 0) {
        err("failed to launch key generator\n");
        close_fd(&h.r);
        return 0;
    }
    unsigned char a[kWork], b[kWork];
    size_t na = sizeof a, nb = sizeof b;
    int ok = 0;
    // The public key comes first, the private key second. The held pair is replaced after both
    // arrived, so a failure leaves the old pair whole.
    if (!crypt_read_msg(h.r, a, &na)) {
        err("failed to read public key\n");
    } else if (!crypt_read_msg(h.r, b, &nb)) {
        err("failed to read private key\n");
    } else {
        CryptState& s = st();
        replace_key(&s.pub, a, na);
        replace_key(&s.priv, b, nb);
        ok = 1;
    }
    // Reached on success and failure alike, and done before end_helper, which may wait for up to
    // two seconds.
    wipe(a, sizeof a);
    wipe(b, sizeof b);
    end_helper(&h);
    return ok;
}

int crypt_have_public_key() { return !st().pub.empty(); }

// Tries the user's file, then the product's, then generates a pair. The result says whether a
// public key is held, so a pair from earlier also counts when all three fail.
int crypt_load_keys() {
    const std::string user = user_key_path();
    struct stat sb {};
    bool loaded = false;
    if (!user.empty() && lstat(user.c_str(), &sb) == 0 && user_file_usable(user)) {
        dbg("Reading user's key\n");
        loaded = crypt_read_key_file(user.c_str()) != 0;
    }
    if (!loaded) {
        const char* h = prod_GetHome();
        std::string prod;
        if (h != nullptr && *h != '\0') {
            const std::string etc = Path_AddName(h, "etc");
            prod = Path_AddName(etc.c_str(), "vrxpks");
        }
        // stat follows links here, unlike the check on the user's file, so the product key may be
        // a link.
        if (!prod.empty() && stat(prod.c_str(), &sb) == 0) {
            dbg("Reading default key\n");
            loaded = crypt_read_key_file(prod.c_str()) != 0;
        }
        if (!loaded) loaded = crypt_make_keys() != 0;
    }
    return crypt_have_public_key();
}

int crypt_write_key_file(const char* path) {
    CryptState& s = st();
    // With no pair in memory a new one is generated; existing key files are not consulted.
    if (s.pub.empty() && !crypt_make_keys()) return 0;
    const size_t a = s.pub.size(), b = s.priv.size();
    if (a > CRYPT_FRAME_MAX || b > CRYPT_FRAME_MAX || path == nullptr) return 0;
    // The image is two five-digit lengths, the public key and the private key. Keys of 3 and 5
    // bytes start with 0000300005 and make 18 bytes.
    std::vector<unsigned char> img(10 + a + b);
    char head[11];
    std::snprintf(head, sizeof head, "%05zu%05zu", a, b);
    std::memcpy(img.data(), head, 10);
    std::memcpy(img.data() + 10, s.pub.data(), a);
    // An empty private key is skipped because its data may be null, which memcpy does not allow
    // even for zero bytes.
    if (b > 0) std::memcpy(img.data() + 10 + a, s.priv.data(), b);
    for (unsigned char& c : img) c ^= kKeyMask;
    // Placed beside the target, so the rename stays on one file system and swaps the file in one
    // step.
    std::string tmp = std::string(path) + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);  // 0600, created exclusively
    int ok = 0;
    if (fd < 0) {
        err("Failed to create file: %s\n", std::strerror(errno));
    } else {
        // The data is forced to disk before the rename, so that a crash does not leave the path
        // naming a file whose contents were not stored.
        ok = write_all(fd, img.data(), img.size()) && fsync(fd) == 0;
        // close can report a write error that came late, so it decides about the rename too.
        if (close(fd) != 0) ok = 0;
        if (ok && rename(tmp.c_str(), path) != 0) {
            err("Failed to create file: %s\n", std::strerror(errno));
            ok = 0;
        }
        // After any failure the temporary file is removed and whatever stood at path is unchanged.
        if (!ok) unlink(tmp.c_str());
    }
    wipe_vec(&img);
    return ok;
}

int crypt_read_key_file(const char* path) {
    struct stat sb {};
    if (path == nullptr || stat(path, &sb) != 0) {
        err("%s: %s\n", path != nullptr ? path : "", std::strerror(errno));
        return 0;
    }
    const size_t size = static_cast<size_t>(sb.st_size);
    // Also makes sure that the ten length digits read below exist.
    if (size < kKeyFileMin) {
        err("File too small\n");
        return 0;
    }
    // Two frames at most follow the digits; checking this first bounds the allocation.
    if (size > 10 + 2 * CRYPT_FRAME_MAX) {
        err("Invalid data\n");
        return 0;
    }
    std::vector<unsigned char> img(size);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    // A failed open leaves got at 0, which cannot equal a size of at least 12, so it is reported
    // below as a short read.
    if (fd >= 0) {
        while (got < size) {
            const ssize_t r = read(fd, img.data() + got, size - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        close(fd);
    }
    if (got != size) {
        err("Read wrong number of values\n");
        wipe_vec(&img);
        return 0;
    }
    for (unsigned char& c : img) c ^= kKeyMask;
    size_t a = 0, b = 0;
    bool digits = true;
    // The first five digits go to a, the rest to b. The sums go on past a wrong character, but
    // digits then discards them.
    for (size_t i = 0; i < 10; ++i) {
        const unsigned char c = img[i];
        if (c < '0' || c > '9') digits = false;
        size_t& v = i < 5 ? a : b;
        v = v * 10 + (c - '0');
    }
    // The lengths must account for the file exactly: 18 bytes need a + b = 8. This keeps both
    // copies below inside img.
    if (!digits || 10 + a + b != size) {
        err("Invalid data\n");
        wipe_vec(&img);
        return 0;
    }
    CryptState& s = st();
    // The held pair is touched after all checks passed, so a bad file leaves it in place.
    replace_key(&s.pub, img.data() + 10, a);
    replace_key(&s.priv, img.data() + 10 + a, b);
    wipe_vec(&img);
    return 1;
}

// Sends the host and the password as two frames. There is no answer to read, so the helper's exit
// code tells whether it stored them.
int crypt_vrxrc_write_password(const char* host, const char* password) {
    int in[2];
    if (!crypt_create_pipe(in)) return 0;
    const std::string d = debug_text();
    const char* args[] = {d.c_str(), "vrxrc_write", nullptr};
    const pid_t pid = crypt_run_helper("VrxRCFile", args, in, nullptr);
    int w = in[1];
    if (pid < 0) {
        close_fd(&w);
        return 0;
    }
    // Null is sent as an empty frame, which keeps the helper's two reads in step.
    const char* h = host != nullptr ? host : "";
    const char* p = password != nullptr ? password : "";
    bool ok = true;
    if (!crypt_write_msg(w, h, std::strlen(h))) {
        err("attempt to write host to crypter failed\n");
        ok = false;
    } else if (!crypt_write_msg(w, p, std::strlen(p))) {
        err("attempt to write password to crypter failed\n");
        ok = false;
    }
    // Closed before the wait, so a helper still reading meets the end of its input and does not
    // hold out until the limit.
    close_fd(&w);
    const int code = wait_helper(pid, CRYPT_READ_MS);
    // Both are needed: the frames may be written into the pipe and the helper still fail on them.
    return ok && code == 0 ? 1 : 0;
}

// The caller's buffer must have room for 40 bytes: up to 39 characters and the terminator. It
// holds an empty string after a failure.
int crypt_vrxrc_read_password(const char* host, char* password) {
    if (password == nullptr) return 0;
    password[0] = '\0';
    Helper h;
    const std::string d = debug_text();
    const char* args[] = {d.c_str(), "vrxrc_read", nullptr};
    if (!start_piped("VrxRCFile", args, &h)) return 0;
    const char* name = host != nullptr ? host : "";
    int ok = 0;
    if (!crypt_write_msg(h.w, name, std::strlen(name))) {
        dbg("attempt to write host to crypter failed\n");
    } else if (!crypt_write_msg(h.w, password, 0)) {
        // An empty frame stands where writing would send the password.
        dbg("attempt to write password to crypter failed\n");
    } else {
        dbg("attempting to read decrypted password\n");
        size_t n = 39;
        if (!crypt_read_msg(h.r, password, &n)) {
            dbg("attempt to read decrypted password failed\n");
            // Covers the full 40 bytes, which also leaves an empty string.
            wipe(password, 40);
        } else {
            password[n] = '\0';
            ok = 1;
        }
    }
    end_helper(&h);
    return ok;
}

int crypt_create_signed_message(const char* key, const char* message, char* out, size_t size) {
    const char* m = message != nullptr ? message : "";
    // sign_talk counts the terminator: an answer of 20 characters gives 21, and post_process gets
    // 20.
    const int n =
        sign_talk(0, "-m", key, {{m, std::strlen(m), "attempt to write message failed\n"}},
                  "attempt to read encrypted message failed\n", out, size);
    if (n == 0) return 0;
    post_process(out, static_cast<size_t>(n - 1));
    return 1;
}

int crypt_read_signed_message(const char* key, const char* signed_message, char* out, size_t size,
                              unsigned long max_len) {
    const char* m = signed_message != nullptr ? signed_message : "";
    char max[24];
    // The limit travels as decimal text in its own frame after the message; 24 bytes hold the 20
    // digits of a 64-bit value.
    std::snprintf(max, sizeof max, "%lu", max_len);
    // Apart from max_len, an answer longer than size - 1 bytes is refused by crypt_read_msg and
    // not cut.
    return sign_talk(1, "-r", key,
                     {{m, std::strlen(m), "attempt to write encrypted message failed\n"},
                      {max, std::strlen(max), "attempt to write max\n"}},
                     "attempt to read message failed\n", out, size) != 0
               ? 1
               : 0;
}

namespace {

// The exchange's helper for one side ("encrypt" or "decrypt"), with this
// process's key pair loaded first.
bool start_exchange_helper(const char* op, Helper* h) {
    // Loaded before the start because the callers send both halves to this helper; the load may
    // itself run another helper to generate a pair.
    if (st().pub.empty() && !crypt_load_keys()) return false;
    const std::string d = debug_text();
    const char* args[] = {d.c_str(), op, nullptr};
    return start_piped("QVNP", args, h);
}

}  // namespace

// Sends our public key, receives a four-byte nonce with the daemon's key, has the helper encrypt
// nonce and password together, and sends the result. crypt_recv_password below plays the other
// side.
int crypt_esd_send_password(int sock, const char* password) {
    const char* pw = password != nullptr ? password : "";
    const size_t plen = std::strlen(pw);
    // Checked before any traffic, and it bounds the copy of the password into work behind the
    // nonce.
    if (plen > CRYPT_PASSWORD_MAX) {
        err("password is too long\n");
        return 0;
    }
    CryptState& s = st();
    Helper h;
    if (!start_exchange_helper("encrypt", &h)) return 0;
    std::vector<unsigned char> work(kWork + 1);
    // Declared ahead of the first goto, since a jump may not pass an initialised variable in its
    // scope; the block around sent is there for the same reason.
    int ok = 0;
    size_t n = 0;
    dbg("attempting to send our key\n");
    if (!esd_send_msg(sock, "!WEBUIE!", s.pub.data(), s.pub.size())) goto done;
    dbg("attempting to read esd's key\n");
    if (!esd_recv_msg(sock, reinterpret_cast<char*>(work.data()), work.size(), &n,
                      "unable to read key")) {
        goto done;
    }
    // Four nonce bytes must be there, or n - 4 below would wrap around.
    if (n < 4) {
        err("unable to read key\n");
        goto done;
    }
    dbg("attempting to send our key to decryptor\n");
    // The helper expects a fixed order: our public key, our private key, the other side's key,
    // then the data.
    if (!frame_of(h.w, s.pub)) {
        err("attempt to write public key to decrypter failed\n");
        goto done;
    }
    if (!frame_of(h.w, s.priv)) {
        err("attempt to write private key to decrypter failed\n");
        goto done;
    }
    dbg("attempting to set ESD key in decrypter\n");
    // Skips the nonce, which is not part of the key. After this the key in work is no longer
    // needed and the password may overwrite it.
    if (!crypt_write_msg(h.w, work.data() + 4, n - 4)) {
        err("attempt to write client key to decrypter failed\n");
        goto done;
    }
    dbg("attempting to encrypt password\n");
    // The nonce stays at the front; the password follows it.
    std::memcpy(work.data() + 4, pw, plen);
    {
        // An 8-character password makes a frame of 12 bytes.
        const bool sent = crypt_write_msg(h.w, work.data(), 4 + plen) != 0;
        // Wiped whether or not the write succeeded, and before the wait for the answer, which then
        // reuses the buffer.
        wipe(work.data(), work.size());
        if (!sent) {
            err("attempt to write password to encrypter failed\n");
            goto done;
        }
    }
    dbg("attempting to read encrypted password\n");
    // Set again because n still holds the length of the daemon's message, and crypt_read_msg takes
    // it as the room available.
    n = kWork;
    if (!crypt_read_msg(h.r, work.data(), &n)) {
        err("attempt to read encrypted password failed\n");
        goto done;
    }
    dbg("attempting to send the encrypted password\n");
    ok = esd_send_msg(sock, "!WEBUIE!", work.data(), n);
done:
    // Shared by success and failure, so the buffer is wiped and the helper reaped on both.
    wipe_vec(&work);
    end_helper(&h);
    return ok;
}

// Receives the client's key, answers with a fresh nonce and our public key, and has the helper
// decrypt the reply. The password is copied out after the nonce matched; until then out stays
// empty.
int crypt_recv_password(int sock, char* out, size_t size) {
    if (out == nullptr || size < 1) return 0;
    out[0] = '\0';
    unsigned char nonce[4];
    // Drawn before the helper starts, so a failure here has nothing to clean up; a short result
    // counts as a failure.
    if (getrandom(nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) return 0;
    CryptState& s = st();
    Helper h;
    if (!start_exchange_helper("decrypt", &h)) return 0;
    std::vector<unsigned char> work(kWork + 1);
    int ok = 0;
    size_t n = 0;
    dbg("attempting to read client's key\n");
    if (!esd_recv_msg(sock, reinterpret_cast<char*>(work.data()), work.size(), &n,
                      "unable to read key")) {
        goto done;
    }
    {
        // Built in a buffer of its own because work still holds the client's key, which goes to
        // the helper as the third frame.
        std::vector<unsigned char> mine(nonce, nonce + 4);
        mine.insert(mine.end(), s.pub.begin(), s.pub.end());
        dbg("attempting to send our key\n");
        if (!esd_send_msg(sock, "!WEBUIE!", mine.data(), mine.size())) goto done;
    }
    dbg("attempting to send our key to decryptor\n");
    if (!frame_of(h.w, s.pub)) {
        err("attempt to write public key to decrypter failed\n");
        goto done;
    }
    if (!frame_of(h.w, s.priv)) {
        err("attempt to write private key to decrypter failed\n");
        goto done;
    }
    dbg("attempting to set client key in decrypter\n");
    // Passed on whole: the client sends its key without a nonce in front.
    if (!crypt_write_msg(h.w, work.data(), n)) {
        err("attempt to write client key to decrypter failed\n");
        goto done;
    }
    dbg("attempting to read encrypted password from client\n");
    // Overwrites the client's key in work, which the helper has by now.
    if (!esd_recv_msg(sock, reinterpret_cast<char*>(work.data()), work.size(), &n,
                      "unable to read pw")) {
        goto done;
    }
    dbg("attempting to decrypt password\n");
    if (!crypt_write_msg(h.w, work.data(), n)) {
        err("attempt to write encrypted password to decrypter failed\n");
        goto done;
    }
    dbg("attempting to read decrypted password\n");
    n = kWork;
    if (!crypt_read_msg(h.r, work.data(), &n)) {
        err("attempt to read decrypted password failed\n");
        goto done;
    }
    // Must come before the subtractions below, which would wrap around for fewer than four bytes.
    if (n < 4) {
        err("the returned nonce did not match\n");
        goto done;
    }
    // n - 3 is the password with its terminator: 12 bytes are a nonce and 8 characters, which need
    // a size of 9.
    if (n - 3 > size) {
        err("password is too long\n");
        goto done;
    }
    // Ties the answer to this exchange; one made for an earlier exchange carries that exchange's
    // nonce.
    if (std::memcmp(work.data(), nonce, 4) != 0) {
        err("the returned nonce did not match\n");
        goto done;
    }
    std::memcpy(out, work.data() + 4, n - 4);
    out[n - 4] = '\0';
    ok = 1;
done:
    // work holds the decrypted password after a success, so it is wiped on this path too.
    wipe_vec(&work);
    wipe(nonce, sizeof nonce);
    end_helper(&h);
    return ok;
}

// Null goes back to the real home directory, while an empty string stands for a user without one.
void crypt_set_user_home_for_tests(const char* home) {
    st().user_home_set = home != nullptr;
    st().user_home = home != nullptr ? home : "";
}

// The pointers lead into the held pair and end when it is next loaded, generated or reset.
void crypt_key_pair_for_tests(const unsigned char** pub, size_t* pub_len,
                              const unsigned char** priv, size_t* priv_len) {
    *pub = st().pub.data();
    *pub_len = st().pub.size();
    *priv = st().priv.data();
    *priv_len = st().priv.size();
}

// The mask keeps the index at 0 or 1 for any argument; -1 means that helper is not running.
pid_t crypt_signing_helper_for_tests(int which) { return st().signer[which & 1].pid; }

void crypt_reset_for_tests() {
    CryptState& s = st();
    // The signing helpers outlive single calls, so they are killed and reaped here and the next
    // message starts a new one.
    for (Helper& h : s.signer) kill_helper(&h);
    wipe_vec(&s.pub);
    wipe_vec(&s.priv);
    s.debug = 0;
    s.user_home_set = false;
    s.user_home.clear();
}
