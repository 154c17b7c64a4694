// Console input. No reader thread: a 10 ms poll on descriptor 0 is the
// cancellable wait, and it consumes nothing, so what arrives stays in the
// one standard-input buffer the other reads share. A terminal is put into
// non-canonical mode without echo (signals kept) for the read and restored
// on every way out: exit from a nested request, and a signal whose default
// action ends the engine (Ctrl-C). A password is never echoed and its
// buffer is wiped once the result is copied.
#include "pel/lib/pelio_console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/wendal/wd_signal.h"
#include "pel/lib/pelio_stream.h"
#include "rfc/rfc/rfc.h"

namespace {
constexpr size_t kLineMax = 3070;
constexpr size_t kPasswordMax = 1022;
constexpr size_t kPipeMax = 1023;

void serve_rfc() { Rfc_wait(nullptr, 0, RFC_NOWAIT); }

struct ConsoleState {
    bool interrupted = false;
    bool echo_off = false;
    bool reading = false;
    void (*serve)() = &serve_rfc;
    std::string result;
    // The terminal settings to put back, while a read has changed them.
    bool saved = false;
    termios before{};
};
ConsoleState& st() {
    static ConsoleState s;
    return s;
}

void restore_terminal() {
    ConsoleState& s = st();
    if (s.saved) {
        ::tcsetattr(0, TCSANOW, &s.before);
        s.saved = false;
    }
}

bool raw_terminal() {
    static bool registered = false;
    ConsoleState& s = st();
    if (::tcgetattr(0, &s.before) != 0) return false;
    if (!registered) {
        std::atexit(&restore_terminal);
        registered = true;
    }
    // A signal's default action (Ctrl-C) ends the engine past atexit.
    wendal_SetEndHook(&restore_terminal);
    termios t = s.before;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_lflag |= ISIG;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    s.saved = true;
    return ::tcsetattr(0, TCSANOW, &t) == 0;
}

void echo(const char* bytes, size_t n, bool quiet) {
    if (quiet) return;
    std::fwrite(bytes, 1, n, stdout);
    std::fflush(stdout);
}

size_t utf8_len(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// 1 input arrived, 0 nothing yet, -1 hang-up or error.
int wait_input() {
    pollfd p{0, POLLIN, 0};
    const int r = ::poll(&p, 1, 10);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    if (p.revents & POLLIN) {
        const long n = pelio_stream::fill_stdin();
        if (n > 0) return 1;
        return n == 0 || errno == EIO ? -1 : (errno == EAGAIN || errno == EINTR ? 0 : -1);
    }
    return -1;  // POLLHUP, POLLERR or POLLNVAL without data
}

// Terminal keys from the buffer; true when the line is complete, with
// *ended set when the read ended without a line.
bool take_keys(std::string& line, size_t limit, bool quiet, bool* ended) {
    std::string& b = pelio_stream::stdin_buffer();
    while (!b.empty()) {
        const auto c = static_cast<unsigned char>(b[0]);
        if (c == 13 || c == 10) {
            b.erase(0, 1);
            return true;
        }
        if (c == 4) {
            b.erase(0, 1);
            echo("\n", 1, quiet);
            *ended = true;
            return true;
        }
        if (c == 8 || c == 127) {
            b.erase(0, 1);
            if (line.empty()) continue;
            size_t k = line.size() - 1;
            while (k > 0 && (static_cast<unsigned char>(line[k]) & 0xC0) == 0x80) --k;
            line.erase(k);
            echo("\b \b", 3, quiet);
            continue;
        }
        const size_t n = utf8_len(c);
        if (b.size() < n) return false;  // the rest of the character is still coming
        if (line.size() + n > limit) return true;
        line.append(b, 0, n);
        echo(b.data(), n, quiet);
        b.erase(0, n);
        if (line.size() == limit) return true;
    }
    return false;
}

// A pipe or file: a line at a line end or at the limit.
bool take_line(std::string& line) {
    std::string& b = pelio_stream::stdin_buffer();
    const size_t nl = b.find('\n');
    if (nl != std::string::npos && nl < kPipeMax) {
        line.assign(b, 0, nl + 1);
        b.erase(0, nl + 1);
        return true;
    }
    if (b.size() >= kPipeMax) {
        line.assign(b, 0, kPipeMax);
        b.erase(0, kPipeMax);
        return true;
    }
    return false;
}

const char* read_line(int h, size_t limit, bool password) {
    ConsoleState& s = st();
    if (h != 1) {
        errno = EINVAL;
        return "";
    }
    if (s.reading) {
        errno = EBUSY;
        return "";
    }
    s.reading = true;
    s.interrupted = false;
    // The previous result was copied by the bridge when its call returned.
    std::fill(s.result.begin(), s.result.end(), '\0');
    s.result.clear();
    const bool tty = ::isatty(0) == 1;
    const bool quiet = password || s.echo_off;
    if (tty && !raw_terminal()) restore_terminal();
    std::string line;
    bool done = false, ended = false;
    s.serve();
    while (!s.interrupted) {
        if (tty) {
            done = take_keys(line, limit, quiet, &ended);
        } else {
            done = take_line(line);
        }
        if (done) break;
        const int got = wait_input();
        if (got < 0) {
            if (!tty && !pelio_stream::stdin_buffer().empty()) {
                line.swap(pelio_stream::stdin_buffer());
                pelio_stream::stdin_buffer().clear();
                done = true;
            } else {
                ended = true;
            }
            break;
        }
        s.serve();
    }
    if (tty) restore_terminal();
    s.reading = false;
    if (s.interrupted || ended || !done) {
        if (password) std::fill(line.begin(), line.end(), '\0');
        return "";
    }
    if (tty) {
        line += '\n';
        echo("\n", 1, quiet);
    }
    if (password) {
        // Only the result copy is left; the typed bytes are wiped.
        s.result.assign(line);
        std::fill(line.begin(), line.end(), '\0');
    } else {
        s.result.swap(line);
    }
    return s.result.c_str();
}
}  // namespace

void pelio_console_set_serve(void (*serve)()) {
    st().serve = serve != nullptr ? serve : &serve_rfc;
}
void pelio_console_reset_for_tests() {
    ConsoleState& s = st();
    restore_terminal();
    s.interrupted = false;
    s.echo_off = false;
    s.reading = false;
    s.serve = &serve_rfc;
    pelio_stream::reset_for_tests();
}

namespace pelio {
const char* Pelio_fgetsnb(int h) { return read_line(h, kLineMax, false); }
const char* Pelio_fgetpassword(int h) { return read_line(h, kPasswordMax, true); }
void Pelio_interrupt_fgetsnb() { st().interrupted = true; }
void Pelio_echo_off(int off) { st().echo_off = off != 0; }
}  // namespace pelio

#define PROW(name) CCROW("pelio", name, &pelio::name)
const CCALL_ENTRY pelio_console_rows[] = {
    PROW(Pelio_fgetsnb),
    CCROW_F("pelio", Pelio_fgetpassword, &pelio::Pelio_fgetpassword, CCF_HIDE_RESULT),
    PROW(Pelio_interrupt_fgetsnb),
    PROW(Pelio_echo_off),
    CCROW_END,
};
