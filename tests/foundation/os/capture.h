// Captures what the process writes to standard output and standard error by
// pointing the real descriptors at temporary files for the fixture's life.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testcap {

// Swaps descriptors 1 and 2 for temporary files, so output written past stdio is caught too, and
// puts the saved descriptors back on restore or destruction.
class Capture {
  public:
    Capture() {
        // Text buffered earlier must leave first, or it would end up in the capture.
        std::fflush(stdout);
        std::fflush(stderr);
        grab(1, out_fd_, saved_out_);
        grab(2, err_fd_, saved_err_);
    }
    ~Capture() { restore(); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::string out() { return read(out_fd_); }
    std::string err() { return read(err_fd_); }

    void restore() {
        // Makes a second call harmless, such as the destructor's after an explicit restore.
        if (saved_out_ < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }

  private:
    static void grab(int fd, int& file, int& saved) {
        char name[] = "/tmp/vrxcapXXXXXX";
        file = mkstemp(name);
        unlink(name);
        saved = dup(fd);
        dup2(file, fd);
    }
    static std::string read(int fd) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::string s;
        char buf[4096];
        off_t off = 0;
        ssize_t n;
        // The duplicated descriptors share one file offset. Reading by position leaves it alone,
        // so later output still lands at the end.
        while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
            s.append(buf, static_cast<size_t>(n));
            off += n;
        }
        return s;
    }
    int out_fd_ = -1, err_fd_ = -1, saved_out_ = -1, saved_err_ = -1;
};

}  // namespace testcap
