// The router a tool program reads its administrator record from: started
// for the test's product home with `--admin` naming the user the test runs
// as, and stopped with the fixture.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fixtures/child_proc.h"
#include "fixtures/prod_fixture.h"

namespace tooltest {

class ToolRouter {
  public:
    explicit ToolRouter(const std::string& home) {
        setenv("VRX_IP_ALT", "127.0.0.1", 1);
        vrxtest::prod_make_dirs(home + "/etc");
        const passwd* pw = getpwuid(geteuid());
        const std::string user = pw != nullptr ? pw->pw_name : "";
        address_ = vrxtest::start_router(home, &child_, {"--admin", user});
        EXPECT_NE(address_, "") << "the router for the tool programs did not start";
    }
    ~ToolRouter() {
        if (child_) child_->stop(SIGTERM);
    }
    ToolRouter(const ToolRouter&) = delete;
    ToolRouter& operator=(const ToolRouter&) = delete;

  private:
    std::unique_ptr<vrxtest::ChildProc> child_;
    std::string address_;
};

}  // namespace tooltest
