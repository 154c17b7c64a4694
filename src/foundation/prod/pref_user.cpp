// The product's preferences (see pref.h): one process-wide object built by
// pref_Init from built-in defaults, the installation's etc/vrx.ini and the
// user's own file. No program builds it today, so every lookup falls back
// to its default; the operations still work for a program that does.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/os/env.h"
#include "foundation/os/path.h"
#include "foundation/prod/pref.h"
#include "foundation/prod/prod.h"
#include "foundation/prod/prod_files.h"

namespace {

constexpr int kNotBuilt = 17;  // the invalid list
constexpr std::size_t kCliKeyMax = 252;

struct PrefState {
    Pref* object = nullptr;
    std::string user_file;  // empty until determined
    std::string database;   // pref_GetDatabase's result
    void reset() {
        // PrefState has no destructor, so the object has to be freed before the assignment below
        // overwrites the only pointer to it.
        Pref_Destroy(object);
        *this = PrefState();
    }
};
PrefState g;

int not_built() {
    errno = kNotBuilt;
    return 0;
}

// The single zeroed element is the NULL that ends the list, so a caller can walk the result as
// usual. NULL itself comes back only when the allocation fails, with ENOMEM.
char** empty_list() {
    auto** list = static_cast<char**>(std::calloc(1, sizeof(char*)));
    if (list == nullptr) errno = ENOMEM;
    return list;
}

}  // namespace

namespace pref {
void reset_for_tests() { g.reset(); }
}  // namespace pref

// Any failure returns NULL before g.user_file is touched, so a name determined earlier stays in
// force. The returned pointer refers to g.user_file and is good until the next successful call or
// a reset.
const char* pref_GetUserPrefFile(const char* name) {
    std::string file;
    if (name != nullptr && *name != '\0') {
        const char* abs = Path_MakeAbsolute(name);
        if (abs == nullptr) return nullptr;
        file = abs;
    } else {
        // $HOME stands where the Windows profile directory stood.
        const char* dir = Env_Get("HOME");
        // An empty directory counts as missing at both steps. With neither source the root is
        // used, so the name joined below is still absolute.
        if (dir == nullptr || *dir == '\0') dir = Path_GetHome(nullptr);
        if (dir == nullptr || *dir == '\0') dir = "/";
        file = Path_AddName(dir, prodfiles::kUserPrefs);
    }
    if (!Env_Set("VRX_PREF_FILE", file.c_str())) return nullptr;
    g.user_file = file;
    return g.user_file.c_str();
}

namespace {
// With files false only the defaults and the extra triples go in. Sources are applied in rising
// priority, each later one replacing equal keys of the earlier ones, so their order must be kept.
int build(const PrefTriple* extra, bool files) {
    char host[65];
    if (gethostname(host, sizeof host) != 0) return 0;
    // gethostname need not terminate a name it had to cut; this leaves at most 64 characters and a
    // certain end.
    host[sizeof host - 1] = '\0';
    std::string login = Env_GetLoginName();
    const char* h = Path_GetHome(nullptr);
    std::string user_home = h ? h : "";
    std::string home = prod_GetHome();

    // The table only borrows the c_str() pointers of login, user_home and home, so those strings
    // must be named locals that outlive the Pref_Create call.
    const PrefTriple defaults[] = {
        {"Options", "database", "/database"},
        {"Options", "focus_asm", "QV/model/QV/1"},
        {"Options", "initial_role", ""},
        {"Options", "verbosity", "0"},
        {"Options", "ui_database_dir", ""},
        {"Options", "qk_only_mode", "FALSE"},
        {"Options", "engine_host", host},
        {"Options", "Proj.width", "610"},
        {"Options", "Proj.height", "400"},
        {"Options", "Message.width", "500"},
        {"Options", "Message.height", "300"},
        {"Options", "Hist.width", "600"},
        {"Options", "Hist.height", "400"},
        {"Options", "Object.shadowThickness", "1"},
        {"Startup information", "EngineType", "NT"},
        {"UNIX information", "User", login.c_str()},
        {"Options", "remote_client", "TRUE"},
        {"Options", "DefaultFontHeight", "14"},
        {"Startup information", "Command", "${VRX_HOME}/bin/util/vrx_seng %s %s %s %s"},
        {"Options", "option_separators", "- /"},
        {"Options", "make_format", "nmake"},
        {"UNIX information", "Home", user_home.c_str()},
        {"Engine environment variables", "VRX_HOME", home.c_str()},
        {nullptr, nullptr, nullptr},
    };
    Pref* p = nullptr;
    if (!Pref_Create(&p, defaults)) return 0;
    // Extra triples override the built-in defaults, and mode 0 keeps them out of the user's file.
    // If one fails, errno is saved around Pref_Destroy so that the caller sees the cause of the
    // failed set.
    for (const PrefTriple* t = extra; t && t->section; ++t) {
        if (!Pref_Set(p, t->section, t->key, t->value, 0)) {
            int e = errno;
            Pref_Destroy(p);
            errno = e;
            return 0;
        }
    }
    if (!files) {
        Pref_Destroy(g.object);
        g.object = p;
        return 1;
    }
    std::string install = Path_AddName(home.c_str(), prodfiles::kEtc);
    install = Path_AddName(install.c_str(), prodfiles::kInstallPrefs);
    // The result is not checked: without this file the defaults simply stand.
    Pref_Read(p, install.c_str(), "Options", 0);
    // A name chosen by an earlier pref_GetUserPrefFile call is kept, so a program that wants
    // another file calls that before pref_Init.
    if (g.user_file.empty()) pref_GetUserPrefFile(nullptr);
    // Only what the user's own file holds is written back.
    if (!g.user_file.empty()) Pref_Read(p, g.user_file.c_str(), nullptr, 1);
    Pref_Destroy(g.object);
    g.object = p;
    return 1;
}
}  // namespace

int pref_Init(const PrefTriple* extra) { return build(extra, true); }

int pref_InitDefaults() { return g.object != nullptr ? 1 : build(nullptr, false); }

int pref_Write(const char* file) {
    // Without the object there is nothing to write: a named file is left as
    // it is rather than emptied.
    if (g.object == nullptr) return not_built();
    if (file == nullptr || *file == '\0') {
        if (g.user_file.empty() && pref_GetUserPrefFile(nullptr) == nullptr) return 0;
        file = g.user_file.c_str();
    }
    return Pref_Write(g.object, file);
}

int pref_IsThere(const char* section, const char* key) {
    return Pref_IsThere(g.object, section, key);
}

const char* pref_Get(const char* section, const char* key) {
    if (g.object == nullptr || key == nullptr) return nullptr;
    if (prod_GetModeTty() && std::strlen(key) < kCliKeyMax) {
        std::string cli = std::string("Cli.") + key;
        // Example: in terminal mode "verbosity" is tried as "Cli.verbosity" first, and the plain
        // key is used only if that entry is missing. An empty "Cli." value still counts as found.
        if (const char* v = Pref_Get(g.object, section, cli.c_str())) return v;
    }
    return Pref_Get(g.object, section, key);
}

int pref_GetBoolean(const char* section, const char* key) {
    return Pref_GetBoolean(g.object, section, key);
}

int pref_GetBooleanDefault(const char* section, const char* key, int dflt) {
    return Pref_GetBooleanDefault(g.object, section, key, dflt);
}

int pref_GetInteger(const char* section, const char* key) {
    return Pref_GetInteger(g.object, section, key);
}

int pref_Set(const char* section, const char* key, const char* value, int mode) {
    if (g.object == nullptr) return not_built();
    return Pref_Set(g.object, section, key, value, mode);
}

int pref_SetBoolean(const char* section, const char* key, int value, int mode) {
    if (g.object == nullptr) return not_built();
    return Pref_SetBoolean(g.object, section, key, value, mode);
}

int pref_SetInteger(const char* section, const char* key, int value, int mode) {
    if (g.object == nullptr) return not_built();
    return Pref_SetInteger(g.object, section, key, value, mode);
}

const char* pref_GetOffset(const char* section, int position) {
    return Pref_GetOffset(g.object, section, position);
}

const char* pref_GetOffsetName(const char* section, int position) {
    return Pref_GetOffsetName(g.object, section, position);
}

const char* pref_GetOffsetValue(const char* section, int position) {
    return Pref_GetOffsetValue(g.object, section, position);
}

int pref_GetType(const char* section, const char* key) {
    return Pref_GetType(g.object, section, key);
}

int pref_CountEntries(const char* section) { return Pref_CountEntries(g.object, section); }

char** pref_GetSectionList(const char* section) {
    // Not built looks like a missing section here: an empty list rather than NULL, to be freed
    // like any other.
    if (g.object == nullptr) return empty_list();
    return Pref_GetSectionList(g.object, section);
}

void pref_FreeSectionList(char** list) { Pref_FreeList(list); }

const char* pref_GetDatabase() {
    if (g.object == nullptr) return nullptr;
    const char* v = Pref_Get(g.object, "Options", "database");
    if (v == nullptr) return nullptr;
    std::string value = v;
    // Example: the default "/database" ends in "database", so it becomes "/database/db" and is
    // marked for writing back. A second call finds "db" at the end and changes nothing.
    if (std::strcmp(Path_GetNameLast(value.c_str()), "db") != 0) {
        value = Path_AddName(value.c_str(), "db");
        if (!Pref_Set(g.object, "Options", "database", value.c_str(), 1)) return nullptr;
    }
    // The copy keeps the returned text valid when the entry is set again later; the next
    // pref_GetDatabase call replaces it.
    g.database = Pref_Get(g.object, "Options", "database");
    return g.database.c_str();
}
