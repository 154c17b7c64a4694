// The database server's utilities, one program: run under a utility's name
// (argv[0]'s last name, e.g. a "twstat" link) or as "stvsrv <utility> ...".
#pragma once

namespace stvsrv {

// The server version that every utility reports.
inline constexpr const char* kVersion = "9.40.UC2";

// One utility: its arguments after the name; returns the exit status.
using Utility = int (*)(int argc, char** argv);

struct UtilityRow {
    const char* name;
    Utility run;
};

// twstat: the version and state line "Stolvar Version <v> -- <state> --".
int twstat_main(int argc, char** argv);

}  // namespace stvsrv
