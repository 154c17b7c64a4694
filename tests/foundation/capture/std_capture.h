// Captures what a test writes on a standard descriptor (1 or 2) by pointing
// the real descriptor at a temporary file, so stdio and write(2) output are
// both seen, in order.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vrx_test {

class StdCapture {
  public:
    explicit StdCapture(int fd) : fd_(fd) {
        flush();
        char name[] = "/tmp/vrx_capture_XXXXXX";
        tmp_ = mkstemp(name);
        if (tmp_ < 0) std::abort();
        unlink(name);
        saved_ = dup(fd_);
        dup2(tmp_, fd_);
    }
    StdCapture(const StdCapture&) = delete;
    StdCapture& operator=(const StdCapture&) = delete;
    ~StdCapture() {
        restore();
        if (tmp_ >= 0) close(tmp_);
    }

    // Stops capturing and returns everything written meanwhile.
    std::string finish() {
        restore();
        std::string out;
        if (tmp_ < 0) return out;
        lseek(tmp_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(tmp_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(tmp_);
        tmp_ = -1;
        return out;
    }

  private:
    void flush() {
        std::fflush(stdout);
        std::fflush(stderr);
    }
    void restore() {
        if (saved_ < 0) return;
        flush();
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }

    int fd_;
    int tmp_ = -1;
    int saved_ = -1;
};

}  // namespace vrx_test
