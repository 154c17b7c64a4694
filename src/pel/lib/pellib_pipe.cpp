// The pipe table. The engine's ends come from pipe2(O_CLOEXEC); the child
// gets the other ends as its standard input (mode 2, else /dev/null) and
// output (mode 4). Every failure is soft: a bad open answers 10, a bad
// index sets errno 9 and answers what ends a script's loop.
#include "pel/lib/pellib_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/wendal/wd_proc.h"
#include "pel/ccall/ccall_handles.h"
#include "pel/lib/pellib_run.h"
#include "pel/lib/pellib_shared.h"
#include "rfc/rfc/callback.h"

namespace {

constexpr int32_t kWrite = 2;
constexpr int32_t kRead = 4;

struct Pipe {
    int wfd = -1;
    int rfd = -1;
    pid_t pid = 0;
    int eof = 0;
    int32_t stream = 0;
};

Pipe g_pipes[PELLIB_MAX_PIPES];

Pipe* entry(int32_t index) {
    if (index < 0 || index >= PELLIB_MAX_PIPES || g_pipes[index].pid == 0) {
        errno = EBADF;
        return nullptr;
    }
    return &g_pipes[index];
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

int32_t Pellib_open_pipe(const char* command, int32_t mode) {
    int32_t index = 0;
    while (index < PELLIB_MAX_PIPES && g_pipes[index].pid != 0) ++index;
    if (index == PELLIB_MAX_PIPES) return PELLIB_MAX_PIPES;
    if ((mode & ~7) != 0 || ((mode & kRead) && !(mode & 1))) {
        errno = EINVAL;
        return PELLIB_MAX_PIPES;
    }
    Callback_catch_children();
    // A write after the child has gone answers EPIPE instead of ending
    // the engine.
    signal(SIGPIPE, SIG_IGN);
    Pipe p;
    int child_in = -1, child_out = -1;
    int in_p[2] = {-1, -1}, out_p[2] = {-1, -1};
    if (mode & kWrite) {
        if (pipe2(in_p, O_CLOEXEC) != 0) return PELLIB_MAX_PIPES;
        child_in = in_p[0];
        p.wfd = in_p[1];
    } else {
        child_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (mode & kRead) {
        if (pipe2(out_p, O_CLOEXEC) != 0) {
            const int e = errno;
            close_fd(child_in);
            close_fd(p.wfd);
            errno = e;
            return PELLIB_MAX_PIPES;
        }
        p.rfd = out_p[0];
        child_out = out_p[1];
    }
    // The launch closes child_out (handed over); child_in stays ours.
    p.pid = wendal_Process_ForkexecIn(command, nullptr, child_in, child_out, -1, 0);
    const int e = errno;
    close_fd(child_in);
    if (p.pid <= 0) {
        close_fd(p.wfd);
        close_fd(p.rfd);
        errno = e;
        pellib_perror_exec("Pellib_open_pipe", command);
        return PELLIB_MAX_PIPES;
    }
    g_pipes[index] = p;
    return index;
}

void Pellib_put_pipe(const char* text, int32_t index) {
    Pipe* p = entry(index);
    if (p == nullptr || text == nullptr) return;
    if (p->wfd < 0) {
        errno = EBADF;
        return;
    }
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = write(p->wfd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

const char* Pellib_get_pipe(int32_t index, int32_t count) {
    Pipe* p = entry(index);
    if (p == nullptr || p->eof) return pellib_set_text("", 0);
    if (p->rfd < 0) {
        errno = EBADF;
        return pellib_set_text("", 0);
    }
    const int32_t max = static_cast<int32_t>(PELLIB_TEXT_MAX) - 1;
    if (count <= 0 || count > max) count = max;
    char* buf = pellib_text_buffer();
    ssize_t n;
    do {
        n = read(p->rfd, buf, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    if (n == 0) p->eof = 1;
    buf[n > 0 ? n : 0] = '\0';
    return buf;
}

int32_t Pellib_pipe_out_stream(int32_t index, const char* mode) {
    Pipe* p = entry(index);
    if (p == nullptr) return 0;
    if (p->stream != 0 && ccall_stream_get(p->stream) != nullptr) return p->stream;
    if (p->rfd < 0) {
        errno = EBADF;
        return 0;
    }
    // Text and binary modes are the same here.
    FILE* fp = fdopen(p->rfd, mode && std::strchr(mode, 'b') ? "rb" : "r");
    if (fp == nullptr) return 0;
    p->stream = ccall_stream_add(fp);
    if (p->stream == 0) {
        // The table is full: hand the descriptor back without closing it.
        const int fd = dup(p->rfd);
        fclose(fp);
        p->rfd = fd;
        return 0;
    }
    return p->stream;
}

int32_t Pellib_pipe_eof(int32_t index) {
    Pipe* p = entry(index);
    return p == nullptr ? 1 : p->eof;
}

int32_t Pellib_close_pipe(int32_t index) {
    Pipe* p = entry(index);
    if (p == nullptr) return -1;
    Pipe e = *p;
    *p = Pipe{};
    close_fd(e.wfd);
    // A stream owns the read descriptor: closing it closes the descriptor
    // (a stream the script already closed took it with it).
    if (e.stream != 0) {
        ccall_stream_close(e.stream);
    } else {
        close_fd(e.rfd);
    }
    return Callback_wait_child(e.pid);
}

void pellib_pipes_reset_for_tests() {
    for (int32_t i = 0; i < PELLIB_MAX_PIPES; ++i)
        if (g_pipes[i].pid != 0) Pellib_close_pipe(i);
}

const CCALL_ENTRY pellib_pipe_rows[] = {
    CCROW("pellib", Pellib_open_pipe, &Pellib_open_pipe),
    CCROW("pellib", Pellib_put_pipe, &Pellib_put_pipe),
    CCROW("pellib", Pellib_get_pipe, &Pellib_get_pipe),
    CCROW("pellib", Pellib_pipe_out_stream, &Pellib_pipe_out_stream),
    CCROW("pellib", Pellib_pipe_eof, &Pellib_pipe_eof),
    CCROW("pellib", Pellib_close_pipe, &Pellib_close_pipe),
    CCROW_END,
};
