// The environment of the database directory tests: the utility layer's
// environment (product home, registry, a server with dbspace "vrx"), the
// catalogue database sysmaster, the router stand-in holding an
// administrator record for this process's user, and a folder for databases.
#pragma once

#include <memory>
#include <string>

#include "fixtures/child_proc.h"
#include "fixtures/dbutil_fixture.h"

namespace dbdir_fixture {

class DbDirEnv {
  public:
    DbDirEnv();
    ~DbDirEnv();
    DbDirEnv(const DbDirEnv&) = delete;
    DbDirEnv& operator=(const DbDirEnv&) = delete;

    dbutil_fixture::DbuEnv& dbu() { return *dbu_; }
    const std::string& server() const { return dbu_->server(); }
    // The folder databases are made in.
    const std::string& dbs() const { return dbs_; }
    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    // Posts an administrator record naming `user`.
    bool set_admin(const std::string& user);
    // A count of rows of a database's table (-1 on failure); no connection
    // stays open.
    long count(const std::string& db, const std::string& table);
    // Whether the server holds a database of that name.
    bool server_has(const std::string& db);
    // Starts or stops the server (off-line makes it unusable).
    void set_online(bool on);

  private:
    std::unique_ptr<dbutil_fixture::DbuEnv> dbu_;
    std::unique_ptr<vrxtest::ChildProc> router_;
    std::string dbs_, why_;
    bool ready_ = false;
};

// This process's effective user name.
std::string me();

// Standard input read from a text for the fixture's life.
class StdinText {
  public:
    explicit StdinText(const std::string& text);
    ~StdinText();
    StdinText(const StdinText&) = delete;
    StdinText& operator=(const StdinText&) = delete;

  private:
    int saved_ = -1;
};

}  // namespace dbdir_fixture
