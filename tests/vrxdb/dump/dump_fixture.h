// The installation the dump, pack, backup, load, unpack and copy tests run
// in: the utility layer's environment (product home, registry, a server
// with dbspace "vrx"), the catalogue, the router with an administrator
// record for this user, the real dump writer, loader, compressors and
// archiver, and a folder for databases. Also the children the tests start:
// vrxdb in its own process group with chosen standard streams.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/child_proc.h"
#include "fixtures/dbutil_fixture.h"

namespace dump_fixture {

class DumpEnv {
  public:
    DumpEnv();
    ~DumpEnv();
    DumpEnv(const DumpEnv&) = delete;
    DumpEnv& operator=(const DumpEnv&) = delete;

    bool ready() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    dbutil_fixture::DbuEnv& dbu() { return *dbu_; }
    const std::string& server() const { return dbu_->server(); }
    const std::string& dbs() const { return dbs_; }
    std::string dir(const std::string& name) const { return dbs_ + "/" + name; }
    std::string util(const std::string& name) const { return dbu_->home() + "/bin/util/" + name; }

    // A database made by vrxdb create, filled through the object store with
    // the dump data's edge values, and given the files st_root/cache/x,
    // lib/"a b.txt", etc/f, audit_log and other/x. Empty on success.
    std::string make_source(const std::string& name);
    // Whether the server holds a database of that name.
    bool server_has(const std::string& db) const;
    // A table's row count (-1 on failure); no connection stays open.
    long count(const std::string& db, const std::string& table) const;

  private:
    std::unique_ptr<dbutil_fixture::DbuEnv> dbu_;
    std::unique_ptr<vrxtest::ChildProc> router_;
    std::string dbs_, why_;
};

// The outcome of a child: exit code, or -1 when a signal ended it.
struct Outcome {
    int code = -2;
    std::string out, err;
};

// vrxdb with words, standard input from `in_fd` (-1: the null device) and
// standard output into `out_fd` (-1: captured); standard error captured.
// In its own process group. Waits with a watchdog.
Outcome vrxdb(const std::vector<std::string>& words, int in_fd = -1, int out_fd = -1);
// Starts vrxdb without waiting: its pid (the group's id). err_file receives
// standard error; empty: standard error goes where standard output goes.
pid_t vrxdb_start(const std::vector<std::string>& words, int in_fd, int out_fd,
                  const std::string& err_file);
// Waits for the child (watchdog), then until its process group is empty.
int wait_group(pid_t pid);

// Files and names of a directory tree, with contents, as one text.
std::string tree(const std::string& dir);
bool exists(const std::string& path);
// Names in dir beginning with ".vrxdb-".
std::vector<std::string> private_folders(const std::string& dir);

}  // namespace dump_fixture
