// Start-up of the object store for one database directory: the ownership
// check and repair with the progress calls into the start-up script, the
// generator's seed, the verbose switch, and the case modes and file limit
// of the mode file db/dbmode.inf. Runs once, before the first open.
#define VRX_MODULE_PATH "src/dbi/db_admin"
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/dbi/db_admin.h"
#include "db/dbi/dbad.h"
#include "db/dbi/dbfperm.h"
#include "foundation/base/exit_status.h"
#include "foundation/emi/emi.h"
#include "foundation/os/env.h"
#include "foundation/os/path.h"
#include "foundation/os/string.h"
#include "foundation/os/utf8file.h"
#include "foundation/value/interp_seam.h"
#include "foundation/value/script_calls.h"

namespace {

constexpr size_t kModeLine = 1042;
constexpr size_t kFileLimitChars = 8;

// A progress report to the start-up script. Its outcome does not matter:
// without the script, start-up goes on and leaves no message behind.
void progress(MTXID mtx, const char* text, int32_t percent) {
    const int tag = etag_new();
    script_call_va(SC_ENGINE_STARTUP_PROGRESS, mtx, interp_result::none(),
                   {interp_arg::string(text), interp_arg::integer(BT_INTEGER, percent)});
    emi_clear(tag);
    etag_free(tag);
}

void repair_ownership(const std::string& dir) {
    MTXID mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
    progress(mtx, "Fixing database file permissions ...", 37);
    if (!dbfperm_make_secure(dir.c_str())) {
        std::fputs("Cannot fix database file permissions.\n", stdout);
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(vrx::exit_status(-1));
    }
    progress(mtx, "Initializing database...", 40);
    if (mtx != MTXID_BAD) mtx_close(mtx);
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

int dbad_rand() {
    auto& s = dbi_state();
    if (s.rand_fn) return s.rand_fn();
    s.rand_next = s.rand_next * 1103515245u + 12345u;
    return static_cast<int>((s.rand_next / 65536u) % 32768u);
}

void dbad_srand(uint32_t seed) { dbi_state().rand_next = seed; }

int dbad_verbose() { return dbi_state().verbose ? 1 : 0; }

const char* dbad_mode_value(FILE* file, const char* key) {
    DBAD_CHECK_PTR(file);
    DBAD_CHECK_PTR(key);
    auto& s = dbi_state();
    const size_t keylen = std::strlen(key);
    std::rewind(file);
    char line[kModeLine + 1];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        size_t n = std::strlen(line);
        if (n > 0 && line[n - 1] != '\n' && !std::feof(file)) {
            // Past the limit: the rest of this line is not a line of its own.
            int c;
            while ((c = std::fgetc(file)) != EOF && c != '\n') {
            }
        }
        while (n > 0 && is_space(line[n - 1])) line[--n] = '\0';
        const char* p = line;
        while (is_space(*p)) ++p;
        if (std::strncmp(p, key, keylen) != 0) continue;
        const char* eq = std::strchr(p, '=');
        s.mode_value = eq ? eq + 1 : "";
        return s.mode_value.c_str();
    }
    return nullptr;
}

int dbad_init(const char* db_folder) {
    DBAD_CHECK_PTR(db_folder);
    auto& s = dbi_state();
    // The directory's own spelling: a case mode left by an earlier start
    // must not rename it.
    const int path_mode = Path_GetCaseMode();
    Path_SetCaseMode(1);
    const char* parent = Path_RemoveNameLast(db_folder);
    const std::string dir = parent ? parent : "";
    Path_SetCaseMode(path_mode);

    if (!dbfperm_is_secure(dir.c_str())) repair_ownership(dir);

    dbad_srand(static_cast<uint32_t>(getpid()));
    if (Env_Get("VRXDB_VERBOSE") != nullptr) s.verbose = true;

    const std::string mode_file = dir + "/db/dbmode.inf";
    FILE* f = utf8_fopen(mode_file.c_str(), "r");
    if (f == nullptr) {
        if (s.verbose) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14520, {mode_file});
            std::fputs("Case mode is PRESERVED, and File limit is No Limit.\n", stdout);
            std::fflush(stdout);
        }
        String_SetCaseMode(1);
        Path_SetCaseMode(1);
        Env_Set("FILELIMIT", "");
        return 1;
    }
    int casemode = 1;
    if (Env_Get("VRXDB_NO_CASEMODE") == nullptr) {
        const char* v = dbad_mode_value(f, "CASE");
        if (v != nullptr && strcasecmp(v, "LOWER") == 0) casemode = 2;
    }
    std::string filelimit;
    if (const char* v = dbad_mode_value(f, "FILELIMIT")) filelimit.assign(v);
    if (filelimit.size() > kFileLimitChars) filelimit.resize(kFileLimitChars);
    std::fclose(f);

    if (s.verbose) {
        std::printf("Case mode is '%s', and File limit is '%s'\n",
                    casemode == 2 ? "LOWER" : "OTHER", filelimit.c_str());
        std::fflush(stdout);
    }
    // A lowering mode lowers object names only: file names here are
    // case-sensitive, so a lowered path would name another file.
    String_SetCaseMode(casemode);
    Path_SetCaseMode(1);
    Env_Set("FILELIMIT", filelimit.c_str());
    return 1;
}
