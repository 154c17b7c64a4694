// The database server's utilities, one program: run under a utility's name
// (argv[0]'s last name, e.g. a "twstat" link) or as "stvsrv <utility> ...".
// They work on the server named by STOLVARSERVER (else the computer's), in
// $STOLVARDIR/data/<server>/; when STOLVARDIR is not set they take the
// server's environment from the registry first.
#pragma once

#include <string>
#include <vector>

namespace stvsrv {

// The server version that every utility reports.
inline constexpr const char* kVersion = "9.40.UC2";

// One utility: its arguments after the name; returns the exit status.
using Utility = int (*)(int argc, char** argv);

struct UtilityRow {
    const char* name;
    Utility run;
};

// twstat [-]: the version and state line "Stolvar Version <v> -- <state> --";
// -D the chunks, -u the live connections, -l the logical logs.
int twstat_main(int argc, char** argv);
// twmode -my | -uy | -ky: quiescent to on-line, on-line to quiescent, to
// off-line (stopping the server's service); -l switches to the next backed
// up log, -c (a checkpoint) moves the last-checkpoint mark to the current.
int twmode_main(int argc, char** argv);
// service <server> [-sy | -isy]: the server's service.
int service_main(int argc, char** argv);
// twcheck -cd | -cD db:table, -cc | -cI db, -pe: the consistency utility.
int twcheck_main(int argc, char** argv);
// twspaces -c -d <name> [-t] -p <chunk> -o 0 -s <KB>: a new dbspace.
int twspaces_main(int argc, char** argv);
// twparams -a -d <dbspace> | -d -l <n> -y: adds or drops a logical log.
int twparams_main(int argc, char** argv);
// twtape -s: a level-0 archive (to the null device only).
int twtape_main(int argc, char** argv);

// --- the server's state (state.cpp) -------------------------------------------
enum class State { NoServer, OnLine, Quiescent, OffLine, Other };

// The server the utilities work on ("" when none can be named); loads the
// environment from the registry when STOLVARDIR is not set.
std::string current_server();
// The state recorded in data/<server>/state; `text` gets an Other state's
// text as written.
State read_state(const std::string& server, std::string* text = nullptr);
bool write_state(const std::string& server, State state);

// --- bookkeeping in data/<server>/ (state.cpp) ----------------------------------
// The configuration file's parameter ("" when missing).
std::string config_param(const char* name);
// Appends a line to the file named by MSGPATH or CONSOLE, when set.
void log_line(const char* param, const std::string& line);

// chunks: one chunk a line, "<dbspace> <KB> <path>" (the path last, whole).
struct Chunk {
    std::string dbspace;
    long long kb = 0;
    std::string path;
};
std::vector<Chunk> read_chunks(const std::string& server);
bool write_chunks(const std::string& server, const std::vector<Chunk>& chunks);
// True when a root chunk is recorded and its file is gone: the server
// cannot start and reads as not initialised.
bool root_chunk_missing(const std::string& server);

// logs: one logical log a line, "<number> <flags>"; flags are seven
// characters: U (used), A (added) or F (free); B backed up; C current; L
// holds the last checkpoint.
struct Log {
    int number = 0;
    std::string flags;
};
std::vector<Log> read_logs(const std::string& server);
bool write_logs(const std::string& server, const std::vector<Log>& logs);

// A file of data/<server>/ replaced whole (temporary file, then rename).
bool replace_file(const std::string& path, const std::string& text);

}  // namespace stvsrv
