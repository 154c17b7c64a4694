// A second process running utility-layer calls for the two-process tests.
// The test program re-runs itself with DBU_TEST_SHELL=1 in its environment;
// before any test runs, that copy reads commands on descriptor 3 and
// answers each on descriptor 4 with one line: "OK" or "ERR", the call's
// value, and the messages it printed (newlines written as "\n"). Every wait
// has a watchdog, so a hanging child fails the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <string>

namespace dbu_child {

struct Reply {
    bool ok = false;
    long value = 0;
    std::string messages;
    bool timed_out = false;
};

class Child {
  public:
    Child();
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Commands: open NAME MODE | close | exec SQL | value SQL | lockmode N |
    // lock NAME | unlock LEVEL | active NAME | exit
    Reply call(const std::string& command);

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string pending_;
};

}  // namespace dbu_child
