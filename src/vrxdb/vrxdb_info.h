// The files of a database directory (DBINFO, dbmode.inf and the markers in
// its db folder), the reader every subcommand uses to learn a fact about a
// database, and the info subcommand that prints and changes them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

// The info keyword numbers.
enum : int {
    VRXDB_INFO_VERSION = 0,
    VRXDB_INFO_PLATFORM = 1,
    VRXDB_INFO_HOSTNAME = 2,
    VRXDB_INFO_DBPATH = 3,
    VRXDB_INFO_DATABASE = 4,
    VRXDB_INFO_PROTECT = 5,
    VRXDB_INFO_ACTIVE = 6,
    VRXDB_INFO_FILELIMIT = 7,
    VRXDB_INFO_CASE = 8,
    VRXDB_INFO_SIZE = 9,
    VRXDB_INFO_SCHEMA = 10,
    VRXDB_INFO_ORHOST = 11,
};

// 1 when the value was produced (possibly empty; cut to the buffer), 0 on
// failure after a message.
int vrxdb_info(const char* path, int number, char* value, std::size_t size);
// The two halves of the info subcommand; 1 success, 0 failure.
int vrxdb_info_get(const char* path, const char* keyword);
int vrxdb_info_set(const char* path, const char* keyword, const char* value);

// KEY=value files, read by lines: a line whose first word begins with
// "KEY=" gives the rest of the line without trailing blanks or CR. Scan
// reads from the current position; read scans once more from the start.
// 1 found, else 0 and an empty value.
int vrxdb_info_scan_key(std::FILE* file, const char* key, std::string& value);
int vrxdb_info_read_key(std::FILE* file, const char* key, std::string& value);
// Sets KEY in the file through a private temporary file in the db folder
// renamed over it; 1 or 0 after a message (the old file then stays).
int vrxdb_info_write_value(const char* file, const char* key, const char* value,
                           const char* db_folder);

namespace vrxdb_info_testing {
// Replaces the rename of the rewrite (empty restores rename(2)).
void set_rename(std::function<int(const char* from, const char* to)> fn);
}  // namespace vrxdb_info_testing
