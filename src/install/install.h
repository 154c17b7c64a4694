// The product installation laid out from the build: the one table of its
// folders, programs, files and registry values is layout.def. The installer
// (vrx_install), `cmake --install`, the demonstration and the test fixtures
// all lay out through here.
#pragma once

#include <string>
#include <vector>

namespace install {

enum class Kind { Dir, Program, Alias, Library, Text, System };

// One row of the layout: a path below the home and where it comes from (the
// build target, the row linked to, the library file, the text, the system
// program).
struct Row {
    Kind kind;
    const char* path;
    const char* from;
};

const std::vector<Row>& rows();

// What a lay-out writes: folders, files (library copies and texts) and
// programs (the build's programs, links between them, the system's).
enum Parts : unsigned { kFolders = 1, kFiles = 2, kPrograms = 4, kAll = 7 };

struct Source {
    std::string bin;    // the build's programs
    std::string lib;    // the build's library files
    bool link = false;  // link the build's programs rather than copy them
};

// The build that the running program belongs to: its own folder and lib/
// beside it.
Source build_source();

// Lays out the parts of every row below home, replacing what is there.
// False with the reason in *why.
bool lay_out(const std::string& home, const Source& from, unsigned parts, std::string* why);
// Lays out the one row at path (below the home); false for a path that is no
// row.
bool lay_out_row(const std::string& home, const Source& from, const std::string& path,
                 std::string* why);

// The system's program found on PATH, or "".
std::string system_program(const std::string& name);

// The release the layout writes (etc/release).
std::string release();

// The values the registry rows' placeholders take; empty ones get what an
// installer on this computer would write.
struct RegistryValues {
    std::string stolvardir;     // the database server's installation
    std::string stolvarserver;  // the default server ("" is valid: unset)
    bool server_given = false;  // stolvarserver holds the value to write
    int port = 8080;
};

// Writes the registry rows into the store VRX_REGISTRY_DIR names.
bool seed_registry(const RegistryValues& values, std::string* why);

// The normalised computer name: the database server's name and its keys'.
std::string server_name();

// Creates the database server `server` under stolvardir with its dbspace
// "vrx" and its catalogue database, as the server's own installer would.
bool create_server(const std::string& stolvardir, const std::string& server, std::string* why);

}  // namespace install
