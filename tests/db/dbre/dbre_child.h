// A second process for the relationship store's lock tests: the test
// program re-runs itself with DBRE_TEST_CHILD=1; before any test runs, that
// copy opens the object database it is told and deletes relationships under
// a lock wait bound, reporting its table-lock waits as they happen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "fixtures/self_child.h"

namespace dbre_child {

struct Outcome {
    bool done = false;  // an answer came (no watchdog)
    int rc = 0;         // dbre_unrelate's result
    int32_t msgno = 0;  // top of the error stack, 0 when empty
    std::string text;   // its text
    std::string err;    // what the call printed on standard error
    int waits = 0;      // "WAIT W relate" lines of the client's log
};

class Child {
  public:
    Child();
    // dbs_open of the database directory; true on success.
    bool open(const std::string& dir);
    // dbre_unrelate(from, name, to) in its own work, committed on success.
    // The first attempt's lock wait ends at once. With `holder_releases`,
    // later attempts wait with no bound and `on_second_wait` runs when the
    // second wait begins (the holder lets go there); without it every
    // attempt's wait ends at once.
    Outcome unrelate(int from, const std::string& name, int to, bool holder_releases,
                     const std::function<void()>& on_second_wait);

  private:
    vrxtest::SelfChild proc_;
};

}  // namespace dbre_child
