// The server parameter reader's helpers: find and open the database
// server's configuration file, read it into parameter records, print one
// parameter's value. Names and values are kept whole, however long.
//
// One open file and one record list per process; single-threaded.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct SrvinfoRecord {
    std::string name;
    std::string value;  // "" for a line without one
};

// Opens "<dir>/etc/<config>"; with config null or empty the name comes from
// TWCONFIG, else from the host name up to its first '.', and then falls
// back to "twconfig". 1 with the file open, or 0 after the error message.
int srvinfo_open_config(const char* dir, const char* config);
// Reads the open file, whole lines, into the record list. 1, or 0 when no
// file is open.
int srvinfo_read_config();
// Prints the value of the first record named exactly `name` ("%s\n" on
// standard output) and returns 1; 0 when there is none.
int srvinfo_print_param(const char* name);
void srvinfo_close_config();
const std::vector<SrvinfoRecord>& srvinfo_records();

namespace srvinfo {
// Test hook: where the host name comes from (gethostname by default); the
// hook fills the buffer and answers 0, like gethostname.
using Hostname_t = int (*)(char* buffer, std::size_t size);
void set_hostname_hook(Hostname_t hook);
void reset_for_tests();
}  // namespace srvinfo
