// The RFC transport against a raw TCP echo, in one run. Two servers run in
// child processes, each pinned to a core (the client on another where there
// is one): an echo of the same bytes, and an RFC layer in Rfc_wait(0, 0, 0)
// whose dispatch answers each request with an empty reply. The client sends
// its address header once, then round trips of a numbered request with the
// payload "0rm,f,0,,". Counters: round_trips_per_s and ratio (time per RFC
// round trip over time per echo round trip, both measured here).
//
// The full call path: Rfc_call of test:echo with a 5-byte string, wait 0,
// to a `vrx_rfccall --serve` child over one TCP connection, against the
// raw echo of a frame of the same size in the same run. Counters:
// calls_per_s and ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "foundation/mtx/mtx.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_msg.h"
#include "rfc/rfc/rfc_state.h"
#include "rfc/rfc/rfc_xport.h"

// Measures request latency on loopback by timing the same number of round trips to an echo child
// and to an RFC child, alternating between the two inside each iteration so that both see the same
// machine load. The first benchmark drives the wire format by hand over plain sockets, while the
// second goes through the client side of the RFC layer to a separately spawned program. Both
// follow one order: start the servers, learn their ports or address, pin the client, connect,
// loop, then close the echo socket and reap the children. Elapsed times are summed by hand,
// because the reported ratio needs the two halves of an iteration apart.
extern char** environ;

namespace {

// Core numbers wrap around the online count: with two cores, core 1 stays 1 and core 2 becomes 0.
// A failed count leaves the affinity as it was.
void pin(int core) {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<int>(core % n), &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Leaves sin_port at zero so the kernel picks a free port, which getsockname then reads back.
// Since the socket is listening before the caller forks, the client can connect before the child
// reaches accept; the connection waits in the backlog.
int listener(int* port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) _exit(2);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    *port = ntohs(a.sin_port);
    return s;
}

// Turns off Nagle's algorithm, so that a small frame goes out at once instead of waiting for
// earlier data to be acknowledged, which would swamp the times measured here.
void no_delay(int s) {
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Echo server: reads what arrives and writes it back.
[[noreturn]] void echo_server(int ls) {
    // Serves a single connection and exits when recv returns 0, so closing the client's socket is
    // what ends this child.
    pin(1);
    const int c = accept(ls, nullptr, nullptr);
    no_delay(c);
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) _exit(0);
        ssize_t off = 0;
        // send may take only part of the buffer, so the rest is resent from off until all n bytes
        // are back.
        while (off < n) {
            const ssize_t w = send(c, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) _exit(0);
            off += w;
        }
    }
}

// RFC server: a started layer; replies to every request with no payload.
[[noreturn]] void rfc_server(int report) {
    pin(2);
    if (!Rfc_init(0, 0, 20) || !Rfc_listen(0, nullptr, nullptr)) _exit(2);
    // The port is sent only after listening has succeeded, so a client that has read it from the
    // pipe can connect.
    const int port = Rfc_get_addr_port(Rfc_self_addr());
    if (write(report, &port, sizeof port) != sizeof port) _exit(2);
    close(report);
    rfc_set_dispatch([](RfcConn* e, const char* m, size_t len, const RfcSource&, int* bad) {
        RfcMsgView v;
        if (!rfc_parse_msg(m, len, &v)) {
            *bad = 1;
            return 1;
        }
        // Messages other than requests, and those without a connection, are consumed with no
        // answer. A reply carries the sequence number of its request.
        if (v.type != "request" || e == nullptr) return 1;
        return rfc_send_msg(e->address.c_str(), "", 0, "reply", "rfc", nullptr, 0, v.seq, 1);
    });
    // Ends when the client has gone and the loop is killed.
    for (;;) Rfc_wait(nullptr, 0, 0);
}

int connect_to(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    no_delay(s);
    return s;
}

bool put(int s, const std::string& b) {
    size_t off = 0;
    while (off < b.size()) {
        const ssize_t n = send(s, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads one whole frame (15-byte prefix, then LEN bytes).
bool read_frame(int s, std::string* out) {
    out->clear();
    char buf[4096];
    // The target starts at the prefix size and grows once LEN is known: a 48-byte body makes it
    // 63. Capping each recv at what is still needed keeps bytes of a following frame in the
    // socket. With LEN 0 the loop ends right after the prefix.
    size_t need = 15;
    while (out->size() < need) {
        const ssize_t n = recv(s, buf, std::min(sizeof buf, need - out->size()), 0);
        if (n <= 0) return false;
        out->append(buf, static_cast<size_t>(n));
        if (out->size() == 15 && need == 15) {
            int32_t len = 0;
            if (!rfc_check_prefix(out->data(), 15, &len)) return false;
            need = 15 + static_cast<size_t>(len);
        }
    }
    return true;
}

bool read_exact(int s, size_t n, std::string* out) {
    out->resize(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(s, out->data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// LEN counts the body with its closing NUL. For seq 1 the body is 47 characters plus the NUL, so
// the prefix is "!RFC!,00000048;" and the frame has 63 bytes. The string is built from exactly 15
// characters, which leaves out the terminator snprintf adds.
std::string request(int32_t seq) {
    const std::string sender = "bench:4711:127.0.0.1";
    std::string body = std::to_string(seq) + ",,0,request,rfc," + sender + ";0rm,f,0,,";
    body.push_back('\0');
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "!RFC!,%08d;", static_cast<int>(body.size()));
    return std::string(prefix, 15) + body;
}

void BM_RfcRoundTripVsEcho(benchmark::State& state) {
    signal(SIGPIPE, SIG_IGN);
    int echo_port = 0;
    const int ls = listener(&echo_port);
    const pid_t echo_pid = fork();
    if (echo_pid == 0) echo_server(ls);
    close(ls);
    int pipefd[2];
    if (pipe(pipefd) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    const pid_t rfc_pid = fork();
    if (rfc_pid == 0) {
        close(pipefd[0]);
        rfc_server(pipefd[1]);
    }
    // With the parent's write end closed, a server that exits early gives end of file here, and
    // the read below fails instead of blocking.
    close(pipefd[1]);
    int rfc_port = 0;
    if (read(pipefd[0], &rfc_port, sizeof rfc_port) != sizeof rfc_port) {
        state.SkipWithError("rfc server did not start");
        return;
    }
    close(pipefd[0]);
    // Done after both forks, so the children do not inherit the client's core.
    pin(0);
    const int echo = connect_to(echo_port);
    const int rfc = connect_to(rfc_port);
    put(rfc, rfc_make_address_header("bench:4711:127.0.0.1"));

    int32_t seq = 0;
    std::string reply;
    double echo_s = 0, rfc_s = 0;
    int64_t trips = 0;
    for (auto _ : state) {
        // The same bytes both ways, side by side.
        const std::string req = request(++seq);
        auto t0 = std::chrono::steady_clock::now();
        if (!put(echo, req) || !read_exact(echo, req.size(), &reply)) {
            state.SkipWithError("echo failed");
            break;
        }
        auto t1 = std::chrono::steady_clock::now();
        if (!put(rfc, req) || !read_frame(rfc, &reply)) {
            state.SkipWithError("rfc round trip failed");
            break;
        }
        auto t2 = std::chrono::steady_clock::now();
        echo_s += std::chrono::duration<double>(t1 - t0).count();
        rfc_s += std::chrono::duration<double>(t2 - t1).count();
        // A failed trip breaks out before this point, so the sums and the count cover the same
        // completed trips.
        ++trips;
    }
    if (trips > 0 && echo_s > 0 && rfc_s > 0) {
        state.counters["round_trips_per_s"] = static_cast<double>(trips) / rfc_s;
        state.counters["echo_round_trips_per_s"] = static_cast<double>(trips) / echo_s;
        state.counters["ratio"] = rfc_s / echo_s;
    }
    // The echo child ends on this close and needs no signal; the RFC child loops forever and has
    // to be killed before waitpid can return.
    close(echo);
    close(rfc);
    kill(rfc_pid, SIGKILL);
    int st = 0;
    waitpid(echo_pid, &st, 0);
    waitpid(rfc_pid, &st, 0);
}
// The benchmark's own time covers both halves and the building of the request, so the RFC cost is
// to be read from the counters.
BENCHMARK(BM_RfcRoundTripVsEcho)->Iterations(50000)->UseRealTime();

// vrx_rfccall beside this program; its address is its first output line.
pid_t start_serve(std::string* address) {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    // readlink writes no terminator, so the length comes from its return value.
    std::string prog(self, static_cast<size_t>(n));
    prog = prog.substr(0, prog.rfind('/')) + "/vrx_rfccall";
    int p[2];
    if (pipe(p) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    char* argv[] = {prog.data(), const_cast<char*>("--serve"), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Once this copy is closed, a child that dies before printing a newline ends the read loop
    // with end of file. The address may then be empty, which the caller checks.
    close(p[1]);
    char c = 0;
    while (pid > 0 && read(p[0], &c, 1) == 1 && c != '\n') address->push_back(c);
    close(p[0]);
    if (pid > 0) {
        // The spawned program inherits this process's affinity, which an earlier benchmark may
        // have set to core 0, so it is moved from outside by pid.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(static_cast<int>(2 % sysconf(_SC_NPROCESSORS_ONLN)), &set);
        sched_setaffinity(pid, sizeof set, &set);
    }
    return pid;
}

void BM_RfcCallVsEcho(benchmark::State& state) {
    signal(SIGPIPE, SIG_IGN);
    // Must precede the spawn, which passes environ on to the child, as well as Rfc_init in this
    // process.
    setenv("VRX_IP_ALT", "127.0.0.1", 1);
    int echo_port = 0;
    const int ls = listener(&echo_port);
    const pid_t echo_pid = fork();
    if (echo_pid == 0) echo_server(ls);
    close(ls);
    std::string server;
    const pid_t serve_pid = start_serve(&server);
    if (serve_pid < 0 || server.empty()) {
        state.SkipWithError("vrx_rfccall --serve did not start");
        return;
    }
    pin(0);
    const MTXID mtx = mtx_open(__FILE__, __LINE__);
    if (!Rfc_init(0, 0, 20) || !Rfc_connect(server.c_str(), nullptr, nullptr)) {
        state.SkipWithError("cannot connect");
        return;
    }
    const std::string payload =
        std::string(Rfc_make_call_header(0, 12, "test", "echo")) + "l5,hello";
    // This frame is only for the echo side and is built once, outside the timing; Rfc_call is
    // given the bare payload, so its time includes whatever framing it does.
    std::string frame;
    rfc_build_msg(server.c_str(), "", 0, "request", "rfc", payload.data(), payload.size(), 0, 0,
                  &frame, nullptr);
    const int echo = connect_to(echo_port);
    std::string back;
    double echo_s = 0, call_s = 0;
    int64_t calls = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!put(echo, frame) || !read_exact(echo, frame.size(), &back)) {
            state.SkipWithError("echo failed");
            break;
        }
        auto t1 = std::chrono::steady_clock::now();
        char* reply = nullptr;
        size_t len = 0;
        // The expected reply is as long as the argument sent, "l5,hello", which is 8 bytes; any
        // other length stops the run.
        if (!Rfc_call(mtx, server.c_str(), 0, payload.data(), payload.size(), &reply, &len) ||
            len != 8) {
            state.SkipWithError("call failed");
            break;
        }
        // Freed inside the timed span, so releasing the reply counts towards the call, and replies
        // do not pile up over 50,000 iterations.
        mtx_free(mtx, reply);
        auto t2 = std::chrono::steady_clock::now();
        echo_s += std::chrono::duration<double>(t1 - t0).count();
        call_s += std::chrono::duration<double>(t2 - t1).count();
        ++calls;
    }
    if (calls > 0 && echo_s > 0 && call_s > 0) {
        state.counters["calls_per_s"] = static_cast<double>(calls) / call_s;
        state.counters["echo_round_trips_per_s"] = static_cast<double>(calls) / echo_s;
        state.counters["ratio"] = call_s / echo_s;
    }
    close(echo);
    Rfc_free_all_conns();
    mtx_close(mtx);
    kill(serve_pid, SIGKILL);
    int st = 0;
    waitpid(echo_pid, &st, 0);
    waitpid(serve_pid, &st, 0);
}
BENCHMARK(BM_RfcCallVsEcho)->Iterations(50000)->UseRealTime();

}  // namespace
