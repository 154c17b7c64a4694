// The scenario tests' view of the database file beside the object model: a
// read-only connection of its own, so what it reads is what was committed,
// never a cache of the process under test.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "db/dbi/dbat.h"

namespace scenario {

// The file of the object database whose session directory is dir, found
// below the product home.
std::string db_file_of(const std::string& dir);

class RawDb {
  public:
    explicit RawDb(const std::string& file);
    ~RawDb();
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    bool ok() const { return db_ != nullptr; }
    // Every row as texts ("" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql);
    // The owner's sites in list order, "id:tag:info:type:owner".
    std::vector<std::string> ordered_sites(int32_t owner);
    // Every row of every table, ordered by all its columns, one text.
    std::string snapshot();
    // PRAGMA integrity_check's answer.
    std::string integrity();

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace scenario
