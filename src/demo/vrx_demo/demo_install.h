// The throw-away installation the demonstration runs in, laid out by the
// installer's table (install/layout.def) with the build's programs linked:
// the product home, the registry values an installer writes and a database
// server directory with its catalogue, all below one folder; and the
// environment every child of the demonstration inherits.
#pragma once

#include <string>

namespace demo {

struct Installation {
    std::string base;      // the folder everything lives in
    std::string home;      // VRX_HOME
    std::string server;    // the database server's name (this computer's)
    std::string dbs;       // where databases are created
    std::string programs;  // where the built programs come from
    std::string user;      // the account running the demonstration

    std::string bin(const std::string& program) const { return home + "/bin/" + program; }
    std::string library() const { return home + "/lib/vrx_session.a"; }
    // Where the client copies the engines' standard error.
    std::string engine_log() const { return base + "/user/vrx_eng.log"; }
};

// Lays the installation out below base and points this process's
// environment at it. False after printing the reason on standard error.
bool lay_out(const std::string& base, Installation* inst);

// The folder of the running program, where the build puts its programs;
// lib/ beside it holds the session library.
std::string programs_dir();

}  // namespace demo
