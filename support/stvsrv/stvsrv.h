// The database server's utilities, one program: run under a utility's name
// (argv[0]'s last name, e.g. a "twstat" link) or as "stvsrv <utility> ...".
// They work on the server named by STOLVARSERVER (else the computer's), in
// $STOLVARDIR/data/<server>/; when STOLVARDIR is not set they take the
// server's environment from the registry first.
#pragma once

#include <string>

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
// twmode -my | -uy | -ky: quiescent to on-line, on-line to quiescent, to
// off-line (stopping the server's service).
int twmode_main(int argc, char** argv);
// service <server> [-sy | -isy]: the server's service.
int service_main(int argc, char** argv);
// twcheck -cd | -cD db:table, -cc | -cI db, -pe: the consistency utility.
int twcheck_main(int argc, char** argv);

// --- the server's state (state.cpp) -------------------------------------------
enum class State { NoServer, OnLine, Quiescent, OffLine, Other };

// The server the utilities work on ("" when none can be named); loads the
// environment from the registry when STOLVARDIR is not set.
std::string current_server();
// The state recorded in data/<server>/state; `text` gets an Other state's
// text as written.
State read_state(const std::string& server, std::string* text = nullptr);
bool write_state(const std::string& server, State state);

}  // namespace stvsrv
