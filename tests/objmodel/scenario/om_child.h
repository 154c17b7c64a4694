// A second process on the scenario's database: the test program re-runs
// itself with OM_TEST_CHILD=1 and, before any test runs, that copy serves
// object-model commands read line by line, with its own script host,
// session and status tables. While a write waits for the other process's
// lock it sends "WAIT" lines first, so the parent acts on what the child is
// doing and never on time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "fixtures/self_child.h"

namespace om_child {

// The answer of one command.
struct Reply {
    bool done = false;              // an answer came (no watchdog)
    int32_t id = 0;                 // the create's result
    int frames = 0;                 // frames left on the error stack
    int32_t msgno = 0;              // the bottom frame, 0 when none
    int dequeues = 0, deletes = 0;  // repevent's deliveries and drops
    int in_tx = 0;                  // a level still open afterwards
    int waits = 0;                  // "WAIT" lines before the answer
    std::string text;               // the status read, the load's report
};

class Child {
  public:
    Child();
    bool started() const { return proc_.started(); }
    // dbs_open of the database directory; true on success.
    bool open(const std::string& dir);
    // The bound on each lock wait: -1 none, else milliseconds.
    bool limit(int ms);
    // Cvm_create("sub", "file", name, "1", model); on_wait runs at the
    // first wait.
    Reply create(const std::string& name, int32_t model, const std::function<void()>& on_wait = {});
    // The status name of cv, as this process answers it.
    std::string status(int32_t cv);
    bool uncache();
    // Starts n rounds (create, set an attribute, bind at a new site of
    // site_owner in project); finish_load waits for its report.
    void start_load(int n, int32_t model, int32_t project, int32_t site_owner, int32_t site_type,
                    int32_t string_type);
    Reply finish_load();

  private:
    Reply read_reply(const std::function<void()>& on_wait);
    vrxtest::SelfChild proc_;
};

}  // namespace om_child
