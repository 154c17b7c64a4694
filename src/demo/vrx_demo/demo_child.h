// The demonstration's children: programs it starts and waits for (a
// command's output read whole), and programs that keep running beside it
// (the router, the start daemon) whose output lines it reads as they come.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace demo {

// What a finished command left: its exit status (-1 when it could not be
// started or was killed) and its standard output and error, interleaved.
struct Finished {
    int status = -1;
    std::string output;
    std::string why;  // set when it could not be started
};

// Runs argv[0] with argv, `input` on its standard input, and waits.
Finished run(const std::vector<std::string>& argv, const std::string& input = "");

// A program running beside the demonstration; its standard output comes
// back line by line, its standard error stays the demonstration's own.
class Running {
  public:
    Running() = default;
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // False with why() when it could not be started.
    bool start(const std::vector<std::string>& argv);
    // The next line of its output without the line feed; false at its end
    // or when none came within timeout_ms.
    bool read_line(std::string* line, int timeout_ms);
    // Waits up to timeout_ms for it to end on its own, then sends SIGTERM
    // and waits again; its exit status, -1 when a signal ended it.
    int finish(int timeout_ms);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& why() const { return why_; }

  private:
    bool reap(int timeout_ms, int* status);
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_, why_;
};

}  // namespace demo
