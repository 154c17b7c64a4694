// The database server's version: its status utility (<STOLVARDIR>/bin/twstat)
// run once with the argument "-" and the server's environment from the
// registry; the version is the word after the first "Version" in its
// output. The command line is built quoted, so a blank in STOLVARDIR stays
// inside the program's name.
#include "foundation/prod/prod_server.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/os/path.h"
#include "foundation/os/process.h"
#include "foundation/prod/prod.h"
#include "foundation/prod/prod_files.h"

namespace {

struct ServerState {
    bool done = false;
    std::string version;
    int err = 0;  // the errno of a failed first call
    void reset() { *this = ServerState(); }
};
ServerState g;

const char* fail(int e) {
    g.err = e;
    errno = e;
    return "";
}

const char* determine() {
    std::string dir = prod_GetStvdir();
    if (dir.empty()) return fail(ENOENT);
    std::string program = Path_AddName(dir.c_str(), prodfiles::kServerBin);
    program = Path_AddName(program.c_str(), prodfiles::kServerStatus);
    if (!Path_IsExecutable(program.c_str())) return fail(ENOENT);
    if (!Prod_Set_Stolvar_Env()) return fail(ENOENT);

    // Quoting at most doubles the text.
    std::vector<char> cmd(2 * program.size() + 16);
    if (process_create_command(cmd.data(), cmd.size(), nullptr, program.c_str(), {"-"}) == nullptr)
        return fail(ENOENT);
    const char* out = process_exec_capture(cmd.data());
    if (out == nullptr || *out == '\0') return fail(ENOENT);

    std::string_view text = out;
    std::size_t at = text.find("Version");
    if (at == std::string_view::npos) return fail(ENOEXEC);
    std::size_t blank = text.find(' ', at);
    if (blank == std::string_view::npos) return fail(ENOEXEC);
    std::string_view rest = text.substr(blank + 1);
    g.version = std::string(rest.substr(0, rest.find_first_of(" \n")));
    return g.version.c_str();
}

}  // namespace

const char* prod_server_version() {
    if (g.done) {
        // The first outcome is final, failures included.
        if (g.err) errno = g.err;
        return g.version.c_str();
    }
    g.done = true;
    return determine();
}

void prod_server_reset_for_tests() { g.reset(); }
