// Engine start daemon frames, the client's start handshake with its log
// thread, and the engine's acknowledgement on the socket the daemon hands
// down. Reads take exactly the bytes a frame announces within a time limit
// on the injectable clock, and the length field must be eight digits, so a
// bad or short frame fails cleanly; the body never overruns the caller's
// buffer. The log thread is the layer's only thread: it touches nothing but
// its socket and its file.
#define VRX_MODULE_PATH "src/rfc/rfc_esd"
#include "rfc/rfc/rfc_esd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/emi/emi.h"
#include "foundation/os/env.h"
#include "foundation/os/path.h"
#include "foundation/prod/pref.h"
#include "foundation/wendal/wd_clock.h"
#include "rfc/crypt/crypt.h"
#include "rfc/rfc/rfc_conn.h"
#include "rfc/rfc/rfc_msg.h"
#include "rfc/rfc/rfc_state.h"
#include "rfc/rfc/rfc_xport.h"

namespace {

// A frame is an 8-character tag, eight decimal digits for the body's length, then the body:
// "!ENGINE!00000005hello" carries five bytes.
constexpr size_t kHeader = 16;
constexpr int kSendRetries = 30;

// The count sent, or -1 after an error with nothing sent.
long send_all(int sock, const char* p, size_t n, int* err) {
    // Each send is non-blocking whatever the socket's mode, and a closed peer shows as EPIPE
    // instead of raising SIGPIPE. When an error comes after part of the bytes went out, the result
    // is that part's count, so callers must compare it with n.
    size_t off = 0;
    int waits = 0;
    while (off < n) {
        const ssize_t r = send(sock, p + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            off += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // The waits add up over the whole call and progress does not reset them, so a stalled peer
        // holds the caller for about 30 seconds at most.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++waits <= kSendRetries) {
            pollfd pf{sock, POLLOUT, 0};
            poll(&pf, 1, 1000);
            continue;
        }
        *err = r < 0 ? errno : EPIPE;
        return off > 0 ? static_cast<long>(off) : -1;
    }
    return static_cast<long>(off);
}

std::atomic<int> g_read_ms{ESD_READ_MS};

// Exactly n bytes: n, the count before the peer closed, or -1.
long recv_exact(int sock, char* p, size_t n) {
    // One deadline covers the whole read, and arriving bytes do not extend it. It is looked at
    // only when nothing is waiting, so bytes that are already there are still taken after it has
    // passed.
    const int64_t deadline = wendal::now_ms() + g_read_ms.load();
    size_t off = 0;
    while (off < n) {
        const ssize_t r = recv(sock, p + off, n - off, MSG_DONTWAIT);
        if (r > 0) {
            off += static_cast<size_t>(r);
            continue;
        }
        // A result of 0 means the peer closed before the first byte; read_frame uses it to tell an
        // ended stream from a broken frame.
        if (r == 0) return static_cast<long>(off);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return off > 0 ? static_cast<long>(off) : -1;
        const int64_t left = deadline - wendal::now_ms();
        if (left <= 0) return off > 0 ? static_cast<long>(off) : -1;
        // The wait is cut into slices of at most a second and its result is not needed: the next
        // recv shows whether data, an end or an error came.
        wendal::wait_fd_ms(sock, static_cast<int>(std::min<int64_t>(left, 1000)));
    }
    return static_cast<long>(off);
}

}  // namespace

int esd_send_msg(int sock, const char* tag, const void* body, size_t len) {
    char header[kHeader + 1];
    // With exactly 8 tag characters and at most 8 digits the header is always 16 bytes, so
    // snprintf cannot cut it. A failure after some bytes went out leaves the peer in the middle of
    // a frame, so no further frame can follow on that socket.
    if (tag == nullptr || std::strlen(tag) != 8 || len > 99999999) return 0;
    std::snprintf(header, sizeof header, "%s%08zu", tag, len);
    int err = 0;
    if (send_all(sock, header, kHeader, &err) != static_cast<long>(kHeader)) {
        std::fprintf(stderr, "failed to send header '%s', (%d)\n", header, err);
        return 0;
    }
    if (len > 0 &&
        send_all(sock, static_cast<const char*>(body), len, &err) != static_cast<long>(len)) {
        std::fprintf(stderr, "failed to send message of length %d, (%d)\n", static_cast<int>(len),
                     err);
        return 0;
    }
    return 1;
}

int esd_send_str(int sock, const char* tag, const char* text) {
    const char* t = text != nullptr ? text : "";
    return esd_send_msg(sock, tag, t, std::strlen(t));
}

namespace {

// One frame; a failure prints its line with the label unless that is null.
int read_frame(int sock, char* tag, char* body, size_t size, size_t* len, const char* label) {
    // Length and body are emptied first, so a caller that looks at them after a failure finds an
    // empty text. The tag is written only once the length has been accepted.
    if (len != nullptr) *len = 0;
    if (size > 0) body[0] = '\0';
    char header[kHeader];
    const long got = recv_exact(sock, header, kHeader);
    if (got != static_cast<long>(kHeader)) {
        if (label != nullptr) {
            std::fprintf(stderr, "vrx_esd %s, get message length bytes failed, rc = %d\n", label,
                         static_cast<int>(got));
        }
        return got == 0 ? ESD_FRAME_ENDED : ESD_FRAME_FAILED;
    }
    // "00000120" gives 120. Signs and blanks are refused, and eight digits cannot exceed 99999999,
    // so the sum does not overflow.
    size_t b = 0;
    for (size_t i = 8; i < kHeader; ++i) {
        if (header[i] < '0' || header[i] > '9') {
            if (label != nullptr) std::fprintf(stderr, "vrx_esd %s, bad message length\n", label);
            return ESD_FRAME_BAD_LENGTH;
        }
        b = b * 10 + static_cast<size_t>(header[i] - '0');
    }
    // One byte is kept for the closing NUL: a body of 10 needs a size of 11. The refused body
    // stays unread on the socket, so the next read would not start at a frame; *len tells how long
    // it was announced to be.
    if (b + 1 > size) {
        if (label != nullptr) {
            std::fprintf(stderr, "vrx_esd %s, message length %d too long\n", label,
                         static_cast<int>(b));
        }
        if (len != nullptr) *len = b;
        return ESD_FRAME_TOO_LONG;
    }
    std::memcpy(tag, header, 8);
    tag[8] = '\0';
    if (b > 0) {
        const long r = recv_exact(sock, body, b);
        if (r != static_cast<long>(b)) {
            if (label != nullptr) {
                std::fprintf(stderr, "vrx_esd %s, rc = %d\n", label, static_cast<int>(r));
            }
            // The part that did arrive is wiped, so the caller cannot take half a body for a whole
            // one.
            std::memset(body, 0, b);
            return ESD_FRAME_SHORT;
        }
    }
    // The NUL lets callers use the body as text, but a body may hold NULs itself, so *len is the
    // true length.
    body[b] = '\0';
    if (len != nullptr) *len = b;
    return ESD_FRAME_OK;
}

}  // namespace

void esd_set_read_ms(int ms) { g_read_ms.store(ms > 0 ? ms : ESD_READ_MS); }

int esd_read_frame(int sock, char* tag, char* body, size_t size, size_t* len) {
    return read_frame(sock, tag, body, size, len, nullptr);
}

// A null label becomes an empty one, so failures are still printed here; only esd_read_frame is
// silent.
int esd_recv_frame(int sock, char* tag, char* body, size_t size, size_t* len, const char* label) {
    return read_frame(sock, tag, body, size, len, label != nullptr ? label : "") == ESD_FRAME_OK;
}

namespace {

// The last refusal a tagless read took (the exchange reads the daemon's
// key so), for the handshake to report; per thread, as daemons read
// frames in many.
thread_local std::string t_refusal;

}  // namespace

// The tag is not handed back: a refusal returns 1 with its text as the body, just like an ordinary
// frame. The copy in t_refusal is what lets the handshake report it later. len must not be null,
// as the copy is measured by it.
int esd_recv_msg(int sock, char* body, size_t size, size_t* len, const char* label) {
    char tag[17];
    const int ok = esd_recv_frame(sock, tag, body, size, len, label);
    if (ok && std::strcmp(tag, "!FAILED!") == 0) t_refusal.assign(body, *len);
    return ok;
}

// ---- the start handshake (client) -------------------------------------------

namespace {

constexpr const char* kEnvSection = "Engine environment variables";
constexpr const char* kReadLabel = "Engine startup failed but unable to read message";
constexpr int kSyncWaits = 30;
constexpr int kSyncWaitMs = 1000;

// The thread sets done as its last act and shares ownership of the flag, so the flag lives as long
// as either side needs it.
struct LogThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// by_daemon is set by Rfc_set_daemon_sock and cleared by a failed check or by the answer itself,
// so the daemon is answered at most once. The list is reached from whichever thread starts, reaps
// or joins, hence the lock.
struct EsdState {
    int daemon_sock = -1;
    bool by_daemon = false;
    std::mutex lock;  // the list only; the threads share nothing else
    std::list<LogThread> threads;

    // Destroying a std::thread that is still joinable ends the process, so threads still copying
    // at exit are detached.
    ~EsdState() {
        for (LogThread& t : threads) {
            if (t.thread.joinable()) t.thread.detach();
        }
    }
};

EsdState& es() {
    static EsdState s;
    return s;
}

const char* self() { return rfc_state().self.c_str(); }
const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Joins the threads that have ended, so the list does not grow per start.
void reap_finished() {
    EsdState& s = es();
    std::lock_guard<std::mutex> g(s.lock);
    for (auto it = s.threads.begin(); it != s.threads.end();) {
        // Once done is set the thread has only to return, so join does not hold the lock for long.
        if (it->done->load()) {
            it->thread.join();
            it = s.threads.erase(it);
        } else {
            ++it;
        }
    }
}

// The thread starts with every signal blocked, so the routed ones are
// always taken by the main thread.
bool start_log_thread(int c2, int log_fd) {
    reap_finished();
    // A new thread inherits the mask of its creator, so the signals are blocked before it is
    // created and the old mask is put back afterwards, also when creation threw.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool ok = true;
    try {
        auto done = std::make_shared<std::atomic<bool>>(false);
        // When the thread cannot be created the constructor throws and the result is false; both
        // descriptors then still belong to the caller.
        std::thread t([c2, log_fd, done] {
            rfc_esd_log_copy(c2, log_fd);
            done->store(true);
        });
        EsdState& s = es();
        std::lock_guard<std::mutex> g(s.lock);
        s.threads.push_back(LogThread{std::move(t), done});
    } catch (...) {
        ok = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

// Waits for the daemon's sync text on c2: a line feed among the bytes of
// one receive. Bounded: 30 would-blocks of a second in all (a daemon that
// trickles bytes cannot hold it longer), EOF fails.
bool read_sync(int c2) {
    // What arrives in the same chunk as the line feed is dropped with it and does not reach the
    // log.
    char buf[ESD_SYNC_CHUNK];
    int waits = 0;
    for (;;) {
        const ssize_t n = recv(c2, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            if (std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) return true;
            continue;
        }
        if (n == 0) {
            std::fprintf(stderr, "Failed to read ESD sync message: %s\n",
                         "connection closed before the sync text");
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            std::fprintf(stderr, "Failed to read ESD sync message: %s\n", std::strerror(errno));
            return false;
        }
        // The 31st would-block ends the wait as ETIMEDOUT. A poll broken off by a signal counts as
        // one of the waits too.
        if (++waits > kSyncWaits) {
            std::fprintf(stderr, "Failed to read ESD sync message: %s\n", std::strerror(ETIMEDOUT));
            return false;
        }
        pollfd p{c2, POLLIN, 0};
        if (rfc_poll_wait(&p, 1, kSyncWaitMs) < 0 && errno != EINTR) {
            std::fprintf(stderr, "Failed to read ESD sync message: %s\n", std::strerror(errno));
            return false;
        }
    }
}

// The engine log's path; *ok false when the user has no home to hold it.
std::string log_path(bool* ok) {
    *ok = true;
    // VRX_ENGLOG wins when it is not empty. Otherwise a home of "/home/u" or "/home/u/" gives
    // "/home/u/vrx_eng.log". Without a home the bare name serves only as text for message 6553, as
    // the caller then opens nothing.
    const char* v = utf8_getenv("VRX_ENGLOG");
    if (v != nullptr && *v != '\0') return v;
    const char* home = Path_GetHome(nullptr);
    if (home == nullptr || *home == '\0') {
        *ok = false;
        return "vrx_eng.log";
    }
    std::string p = home;
    if (p.back() != '/') p += '/';
    return p + "vrx_eng.log";
}

}  // namespace

// Owns both descriptors and closes them on every way out. The poll has no time limit, so the copy
// ends only when the daemon closes, c2 is shut down, or a read or write fails.
void rfc_esd_log_copy(int c2, int log_fd) {
    char in[ESD_LOG_CHUNK];
    // Twice the input size, since a chunk of nothing but line feeds doubles in length.
    char out[ESD_LOG_CHUNK * 2];
    for (;;) {
        pollfd p{c2, POLLIN, 0};
        const int pr = poll(&p, 1, -1);
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) break;
        const ssize_t n = recv(c2, in, sizeof in, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        // The whole chunk: NULs dropped, each line feed as CR LF.
        size_t o = 0;
        // The five bytes 'a', NUL, 'b', line feed, 'c' come out as "ab", CR, LF, "c", also five. A
        // chunk of NULs alone gives o = 0, writes nothing and the loop goes on.
        for (ssize_t i = 0; i < n; ++i) {
            if (in[i] == '\0') continue;
            if (in[i] == '\n') out[o++] = '\r';
            out[o++] = in[i];
        }
        size_t off = 0;
        // write may take only part of the chunk, so the rest is offered again; an error leaves off
        // below o, which ends the outer loop as well.
        while (off < o) {
            const ssize_t w = write(log_fd, out + off, o - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        if (off < o) break;
    }
    close(c2);
    close(log_fd);
}

// Returns 1 once the list is empty and 0 when time runs out. Even with ms 0 the threads that have
// ended are reaped once.
int rfc_esd_wait_log_threads(int ms) {
    const int64_t until = wendal::now_ms() + ms;
    for (;;) {
        reap_finished();
        {
            EsdState& s = es();
            std::lock_guard<std::mutex> g(s.lock);
            if (s.threads.empty()) return 1;
        }
        if (wendal::now_ms() >= until) return 0;
        wendal::wait_ms(10);
    }
}

void rfc_esd_join_log_threads() {
    EsdState& s = es();
    std::list<LogThread> all;
    {
        // The list is moved out under the lock and joined without it, so others can use the list
        // meanwhile. The joins have no time limit: each lasts until that thread's daemon
        // connection ends.
        std::lock_guard<std::mutex> g(s.lock);
        all.swap(s.threads);
    }
    for (LogThread& t : all) t.thread.join();
}

int esd_send_env(int sock) {
    // Variables set in this process are first put into the preference section, so the loop below
    // sends them along with the entries already there.
    for (const char* name : {"VRX_DEBUG", "VRX_TRACE", "VRX_ENG_TRACE", "RFC_DUMP", "ESD_DUMP"}) {
        const char* v = utf8_getenv(name);
        if (v != nullptr) pref_Set(kEnvSection, name, v, 0);
    }
    char** list = pref_GetSectionList(kEnvSection);
    bool ok = true;
    if (list != nullptr) {
        for (char** e = list; ok && *e != nullptr; ++e) {
            // Nine characters include the '=', so only VRX_HOME itself is held back, not a longer
            // name that starts the same way.
            if (std::strncmp(*e, "VRX_HOME=", 9) == 0) continue;
            ok = esd_send_str(sock, "!ENGINE!", *e) != 0;
        }
        pref_FreeSectionList(list);
    }
    // An empty frame closes the list, and it is sent only when every entry before it went out.
    return ok && esd_send_msg(sock, "!ENGINE!", "", 0);
}

int rfc_esd_read_addr(int sock, std::string* address) {
    char head[RFC_ADDR_HEADER_LEN];
    int32_t alen = 0;
    if (rfc_recv(sock, head, sizeof head, 1) != static_cast<long>(sizeof head)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6506, {std::string_view(head, 0)});
        return 0;
    }
    // The announced length is checked before anything is allocated for it, so a peer cannot ask
    // for more than RFC_ENTRY_ADDR_MAX bytes.
    if (!rfc_check_address_header(head, sizeof head, &alen) || alen < 1 ||
        static_cast<size_t>(alen) > RFC_ENTRY_ADDR_MAX) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6506, {std::string_view(head, sizeof head)});
        return 0;
    }
    std::string addr(static_cast<size_t>(alen), '\0');
    if (rfc_recv(sock, addr.data(), addr.size(), 1) != static_cast<long>(addr.size())) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6506, {std::string_view(head, sizeof head)});
        return 0;
    }
    // A local (Unix) socket's peer is on this host; a TCP peer's claim is
    // checked against its real address.
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    bool local = false;
    uint32_t ip = 0;
    // If the peer's address cannot be had, or is neither Unix nor IPv4, local stays false and ip
    // stays 0, and the claim is checked against 0.
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
        local = peer.ss_family == AF_UNIX;
        if (peer.ss_family == AF_INET) {
            ip = ntohl(reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr);
        }
    }
    if (!rfc_addr_alphabet(addr) || addr.find(':') == std::string::npos ||
        (!local && !rfc_claim_allowed(ip, addr))) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6506, {std::string_view(addr)});
        return 0;
    }
    *address = std::move(addr);
    return 1;
}

// On c1 the daemon gives an id; c2 is a second connection opened with that id, and it carries the
// engine's log to the log thread. Then c1 takes item, log, database, user, password and
// environment, in that order, and brings back the engine's address. c1 is not closed here,
// whatever the result; c2 is closed here or by the log thread.
int rfc_esd_handshake(const char* esd_addr, int c1, const char* item, const char* log,
                      const char* database, const char* user, const char* password,
                      char* engine_addr, size_t size) {
    rfc_trace("Beginning handshake with ESD.\n");
    char tag[17];
    char body[ESD_BODY_MAX];
    size_t n = 0;
    if (!esd_send_msg(c1, "!STDOUT!", "", 0)) return 0;
    if (!esd_recv_frame(c1, tag, body, sizeof body, &n, kReadLabel)) return 0;
    if (std::strcmp(tag, "!FAILED!") == 0) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6552, {std::string_view(body, n)});
        return 0;
    }
    if (std::strcmp(tag, "!STDOUT!") != 0) return 0;
    const std::string id(body, n);
    rfc_trace("Receive esd id number [%s].\n", id.c_str());

    int c2 = rfc_do_connect(esd_addr);
    if (c2 < 0) return 0;
    if (!esd_send_str(c2, "!ENGINE!", id.c_str()) || !read_sync(c2)) {
        close(c2);
        return 0;
    }
    bool have_path = false;
    const std::string path = log_path(&have_path);
    // Set beforehand because open is skipped when there is no home; the message then reports
    // ENOENT instead of a stale value.
    errno = ENOENT;
    int log_fd =
        have_path ? open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    if (log_fd < 0) {
        // Saved before close, which may change errno.
        const int err = errno;
        close(c2);
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6553, {path, err});
        return 0;
    }
    // Until this succeeds both descriptors are still owned here, so a failure closes them.
    if (!start_log_thread(c2, log_fd)) {
        close(c2);
        close(log_fd);
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6553, {path, EAGAIN});
        return 0;
    }
    // From here on the thread owns c2; shutting it down ends the thread.
    auto fail = [c2] {
        // Closing c2 here would let its number be given to another file while the thread still
        // polls it. After the shutdown the thread reads an end and closes c2 itself.
        shutdown(c2, SHUT_RDWR);
        return 0;
    };
    // A daemon that refuses an item answers at once and closes: its
    // refusal is what the exchange took for its key, or is waiting.
    t_refusal.clear();
    // t_refusal comes first because that frame is already off the socket. Otherwise a poll with no
    // wait looks for one, so a daemon that sent nothing causes no delay.
    auto broke_off = [&] {
        std::string why = t_refusal;
        pollfd p{c1, POLLIN, 0};
        if (why.empty() && poll(&p, 1, 0) == 1 &&
            esd_read_frame(c1, tag, body, sizeof body, &n) == ESD_FRAME_OK &&
            std::strcmp(tag, "!FAILED!") == 0) {
            why.assign(body, n);
        }
        if (!why.empty()) emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6552, {why});
        return fail();
    };
    // These frames carry no field name, only their order tells them apart, so a null field is sent
    // as an empty frame and not left out.
    for (const char* f : {item, log, database, user}) {
        if (!esd_send_str(c1, "!ENGINE!", text_or_empty(f))) return broke_off();
    }
    if (!crypt_esd_send_password(c1, text_or_empty(password)) || !esd_send_env(c1)) {
        return broke_off();
    }
    rfc_trace("Sent engine start information, waiting for engine address\n");
    // This wait falls under the same read limit as any other frame, so the engine must answer
    // within it.
    if (!esd_recv_frame(c1, tag, body, sizeof body, &n, kReadLabel)) return broke_off();
    if (std::strstr(tag, "!FAILED!") != nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6552, {std::string_view(body, n)});
        return fail();
    }
    // This is the frame rfc_esd_answer_daemon sends first. The engine's address follows it with an
    // address header of its own, not as another frame.
    if (std::strcmp(tag, "!WEBUIE!") != 0) return fail();
    std::string addr;
    if (!rfc_esd_read_addr(c1, &addr)) return fail();
    if (addr.size() + 1 > size) return fail();
    std::memcpy(engine_addr, addr.c_str(), addr.size() + 1);
    return 1;
}

// Returns -1 when the daemon cannot be reached, 1 when a later step fails and 0 when the engine is
// connected. The socket opened to the daemon becomes the engine's connection, so no second connect
// is made.
int Rfc_connect_esd_engine(const char* item, const char* esd_addr, const char* user,
                           const char* password, const char* database, const char* log,
                           RfcEventFn cb, void* arg) {
    rfc_trace(
        "[%s] Attempting to start engine through esd at %s for user %s on database %s, "
        "with log %s\n",
        self(), text_or_empty(esd_addr), text_or_empty(user), text_or_empty(database),
        text_or_empty(log));
    int c1 = rfc_do_connect(esd_addr);
    if (c1 < 0) return -1;
    rfc_trace("using ESD, doing handshake then standard rfc connect\n");
    char engine[RFC_ENTRY_ADDR_MAX + 1];
    if (!rfc_esd_handshake(esd_addr, c1, item, log, database, user, password, engine,
                           sizeof engine)) {
        rfc_trace("call handshake bad\n");
        rfc_trace("engine startup through ESD failed during handshake.\n");
        close(c1);
        return 1;
    }
    const int index = rfc_new_connection(engine, c1, cb, arg);
    if (index == 0) {
        close(c1);
        return 1;
    }
    // The engine reads this address in rfc_esd_answer_daemon and registers the client under it.
    // From the registration on the entry owns c1, so a failure goes through free_conn, which
    // closes it.
    if (!rfc_write_addr(c1)) {
        free_conn(rfc_conn_at(index)->address.c_str());
        return 1;
    }
    return 0;
}

int Rfc_terminate_esd(const char* esd_addr) {
    rfc_trace("[%s] Rfc_terminate_esd received esd address %s\n", self(), text_or_empty(esd_addr));
    int s = rfc_do_connect(esd_addr);
    if (s < 0) return 0;
    rfc_trace("[%s] sending terminate message to ESD.\n", self());
    // Success means only that the frame was sent; no answer from the daemon is awaited.
    const int ok = esd_send_str(s, "!ENDNOW!", "!ENDNOW!");
    close_fd(&s);
    return ok;
}

int Rfc_send_ESD_engine_failed_msg(int sock, const char* text) {
    rfc_trace("sending ui message that engine failed %s on (%d)\n", text_or_empty(text), sock);
    return esd_send_str(sock, "!FAILED!", text);
}

// ---- the engine side --------------------------------------------------------------

void Rfc_set_daemon_sock(int sock) {
    // Only records the socket. rfc_esd_check_daemon_sock is meant to test it before
    // rfc_esd_answer_daemon writes to it.
    es().daemon_sock = sock;
    es().by_daemon = true;
    rfc_trace("started by ESD, Rfc_daemon_sock = %d\n", sock);
}

int rfc_esd_check_daemon_sock() {
    EsdState& s = es();
    if (!s.by_daemon) return 1;
    const int sock = s.daemon_sock;
    // Only an open, connected stream socket is ours to use; anything else
    // (a standard stream, say) is left alone.
    int type = 0;
    socklen_t tl = sizeof type;
    sockaddr_storage peer{};
    socklen_t pl = sizeof peer;
    int err = 0;
    // A negative number is EBADF without a call, so errno is read only after a call that failed.
    // getpeername fails on a stream socket that is not connected.
    if (sock < 0 || getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &tl) != 0) {
        err = sock < 0 ? EBADF : errno;
    } else if (type != SOCK_STREAM) {
        err = ESOCKTNOSUPPORT;
    } else if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
        err = errno;
    }
    if (err != 0) {
        // Cleared so that rfc_esd_answer_daemon does nothing afterwards; the descriptor itself is
        // not closed.
        s.by_daemon = false;
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6548, {err});
        return 0;
    }
    // The other descriptor flags are kept. Close-on-exec stops programs started by the engine from
    // inheriting the socket and holding the connection open.
    fcntl(sock, F_SETFD, fcntl(sock, F_GETFD) | FD_CLOEXEC);
    return 1;
}

// Mirrors the client's side: this end sends its frame and address first, then reads the client's
// address. 0 is returned only when that sending fails. A bad address, a failed registration or a
// refusing callback drops this connection and prints the messages, but returns 1.
int rfc_esd_answer_daemon(RfcEventFn cb, void* arg) {
    EsdState& s = es();
    if (!s.by_daemon) return 1;
    s.by_daemon = false;
    const int sock = s.daemon_sock;
    rfc_trace("[%s] adding connection to socket (%d) passed by daemon\n", self(), sock);
    if (rfc_state().nonblocking) fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    if (!esd_send_str(sock, "!WEBUIE!", "!FINISH!") || !rfc_write_addr(sock)) {
        close(sock);
        return 0;
    }
    std::string addr;
    if (!rfc_esd_read_addr(sock, &addr)) {
        close(sock);
        emi_flush(0);
        return 1;
    }
    const int index = rfc_new_connection(addr.c_str(), sock, cb, arg);
    if (index == 0) {
        close(sock);
        emi_flush(0);
        return 1;
    }
    RfcConn* e = rfc_conn_at(index);
    if (!rfc_event(e->cb, e->cb_arg, e->address, "connected")) {
        // The entry owns the socket by now, so free_conn closes it and no close is needed here.
        free_conn(addr.c_str());
        emi_flush(0);
        return 1;
    }
    rfc_trace("[%s] accepted connection on %d from %s\n", self(), sock, addr.c_str());
    return 1;
}

void rfc_esd_reset_for_tests() {
    // Joins without a time limit, so the daemon ends of the log connections must be closed first.
    // The daemon socket is only forgotten, not closed.
    rfc_esd_join_log_threads();
    es().daemon_sock = -1;
    es().by_daemon = false;
}
