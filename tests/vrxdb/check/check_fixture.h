// The check, repair and maintenance tests' environment: the database
// directory environment with the server's installation where the utility
// layer's client finds it ($VRX_HOME/stolvar), its bin folder for the
// server's utilities (the real twstat, and twcheck real or fake), the
// product's bin and database-tools folders for fake or real tools, and a
// message capture whose hook sets the interrupt flag at a chosen text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "vrxdb/dbdir/dbdir_fixture.h"

namespace check_fixture {

// Messages of every type while it lives; with a trigger set, the message
// that contains it sets the interrupt flag (once).
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    void interrupt_at(const std::string& text);
    std::string all() const;
    bool has(const std::string& part) const { return all().find(part) != std::string::npos; }
    int count(const std::string& part) const;
    void clear();
};

class CheckEnv {
  public:
    CheckEnv();
    ~CheckEnv();
    dbdir_fixture::DbDirEnv& dir() { return *dir_; }
    bool ready() const { return dir_ && dir_->ready(); }
    std::string why() const { return dir_ ? dir_->why() : "no environment"; }
    std::string server() const { return dir_->server(); }
    // $STOLVARDIR as the server's registry key names it.
    std::string stvdir() const;
    std::string dbutil() const;
    std::string bindir() const;
    std::string scratch() const { return tmp_.path(); }
    // A database made in-process: dbs()/<name>.
    std::string create(const std::string& name);
    // Links a built program (build/bin/<program>) as <dir>/<name>.
    void link(const std::string& program, const std::string& dir, const std::string& name);
    // A fake program: appends its arguments, one a line, then "--" to
    // <scratch>/<name>.rec; for each rule whose first word equals the
    // arguments joined by blanks it prints the text and exits the status.
    struct Rule {
        std::string args;
        std::string out;
        int status = 0;
        std::string err;
    };
    void fake(const std::string& dir, const std::string& name, const std::vector<Rule>& rules,
              const std::string& fallback = "ok\n", int fallback_status = 0);
    // The records of a fake: each run's arguments.
    std::vector<std::vector<std::string>> runs(const std::string& name) const;
    // The check's temporary files made since the last call that still exist.
    std::vector<std::string> temp_files_left() const;

  private:
    std::unique_ptr<dbdir_fixture::DbDirEnv> dir_;
    vrxtest::ProdTempDir tmp_;
};

// SQL on a database file with the SQLite library, behind the client's
// back: true when every statement ran; `first` gets the first column of
// the last row of a query.
bool sql_on_file(const std::string& file, const std::string& sql, std::string* first = nullptr);

// Runs vrxdb with its words as a child.
vrxtest::ProdRun vrxdb(std::vector<std::string> words, const std::string& input = "");

}  // namespace check_fixture
