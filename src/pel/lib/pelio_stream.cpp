// Stream reads for the script I/O library. Standard input is read with
// read(2) into a module buffer, never through stdio, so line, byte and
// console reads share what was taken; other streams read with getc/fread,
// which keep NUL bytes and never translate line ends.
#include "pel/lib/pelio_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pel/ccall/ccall_handles.h"

namespace pelio_stream {

// Serves line and byte reads for script handles. The readers take standard input from one string
// that lives as long as the process: they use up its front, and call fill_stdin when it can't
// satisfy them. Other handles are looked up through get and read with stdio straight into the
// caller's string, which is cleared first.
std::string& stdin_buffer() {
    static std::string b;
    return b;
}

long fill_stdin() {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        // A signal can interrupt the read before any data arrives; that is retried rather than
        // reported as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) stdin_buffer().append(buf, static_cast<size_t>(n));
        return static_cast<long>(n);
    }
}

FILE* get(int h) {
    if (h == CCALL_STDIN) return stdin;
    return ccall_stream_get(h);
}

bool read_line(int h, size_t max, std::string* out) {
    out->clear();
    if (h == CCALL_STDIN) {
        std::string& b = stdin_buffer();
        for (;;) {
            const size_t nl = b.find('\n');
            // A line end at index max - 1 still fits, since nl + 1 bytes are handed out.
            if (nl != std::string::npos && nl < max) {
                out->assign(b, 0, nl + 1);
                b.erase(0, nl + 1);
                return true;
            }
            if (b.size() >= max) {
                out->assign(b, 0, max);
                b.erase(0, max);
                return true;
            }
            if (fill_stdin() <= 0) {
                // At the end or on an error, a last line without a line end is still delivered;
                // the following call returns false.
                out->swap(b);
                b.clear();
                return !out->empty();
            }
        }
    }
    FILE* f = get(h);
    if (f == nullptr) return false;
    while (out->size() < max) {
        const int c = std::getc(f);
        if (c == EOF) break;
        out->push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !out->empty();
}

bool read_bytes(int h, size_t count, std::string* out) {
    out->clear();
    if (count == 0) return false;
    if (h == CCALL_STDIN) {
        std::string& b = stdin_buffer();
        // Buffered bytes are served without touching the descriptor, so the result may be shorter
        // than count.
        if (b.empty() && fill_stdin() <= 0) return false;
        const size_t n = std::min(count, b.size());
        out->assign(b, 0, n);
        b.erase(0, n);
        return true;
    }
    FILE* f = get(h);
    if (f == nullptr) return false;
    char buf[65536];
    while (out->size() < count) {
        const size_t want = std::min(sizeof buf, count - out->size());
        const size_t n = std::fread(buf, 1, want, f);
        out->append(buf, n);
        // A short fread means end or error, so the loop stops with what it has.
        if (n < want) break;
    }
    return !out->empty();
}

void reset_for_tests() { stdin_buffer().clear(); }

}  // namespace pelio_stream
