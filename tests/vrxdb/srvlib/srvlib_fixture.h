// A server installation for the server library's tests: a product home with
// its registry (and optionally the router with this user as the
// administrator), a STOLVARDIR without blanks whose bin/ links every
// utility to the stand-in, the server's service registered as an
// installation registers it, the two database tools in the utility folder,
// and the stand-in's call log. The service is stopped and removed at the end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "fixtures/router_home.h"

namespace srvtest {

class SrvInstall {
  public:
    explicit SrvInstall(bool with_router = false);
    ~SrvInstall();
    SrvInstall(const SrvInstall&) = delete;
    SrvInstall& operator=(const SrvInstall&) = delete;

    vrxtest::ProdHome& home() { return inst_.home(); }
    const std::string& root() { return inst_.home().root(); }
    const std::string& server() const { return server_; }
    const std::string& stvdir() const { return stvdir_; }
    std::string config() const { return stvdir_ + "/etc/twconfig." + server_; }
    std::string call_log() const { return root_ + "/calls"; }
    // The utility runs recorded so far, one a line, without the state reads.
    std::vector<std::string> calls() const;

    // Runs the harness (or another program of the build) as a child.
    vrxtest::ProdRun harness(std::vector<std::string> words, const std::string& input = "");
    vrxtest::ProdRun utility(const std::string& name, std::vector<std::string> words);
    // The default settings file of the demonstration, with the folders it
    // names; returns its path.
    std::string demo_settings();
    // Sets this process's environment and client from the registry.
    void use_in_process();

  private:
    std::vector<std::unique_ptr<vrxtest::ProdScopedEnv>> saved_;
    vrxtest::RouterHome inst_;
    std::string root_, server_, stvdir_;
};

bool exists(const std::string& path);
// Every file below the folder whose name ends with the suffix.
std::vector<std::string> files_ending(const std::string& folder, const std::string& suffix);

}  // namespace srvtest
